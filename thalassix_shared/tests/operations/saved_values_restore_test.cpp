// Every value a save accepts comes back through the full backup: boundary values of each numeric
// field (and each id and bounded text) of every record kind are saved, exported, restored into a
// fresh logbook of the same owner and exported again; a value the restore would refuse is refused
// at the save, with the field's code, and nothing of it is written.

#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"
#include "../wallet/wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

// The seeded dive and the saves of the cases share this id, so a case changes the stored dive
// instead of adding another.
constexpr const char* kDiveId = "5b0c6a52-1d1e-4c1f-9a51-0c3c2f5f7a01";
constexpr const char* kDecimalId = "5b0c6a52-1d1e-4c1f-9a51-0c3c2f5f7a02";
constexpr const char* kIntegerId = "5b0c6a52-1d1e-4c1f-9a51-0c3c2f5f7a03";
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The code a save raises: a rule's code, "storage" for a refusal of the database itself.
std::string codeOf(const std::function<void()>& action) {
    // The specific types are caught before std::exception, so a refusal is reported by its code
    // and not by its message.
    try {
        action();
    } catch (const CodedError& e) {
        return e.code().toStdString();
    } catch (const StorageError&) {
        return "storage";
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
    // Nothing was thrown. Case uses the same empty text for a value the save accepts, so the two
    // can be compared directly.
    return "";
}

// One owned logbook in a folder of its own, with the records every case builds on.
class Logbook {
public:
    explicit Logbook(const std::string& owner) : owner_(owner) {
        path_ = dir_.filePath("logbook.sqlite");
        {
            // This connection lives in a scope of its own, so it is closed before the store opens
            // the file.
            sql::Database db(path_);
            db.exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL)");
            db.execute("INSERT INTO local_identity VALUES(1,?)", Json::array({owner}));
        }
        // Opened here and not in the initializer list, because the owner's row has to be in the
        // file first.
        store_ = std::make_unique<DiveStore>(DiveStore::open(path_));
    }

    // The order matters: custom fields come before the saves that fill them, the dive before the
    // details attached to it, and the certificate before its attachment, which needs the new
    // certificate's id. The two wallet ids are kept because the cases later address those very
    // records.
    void seed() {
        store_->saveField(Json{{"id", kDecimalId}, {"name", "Visibility"}, {"kind", "decimal"}});
        store_->saveField(Json{{"id", kIntegerId}, {"name", "Entries"}, {"kind", "integer"}});
        store_->saveDive(dive(), Json::array(), Json::object(), Json::array(), nullptr);
        map().saveDiveDetails(kDiveId, nullptr, Json::array({Json{{"display_name", "Cod"}}}));
        certificateId_ = wallet().saveCertificate(Json{{"organization", "PADI"}, {"title", "Open Water"}});
        attachmentId_ = wallet().addAttachment(wallettest::png(), certificateId_, "card.png", "front");
    }

    // Leaves duration and depth out, so a case that stores 0 there still differs from the seeded
    // row.
    static Json dive() {
        return Json{{"id", kDiveId},
                    {"date", "2026-05-01"},
                    {"title", "Reef"},
                    {"status", "completed"},
                    {"profile_id", DiveStore::kBasicProfileId}};
    }

    DiveStore& store() { return *store_; }
    // A map store, like a wallet store, is made anew for each call on the dive store's connection,
    // so all three work on the same open database.
    MapStore map() { return MapStore(store_->db(), owner_); }
    BrevetStore wallet() { return BrevetStore(store_->db(), dir_.filePath("attachments"), owner_); }
    const std::string& certificateId() const { return certificateId_; }
    const std::string& attachmentId() const { return attachmentId_; }
    std::string exportBackup() { return AppBackup(*store_, path_).exportBackup(); }
    void restore(const std::string& text) { AppBackup(*store_, path_).restore(text); }

private:
    // Members are destroyed in reverse order, so the store closes its database before the folder
    // is removed. Moving this below store_ would delete the file while it is still open.
    QTemporaryDir dir_;
    QString path_;
    std::string owner_;
    std::unique_ptr<DiveStore> store_;
    std::string certificateId_;
    std::string attachmentId_;
};

