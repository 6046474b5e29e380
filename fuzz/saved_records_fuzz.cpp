// Saves records built from arbitrary bytes through the stores' own saves (dives with their
// cylinders, context and custom values, profiles, fields, equipment, personal sites, places,
// sightings and certifications), then writes the full backup and restores it into a fresh logbook
// of the same owner: whatever a save took (it is also given texts that are not well-formed UTF-8),
// that restore must take back, unchanged. The normal tests replay the seed corpus through
// savedRecordsOneInput (they define THX_FUZZ_REPLAY).

#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <sqlite3.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace thxfuzz {

namespace saved_records {

using thalassix::Json;

constexpr const char* kOwner = "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f70";
constexpr const char* kDiveId = "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f71";
constexpr const char* kFieldIds[] = {"7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f72", "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f73",
                                     "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f74", "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f75",
                                     "7d5e1f3a-8c2b-4e6d-9a1f-2b3c4d5e6f76"};
constexpr const char* kFieldKinds[] = {"decimal", "integer", "text", "boolean", "date"};

// The input read front to back; zeros once it is spent.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t word() {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
        return w;
    }
    template <typename T, std::size_t N>
    const T& pick(const T (&table)[N]) {
        return table[byte() % N];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Values near the rules' edges, in every form a number arrives in.
Json value(Bytes& in) {
    static const double doubles[] = {0.0,
                                     -0.0,
                                     5e-324,
                                     -5e-324,
                                     1e-300,
                                     0.5,
                                     1800.0,
                                     1800.5,
                                     90.0,
                                     90.00000000000001,
                                     100.0,
                                     100.00000000000001,
                                     180.0,
                                     7500.0,
                                     9007199254740993.0,
                                     9.2e18,
                                     9223372036854774784.0,
                                     9223372036854775808.0,
                                     9.3e18,
                                     1e20,
                                     1e21,
                                     1.7976931348623157e308,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN()};
    static const std::int64_t integers[] = {0,
                                            1,
                                            -1,
                                            2,
                                            19,
                                            20,
                                            100,
                                            100000,
                                            100001,
                                            999999999,
                                            1000000000,
                                            1000000,
                                            1000001,
                                            9007199254740993,
                                            9223372036854775295,
                                            9223372036854775296,
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
    static const char* const texts[] = {"",
                                        " ",
                                        "0",
                                        "-0",
                                        "1",
                                        "1,5",
                                        " 1800 ",
                                        "1e3",
                                        "1e20",
                                        "1e400",
                                        "-1e400",
                                        "9.3e18",
                                        "NaN",
                                        "inf",
                                        "0x10",
                                        "1,234.5",
                                        ".5",
                                        "5.",
                                        "2024-02-29",
                                        "2023-02-29",
                                        "07:30",
                                        "23:59",
                                        "24:00",
                                        "salt",
                                        "Salt",
                                        "draft",
                                        "completed",
                                        "balanced",
                                        "reef",
                                        "wreck",
                                        "true",
                                        "https://example.org/a",
                                        "http://x",
                                        "worms:1",
                                        "gbif:0",
                                        "personal",
                                        "manual",
                                        "catalog",
                                        "\xef\xbb\xbf x \xef\xbb\xbf",
                                        "\xc3\xa4\xf0\x9f\x90\x9f"};
    static const int lengths[] = {150, 151, 250, 251, 255, 256, 500, 501, 1500, 1501, 5000, 5001, 10000, 10001};
    switch (in.byte() % 13) {
    case 0:
        return nullptr;
    case 1:
        return (in.byte() & 1) != 0;
    case 2:
        return static_cast<std::int64_t>(in.word());
    case 3:
        return in.word();  // an unsigned integer, perhaps past the signed range
    case 4:
        return std::bit_cast<double>(in.word());
    case 5:
        return in.pick(doubles);
    case 6:
        return in.pick(integers);
    case 7:
        return static_cast<std::int64_t>(static_cast<std::int8_t>(in.byte()));
    case 8:
        return std::string(in.pick(texts));
    case 9: {
        // Printable ASCII, and past it the bytes as they come: stray bytes, cut-off and
        // overlong sequences and encoded surrogates as well as well-formed characters.
        std::string text;
        for (int n = in.byte() % 24; n > 0; --n) {
            const std::uint8_t b = in.byte();
            text += b < 0x80 ? char(' ' + b % 95) : char(b);
        }
        return text;
    }
    case 10: {
        const int length = in.pick(lengths);
        return std::string(std::size_t(length), in.byte() % 2 ? 'x' : ' ');
    }
    case 11:
        return in.byte() % 2 ? Json(thalassix::newUuid()) : Json("not-a-uuid");
    default:
        return Json::array({value(in)});
    }
}

// A record of `base` with a few members replaced by bytes-made values.
Json record(Bytes& in, Json base, const std::vector<const char*>& keys) {
    for (int n = in.byte() % 4; n > 0; --n) {
        const char* key = keys[in.byte() % keys.size()];
        base[key] = value(in);
    }
    return base;
}

Json dive(Bytes& in) {
    return record(in,
                  Json{{"id", kDiveId},
                       {"date", "2026-05-01"},
                       {"title", "Reef"},
                       {"status", "completed"},
                       {"profile_id", thalassix::DiveStore::kBasicProfileId}},
                  {"id", "date", "start_time", "timezone", "title", "site", "status", "duration_s", "max_depth_m",
                   "notes", "source", "duration_s", "max_depth_m"});
}

Json cylinders(Bytes& in) {
    Json list = Json::array();
    for (int n = in.byte() % 3; n > 0; --n)
        list.push_back(record(in, Json{{"label", "Back gas"}, {"role", "back"}, {"oxygen_pct", 21}, {"helium_pct", 0}},
                              {"id", "label", "role", "volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar"}));
    return list;
}

Json context(Bytes& in) {
    return record(in,
                  Json{{"region", "Red Sea"},
                       {"water_type", "salt"},
                       {"suit_configuration", "5mm"},
                       {"cylinder_configuration", "12l"},
                       {"equipment_configuration", "none"},
                       {"ballast_grams", 6000},
                       {"ballast_feedback", "balanced"}},
                  {"region", "water_type", "suit_configuration", "cylinder_configuration", "equipment_configuration",
                   "ballast_grams", "ballast_feedback"});
}

Json values(Bytes& in) {
    Json map = Json::object();
    for (int n = in.byte() % 4; n > 0; --n) {
        const char* id = in.pick(kFieldIds);
        map[id] = value(in);
    }
    return map;
}

// The bytes of an in-memory database, as SQLite serialises it.
using Image = std::vector<unsigned char>;

// One logbook of the owner in memory: a new one, or a copy of an image of one taken before, which
// holds the same schema, triggers and rows without building them again for every input.
struct Logbook {
    explicit Logbook(const QString& folder) : db(QString(), thalassix::sql::OpenMode::Memory), path(folder) {
        db.exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL)");
        db.execute("INSERT INTO local_identity VALUES(1,?)", Json::array({kOwner}));
        store = std::make_unique<thalassix::DiveStore>(db);
    }
    Logbook(const QString& folder, const Image& image) : db(QString(), thalassix::sql::OpenMode::Memory), path(folder) {
        auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
        if (!bytes) std::abort();
        std::memcpy(bytes, image.data(), image.size());
        // SQLite owns the copy from here, also when it refuses it.
        if (sqlite3_deserialize(db.handle(), "main", bytes, sqlite3_int64(image.size()), sqlite3_int64(image.size()),
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK)
            std::abort();
        store = std::make_unique<thalassix::DiveStore>(db);
    }
    Image image() {
        sqlite3_int64 size = 0;
        unsigned char* bytes = sqlite3_serialize(db.handle(), "main", &size, 0);
        if (!bytes) std::abort();
        Image copy(bytes, bytes + size);
        sqlite3_free(bytes);
        return copy;
    }
    thalassix::AppBackup backup() { return thalassix::AppBackup(*store, path); }
    thalassix::MapStore map() { return thalassix::MapStore(db, kOwner); }
    thalassix::BrevetStore wallet() {
        return thalassix::BrevetStore(db, QDir(QFileInfo(path).absolutePath()).filePath("attachments"), kOwner);
    }

    thalassix::sql::Database db;
    QString path;
    std::unique_ptr<thalassix::DiveStore> store;
};

// One save, as the named operations run it: in its own transaction, a refusal changing nothing.
void saveOne(Bytes& in, Logbook& book) {
    thalassix::DiveStore& store = *book.store;
    switch (in.byte() % 9) {
    case 0: {
        // Read in a fixed order (the order of arguments is not).
        const Json record = dive(in);
        const Json list = in.byte() % 2 ? cylinders(in) : Json();
        const Json map = values(in);
        const Json conditions = in.byte() % 2 ? context(in) : Json();
        store.saveDive(record, list, map, Json(), conditions);
        break;
    }
    case 1: {
        const Json list = cylinders(in);
        const Json map = values(in);
        const Json conditions = context(in);
        store.saveDive(Json{{"id", kDiveId},
                            {"date", "2026-05-01"},
                            {"title", "Reef"},
                            {"status", "completed"},
                            {"profile_id", thalassix::DiveStore::kBasicProfileId}},
                       list, map, Json(), conditions);
        break;
    }
    case 2:
        store.saveProfile(record(in, Json{{"name", "Cave"}}, {"id", "name", "show_all"}), Json::array());
        break;
    case 3:
        store.saveField(record(in, Json{{"name", "Current"}, {"kind", "text"}}, {"id", "name", "unit", "active"}));
        break;
    case 4:
        store.saveEquipment(
            record(in, Json{{"name", "Fins"}, {"category", "fins"}}, {"id", "name", "category", "serial", "notes"}));
        break;
    case 5:
        book.map().savePersonalSite(record(in, Json{{"name", "Pier"}, {"latitude", 10}, {"longitude", 20}},
                                           {"id", "name", "region", "latitude", "longitude", "description"}));
        break;
    case 6:
        book.map().saveDiveDetails(
            kDiveId, record(in, Json{{"kind", "manual"}, {"name", "Bay"}},
                            {"kind", "source_id", "name", "region", "latitude", "longitude", "source_url"}));
        break;
    case 7:
        book.map().saveDiveDetails(kDiveId, nullptr,
                                   Json::array({record(in, Json{{"display_name", "Grouper"}},
                                                       {"species_id", "scientific_name", "display_name", "source_url",
                                                        "basis", "count", "uncertain", "notes"})}));
        break;
    default:
        book.wallet().saveCertificate(
            record(in, Json{{"organization", "PADI"}, {"title", "Open Water"}},
                   {"organization", "title", "issued_on", "valid_until", "certificate_number", "issuer", "notes"}));
        break;
    }
}

// The rows of a full backup, without the instants its parts were written at.
Json rowsOf(const std::string& text) {
    const Json document = thalassix::parseJson(text);
    const Json& data = document.at("data");
    return Json{{"core", data.at("core").at("data")},
                {"wallet", data.at("wallet").at("data")},
                {"places", data.at("places").at("data")}};
}

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "saved_records: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The two logbooks every input starts from, built once: a new one with the map's and the wallet's
// tables and the backup's bookkeeping in place (what the restore goes into), and the same with
// the custom fields and the dive the records hang on (what the saves go into).
struct Images {
    Image fresh;
    Image seeded;
};

inline const Images& images(const QString& folder) {
    static const Images built = [&] {
        Logbook book(folder);
        // The stores' schemas and the backup's bookkeeping of every table, as a first save sets them up.
        book.store->transaction([&] {
            book.map();
            book.wallet();
        });
        Images images;
        images.fresh = book.image();
        for (int i = 0; i < 5; ++i)
            book.store->saveField(Json{{"id", kFieldIds[i]}, {"name", "Field"}, {"kind", kFieldKinds[i]}});
        book.store->saveDive(Json{{"id", kDiveId},
                                  {"date", "2026-05-01"},
                                  {"title", "Reef"},
                                  {"status", "completed"},
                                  {"profile_id", thalassix::DiveStore::kBasicProfileId}},
                             Json(), Json::object(), Json(), Json());
        images.seeded = book.image();
        return images;
    }();
    return built;
}

}  // namespace saved_records

inline int savedRecordsOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace saved_records;
    static const QString folder = QDir::temp().filePath(QStringLiteral("thx_saved_records_fuzz/logbook.sqlite"));
    Bytes in(data, size);
    Logbook book(folder, images(folder).seeded);

    for (int saves = 0; saves < 8 && !in.empty(); ++saves) {
        try {
            book.store->transaction([&] { saveOne(in, book); });
        } catch (const thalassix::CodedError&) {
        } catch (const thalassix::FormatError&) {
        } catch (const thalassix::StorageError&) {
        } catch (const nlohmann::json::exception&) {
            // A value of the wrong type where a save reads a text: the operation fails as a whole.
        }
    }

    std::string text;
    try {
        text = book.backup().exportBackup();
    } catch (const std::exception& e) {
        finding("the export refused the logbook", e.what());
    }
    Logbook fresh(folder, images(folder).fresh);
    try {
        fresh.backup().restore(text);
    } catch (const std::exception& e) {
        finding("the restore refused the backup", e.what() + std::string("\n") + text);
    }
    if (rowsOf(fresh.backup().exportBackup()) != rowsOf(text)) finding("the restored logbook differs", text);
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::savedRecordsOneInput(data, size);
}
#endif
