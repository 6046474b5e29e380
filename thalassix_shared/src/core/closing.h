#pragma once
// Connections closed after their operation has answered: the close of the last
// connection to a logbook checkpoints the log into the database file (two disk
// syncs), which the caller need not wait for, since the change was durable at
// its commit. Until such a close has ended, opening the same file again waits
// for it (bounded; SQLite's own locks keep a late opening safe as well), so a
// connection of this program does not meet a close half done.

#include "core/sqlite.h"

#include <QString>

#include <chrono>
#include <memory>
#include <string>

namespace thalassix::sql {

// Holds a connection whose close is still to come; the close runs when the
// holder ends. An empty holder closes nothing.
class PendingClose {
public:
    PendingClose() = default;
    // From here on, opening the connection's file waits until this holder has closed it.
    explicit PendingClose(std::unique_ptr<Database> db);
    ~PendingClose();
    PendingClose(PendingClose&& other) noexcept;
    PendingClose& operator=(PendingClose&&) = delete;
    PendingClose(const PendingClose&) = delete;
    PendingClose& operator=(const PendingClose&) = delete;

private:
    std::unique_ptr<Database> db_;
    std::string file_;
};

// Waits until no close of the file at `path` is pending, for at most `limit`;
// past it the opening goes ahead, as SQLite's own locks keep it safe.
void waitForCloseOf(const QString& path, std::chrono::milliseconds limit);

// Waits until every pending close has ended, for at most `limit`; answers
// whether none is left. The program's shutdown calls it.
bool waitForPendingCloses(std::chrono::milliseconds limit);

}  // namespace thalassix::sql
