// Connections closed after their operation has answered, and the wait of a
// new opening (and of the shutdown) for those closes.

#include "core/closing.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

namespace thalassix::sql {
namespace {

struct PendingFiles {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, int> closing;  // file -> closes still to come
    std::atomic<int> total{0};           // lets an opening skip the lock while nothing is pending
};

PendingFiles& pendingFiles() {
    static PendingFiles* files = new PendingFiles;  // outlives every static that might still close
    return *files;
}

// One spelling per file, whatever path led to it.
std::string fileKey(const QString& path) { return QFileInfo(path).absoluteFilePath().toStdString(); }

// The application's end waits for the closes still running on the workers.
void waitAtShutdown() { waitForPendingCloses(std::chrono::seconds(10)); }

void registerShutdownWait() {
    static std::atomic<bool> registered{false};
    if (registered.load() || !QCoreApplication::instance()) return;
    if (!registered.exchange(true)) qAddPostRoutine(waitAtShutdown);
}

}  // namespace

PendingClose::PendingClose(std::unique_ptr<Database> db) : db_(std::move(db)) {
    if (!db_) return;
    file_ = fileKey(db_->path());
    registerShutdownWait();
    PendingFiles& files = pendingFiles();
    std::lock_guard lock(files.mutex);
    ++files.closing[file_];
    ++files.total;
}

PendingClose::PendingClose(PendingClose&& other) noexcept : db_(std::move(other.db_)), file_(std::move(other.file_)) {}

PendingClose::~PendingClose() {
    if (!db_) return;
    db_.reset();  // the close, and the checkpoint when this was the file's last connection
    PendingFiles& files = pendingFiles();
    {
        std::lock_guard lock(files.mutex);
        const auto it = files.closing.find(file_);
        if (it != files.closing.end() && --it->second == 0) files.closing.erase(it);
        --files.total;
    }
    files.ended.notify_all();
}

void waitForCloseOf(const QString& path, std::chrono::milliseconds limit) {
    PendingFiles& files = pendingFiles();
    if (files.total.load() == 0) return;
    const std::string file = fileKey(path);
    std::unique_lock lock(files.mutex);
    files.ended.wait_for(lock, limit, [&] { return files.closing.find(file) == files.closing.end(); });
}

bool waitForPendingCloses(std::chrono::milliseconds limit) {
    PendingFiles& files = pendingFiles();
    std::unique_lock lock(files.mutex);
    return files.ended.wait_for(lock, limit, [&] { return files.closing.empty(); });
}

}  // namespace thalassix::sql
