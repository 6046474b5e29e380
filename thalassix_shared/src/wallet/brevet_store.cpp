/*
 * Keeps one owner's certifications and attachment rows in SQLite and reads the attached files back
 * with a check of their content. The constructor fixes the owner and the folders and creates the
 * tables, which the other methods rely on. Changes run in a transaction, raise the revision of the
 * rows they touch and mark rows as deleted instead of erasing them. Lookups through get() and
 * rows() are bound to the owner. Files are found by digest in a folder derived from the owner id,
 * so a row holds no path.
 */
#include "wallet/brevet_store.h"

#include "core/confined_path.h"
#include "wallet/brevet_store_detail.h"

#include "core/revision.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

namespace thalassix {

using brevet::check;

namespace {

// The UNIQUE pair looks redundant beside the primary key, but the attachments' two-column foreign
// key needs it as its target. cover_attachment_id has no foreign key, so the methods must keep it
// valid themselves.
constexpr const char* kCertificationsTable =
    "CREATE TABLE certifications ("
    "id TEXT PRIMARY KEY,"
    "owner_id TEXT NOT NULL,"
    "organization TEXT NOT NULL,"
    "title TEXT NOT NULL,"
    "issued_on TEXT,"
    "valid_until TEXT,"
    "certificate_number TEXT NOT NULL DEFAULT '',"
    "issuer TEXT NOT NULL DEFAULT '',"
    "notes TEXT NOT NULL DEFAULT '',"
    "cover_attachment_id TEXT,"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision>0),"
    "deleted_at TEXT,"
    "UNIQUE(id,owner_id))";

// The two-column foreign key keeps an attachment from belonging to another owner's certificate.
// The size limit repeats kBrevetMaxFileBytes, so a change to one needs a change to the other, and
// databases already created keep the old CHECK.
constexpr const char* kAttachmentsTable =
    "CREATE TABLE certification_attachments ("
    "id TEXT PRIMARY KEY,"
    "certificate_id TEXT NOT NULL,"
    "owner_id TEXT NOT NULL,"
    "original_name TEXT NOT NULL,"
    "mime_type TEXT NOT NULL CHECK(mime_type IN ('image/png','image/jpeg','application/pdf')),"
    "byte_size INTEGER NOT NULL CHECK(byte_size>0 AND byte_size<=20971520),"
    "sha256 TEXT NOT NULL CHECK(length(sha256)=64),"
    "role TEXT NOT NULL CHECK(role IN ('front','back','portrait','document','other')),"
    "sort_order INTEGER NOT NULL CHECK(sort_order>=0),"
    "created_at TEXT NOT NULL,"
    "updated_at TEXT NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision>0),"
    "deleted_at TEXT,"
    "FOREIGN KEY(certificate_id,owner_id) REFERENCES certifications(id,owner_id))";

// QChar::isDigit would also accept the digits of other scripts, which do not belong in a stored
// date.
bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }

// YYYY-MM-DD naming a real day of the proleptic Gregorian calendar.
bool isCalendarDate(const QString& text) {
    // The length is tested first, which keeps the fixed positions below within the text.
    if (text.size() != 10 || text[4] != u'-' || text[7] != u'-') return false;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!isAsciiDigit(text[i])) return false;
    const int year = text.left(4).toInt();
    const int month = text.mid(5, 2).toInt();
    const int day = text.mid(8, 2).toInt();
    if (month < 1 || month > 12 || day < 1) return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not. So 2024-02-29 passes with 28 + 1 days, and
    // 2023-02-29 fails against 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= lengths[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A missing key and an input that is no object both give null, so callers handle "absent" and
// "null" with one test.
Json member(const Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it == input.end() ? Json() : *it;
}

std::string uuidOf(const Json& value) {
    check(value.is_string() && isValidUuid(value.get<std::string>()), "invalid_id");
    return value.get<std::string>();
}

}  // namespace

// Hashing the owner id gives a folder name of fixed length made of hex digits, so separators or
// dots in the id cannot change the path.
QString brevetOwnerFolder(const QString& attachmentsFolder, const std::string& ownerId) {
    return QDir::cleanPath(QDir(attachmentsFolder).absolutePath() + u'/' + QString::fromStdString(sha256Hex(ownerId)));
}

