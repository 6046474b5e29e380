// The buddies client: requests under "/social/", the checks of every answer,
// the generations that decide which answers are kept, and the change sequence
// on which crash safety rests (stored before it is sent, removed only after a
// definitive answer).

#include "social/social_client.h"

#include "account/service_transport.h"
#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/util.h"
#include "core/validation.h"

#include <QUrl>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace thalassix {

namespace {

// An exact, case-sensitive match against this list decides in isState; one relationship with any
// other state makes the whole relationships answer invalid.
constexpr std::array<const char*, 7> kStates = {"none",      "pending", "accepted",   "declined",
                                                "cancelled", "removed", "unavailable"};

[[noreturn]] void invalidAnswer() { throw DataValidationException(QStringLiteral("social_response_invalid")); }

// For what the service sent. A broken rule of the caller or the client goes through require
// instead, with a code of its own.
void check(bool condition) {
    if (!condition) invalidAnswer();
}

// The member, or null when it was left out.
Json member(const Json& object, const char* key) {
    // A key left out and a key set to null look the same to callers. On a value that is not an
    // object, find gives end(), so the result is null as well and the caller's type check then
    // refuses it.
    const auto it = object.find(key);
    return it == object.end() ? Json() : *it;
}

bool isUuidText(const Json& value) {
    // The type test must come first: get_ref throws the JSON library's own exception on a value
    // that is not a string.
    return value.is_string() && isValidUuid(std::string_view(value.get_ref<const std::string&>()));
}

// The value must already be known to be a string. Counting in UTF-16 units gives the same measure
// as QString::size() in shownName.
qsizetype utf16Size(const Json& text) { return utf16Length(text.get_ref<const std::string&>()); }

bool isState(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& state = value.get_ref<const std::string&>();
    return std::any_of(kStates.begin(), kStates.end(), [&](const char* known) { return state == known; });
}

bool isRevision(const Json& value) {
    // Parsed whole numbers from zero up are stored as unsigned; the second test takes those stored
    // as signed. 0 passes, -1 and 1.5 do not.
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

bool isCoordinate(const Json& value, double bound) {
    if (!value.is_number()) return false;
    // The bound itself is allowed: a latitude of 90 or -90 passes, 90.1 does not.
    const double number = value.get<double>();
    return std::isfinite(number) && std::abs(number) <= bound;
}

bool isCoordinates(const Json& value) {
    // Null, or no member at all, means an item without a position. An object must have both
    // numbers, since a missing one arrives here as null and isCoordinate refuses it.
    if (value.is_null()) return true;
    return value.is_object() && isCoordinate(member(value, "latitude"), 90.0) &&
           isCoordinate(member(value, "longitude"), 180.0);
}

// A friend's name as it reaches the screens: text, at most 80 UTF-16 code units
// (never ending in half a surrogate pair), or null for anything else.
Json shownName(const Json& value) {
    if (!value.is_string()) return Json();
    QString name = QString::fromStdString(value.get<std::string>());
    if (name.size() <= kSocialNameLimit) return value;
    name.truncate(kSocialNameLimit);
    // The cut can fall inside a pair. With a limit of 80, an emoji in units 80 and 81 leaves its
    // first half as unit 80; dropping that gives a valid name of 79 units.
    if (name.back().isHighSurrogate()) name.chop(1);
    return name.toStdString();
}

// The contact check: {account_id, display_name} as a new map.
Json contact(const Json& value) {
    check(value.is_object());
    const Json id = member(value, "account_id");
    const Json name = member(value, "display_name");
    check(isUuidText(id));
    // Stricter than shownName: a name that is too long or of another type fails the answer here,
    // where a feed item would show it shortened or as null.
    check(name.is_null() || (name.is_string() && utf16Size(name) <= kSocialNameLimit));
    // Building a new map drops every other member the service sent, so nothing unchecked reaches
    // the getters.
    return Json{{"account_id", id}, {"display_name", name}};
}

// The relationship check: the contact extended by state, direction, revision and blocked_by_me.
Json relationship(const Json& value) {
    Json result = contact(value);
    const Json state = member(value, "state");
    const Json direction = member(value, "direction");
    const Json revision = member(value, "revision");
    const Json blocked = member(value, "blocked_by_me");
    check(isState(state));
    check(direction.is_null() || direction == "incoming" || direction == "outgoing");
    check(isRevision(revision));
    check(blocked.is_boolean());
    // A pending invitation without a direction would not tell who has to answer it. In the other
    // states the direction may be null.
    check(state != "pending" || !direction.is_null());
    result["state"] = state;
    result["direction"] = direction;
    result["revision"] = revision;
    result["blocked_by_me"] = blocked;
    return result;
}

// For comparing ids without regard to case; the spelling sent by the service stays in the stored
// entry. The value must already be checked as a string.
QString lowerId(const Json& id) { return QString::fromStdString(id.get<std::string>()).toLower(); }

// One feed item, checked, with its eight keys in order.
Json feedItem(const Json& value) {
    check(value.is_object());
    Json item = Json::object();
    // Copied before they are checked; a member left out becomes null, which the checks below
    // refuse for everything but the coordinates.
    for (const char* key : {"owner_id", "dive_id", "date", "title", "site", "coordinates", "visibility"})
        item[key] = member(value, key);
    item["display_name"] = shownName(member(value, "display_name"));
    check(isUuidText(item["owner_id"]));
    check(isUuidText(item["dive_id"]));
    check(isDate(item["date"]));
    // An item with any other visibility is not skipped: it fails the whole page.
    check(item["visibility"] == "friends");
    check(item["title"].is_string());
    check(item["site"].is_string());
    check(isCoordinates(item["coordinates"]));
    return item;
}

// Rethrows the stored exception to learn its type. The code and status are written only when the
// result is true; any other exception is swallowed here, so the caller must keep its pointer to
// pass it on.
bool isAccountHttp(const std::exception_ptr& error, QString* code, int* status) {
    try {
        std::rethrow_exception(error);
    } catch (const AccountHttpException& e) {
        *code = e.code();
        *status = e.status();
        return true;
    } catch (...) {}
    return false;
}

// A refusal that the service will give again for the same change: the change is over.
bool definitiveRefusal(const QString& code, int status) {
    // The code is tested before the status, so this refusal is final whatever status it comes
    // with.
    if (code == QLatin1String("invitation_limit")) return true;
    // A 403 or 409 ends the change. 401, 408, 425, 429 and everything from 500 up may turn out
    // differently on a later try, so the change stays stored.
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 425 && status != 429;
}

}  // namespace

// Everything the client knows, held apart from SocialClient so that a running coroutine can
// outlive it. Each coroutine takes a shared pointer by value and calls guard() again after its
// waits, because the account may change or the client may be disposed in the meantime.
class SocialClient::State : public std::enable_shared_from_this<State> {
public:
    using Self = std::shared_ptr<State>;

