/*
 * Moves attachment bytes between the local store and the service in both directions, resuming
 * where an earlier run stopped. prepare() uploads the files of outgoing operations and holds back
 * an operation whose file is refused, while downloadRecords() and repairMissing() fetch what the
 * local store lacks. Disk work goes through file() into a worker, JSON requests through json(),
 * and raw slices directly through bytes_, with check_ run before and after each of these waits.
 * Outcomes are reported through local_ as "wallet_ready" or "preflight_failed".
 */
#include "wallet/wallet_transfer.h"
#include "core/json.h"

#include "account/account_gateway.h"
#include "core/errors.h"
#include "core/json_bytes.h"
#include "wallet/wallet_files.h"
#include "wallet/brevet_store_detail.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace thalassix {
namespace {

// Upload failures that keep one certification operation out of the push; the rest of the batch goes on.
constexpr std::array<std::string_view, 8> kDroppingCodes = {
    "storage_limit", "upload_limit", "upload_cancelled", "upload_id_reused",
    "file_checksum", "file_format",  "file_missing",     "file_corrupt",
};

// Download failures that end the run: the account went away, or the network did.
constexpr std::array<std::string_view, 3> kRunEndingCodes = {"account_changed", "unauthorized", "network_error"};

template <std::size_t N>
bool isOneOf(const QString& code, const std::array<std::string_view, N>& codes) {
    const std::string text = code.toStdString();
    return std::find(codes.begin(), codes.end(), text) != codes.end();
}

// This code is in neither list above: during an upload it ends prepare(), while during a download
// it marks the one file as refused and the run goes on.
[[noreturn]] void invalidResponse() { throw DataValidationException(QStringLiteral("sync_response_invalid")); }

// The caller must already know that the value is an integer within the signed range; nothing is
// checked here. For service answers, status() does that first.
std::int64_t integerOf(const Json& value) {
    return value.is_number_unsigned() ? std::int64_t(value.get<std::uint64_t>()) : value.get<std::int64_t>();
}

// The attachment records of a certification payload (none when it has no list).
Json attachmentsOf(const Json& payload) {
    const Json& list = jsonMember(payload, "attachments");
    return list.is_array() ? list : Json::array();
}

// {row} or {row, downloaded: true}. Built outside the coroutines: g++ 12
// mishandles braced Json lists inside a co_await.
Json readyArguments(const Json& row, bool downloaded) {
    Json arguments = Json::object();
    arguments["row"] = row;
    if (downloaded) arguments["downloaded"] = true;
    return arguments;
}

// The body of a new upload: the five fields of the record, in this order.
Json uploadBody(const Json& row) {
    Json body = Json::object();
    for (const char* key : {"id", "certificate_id", "mime_type", "byte_size", "sha256"})
        body[key] = jsonMember(row, key);
    return body;
}

QString idSegment(const WalletFile& file) { return encodePathSegment(QString::fromStdString(file.id)); }

}  // namespace

// The two gateways are kept as references and must outlive this object and its running coroutines;
// the callbacks are owned.
WalletTransfer::WalletTransfer(QString dbPath, std::string ownerId, SyncAccountGateway& json,
                               WalletAccountGateway& bytes, Check check, Local local)
    : dbPath_(std::move(dbPath)),
      ownerId_(std::move(ownerId)),
      json_(json),
      bytes_(bytes),
      check_(std::move(check)),
      local_(std::move(local)) {}

// The run's conditions may change while the request is under way, so check_ runs again before the
// answer is used. Its result is ignored, which means it can stop the work only by throwing.
QCoro::Task<Json> WalletTransfer::json(QString method, QString path, std::optional<Json> body) {
    check_();
    Json answer = co_await json_.syncRequest(QString::fromStdString(ownerId_), method, path, std::move(body));
    check_();
    co_return answer;
}

QCoro::Task<Json> WalletTransfer::file(std::string operation, Json row, Json extra) {
    check_();
    Json arguments = Json::object();
    arguments["row"] = row;
    // The extra members are added after `row`, so a member of that name would replace it.
    for (auto& [key, value] : extra.items()) arguments[key] = std::move(value);
    Json result = co_await walletFileOperation(dbPath_, ownerId_, std::move(operation), std::move(arguments));
    check_();
    co_return result;
}

