/*
 * Checks dive context records, converts ballast between kilogram text and whole grams, and turns
 * snapshot rows into evidence for comparing dives. Checking and reading are separate:
 * validateDiveContext throws on a bad value, while the row readers turn a missing or unknown one
 * into an empty text, no water type or notRated. A DiveContext normalizes its texts once when
 * built, and both completeness and matching work on those forms. diveExperiencesFromSnapshot joins
 * dives to their context rows by dive id.
 */
#include "core/dive_context.h"
#include "core/json.h"

#include "core/errors.h"
#include "core/validation.h"

#include <cmath>
#include <string>
#include <unordered_map>

namespace thalassix {
namespace {

// The comparable form of a context text: trimmed, every run of white space one
// blank, lower case (Unicode, independent of the locale).
QString normalize(const QString& text) { return text.simplified().toLower(); }

QString textOf(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get_ref<const std::string&>()) : QString();
}

// The match is exact, so "Salt" gives none, and so does null or a number, which equals none of the
// three words.
std::optional<WaterType> waterTypeFromText(const Json& value) {
    if (value == "fresh") return WaterType::fresh;
    if (value == "salt") return WaterType::salt;
    if (value == "brackish") return WaterType::brackish;
    return std::nullopt;
}

// The text form of a kilogram value; none when it has no usable one.
std::optional<std::string> kgText(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Must come before the signed test, which also holds for unsigned numbers: a value above the
    // signed range would be read as negative there.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Going through the shortest decimal text instead of multiplying by 1000 keeps 7.05 at
        // exactly 7050 grams. A value under 1e-6 is written with an exponent, which
        // ballastGramsFromKg refuses.
        return writeDouble(d);
    }
    return std::nullopt;
}

}  // namespace

void validateDiveContext(const Json& context) {
    for (const char* key : {"region", "suit_configuration", "cylinder_configuration", "equipment_configuration"}) {
        // An absent key reads as null and fails here, while an empty text passes. The string test
        // has to come first, because get_ref throws on another type.
        const Json& v = jsonMember(context, key);
        require(v.is_string() && isValidUtf8(v) && utf16Length(v.get_ref<const std::string&>()) <= 500,
                "invalid_context");
    }
    const Json& water = jsonMember(context, "water_type");
    require(water.is_null() || waterTypeFromText(water).has_value(), "invalid_context");
    // Unlike the water type, feedback may not be absent or null: "unknown" has to be written out.
    const Json& feedback = jsonMember(context, "ballast_feedback");
    require(feedback == "unknown" || feedback == "balanced" || feedback == "too_light" || feedback == "too_heavy",
            "invalid_context");
    const Json& grams = jsonMember(context, "ballast_grams");
    if (grams.is_null()) return;
    require(grams.is_number_integer(), "invalid_ballast");
    // Tested as unsigned, since a huge value could turn negative as int64 and be misjudged. The
    // limit equals 999999.999 kg, the largest value ballastGramsFromKg can return.
    if (grams.is_number_unsigned()) {
        require(grams.get<std::uint64_t>() <= 999999999u, "invalid_ballast");
    } else {
        const auto g = grams.get<std::int64_t>();
        require(g >= 0 && g <= 999999999, "invalid_ballast");
    }
}

std::optional<std::int64_t> ballastGramsFromKg(const Json& value) {
    if (value.is_null()) return std::nullopt;
    const auto raw = kgText(value);
    require(raw.has_value(), "invalid_ballast");
    std::string text = trimBlanks(*raw);
    if (text.empty()) return std::nullopt;
    for (char& c : text)
        if (c == ',') c = '.';
    size_t i = 0;
    std::int64_t whole = 0;
    // Digits past the limit are only counted, so a long text cannot overflow.
    for (; i < text.size() && asciiDigit(text[i]); ++i)
        if (i < 6) whole = whole * 10 + (text[i] - '0');
    // i counts every leading digit, so "1234567" is refused although whole stopped at 123456. ".5"
    // fails for want of a whole digit, and leading zeros count towards the six.
    require(i >= 1 && i <= 6, "invalid_ballast");
    std::int64_t fraction = 0;
    if (i < text.size()) {
        require(text[i] == '.', "invalid_ballast");
        // Steps over the point, so start is the first decimal's position.
        const size_t start = ++i;
        for (; i < text.size() && asciiDigit(text[i]); ++i)
            if (i - start < 3) fraction = fraction * 10 + (text[i] - '0');
        const size_t digits = i - start;
        // Refuses "7." (no decimals), "7.0500" (four) and "7.5 kg" (text left after the digits).
        require(digits >= 1 && digits <= 3 && i == text.size(), "invalid_ballast");
        // Scales the decimals to thousandths: "7.05" has read 5 from two digits, one more step
        // makes it 50, and the result is 7 * 1000 + 50 = 7050.
        for (size_t k = digits; k < 3; ++k) fraction *= 10;
    }
    return whole * 1000 + fraction;
}

QString ballastKgText(std::int64_t grams) {
    // Only non-negative grams are admitted; a negative value keeps its sign rather than failing.
    const bool negative = grams < 0;
    // Negating in unsigned arithmetic is defined even for the smallest int64, whose positive
    // counterpart does not fit the signed type.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(grams) : static_cast<std::uint64_t>(grams);
    std::string text = std::to_string(magnitude / 1000);
    if (negative) text.insert(text.begin(), '-');
    std::string rest = std::to_string(magnitude % 1000);
    // The leading zeros carry the place value: 7050 leaves "50", padded to "050" and trimmed to
    // "05", giving "7.05". For 7000 all three zeros are trimmed and no point is written.
    rest.insert(0, 3 - rest.size(), '0');
    while (!rest.empty() && rest.back() == '0') rest.pop_back();
    if (!rest.empty()) text += "." + rest;
    return QString::fromStdString(text);
}