    State(std::shared_ptr<SyncAccountGateway> gateway, std::function<bool()> isCurrent, QString ownerId,
          std::shared_ptr<SocialPendingStore> store)
        : ownerId_(std::move(ownerId)),
          gateway_(std::move(gateway)),
          store_(std::move(store)),
          isCurrent_(std::move(isCurrent)) {}

    // ---- what the getters read ----
    bool current() const { return !disposed_ && isCurrent_ && isCurrent_(); }
    // The getters show data only under this condition. It is false until a refresh has succeeded
    // and for the whole time a change is being sent.
    bool verified() const { return loaded_ && !mutating_ && current(); }
    void guard() const { require(current(), "account_changed"); }

    std::set<std::string> confirmed() const {
        std::set<std::string> ids;
        // Without verified relationships nobody counts as a friend, so the set is empty.
        if (!verified()) return ids;
        for (const Json& entry : relationships_)
            if (entry["state"] == "accepted" && entry["blocked_by_me"] == false)
                ids.insert(entry["account_id"].get<std::string>());
        return ids;
    }

    // ---- shared steps ----
    // A client that is disposed or no longer the shell's tells nobody anything.
    void changed() {
        if (!current()) return;
        // A listener may remove itself or others, or dispose the client.
        const auto snapshot = listeners_;
        // Going through the copy keeps the loop valid when a listener changes the list. A listener
        // added during the round is first called in the next one.
        for (const auto& [id, listener] : snapshot) {
            if (!current()) return;
            // Looked up again by id, so that a listener removed by an earlier one in this round is
            // no longer called.
            const bool registered = std::any_of(listeners_.begin(), listeners_.end(),
                                                [id = id](const auto& entry) { return entry.first == id; });
            if (registered) listener();
        }
    }

    // Raising the feed generation makes a page still under way come back as outdated. It tells no
    // listener; where that is needed, the caller does it.
    void clearFeed() {
        ++feedGeneration_;
        feed_ = Json::array();
        nextCursor_.reset();
        truncated_ = false;
    }

