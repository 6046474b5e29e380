#pragma once
// The sync endpoints of the loopback service: POST "/sync/push", GET
// "/sync/pull" and GET "/wallet/limits", with the service's bookkeeping kept in
// the service's database per account. Every object has a revision; every
// account has one sequence that numbers its writes; the pull cursor names the
// last sequence a client has seen, and a pull hands out only writes whose
// commit is on disk. The results of pushes are kept while a client may still
// resend them; push answers and pull pages stay within the app's answer bound,
// and a page sets aside what it really holds of the answers' bound. Build it
// over a LocalService and keep it alive as long as the service answers
// requests.

#include "local_service.h"
#include "push_reader.h"

#include "core/json.h"

#include <QHash>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace thxservice {

class SyncEndpoints {
public:
    static inline const QString kPushPath = QStringLiteral("/sync/push");
    static inline const QString kPullPath = QStringLiteral("/sync/pull");
    static inline const QString kLimitsPath = QStringLiteral("/wallet/limits");

    // Installs the three routes on `service`.
    explicit SyncEndpoints(LocalService& service);
    SyncEndpoints(const SyncEndpoints&) = delete;
    SyncEndpoints& operator=(const SyncEndpoints&) = delete;

    // ---- the service's data ----
    // Stores a write as another device's accepted push would: next revision of
    // the object, next sequence of the account. Gives the stored record.
    thalassix::Json writeRecord(const QString& userId, const std::string& entityType, const std::string& objectId,
                                const thalassix::Json& payload, bool deleted = false);
    // The account's records, one per object, in sequence order.
    thalassix::Json records(const QString& userId) const;
    std::optional<thalassix::Json> record(const QString& userId, const std::string& entityType,
                                          const std::string& objectId) const;
    // Operations of pushes that the service wrote (a resent operation is not written twice).
    int writes(const QString& userId) const;
    // The account's last sequence number (0 before its first write).
    std::int64_t sequence(const QString& userId) const;
    // The cursor text that stands after `sequence`.
    static QString cursorAt(std::int64_t sequence);

    // Push results kept per device: a client resends only what it has not heard back about,
    // at most one batch, so the last few thousand are plenty.
    static constexpr int kResultsPerDevice = 5000;
    // And per account, whatever device ids its clients name: two devices' worth.
    static constexpr int kResultsPerAccount = 2 * kResultsPerDevice;
    // An operation id is at most this long as written in JSON (the app's are UUIDs): a push with a
    // longer one is refused.
    static constexpr std::size_t kMaxOperationIdBytes = 128;
    // A kept result is at most this long: a conflict is kept without the record it carried (a
    // resend gets the service's record as it is then), so results are bounded in bytes by their count.
    static constexpr qsizetype kMaxKeptResultBytes = 256;
    // A push answer is at most this long (the app takes at most 16 MiB from "/sync/"): a conflict
    // whose record would not fit is answered "rejected" with "payload_too_large" instead, and the
    // client's pull brings that record (and with it the conflict).
    static constexpr qsizetype kAnswerBytes = qsizetype(16) * 1024 * 1024;
    // Operations in one push: what one batch of the app holds.
    static constexpr int kMaxOperations = 50;
    // A pull page ends before this many bytes (the app takes at most 16 MiB from "/sync/").
    static constexpr qsizetype kPageBytes = qsizetype(15) * 1024 * 1024;
    // A payload larger than this is rejected, so that every record fits into a page.
    static constexpr qsizetype kMaxPayloadBytes = qsizetype(4) * 1024 * 1024;
    // A push is read with no more than this of its text held as a tree at once (each operation
    // leaves the tree once read, its payload kept as text, and a payload past its bound is never
    // read): beyond it the push is refused 413 "payload_too_large". The app's batches hold at most
    // 4 MiB in all.
    static constexpr qsizetype kHeldPushBytes = kMaxPayloadBytes + qsizetype(1024) * 1024;
    // A push read in a worker is read this much (of its text) at each turn: a few tens of
    // milliseconds of work, beside a payload, which is read whole.
    static constexpr std::size_t kReadPerTurn = std::size_t(1) * 1024 * 1024;
    // Push results the service keeps for the account.
    int results(const QString& userId) const;