// Must accept an answer before its `state` or `received` is used: it proves that the answer
// describes this very record and that the count lies between 0 and the file size.
void WalletTransfer::status(const Json& answer, const Json& row) {
    if (!answer.is_object()) invalidResponse();
    for (const char* key : {"id", "certificate_id", "byte_size", "mime_type", "sha256"}) {
        const Json& mine = jsonMember(row, key);
        const Json& theirs = jsonMember(answer, key);
        // Json compares 5 and 5.0 as equal; a size must be an integer as well.
        if (theirs != mine || theirs.is_number_integer() != mine.is_number_integer()) invalidResponse();
    }
    const Json& state = jsonMember(answer, "state");
    if (state != "pending" && state != "ready" && state != "cancelled") invalidResponse();
    const Json& size = jsonMember(row, "byte_size");
    // The comparison above also passes when both sides lack the size or hold the same fraction;
    // this stops such a value before integerOf() reads it.
    if (!size.is_number_integer()) invalidResponse();
    const Json& received = jsonMember(answer, "received");
    if (!isIntegerIn(received, 0, integerOf(size))) invalidResponse();
    // "ready" with 700 of 1000 bytes contradicts itself and is refused.
    if (state == "ready" && integerOf(received) != integerOf(size)) invalidResponse();
}

// Returns the batch with its other members unchanged and just those operations whose files the
// service holds. An operation is kept or dropped as a whole: if its second file is refused, it
// stays out even though the first was uploaded.
QCoro::Task<Json> WalletTransfer::prepare(Json batch) {
    const Json& operations = jsonMember(batch, "operations");
    Json kept = Json::array();
    for (const Json& original : operations.is_array() ? operations : Json::array()) {
        const Json operation = original;
        check_();
        // The code is carried out of the handler because C++ does not allow co_await inside a
        // catch block; upload() and download() use flags for the same reason.
        std::optional<QString> dropped;
        try {
            for (const Json& attachment : attachmentsOf(jsonMember(operation, "payload"))) {
                // A removed attachment needs no bytes on the service.
                if (!jsonMember(attachment, "deleted_at").is_null()) continue;
                co_await upload(attachment);
            }
        } catch (const DataValidationException& e) {
            if (!isOneOf(e.code(), kDroppingCodes)) throw;
            dropped = e.code();
        }
        if (dropped) {
            Json failure = Json::object();
            failure["operation_id"] = jsonMember(operation, "operation_id");
            failure["error"] = dropped->toStdString();
            co_await local_("preflight_failed", std::move(failure));
            continue;
        }
        kept.push_back(operation);
    }
    Json prepared = batch;
    prepared["operations"] = std::move(kept);
    co_return prepared;
}

// Asks for the state of the upload before creating one, so an interrupted upload continues and a
// finished one sends no bytes again.
QCoro::Task<void> WalletTransfer::upload(Json row) {
    const QString base = QStringLiteral("/wallet/uploads/") + idSegment(WalletFiles::validate(row));

    Json answer;
    bool unknown = false;
    try {
        answer = co_await json(QStringLiteral("GET"), base);
    } catch (const DataValidationException& e) {
        // Just this code means that the upload has yet to be created; any other refusal goes to
        // the caller.
        if (e.code() != QLatin1String("upload_not_found")) throw;
        unknown = true;
    }
    if (unknown) {
        answer = co_await json(QStringLiteral("POST"), QStringLiteral("/wallet/uploads"), uploadBody(row));
    }
    status(answer, row);
    if (answer["state"] == "cancelled") throw DataValidationException(QStringLiteral("upload_cancelled"));

    if (answer["state"] != "ready") {
        // One read of the verified file; the slices are cut from memory.
        const QByteArray bytes = bytesOf(co_await file("read", row));
        const std::int64_t length = bytes.size();
        // Starts at the count the service reports. For 2500000 bytes with 1048576 received, the
        // first slice ends at 2097152 and the second at 2500000.
        std::int64_t offset = integerOf(answer["received"]);
        while (offset < length) {
            // These requests do not pass through json(), so the checks around the wait are made
            // here.
            check_();
            const std::int64_t end = std::min(offset + kWalletFileSlice, length);
            WalletRequestOptions options;
            options.body = bytes.mid(offset, end - offset);
            const WalletResponse response =
                co_await bytes_.walletBytes(QString::fromStdString(ownerId_), QStringLiteral("PUT"),
                                            base + QStringLiteral("?offset=") + QString::number(offset), options);
            check_();
            if (response.status != 200) invalidResponse();
            const Json progress = parseJson(response.bytes);
            status(progress, row);
            // The service must confirm exactly the end of this slice; with any other count the
            // next offset would leave a gap or an overlap.
            if (integerOf(progress["received"]) != end) invalidResponse();
            offset = end;
        }
        // Also reached without sending a slice, when all bytes had arrived earlier but the upload
        // was still pending.
        const Json done = co_await json(QStringLiteral("POST"), base + QStringLiteral("/complete"), Json::object());
        status(done, row);
        if (done["state"] != "ready") invalidResponse();
    }
    co_await local_("wallet_ready", readyArguments(row, false));
}

