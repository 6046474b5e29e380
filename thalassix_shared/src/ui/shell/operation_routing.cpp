// The operation routing of the root window: the callbacks that the home screen
// and everything it opens get. Each checks that the account and logbook are
// still those the screen was built for, runs one named worker operation,
// applies a fresh snapshot where there is one and reports local changes to the
// sync coordinator:
//
//   callback          followed by localChanged                  not followed
//   mutate            every applied core operation but "setting"  "setting"; stale results
//   mapOperation      every operation but the three on the right  "read", "backup", "dive_details"
//   walletOperation   every other one, while the logbook is shown "read", "file", "backup"
//
// The map and wallet operations that change something also refuse with
// "account_assignment_required" unless the signed-in account owns the logbook.
//   resolveConflict   always, while the same logbook is shown      -
//   backup, retry     never                                       -

#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/sqlite.h"
#include "core/worker.h"
#include "operations/map_operations.h"
#include "operations/sync_operations.h"
#include "operations/wallet_operations.h"
#include "social/social_client.h"
#include "ui/shell/app.h"

namespace thalassix {
namespace {

template <typename T>
QCoro::Task<T> refusedTask(const char* code) {
    throw DataValidationException(QString::fromLatin1(code));
    co_return T{};
}

QCoro::Task<void> refusedVoid(const char* code) {
    throw DataValidationException(QString::fromLatin1(code));
    co_return;
}

bool oneOf(const std::string& op, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (op == name) return true;
    return false;
}

}  // namespace

void requireSessionOwns(const OptionalSession& session, const std::string& owner) {
    // Only the signed-in owner of the logbook may change its map and wallet.
    require(session && !session->id.isEmpty() && !owner.empty() && toStd(session->id) == owner,
            "account_assignment_required");
}

std::set<std::string> ThalassixApp::confirmedPeerIds() const {
    return social_ ? social_->confirmedPeerIds() : std::set<std::string>();
}

// Every callback answers from the event loop, also a refusal or a check that fails at once, so no
// screen sees its result inside the call that asked for it.
HomeContext ThalassixApp::homeContext() {
    const QPointer<ThalassixApp> self(this);
    const QString built = path_.value_or(QString());
    HomeContext context;
    context.syncStatus = syncStatus_;
    context.onRetry = [self] {
        if (self) self->sync_->trigger(true);
    };
    context.onResolve = [self, built](Json conflict) {
        return settled(self ? self->resolveConflict(built, std::move(conflict)) : refusedVoid("account_changed"));
    };
    context.path = built;
    context.binding = binding_;
    context.walletOperation = [self, built](std::string op, Json args) {
        return settled(self ? self->walletOperation(built, std::move(op), std::move(args))
                            : refusedTask<Json>("account_changed"));
    };
    context.mapOperation = [self, built](std::string op, Json args) {
        return settled(self ? self->mapOperation(built, std::move(op), std::move(args))
                            : refusedTask<Json>("account_changed"));
    };
    context.social = social_;
    const std::shared_ptr<SyncCoordinator> sync = sync_;
    context.confirmedDive = [sync](QString diveId) { return settled(sync->confirmedDive(std::move(diveId))); };
    context.data = data_;
    context.strings = strings_;
    context.session = session_;
    context.accountError = accountError_;
    context.refreshAccount = [self](bool quiet) {
        return settled(self ? self->refreshAccount(quiet) : refusedVoid("account_changed"));
    };
    context.mutate = [self](std::string op, Json args, QString path) {
        return settled(self ? self->mutate(std::move(op), std::move(args), std::move(path))
                            : refusedVoid("account_changed"));
    };
    context.backup = [self, built] {
        return settled(self ? self->backup(built) : refusedTask<QByteArray>("account_changed"));
    };
    context.signOut = [self] { return settled(self ? self->signOut() : refusedVoid("account_changed")); };
    return context;
}

QCoro::Task<void> ThalassixApp::mutate(std::string op, Json args, QString path) {
    require(path_ && *path_ == path, "account_changed");
    const QPointer<ThalassixApp> self(this);
    const int generation = generation_;
    if (op != "setting" && session_ && !session_->id.isEmpty())
        require(ownerId() == toStd(session_->id), "account_assignment_required");
    auto running = core_(path, op, std::move(args), data_);
    SnapshotUpdate update = co_await running;
    // A result for a logbook or account no longer shown is dropped without an error.
    if (!current(self, generation) || path_ != path) co_return;
    // Only the written record's rows arrive; every other row stays shared with the shown snapshot.
    data_ = update.appliedTo(data_);
    ++snapshotsShown_;
    refresh();
    if (op == "setting") co_return;
    const std::shared_ptr<SyncCoordinator> sync = sync_;
    auto reporting = sync->localChanged();
    co_await reporting;
}

QCoro::Task<Json> ThalassixApp::mapOperation(QString builtPath, std::string op, Json args) {
    require(path_ && *path_ == builtPath, "account_changed");
    const std::string owner = ownerId();
    require(!owner.empty(), "account_assignment_required");
    if (!oneOf(op, {"read", "backup", "dive_details"})) requireSessionOwns(session_, owner);
    const QPointer<ThalassixApp> self(this);
    const int generation = generation_;
    auto running = syncedMapOperation(builtPath, owner, op, std::move(args), confirmedPeerIds());
    Json answer = co_await running;
    require(current(self, generation) && path_ == builtPath, "account_changed");
    if (!oneOf(op, {"read", "backup", "dive_details"})) {
        const std::shared_ptr<SyncCoordinator> sync = sync_;
        auto reporting = sync->localChanged();
        co_await reporting;
    }
    co_return answer;
}

QCoro::Task<Json> ThalassixApp::walletOperation(QString builtPath, std::string op, Json args) {
    require(path_ && *path_ == builtPath, "account_changed");
    const std::string owner = ownerId();
    require(!owner.empty(), "account_assignment_required");
    if (!oneOf(op, {"read", "file", "backup"})) requireSessionOwns(session_, owner);
    const QPointer<ThalassixApp> self(this);
    auto running = walletRepositoryOperation(builtPath, owner, op, std::move(args));
    Json answer = co_await running;
    if (!oneOf(op, {"read", "file", "backup"}) && self && path_ == builtPath) {
        const std::shared_ptr<SyncCoordinator> sync = sync_;
        auto reporting = sync->localChanged();
        co_await reporting;
    }
    co_return answer;
}

QCoro::Task<void> ThalassixApp::resolveConflict(QString builtPath, Json conflict) {
    const std::string owner = ownerId();
    require(path_ && *path_ == builtPath && session_ && !owner.empty() && owner == toStd(session_->id),
            "account_changed");
    const QPointer<ThalassixApp> self(this);
    auto resolving = syncOperation(builtPath, owner, "resolve", std::move(conflict));
    co_await resolving;
    if (!self || path_ != builtPath) co_return;
    const std::uint64_t serial = sql::coreWriteSerial();
    auto reading = core_(builtPath, "read", Json::object(), data_);
    SnapshotUpdate snapshot = co_await reading;
    if (!self || path_ != builtPath) co_return;
    data_ = snapshot.appliedTo(data_);
    readSerial_ = serial;
    ++snapshotsShown_;
    refresh();
    const std::shared_ptr<SyncCoordinator> sync = sync_;
    auto reporting = sync->localChanged();
    co_await reporting;
}

QCoro::Task<QByteArray> ThalassixApp::backup(QString builtPath) {
    auto running = backup_(builtPath, "backup", Json::object());
    Json text = co_await running;
    // Megabytes of text, written to the file as they are: copied beside the window.
    auto copying = runInWorker([text = std::move(text)] {
        const std::string& bytes = text.get_ref<const std::string&>();
        return QByteArray(bytes.data(), qsizetype(bytes.size()));
    });
    co_return co_await copying;
}

}  // namespace thalassix
