#pragma once
// The edit fingerprint: one record of a snapshot with its child rows, condensed
// into a SHA-256. An editor takes it when it opens; the worker recomputes it
// inside the write transaction and refuses the save when the two differ.

#include "core/core_snapshot.h"
#include "core/json.h"

#include <optional>
#include <string>

namespace thalassix {

// `kind`: "dive", "equipment", "field", "profile" or "certificate", else
// DataValidationException("invalid_operation"). `id` none: a record not yet stored.
std::string editFingerprint(const Json& snapshot, const std::string& kind, const std::optional<std::string>& id);
// The same from a shared-row snapshot, reading only the record's own rows.
std::string editFingerprint(const CoreSnapshot& snapshot, const std::string& kind,
                            const std::optional<std::string>& id);

}  // namespace thalassix
