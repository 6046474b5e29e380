// The wallet bundle of the certification store: export, the strict check of a
// bundle and its installation.

#include "wallet/wallet_bundle.h"
#include "core/json.h"

#include "core/confined_path.h"
#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "wallet/brevet_store.h"
#include "wallet/brevet_store_detail.h"

#include <QFileInfo>

#include <algorithm>
#include <map>
#include <set>

namespace thalassix {

using brevet::check;

namespace {

bool isText(const Json& value, const char* text) { return value.is_string() && value.get<std::string>() == text; }

bool isValue(const Json& value) {
    return value.is_null() || value.is_string() ||
           isIntegerIn(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::string uuidText(const Json& value) {
    check(value.is_string() && isValidUuid(value.get<std::string>()), "invalid_id");
    return value.get<std::string>();
}

struct WalletShape {
    WalletShape() {
        plain.code = "invalid_backup";
        const auto rowsOf = [this](JsonShape& row, JsonShape& list, const std::vector<std::string>& columns) {
            row.kind = JsonShape::Kind::Object;
            row.code = "invalid_backup";
            for (const std::string& column : columns) row.members.push_back({column, &plain});
            list = {JsonShape::Kind::Array, {}, &row, kBrevetBundleMaxRows, "invalid_backup"};
        };
        rowsOf(certification, certifications, kCertificationColumns);
        rowsOf(attachment, attachments, kAttachmentColumns);
        // One file per distinct content of the attachments.
        blobs = {JsonShape::Kind::Map, {}, &plain, kBrevetBundleMaxRows, "invalid_backup"};
        data.kind = JsonShape::Kind::Object;
        data.code = "invalid_backup";
        data.members = {{"schema_version", &plain},
                        {"certifications", &certifications},
                        {"certification_attachments", &attachments},
                        {"blobs", &blobs}};
        bundle.kind = JsonShape::Kind::Object;
        bundle.code = "invalid_backup";
        bundle.members = {
            {"format", &plain}, {"version", &plain}, {"owner_id", &plain}, {"sha256", &plain}, {"data", &data}};
    }

    JsonShape plain, certification, certifications, attachment, attachments, blobs, data, bundle;
};

}  // namespace

const JsonShape& brevetBundleShape() {
    static const WalletShape shape;
    return shape.bundle;
}

Json BrevetStore::exportMetadata() {
    return transaction([&] {
        Json metadata = Json::object();
        metadata["schema_version"] = 1;
        metadata["certifications"] = rows("certifications");
        metadata["certification_attachments"] = rows("certification_attachments");
        return metadata;
    });
}

std::string BrevetStore::exportBundle() {
    // One savepoint, so the rows and the files read belong to one state.
    return transaction([&] {
        Json data = exportMetadata();
        Json blobs = Json::object();
        std::int64_t total = 0;
        for (const Json& attachment : data["certification_attachments"]) {
            const Json& sha = attachment["sha256"];
            if (sha.is_string() && blobs.contains(sha.get<std::string>())) continue;
            // A removed attachment is carried without its file: nothing shows it again, and its
            // file would hold room in every later backup, so that removing a scan never made room
            // for another. A live attachment of the same content brings the file.
            if (!attachment["deleted_at"].is_null()) continue;
            const Json& size = attachment["byte_size"];
            total += size.is_number_integer() ? size.get<std::int64_t>() : 0;
            // Base64 grows the bytes by a third; stop before reading files that cannot fit.
            check(4 * total < 3 * kBrevetBundleMaxBytes, "backup_too_large");
            const QByteArray bytes = readBlob(attachment);
            blobs[sha.get<std::string>()] = bytes.toBase64().toStdString();
        }
        data["blobs"] = std::move(blobs);

        const std::string dataText = writeJson(data);
        data = Json();
        // The same text as writing the whole object, without copying `data` once more.
        std::string text = "{\"format\":" + writeJson(Json(kBrevetBundleFormat)) +
                           ",\"version\":" + std::to_string(kBrevetBundleVersion) +
                           ",\"owner_id\":" + writeJson(Json(ownerId_)) + ",\"sha256\":\"" + sha256Hex(dataText) +
                           "\",\"data\":";
        text.reserve(text.size() + dataText.size() + 1);
        text += dataText;
        text += '}';
        check(std::int64_t(text.size()) <= kBrevetBundleMaxBytes, "backup_too_large");
        return text;
    });
}

std::vector<Json> BrevetStore::backupRows(const Json& value, const std::vector<std::string>& columns) {
    check(value.is_array() && value.size() <= kBrevetBundleMaxRows, "invalid_backup");
    std::vector<Json> result;
    result.reserve(value.size());
    for (const Json& entry : value) {
        check(entry.is_object() && entry.size() == columns.size(), "invalid_backup");
        for (const std::string& column : columns) check(entry.contains(column), "invalid_backup");
        for (const auto& [key, field] : entry.items()) check(isValue(field), "invalid_backup");
        uuidText(entry["id"]);
        check(isText(entry["owner_id"], ownerId_.c_str()) && isRevision(entry["revision"]), "invalid_backup");
        check(brevet::isIsoDateTime(entry["created_at"]) && brevet::isIsoDateTime(entry["updated_at"]) &&
                  (entry["deleted_at"].is_null() || brevet::isIsoDateTime(entry["deleted_at"])),
              "invalid_backup");
        result.push_back(entry);
    }
    return result;
}

void BrevetStore::restoreBundle(const std::string& text) {
    BrevetStagedFiles staged;
    restoreBundle(text, staged);
    staged.publish();
}

void BrevetStore::restoreBundle(const std::string& text, BrevetStagedFiles& staged) {
    check(std::int64_t(text.size()) <= kBrevetBundleMaxBytes, "backup_too_large");
    const Json bundle = parseJson(text, brevetBundleShape());
    check(bundle.is_object(), "invalid_backup");
    check(isText(jsonMember(bundle, "format"), kBrevetBundleFormat) &&
              isIntegerIn(jsonMember(bundle, "version"), kBrevetBundleVersion, kBrevetBundleVersion) &&
              isText(jsonMember(bundle, "owner_id"), ownerId_.c_str()),
          "invalid_backup");
    const Json& data = jsonMember(bundle, "data");
    check(data.is_object() && isIntegerIn(jsonMember(data, "schema_version"), 1, 1), "invalid_backup");
    check(isText(jsonMember(bundle, "sha256"), sha256Hex(writeJson(data)).c_str()), "checksum_failed");

    const std::vector<Json> certifications = backupRows(jsonMember(data, "certifications"), kCertificationColumns);
    const std::vector<Json> attachments = backupRows(jsonMember(data, "certification_attachments"), kAttachmentColumns);
    const Json& blobs = jsonMember(data, "blobs");
    check(blobs.is_object(), "invalid_backup");

    // Tested only: the records go in exactly as they stand in the bundle.
    for (const Json& certification : certifications) validateCertificateFields(certification);

    std::map<std::string, QByteArray> decoded;
    std::map<std::string, std::string> detected;
    std::vector<std::string> order;  // digests in order of first appearance
    for (const Json& attachment : attachments) {
        uuidText(attachment["certificate_id"]);
        const Json& name = attachment["original_name"];
        check(name.is_string(), "invalid_backup");
        check(safeName(name.get<std::string>()) == name.get<std::string>(), "invalid_backup");
        check(isIntegerIn(attachment["byte_size"], 1, kBrevetMaxFileBytes), "invalid_backup");
        const Json& sha = attachment["sha256"];
        check(sha.is_string() && brevet::isDigest(sha.get<std::string>()), "invalid_hash");
        const std::string digest = sha.get<std::string>();

        const Json& blob = jsonMember(blobs, digest.c_str());
        // A deleted attachment comes without its file (bundles of earlier versions
        // carried it); a live one never.
        const bool withoutFile = !blob.is_string() && !attachment["deleted_at"].is_null();
        if (!withoutFile) {
            check(blob.is_string(), "file_missing");
            auto found = decoded.find(digest);
            if (found == decoded.end()) {
                const auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(blob.get<std::string>()),
                                                                   QByteArray::AbortOnBase64DecodingErrors);
                if (!result) throw FormatError(QStringLiteral("invalid_base64"));
                found = decoded.emplace(digest, *result).first;
                order.push_back(digest);
            }
            const QByteArray& bytes = found->second;
            check(bytes.size() == attachment["byte_size"].get<std::int64_t>() && sha256Hex(bytes) == digest,
                  "checksum_failed");
            auto type = detected.find(digest);
            if (type == detected.end()) type = detected.emplace(digest, detectBrevetMime(bytes)).first;
            check(isText(attachment["mime_type"], type->second.c_str()), "invalid_file");
        }
        const Json& role = attachment["role"];
        check(role.is_string() &&
                  std::find(kBrevetRoles.begin(), kBrevetRoles.end(), role.get<std::string>()) != kBrevetRoles.end() &&
                  isIntegerIn(attachment["sort_order"], 0, std::numeric_limits<std::int64_t>::max()),
              "invalid_attachment");
    }
    check(blobs.size() == decoded.size(), "invalid_backup");

    {
        // Trial install: keys, constraints, covers and limits are proved on an
        // empty database before the real wallet is touched.
        sql::Database trialDb(QString(), sql::OpenMode::Memory);
        BrevetStore trial(trialDb, attachmentsFolder_, ownerId_);
        try {
            trial.installRows(certifications, attachments);
        } catch (const StorageError& e) {
            // A record the tables refuse (an id twice, an attachment of no certification of the
            // bundle, null in a NOT NULL column) is a bundle this format does not have.
            if (e.isConstraint()) throw BrevetException("invalid_backup");
            throw;
        }
    }

    // The new files wait under temporary names until the caller has committed the rows.
    // Nothing is made, or taken away again, through a link that leads out of the logbook's folder.
    requireContainedPath(ownerFolder_, dataRoot_);
    staged.ownerFolder_ = ownerFolder_;
    staged.dataRoot_ = dataRoot_;
    staged.rename_ = rename_;
    for (QString folder = ownerFolder_; !folder.isEmpty() && !QFileInfo::exists(folder);
         folder = QFileInfo(folder).absolutePath()) {
        staged.createdFolders_.push_back(folder);
        if (QFileInfo(folder).absolutePath() == folder) break;
    }
    staged.folder_ = std::make_shared<ConfinedFolder>(ownerFolder_, dataRoot_, true);
    for (const std::string& digest : order) {
        std::optional<QString> temporary = stageBlob(*staged.folder_, digest, decoded[digest]);
        if (temporary) staged.files_.push_back({std::move(*temporary), digest});
    }
    installRows(certifications, attachments);
}

void BrevetStore::installRows(const std::vector<Json>& certifications, const std::vector<Json>& attachments) {
    transaction([&] {
        db_.execute("DELETE FROM certification_attachments WHERE owner_id=?", Json::array({ownerId_}));
        db_.execute("DELETE FROM certifications WHERE owner_id=?", Json::array({ownerId_}));
        // Keys were checked against the column lists, so no name here comes from free input.
        for (const Json& row : certifications) insert("certifications", row);
        for (const Json& row : attachments) insert("certification_attachments", row);
        for (const Json& certification : certifications) {
            const std::string id = certification["id"].get<std::string>();
            const Json& cover = certification["cover_attachment_id"];
            if (!cover.is_null()) {
                const Json attachment = get("certification_attachments", uuidText(cover));
                check(attachment["certificate_id"] == id &&
                          attachment["mime_type"].get<std::string>().starts_with("image/"),
                      "invalid_cover");
            }
            const Json count = db_.scalar(
                "SELECT COUNT(*) AS n FROM certification_attachments WHERE certificate_id=? AND deleted_at IS NULL",
                Json::array({id}));
            check(count.get<std::int64_t>() <= kBrevetMaxAttachments, "too_many_attachments");
        }
    });
}

}  // namespace thalassix
