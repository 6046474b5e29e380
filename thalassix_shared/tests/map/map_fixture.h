/*
 * Gives each test a logbook in a temporary directory, with one connection shared by the dive store
 * and the map stores. SetUp opens the file, stamps the owner and then builds the dive store. Tests
 * write through the stores and can read the raw rows over the same connection, or check them
 * against the change log. Since store() builds a new MapStore on each call, what two of them have
 * in common is the database and the owner id.
 */
#pragma once
// A real logbook file for the map store tests: the core schema of DiveStore,
// the owner stamp in local_identity, and small builders for dives and inputs.

#include "core/errors.h"
#include "../rule_code.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>

namespace thxmap {

using thalassix::Json;

using thxtest::codeOf;

// The check on `slot` limits the table to one row, so stamping again replaces the owner instead of
// adding a second.
inline void stampOwner(thalassix::sql::Database& db, const std::string& owner) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
        "owner_id TEXT NOT NULL UNIQUE)");
    db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({owner}));
}

class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
        db_ = std::make_unique<thalassix::sql::Database>(path_);
        stampOwner(*db_, owner_);
        core_ = std::make_unique<thalassix::DiveStore>(*db_);
    }

    thalassix::sql::Database& db() { return *db_; }
    thalassix::DiveStore& core() { return *core_; }
    thalassix::MapStore store() { return thalassix::MapStore(*db_, owner_); }

    std::string addDive(const std::string& status = "completed", const std::string& title = "Reef",
                        const std::string& date = "2026-05-01") {
        return core_->saveDive(Json{{"date", date},
                                    {"title", title},
                                    {"status", status},
                                    {"profile_id", thalassix::DiveStore::kBasicProfileId}},
                               Json(), Json::object(), Json(), Json());
    }
    void deleteDive(const std::string& id) { core_->remove("dives", id); }

    static Json manualPlace(const std::string& name = "Blue Hole") {
        return Json{{"kind", "manual"}, {"name", name}, {"latitude", 27}, {"longitude", 34.5}};
    }
    // Without an id the key is left out altogether, unlike in buddy(), which writes a null
    // peer_account_id.
    static Json sighting(const std::string& name, const Json& id = Json()) {
        Json s{{"display_name", name}};
        if (!id.is_null()) s["id"] = id;
        return s;
    }
    static Json buddy(const std::string& name, const Json& peer = Json()) {
        return Json{{"name_snapshot", name}, {"peer_account_id", peer}};
    }

    // Table names cannot be bound as parameters, so the name is put into the SQL text and should
    // be a constant. An id without a row gives a null Json.
    Json row(const char* table, const std::string& id) {
        return db_->queryOne(std::string("SELECT * FROM ") + table + " WHERE id=?", Json::array({id})).value_or(Json());
    }
    std::int64_t journalCount() { return db_->scalar("SELECT count(*) FROM map_change_log").get<std::int64_t>(); }

    // Every row of the owner has journal entries with consecutive revisions
    // (one per write; from 1 for rows the store created), and its latest entry
    // matches the row as it stands.
    void expectJournalMatchesRows() {
        for (auto table : thalassix::MapStore::kRecordTables) {
            const std::string name(table);
            for (const auto& r : db_->query("SELECT * FROM " + name + " WHERE owner_id=?", Json::array({owner_}))) {
                const Json entries =
                    db_->query("SELECT * FROM map_change_log WHERE table_name=? AND object_id=? ORDER BY sequence",
                               Json::array({name, r["id"]}));
                // Must be fatal, because entries.back() below needs at least one entry.
                ASSERT_FALSE(entries.empty()) << name << " " << r["id"];
                // Neighbours are compared, not absolute numbers: revisions 3, 4 pass and 3, 5
                // fail.
                for (std::size_t i = 1; i < entries.size(); ++i)
                    EXPECT_EQ(entries[i]["revision"].get<int>(), entries[i - 1]["revision"].get<int>() + 1);
                const Json& last = entries.back();
                EXPECT_EQ(last["owner_id"], owner_);
                EXPECT_EQ(last["revision"], r["revision"]);
                // The row stores a deletion time and the journal a flag, so null maps to 0 and a
                // set time to 1.
                EXPECT_EQ(last["deleted"], Json(r["deleted_at"].is_null() ? 0 : 1));
                EXPECT_EQ(last["changed_at"], r["updated_at"]);
                // A table without a dive_id column must have null in the journal.
                EXPECT_EQ(last["dive_id"], r.contains("dive_id") ? r["dive_id"] : Json());
            }
        }
    }

    // Members are destroyed in reverse order: the dive store goes before the connection it uses,
    // and the directory is removed last, after the file is closed.
    QTemporaryDir dir_;
    QString path_;
    std::string owner_ = thalassix::newUuid();
    std::unique_ptr<thalassix::sql::Database> db_;
    std::unique_ptr<thalassix::DiveStore> core_;
};

}  // namespace thxmap