// The rows of a full backup, without the instants at which its parts were written.
Json rowsOf(const std::string& text) {
    // The members are read with at(), which throws when a part is missing. A backup without one of
    // its parts therefore ends the test instead of comparing equal to another that lacks the same
    // part.
    const Json document = parseJson(text);
    const Json& data = document.at("data");
    return Json{{"core", data.at("core").at("data")},
                {"wallet", data.at("wallet").at("data")},
                {"places", data.at("places").at("data")}};
}

// One value for one member of one kind of record. For the custom decimal and integer the key is
// empty, since there the value itself is what varies.
struct Case {
    const char* kind;  // which save: dive, cylinder, context, decimal, integer, profile, field, equipment,
                       // site, sighting, certificate, attachment
    const char* key;
    Json value;
    std::string code;  // "" when the save takes the value
};

// Works on its own copy, so the base record stays as it was. An existing member is overwritten and
// a missing one is added.
Json with(Json record, const char* key, const Json& value) {
    record[key] = value;
    return record;
}

// Makes the single store call that belongs to the case's kind, with a record that is acceptable
// apart from the value under test. Errors pass through to codeOf, which turns them into the code
// to compare.
void save(Logbook& book, const Case& c) {
    DiveStore& store = book.store();
    const std::string kind = c.kind;
    if (kind == "dive") {
        Json dive = Logbook::dive();
        if (std::string(c.key) == "id") dive.erase("id");
        store.saveDive(with(dive, c.key, c.value), nullptr, Json::object(), nullptr, nullptr);
    } else if (kind == "cylinder") {
        // With oxygen at 21 and helium at 0 the limits can be traced: helium 79.0 brings the sum
        // to exactly 100 and is taken, while 79.00000000000001 goes past it and gives invalid_gas.
        const Json cylinder{{"label", "Back gas"}, {"role", "back"}, {"oxygen_pct", 21}, {"helium_pct", 0}};
        store.saveDive(Logbook::dive(), Json::array({with(cylinder, c.key, c.value)}), Json::object(), nullptr,
                       nullptr);
    } else if (kind == "context") {
        const Json context{{"region", "Red Sea"},
                           {"water_type", "salt"},
                           {"suit_configuration", "5mm"},
                           {"cylinder_configuration", "12l steel"},
                           {"equipment_configuration", "none"},
                           {"ballast_grams", 6000},
                           {"ballast_feedback", "balanced"}};
        store.saveDive(Logbook::dive(), nullptr, Json::object(), nullptr, with(context, c.key, c.value));
    } else if (kind == "decimal" || kind == "integer") {
        // The kind picks the custom field, so the same number can be tried against both: 3.5 suits
        // the decimal field but not the integer one.
        store.saveDive(Logbook::dive(), nullptr, Json{{kind == "decimal" ? kDecimalId : kIntegerId, c.value}}, nullptr,
                       nullptr);
    } else if (kind == "profile") {
        store.saveProfile(with(Json{{"name", "Cave"}}, c.key, c.value), Json::array());
    } else if (kind == "field") {
        store.saveField(with(Json{{"name", "Current"}, {"kind", "text"}}, c.key, c.value));
    } else if (kind == "equipment") {
        store.saveEquipment(with(Json{{"name", "Fins"}, {"category", "fins"}}, c.key, c.value));
    } else if (kind == "site") {
        // The site has no id unless the case supplies one, so an accepted save adds a site beside
        // whatever is stored.
        book.map().savePersonalSite(with(Json{{"name", "Pier"}, {"latitude", 10}, {"longitude", 20}}, c.key, c.value));
    } else if (kind == "place") {
        book.map().saveDiveDetails(
            kDiveId, with(Json{{"kind", "catalog"}, {"source_id", "site-1"}, {"name", "Bay"}}, c.key, c.value));
    } else if (kind == "sighting") {
        book.map().saveDiveDetails(kDiveId, nullptr,
                                   Json::array({with(Json{{"display_name", "Grouper"}}, c.key, c.value)}));
    } else if (kind == "certificate") {
        // Carries the seeded certificate's id, so the case edits that record.
        book.wallet().saveCertificate(with(
            Json{{"id", book.certificateId()}, {"organization", "PADI"}, {"title", "Open Water"}}, c.key, c.value));
    } else if (kind == "attachment" && std::string(c.key) == "original_name") {
        // A file name is given when an attachment is added, so this case adds a second one, on the
        // back, next to the seeded front.
        book.wallet().addAttachment(wallettest::png(), book.certificateId(), c.value.get<std::string>(), "back");
    } else if (kind == "attachment") {
        // The order is changed on the seeded attachment. The value is read as a 64-bit integer, so
        // cases for this key have to be whole numbers.
        book.wallet().updateAttachment(book.attachmentId(), "front", c.value.get<std::int64_t>());
    } else {
        // An unknown kind would otherwise throw nothing and pass for an accepted save.
        FAIL() << kind;
    }
}