QString brevetBlobPath(const QString& ownerFolder, const std::string& sha256) {
    return ownerFolder + u'/' + QString::fromStdString(sha256) + QStringLiteral(".blob");
}

BrevetStore::BrevetStore(sql::Database& db, QString attachmentsFolder, std::string ownerId)
    : db_(db), attachmentsFolder_(std::move(attachmentsFolder)), ownerId_(std::move(ownerId)) {
    const QString owner = QString::fromStdString(ownerId_);
    // Trimming serves only this test: an id of blanks is refused, but an accepted one is stored
    // and hashed with its spaces as given.
    check(!owner.trimmed().isEmpty() && owner.size() <= 255, "owner_required");
    ownerFolder_ = brevetOwnerFolder(attachmentsFolder_, ownerId_);
    // The parent of the attachments folder: /data/files gives /data. The path is cleaned first,
    // because a trailing slash would make path() return the folder itself. Containment is measured
    // from here, which puts the attachments folder inside the checked part.
    dataRoot_ = QFileInfo(QDir::cleanPath(QDir(attachmentsFolder_).absolutePath())).path();
    db_.exec("PRAGMA foreign_keys=ON");
    migrate();
}

// Everything happens in one transaction, so a failure part of the way leaves neither tables
// without a version row nor the reverse. With version 1 on record nothing is created.
void BrevetStore::migrate() {
    transaction([&] {
        db_.exec("CREATE TABLE IF NOT EXISTS brevet_module_schema (module TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        const auto row = db_.queryOne("SELECT version FROM brevet_module_schema WHERE module='wallet'");
        if (row) {
            const Json& version = (*row)["version"];
            // Any version other than 1 stops the constructor, so the store does not work on a
            // layout it does not know.
            check(version.is_number_integer() && version.get<std::int64_t>() == 1, "newer_wallet");
            return;
        }
        db_.exec(kCertificationsTable);
        db_.exec(kAttachmentsTable);
        db_.exec("CREATE INDEX certifications_owner ON certifications(owner_id,deleted_at)");
        db_.exec(
            "CREATE INDEX certification_files_owner ON certification_attachments(owner_id,certificate_id,deleted_at)");
        db_.exec("INSERT INTO brevet_module_schema VALUES('wallet',1)");
    });
}

// Returns a record with all seven fields, so saveCertificate can read each one without testing for
// it. Null input is treated as an empty record and then fails on the required fields.
Json BrevetStore::validateCertificateFields(const Json& input) {
    check(input.is_object() || input.is_null(), "invalid_certificate");
    Json result = Json::object();
    for (const char* key : {"organization", "title", "certificate_number", "issuer", "notes"}) {
        const Json value = member(input, key);
        // Numbers and other types are refused, not converted to text.
        check(value.is_null() || (value.is_string() && isValidUtf8(value)), "invalid_certificate");
        const QString text = value.is_null() ? QString() : brevet::trimmed(value.get<std::string>());
        const bool notes = std::string_view(key) == "notes";
        // The length is taken after trimming and counts UTF-16 units, so a character outside the
        // basic plane counts as two.
        check(text.size() <= (notes ? 5000 : 255), "text_too_long");
        const bool required = std::string_view(key) == "organization" || std::string_view(key) == "title";
        // A title of blanks is empty by now and fails like a missing one.
        check(!required || !text.isEmpty(), "required_fields");
        result[key] = text.toStdString();
    }
    for (const char* key : {"issued_on", "valid_until"}) {
        const Json value = member(input, key);
        if (value.is_null()) {
            result[key] = nullptr;
            continue;
        }
        check(value.is_string(), "invalid_date");
        const QString text = brevet::trimmed(value.get<std::string>());
        // Missing, null and blank dates all become null, so the table holds one form of "no date".
        if (text.isEmpty()) {
            result[key] = nullptr;
            continue;
        }
        check(isCalendarDate(text), "invalid_date");
        result[key] = text.toStdString();
    }
    return result;
}

// Creates a certificate when no id is given or the id is new, and otherwise replaces the fields of
// the existing one. A field left out of the input is emptied, not kept.
std::string BrevetStore::saveCertificate(const Json& fields) {
    return transaction([&] {
        const Json valid = validateCertificateFields(fields);
        const Json given = member(fields, "id");
        const std::string id = uuidOf(given.is_null() ? Json(newUuid()) : given);

        // Searches without the owner on purpose: ids are unique across owners, and the upsert
        // below would otherwise overwrite another owner's row. Such a row, like a deleted one, is
        // reported as not found.
        const auto existing = db_.queryOne("SELECT * FROM certifications WHERE id=?", Json::array({id}));
        if (existing) {
            check((*existing)["owner_id"] == ownerId_ && (*existing)["deleted_at"].is_null(), "not_found");
        }
        const std::string now = nowTimestamp();
        Json row = Json::object();
        row["id"] = id;
        row["owner_id"] = ownerId_;
        row["organization"] = valid["organization"];
        row["title"] = valid["title"];
        row["issued_on"] = valid["issued_on"];
        row["valid_until"] = valid["valid_until"];
        row["certificate_number"] = valid["certificate_number"];
        row["issuer"] = valid["issuer"];
        row["notes"] = valid["notes"];
        // The upsert writes every column except the id, so the cover and the creation time must be
        // carried over or an edit would lose them.
        row["cover_attachment_id"] = existing ? (*existing)["cover_attachment_id"] : Json();
        row["created_at"] = existing ? (*existing)["created_at"] : Json(now);
        row["updated_at"] = now;
        row["revision"] = existing ? nextRevision((*existing)["revision"]) : std::int64_t(1);
        row["deleted_at"] = nullptr;
        insert("certifications", row, true);
        return id;
    });
}

// Removes the certificate together with its active attachments under one timestamp. The stored
// files are not touched.
void BrevetStore::removeCertificate(const std::string& id) {
    transaction([&] {
        get("certifications", id);
        const std::string now = nowTimestamp();
        // Both revision checks come before the first UPDATE, so neither table is written until
        // both have passed.
        requireRaisableRevisions(db_, "certification_attachments",
                                 "certificate_id=? AND owner_id=? AND deleted_at IS NULL", Json::array({id, ownerId_}));
        requireRaisableRevisions(db_, "certifications", "id=? AND owner_id=?", Json::array({id, ownerId_}));
        // Attachments deleted earlier are left out and keep their own deletion time and revision.
        db_.execute(
            "UPDATE certification_attachments SET deleted_at=?,updated_at=?,revision=revision+1 "
            "WHERE certificate_id=? AND owner_id=? AND deleted_at IS NULL",
            Json::array({now, now, id, ownerId_}));
        db_.execute(
            "UPDATE certifications SET deleted_at=?,updated_at=?,revision=revision+1,cover_attachment_id=NULL "
            "WHERE id=? AND owner_id=?",
            Json::array({now, now, id, ownerId_}));
    });
}

Json BrevetStore::snapshot() {
    Json certifications = rows("certifications", true);
    std::set<std::string> ids;
    for (const Json& c : certifications) ids.insert(c["id"].get<std::string>());

    std::vector<Json> attachments;
    for (const Json& row : rows("certification_attachments", true)) {
        // Skips an attachment whose certificate is not active, so each entry returned has its
        // certificate in the same snapshot.
        if (!ids.count(row["certificate_id"].get<std::string>())) continue;
        Json entry = row;
        bool available = true;
        // Reads and hashes the whole file, so the cost grows with the stored bytes. A
        // BrevetException only marks the file as not available; other errors end the snapshot.
        try {
            readBlob(row);
        } catch (const BrevetException&) {
            available = false;
        }
        entry["local_available"] = available;
        entry["online_available"] = false;
        attachments.push_back(std::move(entry));
    }
    // Equal sort orders are possible, since updateAttachment does not look at the other rows; the
    // id then decides, which keeps the order the same from call to call.
    std::stable_sort(attachments.begin(), attachments.end(), [](const Json& a, const Json& b) {
        const auto sa = a["sort_order"].get<std::int64_t>();
        const auto sb = b["sort_order"].get<std::int64_t>();
        if (sa != sb) return sa < sb;
        return a["id"].get<std::string>() < b["id"].get<std::string>();
    });
    Json result = Json::object();
    result["certifications"] = std::move(certifications);
    result["attachments"] = Json(attachments);
    return result;
}

// The table name is pasted into the SQL, so callers must pass a fixed name and never input. A
// deleted row and another owner's row give the same "not_found" as an unknown id.
Json BrevetStore::get(const char* table, const std::string& id) {
    const auto row =
        db_.queryOne(std::string("SELECT * FROM ") + table + " WHERE id=? AND owner_id=? AND deleted_at IS NULL",
                     Json::array({id, ownerId_}));
    check(row.has_value(), "not_found");
    return *row;
}

Json BrevetStore::rows(const char* table, bool activeOnly) {
    std::string sql = std::string("SELECT * FROM ") + table + " WHERE owner_id=?";
    if (activeOnly) sql += " AND deleted_at IS NULL";
    sql += " ORDER BY created_at,id";
    return db_.query(sql, Json::array({ownerId_}));
}

void BrevetStore::insert(const char* table, const Json& row, bool upsert) {
    // Column names come from the store's own record maps (or from a bundle whose
    // keys were checked against the column lists), never from free input.
    std::string columns, marks, updates;
    Json params = Json::array();
    // Columns, marks and parameters grow in the same pass, which keeps each value at the position
    // of its column.
    for (const auto& [key, value] : row.items()) {
        if (!params.empty()) {
            columns += ',';
            marks += ',';
        }
        columns += key;
        marks += '?';
        params.push_back(value);
        // The id is the conflict key and stays as it is. For id and title the update part is
        // "title=excluded.title", where excluded is SQLite's name for the row that was to be
        // inserted.
        if (key != "id") {
            if (!updates.empty()) updates += ',';
            updates += key + "=excluded." + key;
        }
    }
    std::string sql = std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" + marks + ")";
    if (upsert) sql += " ON CONFLICT(id) DO UPDATE SET " + updates;
    db_.execute(sql, params);
}

