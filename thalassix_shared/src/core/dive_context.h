#pragma once
// The conditions of one dive that decide how much ballast it needs: the one
// rule set for context records (editor, import, store, sync apply), the exact
// kilogram text <-> whole grams conversion, and the comparable form of a context.

#include "core/core_snapshot.h"
#include "core/json.h"

#include <QString>

#include <cstdint>
#include <array>
#include <optional>
#include <vector>

namespace thalassix {

enum class WaterType { fresh, salt, brackish };

// The five fields that make two contexts comparable, in reporting order.
enum class ContextField { region, waterType, suitConfiguration, cylinderConfiguration, otherBuoyancyConfiguration };

// Stored as "unknown", "balanced", "too_light", "too_heavy".
enum class BallastFeedback { notRated, suitable, tooLittle, tooMuch };

// The outcome of the ballast assistant, in the order of its texts.
enum class SuggestionReason { suggested, missingContext, insufficientHistory, tiedMostFrequent, noMajority };

// Checks a context record: "invalid_context" for the texts, water type and
// feedback, "invalid_ballast" for ballast_grams (an integer 0..999,999,999 or null).
void validateDiveContext(const Json& context);

// A kilogram value (text or number, "," read as ".") to exact whole grams;
// none for none or a blank text. At most six whole and three decimal digits,
// else "invalid_ballast".
std::optional<std::int64_t> ballastGramsFromKg(const Json& value);
inline std::optional<std::int64_t> ballastGramsFromKg(const QString& value) {
    return ballastGramsFromKg(Json(value.toStdString()));
}

// Whole grams to a kilogram text without trailing zeros: 7000 -> "7", 7050 -> "7.05".
QString ballastKgText(std::int64_t grams);

BallastFeedback ballastFeedbackFromText(const Json& stored);

class DiveContext {
public:
    DiveContext() = default;
    DiveContext(QString region, std::optional<WaterType> waterType, QString suitConfiguration,
                QString cylinderConfiguration, QString otherBuoyancyConfiguration);

    const QString& region() const { return region_; }
    std::optional<WaterType> waterType() const { return waterType_; }
    const QString& suitConfiguration() const { return suitConfiguration_; }
    const QString& cylinderConfiguration() const { return cylinderConfiguration_; }
    // The `equipment_configuration` column.
    const QString& otherBuoyancyConfiguration() const { return otherBuoyancyConfiguration_; }

    // The fields that are not given, in enumeration order.
    std::vector<ContextField> missingFields() const;
    bool isComplete() const { return complete_; }
    // Both complete, same water type, and equal texts ignoring case and blanks.
    bool matches(const DiveContext& other) const;

    bool operator==(const DiveContext& other) const {
        return region_ == other.region_ && waterType_ == other.waterType_ &&
               suitConfiguration_ == other.suitConfiguration_ &&
               cylinderConfiguration_ == other.cylinderConfiguration_ &&
               otherBuoyancyConfiguration_ == other.otherBuoyancyConfiguration_;
    }

private:
    QString region_;
    std::optional<WaterType> waterType_;
    QString suitConfiguration_;
    QString cylinderConfiguration_;
    QString otherBuoyancyConfiguration_;
    // The comparable form of the four texts, made once: the ballast assistant compares one
    // context with every other dive's on each redraw of the editor's block.
    std::array<QString, 4> normalized_;
    bool complete_ = false;
};

// A context record or stored row (missing keys allowed).
DiveContext diveContextFromRow(const Json& row);

// One past dive as ballast evidence.
struct DiveExperience {
    QString id;
    DiveContext context;
    std::optional<std::int64_t> ballastGrams;
    bool completed = false;
    bool deleted = false;
    BallastFeedback feedback = BallastFeedback::notRated;

    bool operator==(const DiveExperience&) const = default;
};

// The experiences of the dives of a core snapshot, in snapshot order, without
// the dive being edited.
std::vector<DiveExperience> diveExperiencesFromSnapshot(const CoreSnapshot& snapshot,
                                                        const std::optional<QString>& excludeDiveId);
std::vector<DiveExperience> diveExperiencesFromSnapshot(const Json& snapshot,
                                                        const std::optional<QString>& excludeDiveId);

}  // namespace thalassix
