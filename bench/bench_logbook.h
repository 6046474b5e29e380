#pragma once
// The benchmarks' logbook: 10,000 dives, each with two cylinders, a context and
// five custom values, built once on a real file in a temporary folder.

#include "core/store.h"

#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

namespace thalassix::bench {

inline constexpr int kDives = 10000;

struct Logbook {
    QTemporaryDir dir;
    QString path;
    std::vector<std::string> fields;
    std::vector<std::string> dives;
};

inline Json cylinder(const char* label, double oxygen, const Json& id = nullptr) {
    Json c = {{"label", label},    {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", oxygen},
              {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 60.0}};
    if (!id.is_null()) c["id"] = id;
    return c;
}

inline Json diveRecord(int i) {
    char date[11];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + i % 25, 1 + i % 12, 1 + i % 28);
    return Json{{"date", date},
                {"start_time", "10:15"},
                {"title", "Dive " + std::to_string(i)},
                {"site", "Site " + std::to_string(i % 300)},
                {"status", "completed"},
                {"profile_id", DiveStore::kBasicProfileId},
                {"duration_s", 1800 + i % 1800},
                {"max_depth_m", 5.0 + (i % 400) / 10.0},
                {"notes", "Calm water, good visibility."}};
}

// The stored dive that the `i`-th edit changes: the edits stride through a logbook of `dives`.
inline int editedDiveIndex(int i, int dives) { return (i * 7919) % dives; }

// The `i`-th edit of one stored dive of the logbook (its dives' ids), as an editor sends it.
inline Json editedDive(const std::vector<std::string>& ids, int i) {
    const int n = editedDiveIndex(i, int(ids.size()));
    Json dive = diveRecord(n);
    dive["id"] = ids[size_t(n)];
    dive["title"] = "Dive " + std::to_string(n) + " edited " + std::to_string(i);
    return dive;
}

inline Json contextRecord(int i) {
    return Json{{"region", i % 2 ? "Red Sea" : "Lake Constance"},
                {"water_type", i % 2 ? "salt" : "fresh"},
                {"suit_configuration", "7mm wet"},
                {"cylinder_configuration", "12l steel"},
                {"equipment_configuration", "none"},
                {"ballast_grams", 4000 + (i % 10) * 500},
                {"ballast_feedback", "balanced"}};
}

inline Json valuesFor(const Logbook& lb, int i) {
    return Json{{lb.fields[0], 10.5 + i % 20},
                {lb.fields[1], i},
                {lb.fields[2], "Buddy " + std::to_string(i % 40)},
                {lb.fields[3], i % 2 == 0},
                {lb.fields[4], "2020-02-29"}};
}

// Fills `lb` with `dives` dives on a real file in its temporary folder.
inline void fillLogbook(Logbook& lb, int dives) {
    lb.path = lb.dir.filePath("bench.sqlite");
    DiveStore store = DiveStore::open(lb.path);
    lb.fields = {store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}}),
                 store.saveField(Json{{"name", "Number"}, {"kind", "integer"}}),
                 store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}}),
                 store.saveField(Json{{"name", "Night"}, {"kind", "boolean"}}),
                 store.saveField(Json{{"name", "Checked"}, {"kind", "date"}})};
    // One outer transaction: every save runs in its savepoint, the file syncs once.
    store.transaction([&] {
        for (int i = 0; i < dives; ++i)
            lb.dives.push_back(store.saveDive(diveRecord(i),
                                              Json::array({cylinder("Back gas", 32.0), cylinder("Stage", 50.0)}),
                                              valuesFor(lb, i), Json::array(), contextRecord(i)));
    });
    store.close();
}

inline Logbook& logbook() {
    // Built once; destroyed at exit, which removes the temporary folder.
    static Logbook lb;
    if (lb.dives.empty()) fillLogbook(lb, kDives);
    return lb;
}

}  // namespace thalassix::bench