    // The feed goes together with the relationships because its items were filtered by them.
    // Listeners are told last, when the getters already answer with empty values.
    void invalidate() {
        ++generation_;
        loaded_ = false;
        profile_ = Json();
        relationships_ = Json::array();
        clearFeed();
        changed();
    }

    void dispose() {
        // Set first, so current() is false from here on and running operations end with
        // account_changed at their next guard. Calling dispose() a second time, as the destructor
        // may, does no harm.
        disposed_ = true;
        // The shell's check may capture the shell itself, which can go right after this.
        isCurrent_ = nullptr;
        ++generation_;
        profile_ = Json();
        relationships_ = Json::array();
        clearFeed();
        listeners_.clear();
    }

    // ---- the asynchronous operations; each holds the state alive while it runs ----
    static QCoro::Task<Json> request(Self self, QString method, QString path, std::optional<Json> body = std::nullopt) {
        // Checked before sending and again after the wait, so nothing is sent for an account that
        // is no longer current, and an answer that comes too late is not handed on.
        self->guard();
        const std::shared_ptr<SyncAccountGateway> gateway = self->gateway_;
        require(gateway != nullptr, "unauthorized");
        Json answer =
            co_await gateway->syncRequest(self->ownerId_, std::move(method), std::move(path), std::move(body));
        self->guard();
        co_return answer;
    }

    // How one of the two requests of a refresh ended: either value or error is set.
    struct Settled {
        Json value;
        std::exception_ptr error;
        int order = 0;  // when it failed, among the requests of one refresh
    };

    // Turns a failure into data, so that one failing request does not keep refresh from waiting
    // for the other. The target is a bare pointer: refresh owns it and awaits both tasks before it
    // reads or releases it.
    static QCoro::Task<void> settle(Self self, QString path, std::shared_ptr<int> failures, Settled* into) {
        try {
            into->value = co_await request(std::move(self), QStringLiteral("GET"), std::move(path));
        } catch (...) {
            into->error = std::current_exception();
            // The shared counter gives 1 to the request that fails first and 2 to the other.
            into->order = ++*failures;
        }
    }

    static QCoro::Task<void> refresh(Self self) {
        self->guard();
        self->invalidate();
        // Must be read after invalidate(), which raises it; read before, it would not match below
        // and the answers would be discarded.
        const std::int64_t generation = self->generation_;

        // Both at once; the refresh waits for both and fails with the first failure.
        auto failures = std::make_shared<int>(0);
        auto profileResult = std::make_shared<Settled>();
        auto relationshipsResult = std::make_shared<Settled>();
        // A QCoro task starts running when it is created, so both requests are on their way before
        // the first co_await below.
        QCoro::Task<void> profileTask = settle(self, QStringLiteral("/social/profile"), failures, profileResult.get());
        QCoro::Task<void> relationshipsTask =
            settle(self, QStringLiteral("/social/relationships"), failures, relationshipsResult.get());
        co_await std::move(profileTask);
        co_await std::move(relationshipsTask);
        Settled* first = nullptr;
        // If the relationships fail first (order 1) and the profile after them (order 2), the
        // error of the relationships is thrown, although the profile stands first in the list.
        for (Settled* result : {profileResult.get(), relationshipsResult.get()})
            if (result->error && (!first || result->order < first->order)) first = result;
        if (first) std::rethrow_exception(first->error);

        self->guard();
        // A newer refresh or a change has started since. Its result counts, so this one ends
        // without an error and without storing anything.
        if (self->generation_ != generation) co_return;

        const Json profile = contact(profileResult->value);
        // Compared exactly, case included: the profile must be that of the account this client was
        // made for.
        check(profile["account_id"].get<std::string>() == self->ownerId_.toStdString());
        const Json list = member(relationshipsResult->value, "relationships");
        check(list.is_array() && list.size() <= kSocialRelationshipLimit);
        Json relationships = Json::array();
        std::unordered_set<std::string> seen;
        // Ids are compared in lower case, so the same account in another spelling is still
        // recognised as the owner or as a duplicate.
        const QString owner = self->ownerId_.toLower();
        for (const Json& entry : list) {
            Json checked = relationship(entry);
            const QString id = lowerId(checked["account_id"]);
            check(id != owner);
            // insert() reports false for an id already seen, and one duplicate refuses the whole
            // list.
            check(seen.insert(id.toStdString()).second);
            relationships.push_back(std::move(checked));
        }

        // Stored only after every check has passed and without a wait in between, so a bad answer
        // leaves the client unverified instead of half filled.
        self->profile_ = profile;
        self->relationships_ = std::move(relationships);
        // Must come before changed(), or the listeners would still find the getters empty.
        self->loaded_ = true;
        self->changed();
    }

