/*
 * Applies a finished import plan to the store inside one transaction. The plan's digest is
 * compared with a fresh snapshot before anything is saved. New fields come next, then the profile
 * with its field list, and last the dives, since the later steps refer to ids that the earlier
 * ones save. Members other than the digest and the dive list are fetched through one checked
 * accessor, which throws on a wrong shape.
 */
#include "import/import_commit.h"

#include "core/backup_ledger.h"
#include "core/errors.h"
#include "core/util.h"

#include <algorithm>

namespace thalassix {

namespace {

// Returns a reference into the map, so the map must outlive the result. With nullable set a JSON
// null passes as well, and the caller has to test for it.
const Json& planMember(const Json& map, const char* key, Json::value_t type, bool nullable = false) {
    if (!map.is_object()) throw FormatError(QStringLiteral("invalid_import_plan"));
    const auto it = map.find(key);
    if (it == map.end() || !((it->type() == type) || (nullable && it->is_null())))
        throw FormatError(QStringLiteral("invalid_import_plan"));
    return *it;
}

}  // namespace

// The preview puts this digest into its plan and the commit computes it again, so both depend on
// writeJson giving the same text for the same content.
std::string importSnapshotDigest(const Json& snapshot) { return sha256Hex(writeJson(snapshot)); }

void commitImport(DiveStore& store, const Json& plan) {
    store.transaction([&] {
        // find is not called on a plan that is no object; the is_object test in the next statement
        // stops the evaluation before the iterator is used.
        const auto digest = plan.is_object() ? plan.find("snapshot_digest") : plan.end();
        require(plan.is_object() && digest != plan.end() && digest->is_string() &&
                    digest->get_ref<const std::string&>() == importSnapshotDigest(store.snapshot()),
                "import_preview_stale");
        const auto dives = plan.find("dives");
        require(dives != plan.end() && dives->is_array() && !dives->empty() && dives->size() <= 100'000,
                "import_no_rows");

        for (const Json& field : planMember(plan, "fields", Json::value_t::array)) store.saveField(field);

        const std::string profileId = planMember(plan, "profile_id", Json::value_t::string).get<std::string>();
        // Null means that the dives go into a stored profile, whose row is then looked up and
        // saved again with the extended field list.
        const Json& planned = planMember(plan, "profile", Json::value_t::object, true);
        Json profile;
        if (!planned.is_null()) {
            profile = planned;
        } else {
            for (const Json& row : store.rows("profiles"))
                if (row.at("id") == profileId) profile = row;
            if (profile.is_null()) throw FormatError(QStringLiteral("invalid_import_plan"));
        }

        // Imported fields first, then the profile's stored fields, each once.
        Json fieldIds = Json::array();
        // Appends an id unless it is already listed, which keeps the order of first appearance.
        auto addField = [&](const Json& id) {
            if (std::find(fieldIds.begin(), fieldIds.end(), id) == fieldIds.end()) fieldIds.push_back(id);
        };
        for (const Json& id : planMember(plan, "profile_fields", Json::value_t::array)) addField(id);
        for (const Json& link : store.rows("profile_fields"))
            if (link.at("profile_id") == profileId) addField(link.at("field_id"));
        store.saveProfile(profile, fieldIds);

        // Thousands of new dives beside few stored ones: the backup ledger counts the grown logbook
        // once, at the commit, instead of row by row.
        if (backup_ledger::countsFasterAtOnce(store.db(), std::int64_t(dives->size())))
            backup_ledger::pause(store.db());
        const Json noEquipment = Json::array();
        for (const Json& entry : *dives) {
            store.saveDive(planMember(entry, "dive", Json::value_t::object),
                           planMember(entry, "cylinders", Json::value_t::array),
                           planMember(entry, "values", Json::value_t::object), noEquipment,
                           planMember(entry, "context", Json::value_t::object, true));
        }
    });
}

}  // namespace thalassix
