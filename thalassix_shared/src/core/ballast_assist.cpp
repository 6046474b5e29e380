// The ballast assistant: comparable dives, usable evidence and the majority value.

#include "core/ballast_assist.h"

#include <algorithm>
#include <map>

#include <QHash>

namespace thalassix {

// Narrows the experiences in two passes: first to completed, undeleted dives whose context matches
// the target, then to those with a known, non-negative weight that was not felt as too little or
// too much. The remaining weights are counted by their exact gram value, and the most frequent one
// becomes the suggestion when the target lacks no field. Otherwise the reason tells why, and the
// lists, range and counts stay filled as evidence.
BallastAnalysis analyzeBallast(const DiveContext& target, const std::vector<DiveExperience>& experiences) {
    BallastAnalysis out;
    QHash<QString, int> idCount;
    for (const auto& e : experiences) ++idCount[e.id];
    out.missingFields = target.missingFields();

    for (const auto& e : experiences) {
        // A repeated id drops every dive that carries it, not just the later ones.
        if (!e.completed || e.deleted || e.id.trimmed().isEmpty() || idCount.value(e.id) != 1) continue;
        if (!target.matches(e.context)) continue;
        out.comparable.push_back(e);
    }
    // QString's operator< compares UTF-16 code units.
    std::stable_sort(out.comparable.begin(), out.comparable.end(),
                     [](const DiveExperience& a, const DiveExperience& b) { return a.id < b.id; });

    std::map<std::int64_t, int> counts;
    for (const auto& e : out.comparable) {
        if (!e.ballastGrams || *e.ballastGrams < 0) continue;
        if (e.feedback == BallastFeedback::tooLittle || e.feedback == BallastFeedback::tooMuch) continue;
        out.usable.push_back(e);
        ++counts[*e.ballastGrams];
        if (e.feedback == BallastFeedback::suitable) ++out.suitableCount;
    }
    std::vector<std::int64_t> modes;
    for (const auto& [grams, count] : counts) out.mostFrequentCount = std::max(out.mostFrequentCount, count);
    for (const auto& [grams, count] : counts)
        if (count == out.mostFrequentCount) modes.push_back(grams);  // ascending: std::map order
    if (!counts.empty()) {
        out.minGrams = counts.begin()->first;
        out.maxGrams = counts.rbegin()->first;
    }

    // The first test that applies names the reason. With 4000, 4000, 6000 and 8000 the mode counts
    // 2 of 4, and 2 * 2 < 4 is false, so exactly half is enough.
    const auto usableCount = static_cast<int>(out.usable.size());
    if (!out.missingFields.empty())
        out.reason = SuggestionReason::missingContext;
    else if (usableCount < 3)
        out.reason = SuggestionReason::insufficientHistory;
    else if (modes.size() > 1)
        out.reason = SuggestionReason::tiedMostFrequent;
    else if (2 * out.mostFrequentCount < usableCount)
        out.reason = SuggestionReason::noMajority;
    else
        out.reason = SuggestionReason::suggested;
    if (out.reason == SuggestionReason::suggested) out.suggestedGrams = modes.front();
    return out;
}

}  // namespace thalassix
