#pragma once
// What the capture, the push and the pull share of the sync records.

#include "core/errors.h"

#include <string>

namespace thalassix {

// A service answer that breaks a rule fails the exchange with "sync_response_invalid".
inline void checkResponse(bool condition) { require(condition, "sync_response_invalid"); }

// The child rows a synchronised dive or profile carries in its payload: the payload
// key, the table and the parent column. The capture writes them, the pull applies them.
struct ChildTable {
    const char* key;
    const char* table;
    const char* column;
};

inline constexpr ChildTable kDiveChildren[] = {{"cylinders", "cylinders", "dive_id"},
                                               {"dive_equipment", "dive_equipment", "dive_id"},
                                               {"field_values", "field_values", "dive_id"}};
inline constexpr ChildTable kProfileChildren[] = {{"profile_fields", "profile_fields", "profile_id"}};

// Whether the stored payload text is a seeded profile as every new logbook holds
// it, its times aside: one the device never changed, which is no local change.
bool untouchedSeed(const std::string& objectId, const std::string& localPayload);

}  // namespace thalassix