// Passes a change of an attachment on to its certificate, whose revision then rises too. It opens
// no transaction of its own, so callers run it inside theirs to keep both changes together.
void BrevetStore::touchCertificate(const std::string& id, const std::string& now) {
    requireRaisableRevisions(db_, "certifications", "id=? AND owner_id=?", Json::array({id, ownerId_}));
    db_.execute("UPDATE certifications SET updated_at=?,revision=revision+1 WHERE id=? AND owner_id=?",
                Json::array({now, id, ownerId_}));
}

// Returns the bytes only if length and digest agree with the row. The cheap checks come first, and
// the codes keep a missing file, an unreadable one and one with wrong content apart.
QByteArray BrevetStore::readBlob(const Json& attachment) {
    const Json sha = member(attachment, "sha256");
    // The digest becomes part of a path, so its form is checked before the path is built.
    check(sha.is_string() && brevet::isDigest(sha.get<std::string>()), "invalid_hash");
    const QString path = brevetBlobPath(ownerFolder_, sha.get<std::string>());
    // A stored file that is a link, or that a link on its way leads to, counts as missing.
    check(isContainedPath(path, dataRoot_), "file_missing");
    const QFileInfo info(path);
    check(info.exists(), "file_missing");
    check(info.isFile(), "file_unavailable");
    const Json size = member(attachment, "byte_size");
    // Compared before reading, so at most the 20 MiB limit is ever loaded.
    check(size.is_number_integer() && info.size() == size.get<std::int64_t>() && info.size() <= kBrevetMaxFileBytes,
          "file_corrupt");
    QFile file(path);
    check(file.open(QIODevice::ReadOnly), "file_unavailable");
    const QByteArray bytes = file.read(info.size());
    check(file.error() == QFileDevice::NoError, "file_unavailable");
    // The length is checked again on the bytes read, because the file may have shrunk since its
    // size was taken; the digest catches changes that keep the length.
    check(bytes.size() == size.get<std::int64_t>() && sha256Hex(bytes) == sha.get<std::string>(), "file_corrupt");
    return bytes;
}

}  // namespace thalassix
