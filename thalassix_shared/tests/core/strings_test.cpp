/*
 * Pins the contents of the table behind Strings: which keys it holds, and that each has a German
 * and an English text. Two literal lists are merged into one set, which is compared with
 * Strings::keys() and then drives a lookup of each key in both languages. A second test compares a
 * few entries word for word. Adding or removing a key in the table therefore means changing one of
 * the lists too, or the comparison fails.
 */
#include "core/strings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace thalassix;

namespace {

// The keys the screens and the error vocabulary rely on.
const char* const kScreenKeys[] = {
    "overview",
    "logbook",
    "map",
    "brevets",
    "buddies",
    "equipment",
    "customize",
    "settings",
    "more",
    "observations",
    "add_dive",
    "edit_dive",
    "date",
    "time",
    "timezone",
    "title",
    "site",
    "depth",
    "duration",
    "notes",
    "status",
    "profile",
    "completed",
    "planned",
    "draft",
    "archived",
    "cylinders",
    "add_cylinder",
    "role",
    "volume",
    "oxygen",
    "helium",
    "start_pressure",
    "end_pressure",
    "fields",
    "profiles",
    "add_field",
    "add_profile",
    "name",
    "type",
    "unit",
    "text",
    "decimal",
    "integer",
    "boolean",
    "date_type",
    "all_fields",
    "active",
    "category",
    "serial",
    "add_equipment",
    "save",
    "cancel",
    "delete",
    "edit",
    "retry",
    "yes",
    "no",
    "unset",
    "unknown",
    "search",
    "no_dives",
    "no_dives_body",
    "no_results",
    "local",
    "dives",
    "total_time",
    "deepest",
    "recent",
    "language",
    "theme",
    "system",
    "light",
    "dark",
    "backup",
    "restore",
    "restore_title",
    "restore_body",
    "restore_action",
    "remove_title",
    "remove_body",
    "saved",
    "exported",
    "restored",
    "open_error",
};

// No key here may repeat one from kScreenKeys or from this list, since the test adds both lengths
// and expects that many distinct keys.
const char* const kCodeKeys[] = {
    "record_changed",
    "backup_other_account",
    "invalid_ballast",
    "invalid_context",
    "storage_error",
    "invalid_date",
    "invalid_time",
    "invalid_number",
    "invalid_duration",
    "invalid_integer",
    "invalid_boolean",
    "invalid_gas",
    "name_required",
    "invalid_text",
    "field_type_locked",
    "invalid_backup",
    "unsupported_backup",
    "checksum_failed",
    "backup_too_large",
    "logbook_full",
    "invalid_data_path",
    "newer_database",
    "invalid_account_binding",
    "already_bound",
    "account_assignment_required",
    "account_changed",
    "invalid_refresh_token",
    "unauthorized",
    "invalid_credentials",
    "password_change_required",
    "rate_limited",
    "network_error",
    "account_response_invalid",
    "account_unavailable",
    "password_mismatch",
    "invalid_input",
    "invalid_password",
    "password_too_short",
    "password_too_long",
    "account_exists",
    "registration_unavailable",
    "browser_unavailable",
    "import_source_name_long",
    "import_date_mapping",
    "invalid_import_mapping",
    "import_duplicate_target",
    "import_duplicate_name",
    "import_existing_incompatible",
    "import_formula_missing",
    "import_cell_unit_mismatch",
    "import_ballast_unit",
    "import_water_type",
    "import_unit_required",
    "import_duration_ambiguous",
    "import_preview_stale",
    "import_no_rows",
    "import_missing_date",
    "import_possible_duplicate",
    "import_invalid_file",
    "import_helium_assumed",
    "cylinder_oxygen_required",
    "import_header_selection",
    "sync_conflict_changed",
    "sync_response_invalid",
};

}  // namespace

TEST(StringsTable, HasEveryKeyOnceWithBothTexts) {
    std::set<std::string> listed;
    for (const char* key : kScreenKeys) listed.insert(key);
    for (const char* key : kCodeKeys) listed.insert(key);
    // A set drops repeats, so its size matches the sum only if no key is listed twice, within a
    // list or across both.
    ASSERT_EQ(listed.size(), std::size(kScreenKeys) + std::size(kCodeKeys));

    const std::vector<std::string_view> keys = Strings::keys();
    std::set<std::string> inTable;
    // insert returns false in second when the key is already present, so a key the table returns
    // twice fails here; the set comparison below could not show it.
    for (std::string_view key : keys) EXPECT_TRUE(inTable.insert(std::string(key)).second) << key;
    // Works in both directions: a table key missing from the lists fails just as a listed key
    // missing from the table does.
    EXPECT_EQ(inTable, listed);

    const Strings de(true), en(false);
    for (const std::string& key : listed) {
        const QString k = QString::fromStdString(key);
        EXPECT_TRUE(Strings::has(key)) << key;
        EXPECT_FALSE(de[k].isEmpty()) << key;
        EXPECT_FALSE(en[k].isEmpty()) << key;
        // A German text equal to its key would pass the check for emptiness, so it is ruled out
        // separately.
        EXPECT_NE(de[k], k) << key;
        // trimmed() strips whitespace at both ends, so equality means the text carries no stray
        // blank or line break there.
        EXPECT_EQ(de[k].trimmed(), de[k]) << key;
        EXPECT_EQ(en[k].trimmed(), en[k]) << key;
    }
}

TEST(StringsTable, ScreenTextsInBothLanguages) {
    struct Case {
        const char* key;
        const char* german;
        const char* english;
    };
    // date and date_type are pinned apart: the first carries the input pattern, the second is the
    // bare word. oxygen reads the same in both languages, so equal texts for one key are allowed.
    const Case cases[] = {
        {"overview", "Übersicht", "Overview"},
        {"brevets", "Brevets", "Certifications"},
        {"add_dive", "Tauchgang erfassen", "Log a dive"},
        {"date", "Datum (JJJJ-MM-TT)", "Date (YYYY-MM-DD)"},
        {"date_type", "Datum", "Date"},
        {"oxygen", "O₂ (%)", "O₂ (%)"},
        {"boolean", "Ja/Nein", "Yes/no"},
        {"theme", "Darstellung", "Appearance"},
        {"restore_body",
         "Eine vollständige Sicherung ersetzt Logbuch und Brevets dieses Kontos. Ältere Logbuchsicherungen "
         "ersetzen nur das Logbuch. Vorher wird eine Wiederherstellungskopie erstellt.",
         "A full backup replaces this account’s logbook and certifications. Older logbook backups replace only "
         "the logbook. A recovery copy is saved first."},
        {"open_error", "Der lokale Speicher konnte nicht geöffnet werden.", "Local storage could not be opened."},
    };
    const Strings de(true), en(false);
    for (const Case& c : cases) {
        // The literals hold umlauts, a subscript and a typographic apostrophe, so they are decoded
        // as UTF-8 before the comparison.
        EXPECT_EQ(de[c.key], QString::fromUtf8(c.german)) << c.key;
        EXPECT_EQ(en[c.key], QString::fromUtf8(c.english)) << c.key;
    }
}