QCoro::Task<void> WalletTransfer::downloadRecords(Json changes) {
    for (const Json& change : changes.is_array() ? changes : Json::array()) {
        if (jsonMember(change, "entity_type") != "certification" || jsonMember(change, "payload").is_null()) continue;
        for (const Json& attachment : attachmentsOf(jsonMember(change, "payload"))) co_await download(attachment);
    }
}

// Hashes each listed file through "available", so files that are damaged are fetched again as well
// as absent ones.
QCoro::Task<void> WalletTransfer::repairMissing() {
    const Json answer = co_await local_("wallet_attachments", Json::object());
    for (const Json& record : attachmentsOf(answer)) {
        if (!(co_await file("available", record)).get<bool>()) co_await download(record);
    }
}

// Decides whether a failed fetch ends the run or costs just this file. Transport failures and the
// run-ending codes are passed on; other failures set the flag, so one bad file does not stop the
// rest.
QCoro::Task<void> WalletTransfer::download(Json row) {
    bool refused = false;
    try {
        co_await fetch(row);
    } catch (const TransportFailure&) {
        throw;
    } catch (const DataValidationException& e) {
        if (isOneOf(e.code(), kRunEndingCodes)) throw;
        refused = true;
    } catch (const std::exception&) {
        refused = true;
    }
    // The file stays missing here. Recording it as held by the service (which
    // accepted the record that names it) lets the repair of every later run
    // try it again, while this run goes on to apply its pull.
    if (refused) co_await local_("wallet_ready", readyArguments(row, false));
}

// Collects the file in slices through "append" and installs it through "finish". A file that is
// already held and verified is reported without any request to the service.
QCoro::Task<void> WalletTransfer::fetch(Json row) {
    if ((co_await file("available", row)).get<bool>()) {
        co_await local_("wallet_ready", readyArguments(row, false));
        co_return;
    }
    const WalletFile wanted = WalletFiles::validate(row);
    const QString path = QStringLiteral("/wallet/files/") + idSegment(wanted);
    const QString size = QString::number(wanted.byteSize);
    // The expected tag is the record's digest in quotes, so a service holding other content under
    // this id is noticed before its bytes are appended.
    const QString etag = u'"' + QString::fromStdString(wanted.sha256) + u'"';
    const QString mime = QString::fromStdString(wanted.mimeType);

    std::int64_t offset = integerOf(co_await file("received", row));
    while (offset < wanted.byteSize) {
        check_();
        const std::int64_t end = std::min(offset + kWalletFileSlice, wanted.byteSize);
        // HTTP ranges include their last byte, hence end - 1. A file of 2500000 bytes is requested
        // as 0-1048575, 1048576-2097151 and 2097152-2499999.
        const QString range = QString::number(offset) + u'-' + QString::number(end - 1);
        WalletRequestOptions options;
        options.range = QStringLiteral("bytes=") + range;
        const WalletResponse response =
            co_await bytes_.walletBytes(QString::fromStdString(ownerId_), QStringLiteral("GET"), path, options);
        check_();
        // A plain 200 is refused because it would carry the whole file instead of the slice.
        // Range, total size, tag, type and length must all agree before anything reaches the disk;
        // parameters after the semicolon of the content type are ignored.
        const bool valid =
            response.status == 206 &&
            response.headers.value(QStringLiteral("content-range")) == QStringLiteral("bytes ") + range + u'/' + size &&
            response.headers.value(QStringLiteral("etag")) == etag &&
            response.headers.value(QStringLiteral("x-file-size")) == size &&
            response.headers.contains(QStringLiteral("content-type")) &&
            response.headers.value(QStringLiteral("content-type")).section(u';', 0, 0) == mime &&
            response.bytes.size() == end - offset;
        if (!valid) invalidResponse();
        Json slice = Json::object();
        slice["offset"] = offset;
        slice["bytes"] = jsonBytes(response.bytes);
        // The offset goes along so that append() can refuse the slice if the partial file no
        // longer ends there.
        co_await file("append", row, std::move(slice));
        offset = end;
    }
    // Runs even if the loop had nothing left to do, as when an earlier run stopped between the
    // last slice and this step.
    co_await file("finish", row);
    // `downloaded` is set only here, after "finish" has verified and installed the file.
    co_await local_("wallet_ready", readyArguments(row, true));
}

}  // namespace thalassix
