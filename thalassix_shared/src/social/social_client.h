#pragma once
// The buddies client of one account and one logbook: the contact profile, the
// relationships, the feed of dives that confirmed friends share and the lookup
// by friend code, all from the service under "/social/", every answer checked
// before anything of it is kept; and the changes, each sent as a pending
// social change. It stops working once the account, the logbook or the shell's
// generation moves on (`isCurrent` false) or once it is disposed.

#include "account/account_gateway.h"
#include "core/json.h"
#include "social/social_pending.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace thalassix {

// What came of one change.
struct SocialMutationOutcome {
    bool accepted = false;        // the service accepted the change
    bool refreshed = false;       // profile and relationships were loaded again afterwards and are current
    std::optional<QString> code;  // the service's rejection code; none when accepted

    bool operator==(const SocialMutationOutcome&) const = default;
};

// Limits of the service's answers.
inline constexpr std::size_t kSocialRelationshipLimit = 5000;
inline constexpr std::size_t kSocialFeedItemLimit = 100;
inline constexpr qsizetype kSocialCursorLimit = 512;
inline constexpr qsizetype kSocialNameLimit = 80;  // UTF-16 code units
inline constexpr int kSocialFeedPageSize = 30;

class SocialClient {
public:
    using Listener = std::function<void()>;
    using ListenerId = std::uint64_t;

    // No I/O. `isCurrent` is the shell's: true only while the shell is shown,
    // this is its client, and account, logbook and generation are those it was made for.
    SocialClient(std::shared_ptr<SyncAccountGateway> gateway, std::function<bool()> isCurrent, QString ownerId,
                 std::shared_ptr<SocialPendingStore> pendingStore);
    ~SocialClient();  // disposes; work still under way ends with "account_changed"
    SocialClient(const SocialClient&) = delete;
    SocialClient& operator=(const SocialClient&) = delete;

    // The signed-in account's id, also its friend code.
    const QString& ownerId() const noexcept;

    // Loaded, not running a change, not disposed and still current.
    bool verified() const;
    // A copy of the contact map {account_id, display_name}; null when not verified or none.
    Json profile() const;
    // Copies of the relationship maps {account_id, display_name, state, direction,
    // revision, blocked_by_me}, in the service's order; empty when not verified.
    Json relationships() const;
    // Copies of the feed item maps {owner_id, dive_id, date, title, site,
    // coordinates, visibility, display_name}, in feed order; empty when not verified.
    Json feed() const;
    bool hasMore() const;    // verified and a next page is known
    bool truncated() const;  // verified and the last page said the selection was cut
    bool mutating() const;   // a change is running
    bool disposed() const;
    // The ids of the relationships that are "accepted" and not blocked by me; empty when not verified.
    std::set<std::string> confirmedPeerIds() const;

    // Loads profile and relationships.
    QCoro::Task<void> refresh();
    // Loads the first feed page, or with `next` the following one ("social_refresh_required" when not verified).
    QCoro::Task<void> loadFeed(bool next = false);
    // The contact map of the account with this friend code; keeps nothing.
    QCoro::Task<Json> lookup(QString code);
    // The stored pending change, or none.
    QCoro::Task<std::optional<SocialIntent>> pending();
    // Stores and sends a new change (validate, reserve, send, judge, remove, refresh).
    QCoro::Task<SocialMutationOutcome> mutate(SocialIntent intent);
    // Sends the stored change again, byte for byte ("social_no_pending_operation" when none).
    QCoro::Task<SocialMutationOutcome> retryPending();
    // Final: state cleared, listeners released without being called.
    void dispose();

    // Listeners are called synchronously, in the order of adding, on each change of state.
    ListenerId addListener(Listener listener);
    void removeListener(ListenerId id);

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace thalassix
