/*
 * Builds the JSON fixtures from the inside out: a row goes into a payload, the payload into a
 * record, and an array of records into a pull page. The functions share only a constant timestamp
 * and return fresh values, so a test may alter a result before it passes it on.
 */
#pragma once
// Records as the service sends them: rows in their wire form, sync records and pull pages.

#include "core/json.h"
#include "core/store.h"

#include <cstdint>
#include <string>

namespace thxsync::records {

using thalassix::Json;

// Serves as both created_at and updated_at, so rows compare equal whatever the clock says.
inline constexpr const char* kStamp = "2024-06-01T10:00:00.000Z";

inline Json diveRow(const std::string& id, const std::string& title = "Pulled dive",
                    const std::string& status = "completed",
                    const std::string& profileId = thalassix::DiveStore::kBasicProfileId) {
    return Json{{"id", id},
                {"created_at", kStamp},
                {"updated_at", kStamp},
                {"revision", 1},
                {"deleted_at", nullptr},
                {"date", "2024-06-01"},
                {"start_time", nullptr},
                {"timezone", nullptr},
                {"title", title},
                {"site", ""},
                {"status", status},
                {"profile_id", profileId},
                {"duration_s", 2400},
                {"max_depth_m", 20.5},
                {"notes", ""},
                {"source", "manual"}};
}

// Flags inside rows are the integers 0 and 1, while the record envelope carries deleted as a
// boolean.
inline Json profileRow(const std::string& id) {
    return Json{{"id", id},      {"created_at", kStamp},  {"updated_at", kStamp},
                {"revision", 1}, {"deleted_at", nullptr}, {"name", "Pulled"},
                {"show_all", 1}};
}

inline Json fieldRow(const std::string& id, const std::string& kind) {
    return Json{{"id", id},
                {"created_at", kStamp},
                {"updated_at", kStamp},
                {"revision", 1},
                {"deleted_at", nullptr},
                {"name", "Visibility"},
                {"kind", kind},
                {"unit", ""},
                {"active", 1}};
}

inline Json divePayload(const Json& row, const Json& fieldValues = Json::array()) {
    return Json{{"row", row},
                {"cylinders", Json::array()},
                {"dive_equipment", Json::array()},
                {"field_values", fieldValues},
                {"context", nullptr}};
}

// The revision doubles as the sequence: revision 3 also gives sequence 3. The revision inside the
// payload's row is left as it was.
inline Json record(const std::string& type, const std::string& id, std::int64_t revision, const Json& payload,
                   bool deleted = false) {
    return Json{{"entity_type", type},  {"object_id", id},    {"revision", revision},
                {"sequence", revision}, {"deleted", deleted}, {"payload", payload}};
}

// Expects an array, even for a single record. has_more is false, so a pull of several pages needs
// it overwritten.
inline Json page(const Json& changes, const std::string& cursor = "c1") {
    return Json{{"protocol_version", 3}, {"changes", changes}, {"next_cursor", cursor}, {"has_more", false}};
}

}  // namespace thxsync::records
