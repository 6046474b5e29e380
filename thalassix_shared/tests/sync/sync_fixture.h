/*
 * Gives each sync test its own logbook file and the helpers to drive it. Work takes one of two
 * routes: an ordinary store transaction runs the capture when it commits, while syncOperation()
 * turns the capture off for its transaction, as pull() needs. A test calls bind() before it
 * expects any sync table.
 */
#pragma once
// A bound logbook file with the change capture installed, and small builders.

#include "core/errors.h"
#include "../rule_code.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "sync/sync_database.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <string>

namespace thxsync {

using thalassix::DiveStore;
using thalassix::Json;
using thalassix::SyncDatabase;

inline constexpr const char* kOwner = "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11";
inline constexpr const char* kOtherOwner = "7e1d2c3b-4a59-4687-8c9d-0e1f2a3b4c5d";

using thxtest::codeOf;

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        thalassix::installChangeCapture();
        store_.emplace(DiveStore::open(dir_.filePath("logbook.sqlite")));
    }
    // The store is closed while the hook is still set. The hook is static, so it is cleared to
    // keep it from leaking into later tests.
    void TearDown() override {
        store_.reset();
        DiveStore::setCaptureHook({});
    }

    DiveStore& store() { return *store_; }
    thalassix::sql::Database& db() { return store_->db(); }
    // A new object each time on the same connection, so sync state has to live in the tables.
    SyncDatabase sync() { return SyncDatabase(store_->db()); }

    // Stamps the owner inside a store transaction, as the account library does.
    void bind(const std::string& owner = kOwner) {
        store().transaction([&] {
            db().exec(
                "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
                "owner_id TEXT NOT NULL UNIQUE)");
            // Slot 1 is the only one allowed, so binding a second time fails.
            db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({owner}));
        });
    }
    // One sync worker operation: a transaction with the capture off.
    void syncOperation(const std::function<void(SyncDatabase&)>& work) {
        store().setSuppressCapture(true);
        // Declared before the transaction starts, so the capture comes back on only after the
        // commit, and also when the work throws.
        struct Restore {
            DiveStore& s;
            ~Restore() { s.setSuppressCapture(false); }
        } restore{store()};
        store().transaction([&] {
            SyncDatabase s(db());
            work(s);
        });
    }
    // Stages `changes` as one last pull page and applies it; the failure's code or "".
    std::string pull(const Json& changes, const std::string& cursor = "c1") {
        return codeOf([&] {
            syncOperation([&](SyncDatabase& s) {
                // The three steps share one transaction, so a failing page leaves nothing staged.
                s.beginPull();
                s.stage(
                    Json{{"protocol_version", 3}, {"changes", changes}, {"next_cursor", cursor}, {"has_more", false}});
                s.finishPull(cursor);
            });
        });
    }
    // An empty core transaction: its commit runs the capture.
    void captureNow() {
        store().transaction([] {});
    }

    // Matches the id alone: a dive and its map data share one, and both rows are returned.
    Json outbox(const std::string& objectId) {
        return db().query("SELECT * FROM sync_outbox WHERE object_id=?", Json::array({objectId}));
    }
    Json syncObject(const std::string& type, const std::string& objectId) {
        const auto row = sync().object(type, objectId);
        // An unknown object gives a null value.
        return row ? *row : Json();
    }
    std::int64_t count(const std::string& table) {
        return db().scalar("SELECT COUNT(*) FROM " + table).get<std::int64_t>();
    }

    static Json dive(const std::string& title = "Reef") {
        return Json{{"date", "2024-06-01"},  {"title", title},
                    {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId},
                    {"duration_s", 2700},    {"max_depth_m", 18.0}};
    }
    std::string saveDive(const Json& input) { return store().saveDive(input, Json(), Json::object(), Json(), Json()); }

    QTemporaryDir dir_;
    std::optional<DiveStore> store_;
};

}  // namespace thxsync
