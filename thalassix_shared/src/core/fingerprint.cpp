/*
 * Condenses a record and its child rows into a hash that ignores key order, array order and
 * availability flags. A table names the row list and child lists of each kind. editFingerprint
 * gathers the matching rows into one object, normalise gives it a fixed form, and the JSON text of
 * that is hashed.
 */
#include "core/fingerprint.h"

#include "core/errors.h"
#include "core/util.h"

#include <algorithm>
#include <array>

namespace thalassix {
namespace {

struct Child {
    const char* name;      // key in the fingerprinted object
    const char* list;      // snapshot key of the child rows
    const char* joinedOn;  // column holding the record's id
};

struct Kind {
    const char* kind;
    const char* rows;
    std::array<Child, 4> children;
    // The array has four slots whatever the kind, and the unused ones hold null pointers, so loops
    // must stop at this count. Keep it equal to the number of children listed.
    int childCount;
};

const Kind kKinds[] = {
    {"dive",
     "dives",
     {{{"cylinders", "cylinders", "dive_id"},
       {"dive_equipment", "dive_equipment", "dive_id"},
       {"values", "values", "dive_id"},
       {"contexts", "contexts", "dive_id"}}},
     4},
    {"equipment", "equipment", {}, 0},
    {"field", "fields", {}, 0},
    {"profile", "profiles", {{{"fields", "profile_fields", "profile_id"}}}, 1},
    {"certificate", "certifications", {{{"attachments", "attachments", "certificate_id"}}}, 1},
};

// Availability flags describe where a file lies, not what the user edited:
// a download finishing between opening and saving must not fail the save.
bool dropped(const std::string& key) {
    return key == "offline_available" || key == "online_available" || key == "local_available";
}

Json normalise(const Json& value) {
    if (value.is_object()) {
        Json kept = Json::object();
        for (const auto& [k, v] : value.items())
            if (!dropped(k)) kept[k] = normalise(v);
        return sortedJson(kept);  // values are normalised already; this only orders the keys
    }
    if (value.is_array()) {
        std::vector<std::pair<std::string, Json>> items;
        items.reserve(value.size());
        for (const auto& e : value) {
            Json n = normalise(e);
            // std::move is only a cast: n is emptied when the pair is built, after writeJson has
            // read it.
            items.emplace_back(writeJson(n), std::move(n));
        }
        // Elements are ordered by their written text, so [2,1] and [1,2] come out alike.
        // Duplicates stay, so an added equal row still changes the hash.
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
        Json out = Json::array();
        for (auto& [text, n] : items) out.push_back(std::move(n));
        return out;
    }
    return value;
}

// A missing list counts as an empty one; the static array keeps the returned reference valid.
const Json& listOf(const Json& snapshot, const char* key) {
    static const Json empty = Json::array();
    if (!snapshot.is_object()) return empty;
    auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_array() ? *it : empty;
}

}  // namespace

std::string editFingerprint(const Json& snapshot, const std::string& kind, const std::optional<std::string>& id) {
    const Kind* k = nullptr;
    for (const Kind& candidate : kKinds)
        if (kind == candidate.kind) k = &candidate;
    require(k != nullptr, "invalid_operation");

    auto matches = [&](const Json& row, const char* column) {
        // Without an id no row matches, so a new record is hashed as a null row with empty child
        // lists.
        if (!id || !row.is_object()) return false;
        auto it = row.find(column);
        return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == *id;
    };

    // Stays null when the id has no row, so a record that has vanished since the editor opened
    // gives a different fingerprint.
    Json record = nullptr;
    for (const Json& row : listOf(snapshot, k->rows))
        if (matches(row, "id")) {
            record = row;
            break;
        }
    Json object = Json::object();
    object["row"] = record;
    for (int i = 0; i < k->childCount; ++i) {
        const Child& c = k->children[size_t(i)];
        Json rows = Json::array();
        for (const Json& row : listOf(snapshot, c.list))
            if (matches(row, c.joinedOn)) rows.push_back(row);
        object[c.name] = std::move(rows);
    }
    return sha256Hex(writeJson(normalise(object)));
}

std::string editFingerprint(const CoreSnapshot& snapshot, const std::string& kind,
                            const std::optional<std::string>& id) {
    return editFingerprint(snapshot.recordPart(kind, id), kind, id);
}

}  // namespace thalassix