    // Takes over every account's records and push results of a state file of the older JSON form.
    void loadState(const thalassix::Json& state);

    // ---- certificate files held by certification records ----
    // The attachment ids that the account's live certification records name as live attachments.
    std::set<std::string> liveAttachments(const std::string& userId) const;
    // The attachment ids that any of the account's certification records names, live or removed.
    std::set<std::string> namedAttachments(const std::string& userId) const;
    // The account's certifications whose stored record is deleted (tombstoned, or its row removed).
    std::set<std::string> deletedCertifications(const std::string& userId) const;
    bool certificationDeleted(const std::string& userId, const std::string& certificationId) const;
    // Accounts with certification records.
    std::vector<std::string> certificationAccounts() const;
    // What the certifications that one push stored did with attachment ids.
    struct AttachmentChanges {
        std::set<std::string> named;       // every id that their records name, held or removed
        std::set<std::string> letGo;       // ids that a record held before, or names as removed, and holds no more
        std::set<std::string> deletedNow;  // certifications whose record is deleted now
    };
    // Called once inside the transaction of a push that stored certifications, after all of its
    // operations: what it lets go of is weighed against the state after the whole push.
    using AttachmentsChanged = std::function<void(const std::string& userId, const AttachmentChanges& changes)>;
    void onCertificationsStored(AttachmentsChanged hook) { certificationsStored_ = std::move(hook); }

    // The answer of "/wallet/limits", taken as given (so a malformed one can be served too);
    // without it the service's own limits and the account's reserved bytes are answered.
    void setLimits(thalassix::Json answer) { limits_ = std::move(answer); }
    thalassix::Json limits(const QString& userId) const;

    // ---- faults ----
    // Every operation on `objectId` is rejected with `code` until allowed again.
    void rejectObject(const std::string& objectId, const QString& code) { rejections_[objectId] = code; }
    void allowObject(const std::string& objectId) { rejections_.erase(objectId); }
    // The next `times` pulls answer "invalid_cursor", whatever cursor they carry.
    void invalidCursorNext(int times = 1);
    // The next `times` requests to `path` answer 500 without doing anything.
    void failNext(const QString& path, int times = 1);
    // The next `times` requests to `path` are carried out (a push is stored), but
    // their answer breaks off in the middle of the body.
    void cutNext(const QString& path, int times = 1) { service_.cutNext(path, times); }
    // The next `times` requests to `path` are answered after `ms` milliseconds.
    void delayNext(const QString& path, int ms, int times = 1) { service_.delayNext(path, ms, times); }
    // The next `times` requests to `path` are carried out (a push is stored), but their answers
    // wait until the returned gate is released: a push held in flight.
    std::shared_ptr<AnswerGate> holdNext(const QString& path, int times = 1) { return service_.holdNext(path, times); }

    // A push body larger than this is read in a worker, off the event loop.
    static constexpr qsizetype kReadOnLoopBytes = 256 * 1024;

private:
    struct Piece;
    struct Written {
        std::int64_t revision = 0;
        std::int64_t sequence = 0;
    };
    // Which records a pull page holds: those after `after` up to `last`, and the page's bytes at most.
    struct PagePlan {
        std::int64_t after = 0;
        std::int64_t last = 0;
        int limit = 0;
        bool hasMore = false;
        qsizetype bytes = 0;
    };

