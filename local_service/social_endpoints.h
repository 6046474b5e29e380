#pragma once
// The buddies endpoints of the loopback service under "/social/": the contact
// profile, relationships with revisions and their seven actions, shares of
// dives, the feed of friends' shares with cursors, and the lookup by friend
// code, kept per account. A change repeated with the same operation id gets
// the answer it got the first time and is not carried out again (for the
// account's last few thousand changes). The data lives in the service's
// database and nothing of it is held here: each request reads what it needs,
// and a change is one transaction. Build it over a LocalService and keep it
// alive as long as the service answers requests.

#include "local_service.h"

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace thxservice {

class SocialEndpoints {
public:
    static inline const QString kProfilePath = QStringLiteral("/social/profile");
    static inline const QString kRelationshipsPath = QStringLiteral("/social/relationships");
    static inline const QString kFeedPath = QStringLiteral("/social/feed");
    static inline const QString kLookupPath = QStringLiteral("/social/lookup");
    // The path of a relationship action and of a share (after "/api/v1", without query).
    static QString actionPath(const QString& accountId, const QString& action);
    static QString sharePath(const QString& diveId);

    // Installs the routes on `service`.
    explicit SocialEndpoints(LocalService& service);
    SocialEndpoints(const SocialEndpoints&) = delete;
    SocialEndpoints& operator=(const SocialEndpoints&) = delete;

    // ---- the service's data ----
    std::optional<QString> displayName(const QString& userId) const;
    void setDisplayName(const QString& userId, std::optional<QString> name);
    // The relationship as `userId` sees it (the entry of its list), or none.
    std::optional<thalassix::Json> relationship(const QString& userId, const QString& otherId) const;
    // The dives `userId` shares, by dive id.
    thalassix::Json shares(const QString& userId) const;
    // Changes carried out (a repeated operation id is not counted again).
    int changes() const;
    // The answers of changes kept per account, to be given again to a resend: a client resends
    // only the few changes it has not heard back about.
    static constexpr int kResultsPerAccount = 5000;
    // The body of a change: the app sends at most 8 KiB (an operation id, a name, a dive's preview).
    static constexpr qsizetype kMaxChangeBody = 8 * 1024;
    // More pending outgoing invitations than this are refused with 429 "invitation_limit".
    void setInvitationLimit(int limit) { invitationLimit_ = limit; }
    // The feed looks at most at this many shares; beyond it the page says "truncated".
    void setFeedWindow(int window) { feedWindow_ = window; }

    // ---- the whole state as plain JSON (accounts by user id); loading it replaces what is stored ----
    thalassix::Json saveState() const;
    // Throws on a state of another form; nothing of it is then kept. None (a state of the first
    // versions, which had no buddies) changes nothing.
    void loadState(const thalassix::Json& state);

    // ---- faults ----
    // The next `times` requests to `path` answer 500 without doing anything.
    void failNext(const QString& path, int times = 1);
    // The next `times` requests to `path` answer 429 "rate_limited" without doing anything.
    void rateLimitNext(const QString& path, int times = 1);
    // The next `times` requests to `path` are carried out, but their answer breaks off in the middle of the body.
    void cutNext(const QString& path, int times = 1) { service_.cutNext(path, times); }
    // The next `times` requests to `path` are answered with `body` (status 200), whatever they ask.
    void answerNext(const QString& path, const thalassix::Json& body, int times = 1);
    // The next `times` changes are answered "rejected" with `code`, and nothing is done.
    void rejectNext(const QString& code, int times = 1) { rejections_.emplace_back(code, times); }

private:
    struct Pair {
        std::string first;  // the two account ids, the lower one first
        std::string second;
        std::string state = "none";
        std::string inviter;  // who sent the last invitation
        std::int64_t revision = 0;
        std::set<std::string> blockedBy;
        std::int64_t declinedAtMs = 0;  // when the last invitation was declined
    };

    HttpResponse readProfile(const HttpRequest& request);
    HttpResponse listRelationships(const HttpRequest& request);
    HttpResponse feed(const HttpRequest& request);
    HttpResponse lookup(const HttpRequest& request);
    HttpResponse change(const HttpRequest& request);
    std::pair<int, thalassix::Json> carryOut(const std::string& user, const HttpRequest& request, const QString& path,
                                             const thalassix::Json& body);
    std::pair<int, thalassix::Json> relationshipAction(const std::string& user, const std::string& other,
                                                       const QString& action, const thalassix::Json& body);
    std::pair<int, thalassix::Json> shareChange(const std::string& user, const std::string& diveId, bool share,
                                                const thalassix::Json& body);
    std::pair<int, thalassix::Json> profileChange(const std::string& user, const thalassix::Json& body);

    // The account has met the buddies feature: it gets a profile (without a name) if it has none.
    void rememberProfile(const std::string& userId);
    bool hasProfile(const std::string& userId) const;
    bool knows(const std::string& userId) const;
    std::optional<Pair> findPair(const std::string& a, const std::string& b) const;
    void storePair(const Pair& pair);
    std::optional<thalassix::Json> view(const Pair& pair, const std::string& user) const;
    thalassix::Json nameOf(const std::string& userId) const;
    // Adds one to a counter and gives its new value.
    std::int64_t bump(const char* counter);
    std::int64_t counter(const char* name) const;
    void keepResult(const std::string& user, const std::string& operationId, const std::string& request, int status,
                    const thalassix::Json& body);

    LocalService& service_;
    thalassix::sql::Database& db_;
    int invitationLimit_ = 20;
    int feedWindow_ = 500;
    std::list<std::pair<QString, int>> rejections_;
};

}  // namespace thxservice
