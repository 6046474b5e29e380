#pragma once
// The buddies endpoints of the loopback service under "/social/": the contact
// profile, relationships with revisions and their seven actions, shares of
// dives, the feed of friends' shares with cursors, and the lookup by friend
// code, kept per account. A change repeated with the same operation id gets
// the answer it got the first time and is not carried out again. The data is
// kept in the service's database; what a request changed is written there in
// one transaction when it has been worked out, and the maps here mirror the
// tables (read once when this is built). Build it over a TestService and keep
// it alive as long as the service answers requests.

#include "test_service.h"

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace thxtest {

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
    explicit SocialEndpoints(TestService& service);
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
    int changes() const { return changes_; }
    // More pending outgoing invitations than this are refused with 429 "invitation_limit".
    void setInvitationLimit(int limit) { invitationLimit_ = limit; }
    // The feed looks at most at this many shares; beyond it the page says "truncated".
    void setFeedWindow(int window) { feedWindow_ = window; }

    // ---- the whole state as plain JSON (accounts by user id); loading it replaces what is stored ----
    thalassix::Json saveState() const;
    void loadState(const thalassix::Json& state);
    // Reads the maps from the tables again, after a transaction around a change here was rolled back.
    void reload() { read(); }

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
    struct Share {
        thalassix::Json item;  // date, title, site, coordinates
        std::int64_t sequence = 0;
    };
    struct Processed {
        std::string request;  // method, path and body, to tell a resend from a reuse
        int status = 200;
        thalassix::Json body;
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

    // Runs one route and writes what it changed; a change that cannot be written is forgotten
    // here too (the maps are read again) before the request is refused.
    HttpResponse saved(const std::function<HttpResponse()>& route);
    void flush();
    void read();
    void rememberProfile(const std::string& userId);
    void touchPair(const std::string& a, const std::string& b);

    bool knows(const std::string& userId) const;
    Pair& pairOf(const std::string& a, const std::string& b);
    const Pair* findPair(const std::string& a, const std::string& b) const;
    std::optional<thalassix::Json> view(const Pair& pair, const std::string& user) const;
    thalassix::Json nameOf(const std::string& userId) const;
    bool friends(const std::string& a, const std::string& b) const;

    TestService& service_;
    thalassix::sql::Database& db_;
    // Changed since the last write: profiles, pairs, shares (user, dive), operations (user, id).
    std::set<std::string> dirtyProfiles_;
    std::set<std::pair<std::string, std::string>> dirtyPairs_;
    std::set<std::pair<std::string, std::string>> dirtyShares_;
    std::set<std::pair<std::string, std::string>> dirtyOperations_;
    bool dirtyCounters_ = false;
    std::map<std::string, std::optional<std::string>> profiles_;         // user id -> display name
    std::map<std::pair<std::string, std::string>, Pair> pairs_;          // (lower id, higher id)
    std::map<std::string, std::map<std::string, Share>> shares_;         // user id -> dive id -> share
    std::map<std::string, std::map<std::string, Processed>> processed_;  // user id -> operation id -> answer
    std::int64_t sequence_ = 0;
    int changes_ = 0;
    int invitationLimit_ = 20;
    int feedWindow_ = 500;
    std::list<std::pair<QString, int>> rejections_;
};

}  // namespace thxtest