    static QCoro::Task<void> loadFeed(Self self, bool next) {
        self->guard();
        // takePage keeps only items of confirmed friends, so without verified relationships it
        // would drop the whole page.
        require(self->verified(), "social_refresh_required");
        // After the last page there is no cursor; asking for more is then no error and sends
        // nothing.
        if (next && !self->nextCursor_) co_return;
        const std::optional<QString> cursor = next ? self->nextCursor_ : std::nullopt;
        if (!next) self->clearFeed();
        const std::int64_t generation = self->generation_;
        // A later load outdates this one. If two loads of the next page overlap, the answer of the
        // first is dropped and the second is kept.
        const std::int64_t feedGeneration = ++self->feedGeneration_;
        auto stillOurs = [&] { return self->generation_ == generation && self->feedGeneration_ == feedGeneration; };

        QString path = QStringLiteral("/social/feed?limit=%1&one_per_friend=1").arg(kSocialFeedPageSize);
        // The cursor is the service's own text; encoding keeps characters such as & or + in it
        // from changing the query.
        if (cursor) path += QStringLiteral("&cursor=") + QString::fromLatin1(QUrl::toPercentEncoding(*cursor));
        try {
            const Json page = co_await request(self, QStringLiteral("GET"), path);
            if (!stillOurs()) co_return;
            self->takePage(page, cursor);
        } catch (...) {
            // A failed or invalid page also drops the pages loaded before it. An outdated load
            // leaves the feed of its successor alone, but its caller still gets the error.
            if (stillOurs()) {
                self->clearFeed();
                self->changed();
            }
            throw;
        }
    }

    // All checks run before the feed is touched. An invalid page throws into loadFeed, which then
    // clears the feed.
    void takePage(const Json& page, const std::optional<QString>& sentCursor) {
        check(page.is_object());
        const Json items = member(page, "items");
        const Json hasMore = member(page, "has_more");
        const Json truncated = member(page, "truncated");
        const Json nextCursor = member(page, "next_cursor");
        check(items.is_array() && items.size() <= kSocialFeedItemLimit);
        check(hasMore.is_boolean() && truncated.is_boolean());
        check(nextCursor.is_null() || (nextCursor.is_string() && utf16Size(nextCursor) <= kSocialCursorLimit));
        // A cursor must be there exactly when more is announced; otherwise hasMore(), which looks
        // at the cursor, would contradict the service.
        check(hasMore.get<bool>() == !nextCursor.is_null());
        // Getting back the cursor just sent would load the same page again and again.
        check(nextCursor.is_null() || !sentCursor || nextCursor.get<std::string>() != sentCursor->toStdString());

        const std::set<std::string> peers = confirmed();
        std::vector<Json> fresh;
        for (const Json& value : items) {
            Json item = feedItem(value);
            // An item from somebody who is not an accepted friend, or whom the user has blocked,
            // is left out silently. It was checked before that, so a malformed one still refuses
            // the page.
            if (!peers.count(item["owner_id"].get<std::string>())) continue;
            fresh.push_back(std::move(item));
        }

        // One item per owner: each keeps the place of its first appearance and the content of its last.
        std::vector<Json> merged;
        // Maps an owner to an index in merged. Entries are replaced in place and not removed, so
        // the indexes stay valid.
        std::unordered_map<std::string, std::size_t> placeOf;
        auto take = [&](const Json& item) {
            const std::string owner = item["owner_id"].get<std::string>();
            const auto known = placeOf.find(owner);
            if (known == placeOf.end()) {
                placeOf.emplace(owner, merged.size());
                merged.push_back(item);
            } else {
                merged[known->second] = item;
            }
        };
        // Stored items go first, so those already shown keep their place. With A1 and B1 stored
        // and B2 and C1 arriving, the feed becomes A1, B2, C1.
        for (const Json& item : feed_) take(item);
        for (const Json& item : fresh) take(item);

        feed_ = Json::array();
        for (Json& item : merged) feed_.push_back(std::move(item));
        nextCursor_ = nextCursor.is_null()
                          ? std::nullopt
                          : std::optional<QString>(QString::fromStdString(nextCursor.get<std::string>()));
        truncated_ = truncated.get<bool>();
        changed();
    }

