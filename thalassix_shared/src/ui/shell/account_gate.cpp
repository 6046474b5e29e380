// The account gate of the root window: sign-in, registration and password
// change, sign-out and the local lock, the session refresh, the adoption of a
// session's logbook, the binding choice, and the rebinding of the sync
// coordinator and the buddies client to whatever is now signed in and open.

#include "account/account_library.h"
#include "core/errors.h"
#include "core/snapshot_journal.h"
#include "core/sqlite.h"
#include "core/worker.h"
#include "social/social_client.h"
#include "social/social_pending.h"
#include "ui/shell/app.h"

namespace thalassix {
namespace {

bool needsChoice(const Json& binding) {
    const auto needs = binding.find("needs_assignment");
    const auto owner = binding.find("owner_id");
    return needs != binding.end() && needs->is_boolean() && needs->get<bool>() &&
           (owner == binding.end() || owner->is_null());
}

QString pathOf(const Json& binding) {
    const auto path = binding.find("path");
    require(path != binding.end() && path->is_string(), "invalid_account_binding");
    return toQString(path->get<std::string>());
}

std::string ownerOf(const Json& binding) {
    const auto owner = binding.find("owner_id");
    return owner != binding.end() && owner->is_string() ? owner->get<std::string>() : std::string();
}

}  // namespace

QCoro::Task<void> ThalassixApp::signIn(QString email, QString password, std::optional<QString> newPassword,
                                       bool registering) {
    const QPointer<ThalassixApp> self(this);
    const int generation = ++generation_;
    const std::shared_ptr<AccountGateway> gateway = accounts_;
    AccountSession session;
    if (!registering && !newPassword) {
        auto signingIn = gateway->signIn(std::move(email), std::move(password));
        session = co_await signingIn;
    } else {
        auto* service = dynamic_cast<NativeAccountGateway*>(gateway.get());
        require(service != nullptr, "registration_unavailable");
        if (!newPassword) {
            auto creating = service->registerAccount(std::move(email), std::move(password));
            session = co_await creating;
        } else {
            auto changing = service->changePassword(std::move(email), std::move(password), std::move(*newPassword));
            session = co_await changing;
        }
    }
    require(current(self, generation), "account_changed");
    auto adopting = adoptAccount(session, generation);
    co_await adopting;
    if (!current(self, generation)) co_return;
    accountError_ = nullptr;
    refresh();
}

QCoro::Task<void> ThalassixApp::adoptAccount(OptionalSession session, int generation) {
    const QPointer<ThalassixApp> self(this);
    if (!current(self, generation)) co_return;
    if (!session || session->id.isEmpty()) {
        session_.reset();
        data_ = SharedSnapshot();
        path_.reset();
        binding_ = Json::object();
        refresh();
    } else {
        if (!rootPath_) throw StorageError("no root database path");
        auto resolving = accountLibraryOperation(*rootPath_, QStringLiteral("resolve"), session->email, session->id);
        const Json answer = co_await resolving;
        if (!current(self, generation)) co_return;
        if (needsChoice(answer)) {
            // An unassigned logbook with content waits for the user's decision.
            session_ = session;
            binding_ = answer;
            data_ = SharedSnapshot();
            path_.reset();
            refresh();
        } else {
            require(ownerOf(answer) == toStd(session->id), "invalid_account_binding");
            const QString path = pathOf(answer);
            const std::uint64_t serial = sql::coreWriteSerial();
            auto reading = core_(path, "read", Json::object(), data_);
            SnapshotUpdate snapshot = co_await reading;
            if (!current(self, generation)) co_return;
            session_ = session;
            binding_ = answer;
            path_ = path;
            data_ = snapshot.appliedTo(data_);
            readSerial_ = serial;
            refresh();
        }
    }
    if (current(self, generation)) updateSync();
}

QCoro::Task<void> ThalassixApp::assignAccount(bool takeLegacy) {
    // Without a signed-in account there is nothing to bind; the library is not asked.
    require(session_ && !session_->id.isEmpty(), "unauthorized");
    if (!rootPath_) throw StorageError("no root database path");
    const QPointer<ThalassixApp> self(this);
    const int generation = ++generation_;
    auto selecting =
        accountLibraryOperation(*rootPath_, QStringLiteral("select"), session_->email, session_->id, takeLegacy);
    Json answer = co_await selecting;
    if (!self) co_return;
    auto loading = loadBinding(std::move(answer), generation);
    co_await loading;
}

QCoro::Task<void> ThalassixApp::loadBinding(Json binding, int generation) {
    const QPointer<ThalassixApp> self(this);
    require(session_ && !session_->id.isEmpty() && ownerOf(binding) == toStd(session_->id), "invalid_account_binding");
    const QString path = pathOf(binding);
    const std::uint64_t serial = sql::coreWriteSerial();
    auto reading = core_(path, "read", Json::object(), data_);
    SnapshotUpdate snapshot = co_await reading;
    if (!current(self, generation)) co_return;
    binding_ = std::move(binding);
    path_ = path;
    data_ = snapshot.appliedTo(data_);
    readSerial_ = serial;
    refresh();
    updateSync();
}

void ThalassixApp::lockAccount() {
    ++generation_;
    session_.reset();
    data_ = SharedSnapshot();
    readSerial_.reset();
    binding_ = Json::object();
    path_.reset();
    loading_ = false;
    refresh();
    updateSync();
}

QCoro::Task<void> ThalassixApp::signOut() {
    const QPointer<ThalassixApp> self(this);
    lockAccount();
    const std::shared_ptr<AccountGateway> gateway = accounts_;
    try {
        auto signingOut = gateway->signOut();
        co_await signingOut;
    } catch (...) {
        if (!self) co_return;
        accountError_ = std::current_exception();
        refresh();
    }
}

QCoro::Task<void> ThalassixApp::refreshAccount(bool quiet) {
    if (!session_) co_return;
    const QPointer<ThalassixApp> self(this);
    const int generation = generation_;
    const std::shared_ptr<AccountGateway> gateway = accounts_;
    OptionalSession answer;
    std::exception_ptr failure;
    try {
        if (auto* service = dynamic_cast<RefreshableAccountGateway*>(gateway.get());
            service && dynamic_cast<NativeAccountGateway*>(gateway.get())) {
            auto refreshing = service->refresh();
            answer = co_await refreshing;
        } else {
            auto loading = gateway->load();
            answer = co_await loading;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (current(self, generation)) {
        if (!failure) {
            if (!answer) {
                lockAccount();
                co_return;
            }
            // A session of another account is not taken over here.
            if (session_ && answer->id == session_->id) session_ = answer;
            accountError_ = nullptr;
            refresh();
            updateSync();
        } else {
            accountError_ = failure;
            refresh();
            bool locking = false;
            try {
                std::rethrow_exception(failure);
            } catch (const DataValidationException& error) {
                locking = error.code() == QLatin1String("invalid_refresh_token") ||
                          error.code() == QLatin1String("unauthorized");
            } catch (...) {}
            if (locking) lockAccount();
            updateSync();
        }
    }
    if (failure && !quiet) std::rethrow_exception(failure);
}

QCoro::Task<void> ThalassixApp::synced() {
    const QPointer<ThalassixApp> self(this);
    const std::optional<QString> path = path_;
    const int generation = generation_;
    const QString id = session_ ? session_->id : QString();
    if (!path) co_return;
    const std::shared_ptr<AccountGateway> gateway = accounts_;
    auto loading = gateway->load();
    const OptionalSession loaded = co_await loading;
    if (!current(self, generation) || path_ != path) co_return;
    // A change of this window's own (a save, a restore) that shows its snapshot while this read
    // runs is newer than what the read may have seen: read again rather than show the older one
    // over it. The snapshot is shown with no wait after its read. When no core row has changed
    // since the shown snapshot was read, a run that brought nothing leaves it alone; when every
    // core write since was one whose rows were noted (the pull's), just those rows are taken in;
    // a read shares every unchanged row with it, so the list keeps its place.
    std::optional<SharedSnapshot> snapshot;
    for (int tries = 0; tries < 3 && !snapshot; ++tries) {
        const int shown = snapshotsShown_;
        const std::uint64_t serial = sql::coreWriteSerial();
        if (readSerial_ == serial && !data_.isNull()) break;
        if (readSerial_ && !data_.isNull()) {
            // A worker takes the noted rows into the shown snapshot: a long logbook's lists are
            // copied there, off the window's thread.
            auto applying = runInWorker([base = data_, logbook = *path, since = *readSerial_, serial] {
                const std::optional<SnapshotChange> change = describedWrites(logbook, since, serial);
                return change ? std::optional<SharedSnapshot>(base.applying(*change)) : std::nullopt;
            });
            std::optional<SharedSnapshot> taken = co_await applying;
            if (!current(self, generation) || path_ != path) co_return;
            if (taken) {
                // A change of the window's own shown meanwhile is newer: start over from it.
                if (snapshotsShown_ == shown) {
                    snapshot = std::move(taken);
                    readSerial_ = serial;
                }
                continue;
            }
        }
        auto reading = core_(*path, "read", Json::object(), data_);
        SnapshotUpdate read = co_await reading;
        if (!current(self, generation) || path_ != path) co_return;
        if (snapshotsShown_ == shown) {
            snapshot = read.appliedTo(data_);
            readSerial_ = serial;
        }
    }
    if (snapshot) data_ = std::move(*snapshot);
    if (loaded && loaded->id == id) session_ = loaded;
    refresh();
    if (!loaded) lockAccount();
    updateSync();
    ++syncsTakenIn_;
}

void ThalassixApp::updateSync() {
    const std::string owner = ownerId();
    sync_->bind(accounts_, toQString(owner), path_.value_or(QString()), session_);

    // One buddies client per owner, logbook and generation, and only with the service gateway.
    const auto service = std::dynamic_pointer_cast<NativeAccountGateway>(accounts_);
    const bool eligible = path_ && !owner.empty() && session_ && toStd(session_->id) == owner && service;
    if (eligible && social_ && toStd(social_->ownerId()) == owner && socialPath_ == path_ &&
        socialGeneration_ == generation_)
        return;
    if (social_) {
        social_->dispose();
        social_.reset();
    }
    if (eligible) {
        const QPointer<ThalassixApp> self(this);
        const int generation = generation_;
        const QString path = *path_;
        auto made = std::make_shared<std::weak_ptr<SocialClient>>();
        auto isCurrent = [self, made, generation, path, owner] {
            return self && self->social_ && self->social_ == made->lock() && self->generation_ == generation &&
                   self->path_ == path && self->session_ && toStd(self->session_->id) == owner;
        };
        social_ = std::make_shared<SocialClient>(service, std::move(isCurrent), toQString(owner),
                                                 std::make_shared<SqliteSocialPendingStore>(path, toQString(owner)));
        *made = social_;
        socialPath_ = path_;
        socialGeneration_ = generation_;
    }
    refresh();
}

}  // namespace thalassix