std::vector<Case> cases() {
    const std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
    // The smallest 64-bit integer is a power of two, -2^63, which a double holds exactly, so the
    // integer field takes it. The largest, 2^63 - 1, has no exact double and is refused there,
    // although the INTEGER duration accepts it.
    const std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
    // Exactly the longest region that is accepted; one more character, 501, gives invalid_context.
    const std::string text500(500, 'r');
    // The values sit in pairs around a limit, and the type of a literal counts as much as its
    // size. A duration of 1800.0 is taken as a whole number, but a ballast of 7500.0 is refused
    // because it is not an integer. Likewise the text 9007199254740993, which is 2^53 + 1, is fine
    // as a duration yet refused for the custom integer, whose REAL column cannot hold it exactly.
    std::vector<Case> list = {
        // The INTEGER duration: whole numbers that a 64-bit integer holds, in any form.
        {"dive", "duration_s", 0, ""},
        {"dive", "duration_s", -0.0, ""},
        {"dive", "duration_s", 1800.0, ""},
        {"dive", "duration_s", " 1800 ", ""},
        {"dive", "duration_s", "9007199254740993", ""},
        {"dive", "duration_s", maxInt, ""},
        {"dive", "duration_s", 9.2e18, ""},
        {"dive", "duration_s", 9223372036854774784.0, ""},  // the largest double below 2^63
        {"dive", "duration_s", 9223372036854775808.0, "invalid_duration"},
        {"dive", "duration_s", 9.3e18, "invalid_duration"},
        {"dive", "duration_s", 1e20, "invalid_duration"},
        {"dive", "duration_s", "1e20", "invalid_duration"},
        {"dive", "duration_s", std::numeric_limits<std::uint64_t>::max(), "invalid_duration"},
        {"dive", "duration_s", 1800.5, "invalid_duration"},
        {"dive", "duration_s", -1, "invalid_number"},
        {"dive", "duration_s", kNaN, "invalid_number"},
        {"dive", "duration_s", kInf, "invalid_number"},
        {"dive", "duration_s", "1e400", "invalid_number"},
        // REAL columns take every finite number at least 0.
        {"dive", "max_depth_m", 0, ""},
        {"dive", "max_depth_m", -0.0, ""},
        {"dive", "max_depth_m", 5e-324, ""},
        {"dive", "max_depth_m", 1.7976931348623157e308, ""},
        {"dive", "max_depth_m", maxInt, ""},
        {"dive", "max_depth_m", "1e3", ""},
        {"dive", "max_depth_m", -5e-324, "invalid_number"},
        {"dive", "max_depth_m", -kInf, "invalid_number"},
        {"dive", "id", "dive-1", "invalid_id"},
        {"cylinder", "oxygen_pct", 100, ""},
        {"cylinder", "oxygen_pct", 5e-324, ""},
        {"cylinder", "oxygen_pct", 100.00000000000001, "invalid_gas"},
        {"cylinder", "helium_pct", 79.0, ""},
        {"cylinder", "helium_pct", 79.00000000000001, "invalid_gas"},
        {"cylinder", "volume_l", 1.7976931348623157e308, ""},
        {"cylinder", "volume_l", -0.0, ""},
        {"cylinder", "start_bar", std::numeric_limits<std::uint64_t>::max(), ""},
        {"cylinder", "end_bar", -1e-300, "invalid_number"},
        {"cylinder", "end_bar", kNaN, "invalid_number"},
        {"cylinder", "id", "cylinder-1", "invalid_id"},
        {"context", "ballast_grams", 0, ""},
        {"context", "ballast_grams", 999999999, ""},
        {"context", "ballast_grams", 1000000000, "invalid_ballast"},
        {"context", "ballast_grams", 7500.0, "invalid_ballast"},
        {"context", "ballast_grams", -1, "invalid_ballast"},
        {"context", "region", text500, ""},
        {"context", "region", text500 + "r", "invalid_context"},
        // Custom numbers sit in a REAL column; an integer must come back from there unchanged.
        {"decimal", "", 1.7976931348623157e308, ""},
        {"decimal", "", -5e-324, ""},
        {"decimal", "", -0.0, ""},
        {"decimal", "", " 1,5 ", ""},
        {"decimal", "", kNaN, "invalid_number"},
        {"integer", "", minInt, ""},
        {"integer", "", std::int64_t(9223372036854775295), "invalid_integer"},  // would come back as 2^63 - 1024
        {"integer", "", std::int64_t(9223372036854775296), "invalid_integer"},  // rounds up to 2^63
        {"integer", "", maxInt, "invalid_integer"},
        {"integer", "", 9.2e18, ""},
        {"integer", "", 9223372036854775808.0, "invalid_integer"},
        {"integer", "", "3", ""},
        {"integer", "", std::int64_t(9007199254740993), "invalid_integer"},  // would come back as ...992
        {"integer", "", "9007199254740993", "invalid_integer"},
        {"integer", "", std::int64_t(9007199254740994), ""},
        {"integer", "", 3.5, "invalid_integer"},
        // Flags: what the database takes as 0 or 1; anything else it refuses itself.
        {"profile", "show_all", 0, ""},
        {"profile", "show_all", true, ""},
        {"profile", "show_all", 1.0, ""},
        {"profile", "show_all", 2, "invalid_boolean"},
        {"profile", "show_all", 0.5, "invalid_boolean"},
        {"profile", "id", "profile-1", "invalid_id"},
        {"field", "active", 0, ""},
        {"field", "active", "1", ""},
        {"field", "active", -1, "invalid_boolean"},
        {"equipment", "id", "e1", "invalid_id"},
        {"equipment", "id", "5B0C6A52-1D1E-4C1F-9A51-0C3C2F5F7A09", ""},
        // Map records: coordinates in range, counts and flags as integers.
        {"site", "latitude", 90, ""},
        {"site", "latitude", -0.0, ""},
        {"site", "latitude", 5e-324, ""},
        {"site", "latitude", 90.00000000000001, "invalid_coordinates"},
        {"site", "latitude", kNaN, "invalid_coordinates"},
        {"site", "latitude", "45", "invalid_coordinates"},
        {"site", "longitude", -180.0, ""},
        {"site", "longitude", 1e308, "invalid_coordinates"},
        {"site", "id", "site-1", "invalid_map_id"},
        {"sighting", "count", 1, ""},
        {"sighting", "count", 100000, ""},
        {"sighting", "count", 100001, "invalid_sighting_count"},
        {"sighting", "count", 0, "invalid_sighting_count"},
        {"sighting", "count", 5.0, "invalid_sighting_count"},
        {"sighting", "uncertain", 0, ""},
        {"sighting", "uncertain", 2, "invalid_sighting"},
        {"sighting", "uncertain", 1.0, "invalid_sighting"},
        // Certifications: bounded texts, and the attachments' order.
        {"certificate", "title", std::string(255, 't'), ""},
        {"certificate", "title", std::string(256, 't'), "text_too_long"},
        {"certificate", "notes", std::string(5000, 'n'), ""},
        {"certificate", "notes", std::string(5001, 'n'), "text_too_long"},
        {"attachment", "sort_order", 1000000, ""},
        {"attachment", "sort_order", 1000001, "invalid_attachment"},
        {"attachment", "sort_order", -1, "invalid_attachment"},
    };
    // Texts of the map and the wallet that are not well-formed UTF-8, refused with each field's code.
    const struct {
        const char* kind;
        const char* key;
        const char* code;
    } texts[] = {
        {"site", "name", "invalid_map_text"},
        {"site", "region", "invalid_map_text"},
        {"site", "description", "invalid_map_text"},
        {"place", "source_id", "invalid_map_id"},
        {"place", "name", "invalid_map_text"},
        {"place", "region", "invalid_map_text"},
        {"place", "source_url", "invalid_map_text"},
        {"sighting", "display_name", "invalid_map_text"},
        {"sighting", "scientific_name", "invalid_map_text"},
        {"sighting", "notes", "invalid_map_text"},
        {"certificate", "organization", "invalid_certificate"},
        {"certificate", "title", "invalid_certificate"},
        {"certificate", "certificate_number", "invalid_certificate"},
        {"certificate", "issuer", "invalid_certificate"},
        {"certificate", "notes", "invalid_certificate"},
        {"attachment", "original_name", "invalid_filename"},
    };
    // Three byte sequences for each of the 16 fields above give 48 further cases. The .png ending
    // leaves the attachment's name with an ordinary extension, so the bytes are what is wrong with
    // it.
    for (const char* bytes : {"\xff", "\xed\xa0\x80", "\xc0\x80"})
        for (const auto& t : texts) list.push_back({t.kind, t.key, std::string("Reef ") + bytes + ".png", t.code});
    return list;
}