    static QCoro::Task<Json> lookup(Self self, QString code) {
        // Refused here before anything is sent.
        require(isValidUuid(code), "invalid_friend_code");
        const QString path =
            QStringLiteral("/social/lookup?account_id=") + QString::fromLatin1(QUrl::toPercentEncoding(code));
        const Json answer = co_await request(self, QStringLiteral("GET"), path);
        const Json found = contact(answer);
        // The answer must name the very id that was asked for, in the same spelling. The contact
        // goes to the caller and is not stored in the client.
        check(found["account_id"].get<std::string>() == code.toStdString());
        co_return found;
    }

    static QCoro::Task<std::optional<SocialIntent>> pending(Self self) {
        self->guard();
        const std::shared_ptr<SocialPendingStore> store = self->store_;
        std::optional<SocialIntent> intent = co_await store->read();
        self->guard();
        co_return intent;
    }

    // Runs one change at a time. With an intent it sends a new change; without one it sends the
    // stored change again.
    static QCoro::Task<SocialMutationOutcome> mutate(Self self, std::optional<SocialIntent> intent) {
        self->guard();
        // Stands outside the try block, so a refused second call does not clear the flag of the
        // change still running.
        require(!self->mutating_, "social_operation_pending");
        // Set before invalidate(), whose listeners may already ask mutating() or try to start
        // another change.
        self->mutating_ = true;
        SocialMutationOutcome outcome;
        try {
            self->invalidate();
            outcome = co_await sendChange(self, std::move(intent));
        } catch (...) {
            self->mutating_ = false;
            self->changed();
            throw;
        }
        // The refresh inside sendChange notified its listeners while this flag still hid the data.
        // Clearing it and notifying once more is what lets them see the new relationships.
        self->mutating_ = false;
        self->changed();
        co_return outcome;
    }

    static QCoro::Task<SocialMutationOutcome> sendChange(Self self, std::optional<SocialIntent> given) {
        const std::shared_ptr<SocialPendingStore> store = self->store_;
        SocialIntent intent;
        if (given) {
            given->validate();
            // Stored before it is sent: if the program ends while waiting for the answer,
            // retryPending() still finds the change and sends it under the same operation id.
            co_await store->reserve(*given);
            self->guard();
            intent = std::move(*given);
        } else {
            std::optional<SocialIntent> stored = co_await store->read();
            self->guard();
            require(stored.has_value(), "social_no_pending_operation");
            intent = std::move(*stored);
        }

        // From here the change is stored: only a definitive answer removes it.
        SocialMutationOutcome outcome;
        Json answer;
        std::exception_ptr failure;
        try {
            answer = co_await request(self, intent.method, intent.route, intent.body());
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            QString code;
            int status = 0;
            // Without a definitive refusal, such as after a 503 or a failure that is no HTTP
            // answer, it is open whether the change took effect. It stays stored and the caller
            // gets the original error.
            if (!isAccountHttp(failure, &code, &status) || !definitiveRefusal(code, status))
                std::rethrow_exception(failure);
            outcome.accepted = false;
            outcome.code = code;
        } else {
            check(answer.is_object());
            // An answer that names another operation, or below has an unknown status, proves
            // nothing about this change. The check throws before remove(), so the change stays
            // stored.
            check(member(answer, "operation_id") == Json(intent.operationId.toStdString()));
            const Json status = member(answer, "status");
            if (status == "accepted") {
                outcome.accepted = true;
            } else {
                check(status == "rejected");
                const Json error = member(answer, "error");
                check(error.is_object() && member(error, "code").is_string());
                outcome.accepted = false;
                outcome.code = QString::fromStdString(error["code"].get<std::string>());
            }
        }

        // If the account has changed meanwhile, this throws and the change remains in the store.
        self->guard();
        co_await store->remove(intent.operationId);
        self->guard();

        // The change itself is settled by now. A failed refresh is therefore reported as refreshed
        // = false, so that the caller still learns the outcome of the change.
        try {
            co_await refresh(self);
            // A refresh overtaken by a newer one returns without an error and without loading, so
            // its plain return does not prove that data is there.
            outcome.refreshed = self->loaded_ && self->current();
        } catch (const DataValidationException& e) {
            // A changed account is no mere refresh failure: the outcome would reach a caller whose
            // client is no longer current.
            if (e.code() == QLatin1String("account_changed")) throw;
            outcome.refreshed = false;
        } catch (const StorageError&) {
            outcome.refreshed = false;
        } catch (const TransportFailure&) {
            outcome.refreshed = false;
        }
        co_return outcome;
    }