    HttpResponse push(const HttpRequest& request);
    static PushReader::Bounds readerBounds();
    // `request` is a copy without its body: the connection and the client whose answer it is.
    HttpResponse carryOut(const HttpRequest& request, const std::string& user, const ReadPush& read);
    HttpResponse pull(const HttpRequest& request);
    // The records of `id`'s next page after `after`, among those up to `visible`, within
    // `pageBytes`, read from the sizes kept beside the records; none when not one record fits.
    static std::optional<PagePlan> plan(thalassix::sql::Database& db, const std::string& id, std::int64_t after,
                                        std::int64_t visible, int limit, qsizetype pageBytes);
    static QByteArray page(thalassix::sql::Database& db, const std::string& id, const PagePlan& plan);
    // The last sequence up to which `user`'s records are those on disk whatever a power cut drops
    // (every one where nothing waits).
    std::int64_t visibleSequence(const std::string& user);
    // After the commit of a write of `user`'s records: until it is on disk, pages end before the
    // lowest place it wrote to or moved a record away from.
    void noteUnsynced(const std::string& user);
    // Stores the rows of older versions' records without their size, once.
    void sizeRecords();
    HttpResponse walletLimits(const HttpRequest& request);
    // The result of an operation not pushed before (of its payload, the writing form and whether it
    // is within the bounds of size and revisions); a conflict that an earlier operation of the push met
    // on the record it writes gets that record copied first (`copied` counts those bytes).
    Piece apply(const std::string& user, const thalassix::Json& operation, const std::string& payloadText,
                bool payloadAllowed, AttachmentChanges& attachments, std::vector<Piece>& earlier, qsizetype& copied);
    // The result kept for `operation` as the piece of an answer; none when it was not pushed before.
    std::optional<Piece> known(const std::string& user, const thalassix::Json& operation);
    // The revision, place, deletion and size of the object's record, without its payload.
    std::optional<thalassix::Json> sizeOf(const std::string& user, const thalassix::Json& entityType,
                                          const thalassix::Json& objectId) const;
    // A conflict of `operationId` on the object whose record is `current` (as sizeOf() gives it),
    // its record to be copied where the answer is written; of a record never written, a stand-in.
    Piece conflictOn(const std::string& user, const std::string& operationId, const thalassix::Json& entityType,
                     const thalassix::Json& objectId, const std::optional<thalassix::Json>& current);
    // Copies the record of the object into the conflicts among `pieces` that carry it, before a
    // write changes it.
    void copyBeforeWrite(const std::string& user, const std::string& entityType, const std::string& objectId,
                         std::vector<Piece>& pieces, qsizetype& copied);
    // Keeps `piece` as the result of its operation (a conflict without its record).
    void keep(const std::string& user, const std::string& device, const Piece& piece);
    // The answer of a push from its pieces, the conflicts' records read as they are stored over `db`.
    static QByteArray answerOf(thalassix::sql::Database& db, const std::string& user, const std::vector<Piece>& pieces,
                               qsizetype bytes);
    Written store(const std::string& user, const std::string& entityType, const std::string& objectId,
                  const std::string& payload, bool deleted);
    std::optional<thalassix::Json> stored(const std::string& user, const std::string& entityType,
                                          const std::string& objectId) const;
    void keepResult(const std::string& user, const std::string& device, const std::string& operationId,
                    const thalassix::Json& answer);
    // Kept conflicts of earlier versions carried their record whole: they are kept without it; and
    // results of operation ids longer than the bound are dropped.
    void shortenKeptConflicts();
    void putRecord(const std::string& user, const thalassix::Json& entityType, const thalassix::Json& objectId,
                   std::int64_t revision, std::int64_t sequence, bool deleted, const std::string& payload);

    LocalService& service_;
    thalassix::sql::Database& db_;
    std::map<std::string, QString> rejections_;  // object id -> code
    std::optional<thalassix::Json> limits_;
    // Of the write under way: the lowest sequence it wrote or moved a record away from.
    std::int64_t lowestWritten_ = std::numeric_limits<std::int64_t>::max();
    // Per account, the commits not yet known to be on disk that wrote records: (commit, the lowest
    // sequence it wrote or moved a record away from).
    std::map<std::string, std::deque<std::pair<std::uint64_t, std::int64_t>>> unsynced_;
    AttachmentsChanged certificationsStored_;
};

}  // namespace thxservice
