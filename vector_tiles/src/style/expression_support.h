#pragma once

// Helpers shared by the expression operators, the legacy functions and the
// style reader; not part of the style's public face.

#include "style/expression.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vt {

// Equality and hashing of normalised match keys: texts by content, numbers by
// kind and value (normalisation has turned integral doubles into integers),
// booleans, absent; colours by channels; lists and maps by identity.
struct MatchKeyHash {
    std::size_t operator()(const ExpressionValue& v) const;
};
struct MatchKeyEqual {
    bool operator()(const ExpressionValue& a, const ExpressionValue& b) const;
};
template <typename T>
using MatchTable = std::unordered_map<ExpressionValue, T, MatchKeyHash, MatchKeyEqual>;
using MatchSet = std::unordered_set<ExpressionValue, MatchKeyHash, MatchKeyEqual>;

// Interpolation between stops: one entry per interval, 1 / (base^(x[i+1] -
// x[i]) - 1), or 0 where that power is 1.
std::vector<double> inverseDenominators(const std::vector<double>& stopInputs, double base);
// The position of x within the interval from stop lowerIndex, not clamped.
double intervalFactor(const std::vector<double>& stopInputs, std::size_t lowerIndex,
                      const std::vector<double>* denominators, double x, double base);
// Numbers linearly, colours channel by channel, equal-length lists element by
// element, anything else the lower value.
ExpressionValue interpolateValues(const ExpressionValue& lower, const ExpressionValue& upper, double t);
// The power function with the exact small cases.
double power(double base, double exponent);

// The weakest dependence that covers every evaluator (and `d`).
inline Dependence dependenceOf(const std::vector<Evaluator>& evaluators, Dependence d = Dependence::Constant) {
    for (const auto& e : evaluators) d = combine(d, e.dependence());
    return d;
}

// A JSON text as a QString.
inline QString jsonText(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

}  // namespace vt
