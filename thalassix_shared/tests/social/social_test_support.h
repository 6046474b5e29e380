#pragma once
// Shared pieces of the buddies tests: a logbook file stamped with its owner,
// and the code a task failed with.

#include "core/errors.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "test_support.h"

#include <QString>

#include <string>

namespace thxsocial {

using thalassix::Json;

inline constexpr const char* kOwner = "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11";
inline constexpr const char* kOtherOwner = "7e1d2c3b-4a59-4687-8c9d-0e1f2a3b4c5d";

// A logbook database at `path` that belongs to `owner`, as the account library stamps it.
inline void createLogbook(const QString& path, const std::string& owner) {
    thalassix::sql::Database db(path);
    db.exec(
        "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
        "owner_id TEXT NOT NULL UNIQUE)");
    db.execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({owner}));
}

// The code a task failed with; "ok" when it succeeded, "<other>" for failures without a code.
template <typename T>
std::string outcome(QCoro::Task<T> task) {
    try {
        thxtest::runTask(std::move(task));
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (...) {
        return "<other>";
    }
    return "ok";
}

}  // namespace thxsocial