    QString ownerId_;
    std::shared_ptr<SyncAccountGateway> gateway_;
    std::shared_ptr<SocialPendingStore> store_;
    // Empty after dispose(), which current() treats as no longer current.
    std::function<bool()> isCurrent_;
    Json profile_;
    Json relationships_ = Json::array();
    Json feed_ = Json::array();
    // Set only while the service has announced another page.
    std::optional<QString> nextCursor_;
    // Raised by invalidate() and dispose(); an answer requested under an older number is not
    // stored.
    std::int64_t generation_ = 0;
    // Raised also by each load of the feed, so a newer load outdates an older one without touching
    // the relationships.
    std::int64_t feedGeneration_ = 0;
    bool disposed_ = false;
    bool mutating_ = false;
    bool loaded_ = false;
    bool truncated_ = false;
    // Kept in the order of registration, which is the order in which changed() calls them.
    std::vector<std::pair<ListenerId, Listener>> listeners_;
    ListenerId nextListener_ = 1;
};

SocialClient::SocialClient(std::shared_ptr<SyncAccountGateway> gateway, std::function<bool()> isCurrent,
                           QString ownerId, std::shared_ptr<SocialPendingStore> pendingStore)
    : state_(std::make_shared<State>(std::move(gateway), std::move(isCurrent), std::move(ownerId),
                                     std::move(pendingStore))) {}

// Running operations keep the state alive beyond this point; disposing it makes them fail at their
// next guard instead of storing an answer.
SocialClient::~SocialClient() { state_->dispose(); }

const QString& SocialClient::ownerId() const noexcept { return state_->ownerId_; }
bool SocialClient::verified() const { return state_->verified(); }
// This and the getters below answer with an empty value while the client is not verified, so stale
// data is not shown during a refresh or a change.
Json SocialClient::profile() const { return verified() ? state_->profile_ : Json(); }
Json SocialClient::relationships() const { return verified() ? state_->relationships_ : Json::array(); }
Json SocialClient::feed() const { return verified() ? state_->feed_ : Json::array(); }
bool SocialClient::hasMore() const { return verified() && state_->nextCursor_.has_value(); }
bool SocialClient::truncated() const { return verified() && state_->truncated_; }
// Not tied to verified(), which is false for as long as a change runs.
bool SocialClient::mutating() const { return state_->mutating_; }
bool SocialClient::disposed() const { return state_->disposed_; }
std::set<std::string> SocialClient::confirmedPeerIds() const { return state_->confirmed(); }

// Every answer reaches its caller from the event loop, also a refusal of the guard given at once.
QCoro::Task<void> SocialClient::refresh() { return settled(State::refresh(state_)); }
QCoro::Task<void> SocialClient::loadFeed(bool next) { return settled(State::loadFeed(state_, next)); }
QCoro::Task<Json> SocialClient::lookup(QString code) { return settled(State::lookup(state_, std::move(code))); }
QCoro::Task<std::optional<SocialIntent>> SocialClient::pending() { return settled(State::pending(state_)); }
QCoro::Task<SocialMutationOutcome> SocialClient::mutate(SocialIntent intent) {
    return settled(State::mutate(state_, std::move(intent)));
}
// Passing no intent makes sendChange read the stored change; with none stored it fails with
// social_no_pending_operation.
QCoro::Task<SocialMutationOutcome> SocialClient::retryPending() { return settled(State::mutate(state_, std::nullopt)); }
void SocialClient::dispose() { state_->dispose(); }

SocialClient::ListenerId SocialClient::addListener(Listener listener) {
    const ListenerId id = state_->nextListener_++;
    // A disposed client still hands out an id but does not keep the listener, so removing that id
    // later simply finds nothing.
    if (!state_->disposed_) state_->listeners_.emplace_back(id, std::move(listener));
    return id;
}

// May be called from within a listener, since changed() goes through a copy. An unknown id has no
// effect.
void SocialClient::removeListener(ListenerId id) {
    auto& listeners = state_->listeners_;
    listeners.erase(
        std::remove_if(listeners.begin(), listeners.end(), [id](const auto& entry) { return entry.first == id; }),
        listeners.end());
}

}  // namespace thalassix