// `value` as the trace shows it: long texts cut short.
std::string shown(const Json& value) {
    // By default dump throws on text that is not UTF-8, which would end the test while it was
    // still naming such a case. The replace handler puts a substitute character there instead.
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The size counts the quotes that dump adds: the region of 500 characters becomes 502 bytes
    // and is shown as its first 20 bytes followed by "...(502 bytes)".
    return text.size() <= 40 ? text : text.substr(0, 20) + "...(" + std::to_string(text.size()) + " bytes)";
}

// For each case the seeded logbook is put back, the value is saved, and the backup exported
// afterwards is compared. A refused value must leave the rows as they were; an accepted one must
// change them and then survive a restore into two logbooks.
TEST(SavedValuesRestoreTest, EveryValueASaveTakesRestoresAndTheRestIsRefusedAtTheSave) {
    const std::string owner = newUuid();
    Logbook book(owner);
    book.seed();
    // Every case starts from the seeded logbook, put back by a restore of its own backup.
    const std::string seeded = book.exportBackup();
    // Never seeded or reset: from the second accepted case on it still holds the rows of the
    // previous one, so a restore has to replace what is there and not merely fill an empty
    // logbook.
    Logbook fresh(owner);
    for (const Case& c : cases()) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.key + " = " + shown(c.value) + " -> '" + c.code + "'");
        // Stops the test at a failure, since the remaining cases would start from an unknown
        // state.
        ASSERT_EQ(codeOf([&] { book.restore(seeded); }), "");
        // Taken from the logbook after the restore and not from the seeded text, so the comparison
        // below measures the save alone.
        const Json before = rowsOf(book.exportBackup());

        EXPECT_EQ(codeOf([&] { save(book, c); }), c.code);
        const std::string exported = book.exportBackup();
        if (!c.code.empty()) {
            EXPECT_TRUE(rowsOf(exported) == before) << "the refused save wrote something";
            // The backup of a refused case equals the one it started from, so there is nothing new
            // to restore.
            continue;
        }
        // If the rows were the same as before, the restores below would succeed without having
        // carried the value at all.
        EXPECT_TRUE(rowsOf(exported) != before) << "the save changed nothing";

        // Into another logbook of the owner, and back into the one it came from.
        EXPECT_EQ(codeOf([&] { fresh.restore(exported); }), "");
        // The texts themselves may differ in the times at which their parts were written, so the
        // rows are compared.
        EXPECT_TRUE(rowsOf(fresh.exportBackup()) == rowsOf(exported)) << "the restore changed the rows";
        // Here the restore meets a logbook that already holds the same records under the same ids,
        // unlike the one before.
        EXPECT_EQ(codeOf([&] { book.restore(exported); }), "");
    }
}

}  // namespace