// The stored word judges the ballast, so "too_light" becomes tooLittle. Everything else, null and
// "unknown" included, is notRated.
BallastFeedback ballastFeedbackFromText(const Json& stored) {
    if (stored == "balanced") return BallastFeedback::suitable;
    if (stored == "too_light") return BallastFeedback::tooLittle;
    if (stored == "too_heavy") return BallastFeedback::tooMuch;
    return BallastFeedback::notRated;
}

DiveContext::DiveContext(QString region, std::optional<WaterType> waterType, QString suitConfiguration,
                         QString cylinderConfiguration, QString otherBuoyancyConfiguration)
    : region_(std::move(region)),
      waterType_(waterType),
      suitConfiguration_(std::move(suitConfiguration)),
      cylinderConfiguration_(std::move(cylinderConfiguration)),
      otherBuoyancyConfiguration_(std::move(otherBuoyancyConfiguration)),
      normalized_{normalize(region_), normalize(suitConfiguration_), normalize(cylinderConfiguration_),
                  normalize(otherBuoyancyConfiguration_)} {
    // Has to wait for the body, as missingFields reads normalized_. That array is declared after
    // the texts and so is built from the members, not from the moved-from parameters.
    complete_ = missingFields().empty();
}

// A text of blanks only counts as missing, because its normalized form is empty. The indexes
// follow the constructor's order; the water type has no slot in the array.
std::vector<ContextField> DiveContext::missingFields() const {
    std::vector<ContextField> missing;
    if (normalized_[0].isEmpty()) missing.push_back(ContextField::region);
    if (!waterType_) missing.push_back(ContextField::waterType);
    if (normalized_[1].isEmpty()) missing.push_back(ContextField::suitConfiguration);
    if (normalized_[2].isEmpty()) missing.push_back(ContextField::cylinderConfiguration);
    if (normalized_[3].isEmpty()) missing.push_back(ContextField::otherBuoyancyConfiguration);
    return missing;
}

// An incomplete context matches nothing, not even itself, whereas operator== compares the raw
// texts and ignores completeness.
bool DiveContext::matches(const DiveContext& other) const {
    return complete_ && other.complete_ && waterType_ == other.waterType_ && normalized_ == other.normalized_;
}

DiveContext diveContextFromRow(const Json& row) {
    return DiveContext(textOf(jsonMember(row, "region")), waterTypeFromText(jsonMember(row, "water_type")),
                       textOf(jsonMember(row, "suit_configuration")), textOf(jsonMember(row, "cylinder_configuration")),
                       textOf(jsonMember(row, "equipment_configuration")));
}

std::vector<DiveExperience> diveExperiencesFromSnapshot(const Json& snapshot,
                                                        const std::optional<QString>& excludeDiveId) {
    return diveExperiencesFromSnapshot(CoreSnapshot(snapshot), excludeDiveId);
}

std::vector<DiveExperience> diveExperiencesFromSnapshot(const CoreSnapshot& snapshot,
                                                        const std::optional<QString>& excludeDiveId) {
    // Holds pointers to the snapshot's rows, not copies, so those rows must stay in place until
    // the loop over the dives ends.
    std::unordered_map<std::string, const Json*> contexts;
    for (const Json& row : snapshot.rows("contexts")) {
        const Json& diveId = jsonMember(row, "dive_id");
        // With two rows for one dive, the later one wins.
        if (diveId.is_string()) contexts[diveId.get<std::string>()] = &row;
    }

    std::vector<DiveExperience> experiences;
    const auto dives = snapshot.rows("dives");
    const std::optional<std::string> excluded =
        excludeDiveId ? std::optional<std::string>(excludeDiveId->toStdString()) : std::nullopt;
    experiences.reserve(dives.size());
    for (const Json& dive : dives) {
        const Json& id = jsonMember(dive, "id");
        const std::string idText = id.is_string() ? id.get<std::string>() : std::string();
        // A dive whose id is not a string is never excluded; it stays in the list with an empty id
        // and, by the test below, without a context row.
        if (excluded && id.is_string() && idText == *excluded) continue;
        const auto found = contexts.find(idText);
        const Json* context = id.is_string() && found != contexts.end() ? found->second : nullptr;
        DiveExperience e;
        e.id = QString::fromStdString(idText);
        // Without a context row the empty object yields an incomplete context, so the dive is
        // still listed but matches nothing.
        e.context = diveContextFromRow(context ? *context : Json::object());
        if (context) {
            const Json& grams = jsonMember(*context, "ballast_grams");
            if (grams.is_number_integer()) e.ballastGrams = grams.get<std::int64_t>();
            e.feedback = ballastFeedbackFromText(jsonMember(*context, "ballast_feedback"));
        }
        e.completed = jsonMember(dive, "status") == "completed";
        // An absent deleted_at reads as null, so the dive counts as not deleted. Deleted and
        // uncompleted dives are only flagged here, and the caller has to filter them.
        e.deleted = !jsonMember(dive, "deleted_at").is_null();
        experiences.push_back(std::move(e));
    }
    return experiences;
}

}  // namespace thalassix
