/*
 * Runs WalletTransfer against a local HTTP service that keeps certificate files in memory, with
 * two logbook folders standing for two devices of one account. prepare uploads the files an
 * outgoing batch refers to and returns the batch without the operations it had to drop;
 * downloadRecords and repairMissing fetch files in ranges into WalletFiles. The tests watch three
 * things: the requests that reached the service, the calls made to the local wallet, which a
 * recorder answers, and the bytes on each side. Faults are switched on through fields of the
 * service, which its handlers read at each request.
 */
#include "wallet/wallet_transfer.h"

#include "core/errors.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "wallet/wallet_files.h"
#include "wallet_fixtures.h"

#include "../account/gateway_fixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace thalassix;
using thxservice::HttpRequest;
using thxservice::HttpResponse;
using thxservice::LocalService;
using thxtest::outcome;
using thxtest::runTask;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace wallet_transfer_test {
namespace {

// Offsets and lengths in the expected requests follow from this size: 2621440 bytes are two slices
// and a half, and 1500000 bytes are one slice and 451424 bytes.
constexpr qsizetype kSlice = 1048576;

// The fixture's header and trailer take 9 + 14 = 23 bytes, so the size must be at least that.
QByteArray pdfOfSize(qsizetype size) { return wallettest::pdf(QByteArray(size - 23, 'a')); }

std::string idOf(const Json& row) { return row["id"].get<std::string>(); }

// Carries more fields than the service is told on upload: name, role, order and revision travel in
// the operation's payload. A null "deleted_at" marks the attachment as active.
Json attachment(const QByteArray& bytes, const char* mime, const std::string& certificate) {
    return Json{{"id", newUuid()},
                {"certificate_id", certificate},
                {"original_name", "card"},
                {"mime_type", mime},
                {"byte_size", bytes.size()},
                {"sha256", sha256Hex(bytes)},
                {"role", "front"},
                {"sort_order", 0},
                {"created_at", "2026-01-01T00:00:00.000Z"},
                {"updated_at", "2026-01-01T00:00:00.000Z"},
                {"revision", 1},
                {"deleted_at", nullptr}};
}

// Outgoing operations and pulled changes share this shape, so one attachment list can be uploaded
// by one device and downloaded by the other.
Json payload(const std::string& certificate, const Json& attachments) {
    return Json{{"row", {{"id", certificate}, {"organization", "Org"}, {"title", "Diver"}}},
                {"attachments", attachments}};
}

Json operation(const std::string& certificate, const Json& attachments) {
    return Json{{"operation_id", newUuid()},
                {"entity_type", "certification"},
                {"object_id", certificate},
                {"base_revision", 0},
                {"schema_version", 2},
                {"deleted", false},
                {"payload", payload(certificate, attachments)}};
}

// The device id is new for each batch. Tests therefore keep the batch they pass in and compare the
// result of prepare with that very value.
Json batchOf(const Json& operations) {
    return Json{{"protocol_version", 3}, {"device_id", newUuid()}, {"operations", operations}};
}

Json change(const std::string& certificate, const Json& attachments) {
    return Json{{"entity_type", "certification"},
                {"object_id", certificate},
                {"revision", 1},
                {"sequence", 1},
                {"deleted", false},
                {"payload", payload(certificate, attachments)}};
}

// The name must be given in lower case, since it is compared with the lowered name of each header.
// The old header is removed before the new one is added, or the response would carry both; without
// a value the header is just gone.
void setHeader(HttpResponse& response, const QByteArray& name, std::optional<QByteArray> value) {
    response.headers.removeIf([&](const auto& header) { return header.first.toLower() == name; });
    if (value) response.headers.emplaceBack(name, *value);
}

// The service's certificate-file routes: uploads per attachment id, ranged
// downloads of complete files, and the faults the tests need.
class FileService {
public:
    struct File {
        Json record;  // id, certificate_id, mime_type, byte_size, sha256
        QByteArray bytes;
        // "pending" takes slices, "ready" is the one state in which the file can be downloaded,
        // and "cancelled" refuses further slices.
        std::string state = "pending";
    };

    // The handlers capture this object, so they see each switch as it stands when a request
    // arrives, and the object must not move while the service may call them.
    explicit FileService(LocalService& service) {
        service.routePrefix("GET", QStringLiteral("/wallet/uploads/"), [this](const HttpRequest& r, LocalService& s) {
            if (!s.userFor(r)) return LocalService::error(401, QStringLiteral("unauthorized"));
            auto it = files.find(tail(r, "/wallet/uploads/"));
            // This answer is what sends the client on to create the upload. It carries no status,
            // so `statusPatch` has no effect on it.
            if (it == files.end()) return LocalService::error(404, QStringLiteral("upload_not_found"));
            return LocalService::json(200, status(it->second));
        });
        service.route("POST", QStringLiteral("/wallet/uploads"), [this](const HttpRequest& r, LocalService& s) {
            if (!s.userFor(r)) return LocalService::error(401, QStringLiteral("unauthorized"));
            const Json body = parseJson(r.body);
            // Indexing creates the entry for a new id. For a known id the record is replaced,
            // while the bytes and the state stay.
            File& file = files[body["id"].get<std::string>()];
            file.record = body;
            return LocalService::json(200, status(file));
        });
        service.routePrefix("PUT", QStringLiteral("/wallet/uploads/"), [this](const HttpRequest& r, LocalService& s) {
            if (!s.userFor(r)) return LocalService::error(401, QStringLiteral("unauthorized"));
            auto it = files.find(tail(r, "/wallet/uploads/"));
            if (it == files.end()) return LocalService::error(404, QStringLiteral("upload_not_found"));
            File& file = it->second;
            if (file.state == "cancelled") return LocalService::error(409, QStringLiteral("upload_cancelled"));
            // Counts accepted slices over all files. With 1, the first slice is taken and the
            // second refused; the switch then resets itself, so a later run gets through at the
            // same place.
            if (refuseSlice == slicesTaken) {
                refuseSlice = -1;
                return LocalService::error(429, QStringLiteral("rate_limited"));
            }
            // The offset has to equal the number of bytes held, so a repeated slice and a gap are
            // both refused before anything is appended.
            if (r.query != QStringLiteral("offset=") + QString::number(file.bytes.size()))
                return LocalService::error(409, QStringLiteral("upload_offset"));
            file.bytes += r.body;
            ++slicesTaken;
            // Runs after the slice is stored but before the client has its answer, so a test can
            // change the world between two requests.
            if (onSlice) onSlice();
            Json answer = status(file);
            // Merged last, so it wins over both the true status and `statusPatch`.
            answer.update(slicePatch);
            return LocalService::json(200, answer);
        });
        service.routePrefix("POST", QStringLiteral("/wallet/uploads/"), [this](const HttpRequest& r, LocalService& s) {
            if (!s.userFor(r)) return LocalService::error(401, QStringLiteral("unauthorized"));
            QString id = QString::fromStdString(tail(r, "/wallet/uploads/"));
            if (!id.endsWith(QStringLiteral("/complete"))) return LocalService::error(404, QStringLiteral("not_found"));
            // Cuts off "/complete", which is 9 characters long, and leaves the id.
            id.chop(9);
            auto it = files.find(id.toStdString());
            if (it == files.end()) return LocalService::error(404, QStringLiteral("upload_not_found"));
            File& file = it->second;
            // Only bytes of the recorded size and digest make the file ready. Otherwise the answer
            // is still 200, with the state unchanged.
            if (file.bytes.size() == file.record["byte_size"].get<qsizetype>() &&
                sha256Hex(file.bytes) == file.record["sha256"].get<std::string>())
                file.state = "ready";
            return LocalService::json(200, status(file));
        });
        service.routePrefix("GET", QStringLiteral("/wallet/files/"), [this](const HttpRequest& r, LocalService& s) {
            if (!s.userFor(r)) return HttpResponse::text(401, "");
            auto it = files.find(tail(r, "/wallet/files/"));
            if (it == files.end() || it->second.state != "ready")
                return LocalService::error(404, QStringLiteral("not_found"));
            const File& file = it->second;
            // Accepts a single closed range. An open one such as "bytes=100-" gets 416, so the
            // client has to name the last byte itself.
            static const QRegularExpression range(QStringLiteral("^bytes=([0-9]+)-([0-9]+)$"));
            const auto match = range.match(QString::fromLatin1(r.header("range")));
            if (!match.hasMatch()) return LocalService::error(416, QStringLiteral("invalid_range"));
            const qsizetype first = match.captured(1).toLongLong();
            const qsizetype last = match.captured(2).toLongLong();
            // A copy, so that serving a corrupt file leaves the stored bytes intact and a later
            // run can fetch them unchanged.
            QByteArray bytes = file.bytes;
            // Flips a bit in the first byte of the whole file, before the range is cut. The size
            // and the ETag still match the record, so the fault comes to light only when the
            // digest is computed.
            if (it->first == corrupt) bytes[0] = char(bytes[0] ^ 1);
            const QByteArray size = QByteArray::number(bytes.size());
            HttpResponse response =
                HttpResponse::text(206, bytes.mid(first, last - first + 1),
                                   QByteArray::fromStdString(file.record["mime_type"].get<std::string>()));
            response.headers.emplaceBack(
                "Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + size);
            response.headers.emplaceBack(
                "ETag", '"' + QByteArray::fromStdString(file.record["sha256"].get<std::string>()) + '"');
            response.headers.emplaceBack("X-File-Size", size);
            // Runs on the finished response, so a test can spoil the status, a header or the body
            // while the rest stays correct.
            if (shapeDownload) shapeDownload(response);
            if (onSlice) onSlice();
            return response;
        });
    }

    // A complete file on the service, as another device left it.
    void seed(const Json& row, const QByteArray& bytes, std::string state = "ready") {
        // Copies the same five fields that a client sends when it creates an upload. The bytes are
        // not checked against the record, so a cancelled upload can be seeded without content.
        File& file = files[idOf(row)];
        for (const char* key : {"id", "certificate_id", "mime_type", "byte_size", "sha256"})
            file.record[key] = row[key];
        file.bytes = bytes;
        file.state = std::move(state);
    }

    std::map<std::string, File> files;
    Json statusPatch = Json::object();  // merged into every upload status
    Json slicePatch = Json::object();   // merged into the answers of slices only
    int refuseSlice = -1;               // the slice (counted from 0) answered with "rate_limited"
    int slicesTaken = 0;
    std::string corrupt;  // the file served with its first byte changed
    std::function<void(HttpResponse&)> shapeDownload;
    std::function<void()> onSlice;  // runs as a slice is taken or served

private:
    // Cuts by length and does not compare: for "/api/v1/wallet/files/<id>" it drops 7 + 14
    // characters. The route has already matched the prefix.
    static std::string tail(const HttpRequest& request, const char* prefix) {
        return request.path.mid(QStringLiteral("/api/v1").size() + qsizetype(strlen(prefix))).toStdString();
    }

    // The patch is applied last and may replace any field, including "state" and "received". It
    // reaches the answers to status, create, slice and complete requests alike.
    Json status(const File& file) const {
        Json answer = file.record;
        answer["state"] = file.state;
        answer["received"] = file.bytes.size();
        answer.update(statusPatch);
        return answer;
    }
};

class WalletTransferTest : public thxtest::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_TRUE(devices.isValid());
        // Has to come before the logbooks are made, because each is stamped with this owner.
        owner = signedIn();
        first = logbook("first");
        second = logbook("second");
    }

    // A logbook folder of one device, stamped with the account's owner.
    QString logbook(const char* name) {
        const QString path = devices.filePath(QString::fromLatin1(name)) + QStringLiteral("/logbook.sqlite");
        QDir().mkpath(QFileInfo(path).absolutePath());
        sql::Database db(path);
        // Without IF NOT EXISTS, a name can be used for one logbook per test.
        db.exec("CREATE TABLE local_identity(owner_id TEXT)");
        db.execute("INSERT INTO local_identity VALUES(?)", Json::array({owner.toStdString()}));
        return path;
    }

    // Each call builds a new object, so a run that resumes can rely only on the files on disk and
    // the state of the service. In a call such as runTask(transfer(first)->prepare(batch)) the
    // temporary lives until the whole expression ends, and so outlasts the task.
    std::unique_ptr<WalletTransfer> transfer(const QString& dbPath) {
        return std::make_unique<WalletTransfer>(
            dbPath, owner.toStdString(), *gateway, *gateway,
            [this] {
                // Stands for the check that the signed-in account is still the one the transfer
                // was started for; a test makes it fail by clearing `current`.
                if (!current) throw DataValidationException(QStringLiteral("account_changed"));
            },
            [this](std::string op, Json args) { return local(std::move(op), std::move(args)); });
    }

    // Stands in for the local wallet: it records each call in order and answers with an empty
    // object, except that "wallet_attachments" gets the list the test prepared. The arguments are
    // taken by value, so the coroutine owns them.
    QCoro::Task<Json> local(std::string op, Json args) {
        calls.emplace_back(op, args);
        Json answer = Json::object();
        if (op == "wallet_attachments") answer["attachments"] = walletAttachments;
        co_return answer;
    }

    WalletFiles filesOf(const QString& dbPath) const { return WalletFiles(dbPath, owner.toStdString()); }

    // Puts the stored file of a record on a device, as the wallet wrote it.
    void store(const QString& dbPath, const Json& row, const QByteArray& bytes) {
        const QString path = filesOf(dbPath).original(WalletFiles::validate(row));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // The wallet requests that arrived: "PUT /wallet/uploads/<id>?offset=0 (1048576)".
    std::vector<std::string> walletRequests() const {
        std::vector<std::string> out;
        for (const HttpRequest& r : service.requests()) {
            if (!r.path.startsWith(QStringLiteral("/api/v1/wallet/"))) continue;
            // Drops the 7 characters of "/api/v1". Requests outside the wallet routes were skipped
            // above, so the lists hold file traffic alone.
            std::string line = r.method.toStdString() + ' ' + r.path.mid(7).toStdString();
            if (!r.query.isEmpty()) line += '?' + r.query.toStdString();
            if (r.method == "PUT") line += " (" + std::to_string(r.body.size()) + ')';
            if (r.hasHeader("range")) line += " [" + r.header("range").toStdString() + ']';
            out.push_back(line);
        }
        return out;
    }

    static std::pair<std::string, Json> ready(const Json& row, bool downloaded = false) {
        Json args{{"row", row}};
        // The key is left out, not set to false, when nothing was downloaded. The recorded
        // arguments are compared whole, so that difference counts.
        if (downloaded) args["downloaded"] = true;
        return {"wallet_ready", args};
    }
    static std::pair<std::string, Json> preflight(const Json& op, const char* code) {
        return {"preflight_failed", Json{{"operation_id", op["operation_id"]}, {"error", code}}};
    }

    FileService files{service};
    QTemporaryDir devices;
    QString owner;
    QString first;
    QString second;
    std::string certificate = newUuid();
    // Read by the check that is handed to each transfer, so a change takes effect in the middle of
    // a run.
    bool current = true;
    std::vector<std::pair<std::string, Json>> calls;
    Json walletAttachments = Json::array();
};

using Calls = std::vector<std::pair<std::string, Json>>;

// The lookup gets 404, so the upload is created, sent and completed. 2621440 bytes make two full
// slices and a last one of 524288. The batch comes back unchanged because no operation had to be
// dropped.
TEST_F(WalletTransferTest, AnUnknownUploadIsCreatedThenSentInSlicesAndCompleted) {
    const QByteArray bytes = pdfOfSize(2621440);
    const Json row = attachment(bytes, "application/pdf", certificate);
    store(first, row, bytes);
    const Json batch = batchOf(Json::array({operation(certificate, Json::array({row}))}));

    EXPECT_EQ(runTask(transfer(first)->prepare(batch)), batch);

    const std::string base = "/wallet/uploads/" + idOf(row);
    EXPECT_EQ(walletRequests(), (std::vector<std::string>{
                                    "GET " + base,
                                    "POST /wallet/uploads",
                                    "PUT " + base + "?offset=0 (1048576)",
                                    "PUT " + base + "?offset=1048576 (1048576)",
                                    "PUT " + base + "?offset=2097152 (524288)",
                                    "POST " + base + "/complete",
                                }));
    // This index counts every request the service recorded, not just the wallet ones, so it relies
    // on the status lookup being the first.
    const HttpRequest& create = service.requests()[1];
    // The service is told these five fields and nothing more; the name and role of the attachment
    // stay out of the request.
    EXPECT_EQ(create.body.toStdString(), writeJson(Json{{"id", row["id"]},
                                                        {"certificate_id", row["certificate_id"]},
                                                        {"mime_type", row["mime_type"]},
                                                        {"byte_size", row["byte_size"]},
                                                        {"sha256", row["sha256"]}}));
    EXPECT_EQ(files.files[idOf(row)].bytes, bytes);
    EXPECT_EQ(files.files[idOf(row)].state, "ready");
    EXPECT_EQ(calls, (Calls{ready(row)}));
}

TEST_F(WalletTransferTest, AFailedSliceEndsTheRunAndTheNextRunResumesAtTheServiceOffset) {
    const QByteArray bytes = pdfOfSize(1500000);
    const Json row = attachment(bytes, "application/pdf", certificate);
    store(first, row, bytes);
    const Json batch = batchOf(Json::array({operation(certificate, Json::array({row}))}));
    const std::string base = "/wallet/uploads/" + idOf(row);

    // The slice at offset 0 is taken and the one at 1048576 is refused. The error ends the run,
    // and the wallet is not told that the file is ready.
    files.refuseSlice = 1;
    EXPECT_EQ(outcome(transfer(first)->prepare(batch)), QStringLiteral("rate_limited"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(files.files[idOf(row)].bytes.size(), kSlice);

    service.clearRequests();
    EXPECT_EQ(runTask(transfer(first)->prepare(batch)), batch);
    // The status reports 1048576 bytes received, so the upload is not created again and only the
    // remaining 451424 bytes are sent.
    EXPECT_EQ(walletRequests(), (std::vector<std::string>{"GET " + base, "PUT " + base + "?offset=1048576 (451424)",
                                                          "POST " + base + "/complete"}));
    EXPECT_EQ(files.files[idOf(row)].bytes, bytes);

    // Once the service holds the file whole, a run only records it.
    service.clearRequests();
    calls.clear();
    EXPECT_EQ(runTask(transfer(first)->prepare(batch)), batch);
    EXPECT_EQ(walletRequests(), (std::vector<std::string>{"GET " + base}));
    EXPECT_EQ(calls, (Calls{ready(row)}));
}

TEST_F(WalletTransferTest, AnUploadStatusThatDoesNotDescribeTheFileFailsTheRun) {
    const QByteArray bytes = wallettest::png();
    const Json row = attachment(bytes, "image/png", certificate);
    store(first, row, bytes);
    const Json batch = batchOf(Json::array({operation(certificate, Json::array({row}))}));
    struct Case {
        const char* name;
        Json status;
        Json slice;
    };
    // The file has 64 bytes, so bytes.size() + 1 claims 65. In the last case the status is right
    // and the slice's answer is not: it reports 1 byte received after all 64 were sent.
    const Case cases[] = {
        {"another digest", {{"sha256", sha256Hex(QByteArray("other"))}}, Json::object()},
        {"another size", {{"byte_size", bytes.size() + 1}}, Json::object()},
        {"a size that is no integer", {{"byte_size", double(bytes.size())}}, Json::object()},
        {"another certification", {{"certificate_id", newUuid()}}, Json::object()},
        {"more received than the file", {{"received", bytes.size() + 1}}, Json::object()},
        {"negative received", {{"received", -1}}, Json::object()},
        {"an unknown state", {{"state", "paused"}}, Json::object()},
        {"ready before all bytes arrived", {{"state", "ready"}, {"received", 0}}, Json::object()},
        {"a slice answer that counts wrong", Json::object(), {{"received", 1}}},
    };
    for (const Case& c : cases) {
        // Each case starts with an unknown upload, so the lookup answers 404 and the patched
        // status first arrives in the answer to the create request.
        files.files.clear();
        files.statusPatch = c.status;
        files.slicePatch = c.slice;
        EXPECT_EQ(outcome(transfer(first)->prepare(batch)), QStringLiteral("sync_response_invalid")) << c.name;
    }
    EXPECT_TRUE(calls.empty());
}

// One operation meets a cancelled upload, one has no file on the device and one is good. The first
// two are reported to the wallet with their reason and left out of the batch; the rest of the
// batch, its device id included, stays as it was.
TEST_F(WalletTransferTest, RefusedUploadsDropOnlyTheirOperation) {
    const QByteArray a = wallettest::png(2, 2, "a");
    const QByteArray b = wallettest::png(2, 2, "b");
    const QByteArray c = wallettest::jpeg();
    const Json cancelled = attachment(a, "image/png", newUuid());
    const Json missing = attachment(b, "image/png", newUuid());
    const Json good = attachment(c, "image/jpeg", newUuid());
    store(first, cancelled, a);
    store(first, good, c);
    files.seed(cancelled, QByteArray(), "cancelled");
    const Json ops = Json::array({operation(cancelled["certificate_id"].get<std::string>(), Json::array({cancelled})),
                                  operation(missing["certificate_id"].get<std::string>(), Json::array({missing})),
                                  operation(good["certificate_id"].get<std::string>(), Json::array({good}))});
    const Json batch = batchOf(ops);

    const Json prepared = runTask(transfer(first)->prepare(batch));

    Json expected = batch;
    expected["operations"] = Json::array({ops[2]});
    EXPECT_EQ(prepared, expected);
    EXPECT_EQ(calls, (Calls{preflight(ops[0], "upload_cancelled"), preflight(ops[1], "file_missing"), ready(good)}));
}

TEST_F(WalletTransferTest, TheFileOfARemovedAttachmentIsNotUploaded) {
    const QByteArray kept = wallettest::png();
    const QByteArray gone = wallettest::pdf();
    const Json active = attachment(kept, "image/png", certificate);
    Json removed = attachment(gone, "application/pdf", certificate);
    removed["deleted_at"] = "2026-02-01T00:00:00.000Z";
    store(first, active, kept);  // the removed one's file is not on the device
    const Json batch = batchOf(Json::array({operation(certificate, Json::array({removed, active}))}));

    // The removed attachment's file is absent, yet its operation is not dropped as "file_missing",
    // and its entry stays in the payload so that the removal itself is still sent.
    EXPECT_EQ(runTask(transfer(first)->prepare(batch)), batch);
    for (const std::string& request : walletRequests())
        EXPECT_EQ(request.find(idOf(removed)), std::string::npos) << request;
    EXPECT_EQ(calls, (Calls{ready(active)}));
}

TEST_F(WalletTransferTest, ACertificationMadeOnOneDeviceArrivesWholeOnTheOther) {
    const QByteArray pdf = pdfOfSize(3 * 1024 * 1024);
    const QByteArray png = wallettest::png(40, 30);
    const Json document = attachment(pdf, "application/pdf", certificate);
    const Json front = attachment(png, "image/png", certificate);
    store(first, document, pdf);
    store(first, front, png);
    const Json attachments = Json::array({front, document});
    // 3 MiB is exactly three slices, so the document also covers a file whose last slice is a full
    // one.
    runTask(transfer(first)->prepare(batchOf(Json::array({operation(certificate, attachments)}))), 30000);

    calls.clear();
    runTask(transfer(second)->downloadRecords(Json::array({change(certificate, attachments)})), 30000);
    EXPECT_EQ(filesOf(second).read(front), png);
    EXPECT_EQ(filesOf(second).read(document), pdf);
    // The flag tells the wallet that this run fetched the file. The calls follow the order of the
    // attachment list.
    EXPECT_EQ(calls, (Calls{ready(front, true), ready(document, true)}));

    // A second look finds both files in place and fetches nothing.
    service.clearRequests();
    calls.clear();
    runTask(transfer(second)->downloadRecords(Json::array({change(certificate, attachments)})));
    EXPECT_TRUE(walletRequests().empty());
    // Files already in place are still reported, but without the flag.
    EXPECT_EQ(calls, (Calls{ready(front), ready(document)}));
}

TEST_F(WalletTransferTest, ADownloadResumesFromThePartialFile) {
    const QByteArray bytes = pdfOfSize(1500000);
    const Json row = attachment(bytes, "application/pdf", certificate);
    files.seed(row, bytes);
    // Leaves one full slice on the device as an interrupted run would, so the download has to ask
    // for the rest: bytes 1048576 to 1499999.
    filesOf(second).append(row, 0, bytes.left(kSlice));

    runTask(transfer(second)->downloadRecords(Json::array({change(certificate, Json::array({row}))})));

    EXPECT_EQ(walletRequests(),
              (std::vector<std::string>{"GET /wallet/files/" + idOf(row) + " [bytes=1048576-1499999]"}));
    EXPECT_EQ(filesOf(second).read(row), bytes);
    EXPECT_EQ(calls, (Calls{ready(row, true)}));
}

TEST_F(WalletTransferTest, ADownloadAnswerThatDoesNotFitAppendsNothing) {
    const QByteArray bytes = wallettest::pdf();
    struct Case {
        const char* name;
        std::function<void(HttpResponse&)> shape;
    };
    const QByteArray size = QByteArray::number(bytes.size());
    // Each case spoils one property of an otherwise correct answer. The file fits into one slice,
    // so this single answer decides the outcome.
    const Case cases[] = {
        {"status 200", [](HttpResponse& r) { r.status = 200; }},
        {"an etag without quotes",
         [&](HttpResponse& r) { setHeader(r, "etag", QByteArray::fromStdString(sha256Hex(bytes))); }},
        {"another content type", [](HttpResponse& r) { setHeader(r, "content-type", "image/png"); }},
        {"no content type", [](HttpResponse& r) { setHeader(r, "content-type", std::nullopt); }},
        {"another total",
         [&](HttpResponse& r) {
             // Appending a zero makes the total ten times too large: for this file of 44 bytes the
             // header reads "bytes 0-43/440", while the range itself is right.
             setHeader(r, "content-range", "bytes 0-" + QByteArray::number(bytes.size() - 1) + "/" + size + "0");
         }},
        {"another file size", [](HttpResponse& r) { setHeader(r, "x-file-size", "1"); }},
        {"a short body", [](HttpResponse& r) { r.body.chop(1); }},
    };
    for (const Case& c : cases) {
        const Json row = attachment(bytes, "application/pdf", certificate);
        files.seed(row, bytes);
        files.shapeDownload = c.shape;
        calls.clear();
        runTask(transfer(second)->downloadRecords(Json::array({change(certificate, Json::array({row}))})));
        EXPECT_EQ(filesOf(second).received(row), 0) << c.name;
        // That no partial exists, not even an empty one, shows that the answer was judged before
        // append was called.
        EXPECT_FALSE(QFileInfo::exists(filesOf(second).partial(WalletFiles::validate(row)))) << c.name;
        EXPECT_FALSE(filesOf(second).available(row)) << c.name;
        // The run goes on; the file is left for the repair of a later run.
        EXPECT_EQ(calls, (Calls{ready(row)})) << c.name;
    }
    // The content type may carry parameters.
    const Json row = attachment(bytes, "application/pdf", certificate);
    files.seed(row, bytes);
    files.shapeDownload = [](HttpResponse& r) { setHeader(r, "content-type", "application/pdf; name=card.pdf"); };
    runTask(transfer(second)->downloadRecords(Json::array({change(certificate, Json::array({row}))})));
    EXPECT_EQ(filesOf(second).read(row), bytes);
}

TEST_F(WalletTransferTest, RefusedBytesEmptyThePartialAndALaterRunFetchesFromTheStart) {
    const QByteArray bytes = pdfOfSize(1500000);
    const Json row = attachment(bytes, "application/pdf", certificate);
    const QByteArray pdf = wallettest::pdf();
    const Json misnamed = attachment(pdf, "image/png", certificate);  // a PDF said to be a PNG
    files.seed(row, bytes);
    files.seed(misnamed, pdf);
    const WalletFiles device = filesOf(second);

    // The two files fail for different reasons: `row` arrives with a wrong first byte and misses
    // its digest, while `misnamed` has the right digest but is not of the type it claims. Both fit
    // the headers, so the refusal comes after all bytes were appended.
    files.corrupt = idOf(row);
    runTask(transfer(second)->downloadRecords(Json::array({change(certificate, Json::array({row, misnamed}))})));
    for (const Json& refused : {row, misnamed}) {
        const QFileInfo partial(device.partial(WalletFiles::validate(refused)));
        EXPECT_TRUE(partial.exists());
        EXPECT_EQ(partial.size(), 0);
        EXPECT_FALSE(device.available(refused));
    }
    EXPECT_EQ(calls, (Calls{ready(row), ready(misnamed)}));

    files.corrupt.clear();
    service.clearRequests();
    calls.clear();
    // The repair works from the list the wallet returns, so `misnamed` is left alone here.
    walletAttachments = Json::array({row});
    runTask(transfer(second)->repairMissing());
    const std::string path = "GET /wallet/files/" + idOf(row);
    // The emptied partial counts as 0 bytes received, so both ranges are fetched again. A resume
    // at 1048576 would have kept the bad first byte.
    EXPECT_EQ(walletRequests(),
              (std::vector<std::string>{path + " [bytes=0-1048575]", path + " [bytes=1048576-1499999]"}));
    EXPECT_EQ(device.read(row), bytes);
    EXPECT_EQ(calls, (Calls{{"wallet_attachments", Json::object()}, ready(row, true)}));
}

// The intact file causes neither a request nor a report, unlike in downloadRecords, which reports
// files already in place. Removed attachments are included here, although prepare does not upload
// their files.
TEST_F(WalletTransferTest, RepairFetchesOnlyFilesThatAreMissingOrDamaged) {
    const QByteArray a = wallettest::png(2, 2, "intact");
    const QByteArray b = wallettest::png(2, 2, "missing");
    const QByteArray c = wallettest::png(2, 2, "damaged");
    const Json intact = attachment(a, "image/png", certificate);
    const Json missing = attachment(b, "image/png", certificate);
    Json damaged = attachment(c, "image/png", certificate);
    damaged["deleted_at"] = "2026-02-01T00:00:00.000Z";  // removed attachments are repaired as well
    store(second, intact, a);
    store(second, damaged, c.left(10));
    for (const auto& [row, bytes] : {std::pair{intact, a}, std::pair{missing, b}, std::pair{damaged, c}})
        files.seed(row, bytes);
    walletAttachments = Json::array({intact, missing, damaged});

    runTask(transfer(second)->repairMissing());

    // The last byte asked for is the size less one: `b` has 70 bytes, so its range is 0-69.
    EXPECT_EQ(walletRequests(),
              (std::vector<std::string>{
                  "GET /wallet/files/" + idOf(missing) + " [bytes=0-" + std::to_string(b.size() - 1) + "]",
                  "GET /wallet/files/" + idOf(damaged) + " [bytes=0-" + std::to_string(c.size() - 1) + "]",
              }));
    for (const auto& [row, bytes] : {std::pair{intact, a}, std::pair{missing, b}, std::pair{damaged, c}})
        EXPECT_EQ(filesOf(second).read(row), bytes);
    EXPECT_EQ(calls, (Calls{{"wallet_attachments", Json::object()}, ready(missing, true), ready(damaged, true)}));
}

TEST_F(WalletTransferTest, AChangeOfAccountEndsTheTransferBeforeTheNextRequest) {
    const QByteArray bytes = pdfOfSize(2621440);
    const Json up = attachment(bytes, "application/pdf", certificate);
    store(first, up, bytes);
    // The account changes while the first slice is being handled, so the client has its answer but
    // must not send another request. The hook stays set and strikes again in the download below.
    files.onSlice = [this] { current = false; };
    EXPECT_EQ(outcome(transfer(first)->prepare(batchOf(Json::array({operation(certificate, Json::array({up}))})))),
              QStringLiteral("account_changed"));
    EXPECT_EQ(files.slicesTaken, 1);
    EXPECT_EQ(service.count(QStringLiteral("/wallet/uploads/") + QString::fromStdString(idOf(up)) + "/complete"), 0);

    current = true;
    service.clearRequests();
    const Json down = attachment(bytes, "application/pdf", certificate);
    files.seed(down, bytes);
    EXPECT_EQ(outcome(transfer(second)->downloadRecords(Json::array({change(certificate, Json::array({down}))}))),
              QStringLiteral("account_changed"));
    EXPECT_EQ(walletRequests().size(), 1u);
    // The service did answer the one request, but the account had changed by then, so the bytes
    // were not appended for the former account.
    EXPECT_EQ(filesOf(second).received(down), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WalletTransferTest, AFileThatCannotBeFetchedDoesNotHoldUpThePull) {
    const QByteArray a = wallettest::png(2, 2, "gone");
    const QByteArray b = wallettest::png(2, 2, "here");
    const Json gone = attachment(a, "image/png", certificate);
    const Json here = attachment(b, "image/png", newUuid());
    files.seed(here, b);  // the service has lost `gone`

    runTask(transfer(second)->downloadRecords(
        Json::array({change(certificate, Json::array({gone})),
                     change(here["certificate_id"].get<std::string>(), Json::array({here}))})));
    EXPECT_FALSE(filesOf(second).available(gone));
    EXPECT_EQ(filesOf(second).read(here), b);
    // The file that got 404 is reported without the flag, and the next change is still worked
    // through.
    EXPECT_EQ(calls, (Calls{ready(gone), ready(here, true)}));

    // A later run's repair tries it again.
    files.seed(gone, a);
    calls.clear();
    walletAttachments = Json::array({gone, here});
    runTask(transfer(second)->repairMissing());
    EXPECT_EQ(filesOf(second).read(gone), a);
    EXPECT_EQ(calls, (Calls{{"wallet_attachments", Json::object()}, ready(gone, true)}));

    // A lost connection or a lost sign-in still ends the run.
    const QByteArray c = wallettest::png(2, 2, "later");
    const Json later = attachment(c, "image/png", certificate);
    files.seed(later, c);
    const Json changes = Json::array({change(certificate, Json::array({later}))});
    // Unlike a 404 for a single file, these two failures would meet every further file as well, so
    // they end the run with their own code. The service is stopped last because nothing starts it
    // again.
    marker->lock();
    EXPECT_EQ(outcome(transfer(second)->downloadRecords(changes)), QStringLiteral("unauthorized"));
    marker->unlock();
    service.stop();
    EXPECT_EQ(outcome(transfer(second)->downloadRecords(changes)), QStringLiteral("network_error"));
    EXPECT_FALSE(filesOf(second).available(later));
    // The calls were not cleared after the repair, so the two left are its list request and its
    // report of `gone`.
    EXPECT_EQ(calls.size(), 2u);  // neither failure was recorded
}

}  // namespace
}  // namespace wallet_transfer_test
