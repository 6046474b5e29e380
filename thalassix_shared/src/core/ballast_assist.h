#pragma once
// The ballast assistant: the ballast weight that a clear majority of the diver's
// comparable completed dives used, with the evidence behind it. Never averages.

#include "core/dive_context.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace thalassix {

struct BallastAnalysis {
    std::optional<std::int64_t> suggestedGrams;
    SuggestionReason reason = SuggestionReason::missingContext;
    std::vector<ContextField> missingFields;
    std::vector<DiveExperience> comparable;  // by id
    std::vector<DiveExperience> usable;      // in the order of comparable
    int mostFrequentCount = 0;
    std::optional<std::int64_t> minGrams;
    std::optional<std::int64_t> maxGrams;
    int suitableCount = 0;
};

// `experiences` are those of the other dives of the logbook. Never fails.
BallastAnalysis analyzeBallast(const DiveContext& target, const std::vector<DiveExperience>& experiences);

}  // namespace thalassix
