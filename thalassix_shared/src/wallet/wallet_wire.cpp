/*
 * Checks a certification payload from the outside in. Each object's key set is compared first, so
 * that the lookups by name after it find their key, then come the types and at last the values and
 * the links between them. The checks run through accept, which ends the check at the first
 * violation, so later lines may rely on what earlier ones established. The attachment loop gathers
 * the ids seen and the number not deleted, and the cover is looked up afterwards, among entries
 * that have already passed.
 */
#include "wallet/wallet_wire.h"

#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "core/validation.h"
#include "wallet/brevet_store.h"
#include "wallet/brevet_store_detail.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <initializer_list>
#include <set>

namespace thalassix {
namespace {

void accept(bool condition) { require(condition, "sync_response_invalid"); }

// The equal size rules out extra keys and the search rules out missing ones. This needs the listed
// keys to be distinct, since a name listed twice would raise the expected size.
bool hasExactly(const Json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) return false;
    return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return object.contains(key); });
}

// UTC with up to six fraction digits and a final Z, naming a real instant.
bool isWireTimestamp(const Json& value) {
    if (!value.is_string()) return false;
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]{1,6})?Z")));
    // The pattern settles the notation only: 2026-13-40T25:61:61Z fits it, so the calendar check
    // has to follow.
    return pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch() && brevet::isIsoDateTime(value);
}

// Needs a record that has passed hasExactly, because the lookups take the five keys as present.
void checkIdentity(const Json& record) {
    accept(record["id"].is_string() && isValidUuid(record["id"].get<std::string>()));
    accept(isRevision(record["revision"]));
    accept(isWireTimestamp(record["created_at"]) && isWireTimestamp(record["updated_at"]));
    accept(record["deleted_at"].is_null() || isWireTimestamp(record["deleted_at"]));
}

bool isOneOf(const Json& value, const std::vector<std::string>& set) {
    return value.is_string() && std::find(set.begin(), set.end(), value.get<std::string>()) != set.end();
}

bool isFileName(const Json& value) {
    if (!value.is_string()) return false;
    const QString name = QString::fromStdString(value.get<std::string>());
    // The length counts UTF-16 units. With the separators refused below, the name stays one path
    // component, and "." and ".." are out because they name folders.
    if (name.isEmpty() || name.size() > 255 || name == u"." || name == u"..") return false;
    return std::none_of(name.begin(), name.end(),
                        [](QChar c) { return c == u'/' || c == u'\\' || c.unicode() <= 0x1F || c.unicode() == 0x7F; });
}

}  // namespace

void validateWalletWire(const Json& payload, const std::string& objectId) {
    accept(hasExactly(payload, {"row", "attachments"}));
    const Json& row = payload["row"];
    const Json& attachments = payload["attachments"];
    accept(row.is_object() && attachments.is_array());

    accept(
        hasExactly(row, {"id", "created_at", "updated_at", "revision", "deleted_at", "organization", "title",
                         "issued_on", "valid_until", "certificate_number", "issuer", "notes", "cover_attachment_id"}));
    checkIdentity(row);
    // checkIdentity has already proved the id to be a string, so get cannot fail on its type here.
    accept(row["id"].get<std::string>() == objectId);
    for (const char* key : {"organization", "title", "certificate_number", "issuer", "notes"}) {
        const Json& text = row[key];
        accept(text.is_string());
        // Limits count the text as sent, untrimmed.
        const QString value = QString::fromStdString(text.get<std::string>());
        accept(value.size() <= (std::string_view(key) == "notes" ? 5000 : 255));
        // These two need visible text. The other three fields may be empty or blank.
        if (std::string_view(key) == "organization" || std::string_view(key) == "title")
            accept(!value.trimmed().isEmpty());
    }
    for (const char* key : {"issued_on", "valid_until"}) accept(row[key].is_null() || isDate(row[key]));

    // Deleted attachments count here too, and the size is refused before the loop walks the
    // entries.
    accept(attachments.size() <= 1000);
    std::set<std::string> ids;
    int active = 0;
    for (const Json& attachment : attachments) {
        accept(hasExactly(attachment, {"id", "created_at", "updated_at", "revision", "deleted_at", "certificate_id",
                                       "original_name", "mime_type", "byte_size", "sha256", "role", "sort_order"}));
        checkIdentity(attachment);
        // insert reports false for an id already in the set, which refuses a payload that lists an
        // attachment twice.
        accept(ids.insert(attachment["id"].get<std::string>()).second);
        accept(attachment["certificate_id"].is_string() && attachment["certificate_id"].get<std::string>() == objectId);
        accept(isFileName(attachment["original_name"]));
        accept(isOneOf(attachment["mime_type"], kBrevetMimeTypes));
        accept(isIntegerIn(attachment["byte_size"], 1, kBrevetMaxFileBytes));
        accept(attachment["sha256"].is_string() && brevet::isDigest(attachment["sha256"].get<std::string>()));
        accept(isOneOf(attachment["role"], kBrevetRoles));
        accept(isIntegerIn(attachment["sort_order"], 0, 1000000));
        if (attachment["deleted_at"].is_null()) ++active;
    }
    accept(active <= kBrevetMaxAttachments);

    const Json& cover = row["cover_attachment_id"];
    if (!cover.is_null()) {
        const auto it = std::find_if(attachments.begin(), attachments.end(),
                                     [&](const Json& a) { return cover.is_string() && a["id"] == cover; });
        // The order matters: the iterator is read only after the comparison with end. A cover that
        // is not a string matches no entry and is refused as well.
        accept(it != attachments.end() && (*it)["deleted_at"].is_null() &&
               (*it)["mime_type"].get<std::string>().starts_with("image/"));
    }
}

}  // namespace thalassix
