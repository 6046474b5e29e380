/*
 * Checks which wallet payloads validateWalletWire lets through and which it refuses. One builder
 * makes a valid certification with three attachments, and each case applies a small change to a
 * fresh copy before handing it to the validator. A helper turns the outcome into a bool and also
 * checks the error code of a refusal. Both tests are tables of named changes, so a new rule
 * usually needs just one more row, provided the unchanged payload stays valid.
 */
#include "wallet/wallet_wire.h"

#include "core/errors.h"
#include "core/util.h"

#include <gtest/gtest.h>

#include <functional>

using namespace thalassix;

namespace {

// Serves as the row id, as the certificate_id of the attachments and as the id the validator is
// told to expect. The three must agree, since a row or attachment that belongs to another
// certification is refused.
const std::string kCert = "5d0c3b1a-2e4f-4a6b-8c7d-9e0f1a2b3c4d";

// A null deletedAt, the default, makes a live attachment; a time stamp makes a deleted one.
Json attachment(const std::string& id, const std::string& mime = "image/png", const Json& deletedAt = nullptr) {
    return Json{{"id", id},
                {"created_at", "2026-03-01T09:15:02.125Z"},
                {"updated_at", "2026-03-01T09:15:02.125431Z"},
                {"revision", 1},
                {"deleted_at", deletedAt},
                {"certificate_id", kCert},
                {"original_name", "front.png"},
                {"mime_type", mime},
                {"byte_size", 2048},
                {"sha256", std::string(64, 'a')},
                {"role", "front"},
                {"sort_order", 0}};
}

// A certification with a PNG cover, a PDF and a deleted PNG.
Json payload() {
    // Shared by the row's cover_attachment_id and the first attachment, because a cover has to
    // point at a live image in the list.
    const std::string cover = "11111111-2222-4333-8444-555555555555";
    // The values sit on purpose near the edges of the format: time stamps carry no, one, three or
    // six fraction digits, and 2024-02-29 is a real leap day. The cases rely on the order of the
    // attachments: index 0 is the cover, 1 the live PDF and 2 the deleted PNG.
    return Json{{"row",
                 {{"id", kCert},
                  {"created_at", "2026-03-01T09:15:02Z"},
                  {"updated_at", "2026-03-02T10:00:00.5Z"},
                  {"revision", 3},
                  {"deleted_at", nullptr},
                  {"organization", "PADI"},
                  {"title", "Open Water Diver"},
                  {"issued_on", "2024-02-29"},
                  {"valid_until", nullptr},
                  {"certificate_number", ""},
                  {"issuer", ""},
                  {"notes", ""},
                  {"cover_attachment_id", cover}}},
                {"attachments",
                 {attachment(cover), attachment("21111111-2222-4333-8444-555555555555", "application/pdf"),
                  attachment("31111111-2222-4333-8444-555555555555", "image/png", "2026-03-03T00:00:00Z")}}};
}

bool accepted(const Json& p) {
    try {
        // Returning without an exception counts as acceptance. An exception of another type is not
        // caught here, so it fails the running test instead of passing as a refusal.
        validateWalletWire(p, kCert);
        return true;
    } catch (const DataValidationException& e) {
        // A non-fatal check: a wrong code marks the test as failed, yet the function still returns
        // false and the remaining cases run.
        EXPECT_EQ(e.code(), "sync_response_invalid");
        return false;
    }
}

using Change = std::function<void(Json&)>;

// Builds a new payload for each call, so no change can leak into the next case.
Json changed(const Change& change) {
    Json p = payload();
    change(p);
    return p;
}

void addAttachments(Json& p, int count, const Json& deletedAt) {
    // Each entry gets its own new id, as a repeated id would be refused and hide the limit being
    // tested.
    for (int i = 0; i < count; ++i) p["attachments"].push_back(attachment(newUuid(), "image/jpeg", deletedAt));
}

TEST(WalletWire, AcceptsTheExpectedShapeAndItsEdges) {
    // Guards the baseline. If the unchanged payload were refused, the rejection cases could pass
    // for the wrong reason.
    EXPECT_TRUE(accepted(payload()));
    // The title comes to 255 characters with its blanks, 2 + 251 + 2, while the rejection table
    // uses 256 for a too long issuer or file name.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"title with blanks around it", [](Json& p) { p["row"]["title"] = "  " + std::string(251, 't') + "  "; }},
        {"notes of 5000", [](Json& p) { p["row"]["notes"] = std::string(5000, 'n'); }},
        {"six fraction digits", [](Json& p) { p["row"]["created_at"] = "2026-03-01T09:15:02.123456Z"; }},
        {"null cover", [](Json& p) { p["row"]["cover_attachment_id"] = nullptr; }},
        {"no attachments",
         [](Json& p) {
             p["attachments"] = Json::array();
             // Has to go along with the emptied list, since a cover that is not in the list is
             // refused.
             p["row"]["cover_attachment_id"] = nullptr;
         }},
        {"20 live and many deleted",
         [](Json& p) {
             // The payload already has two live attachments, so 18 more reach the limit of 20.
             addAttachments(p, 18, nullptr);
             // Three original entries and the 18 above make 21, so 979 deleted ones bring the list
             // to exactly 1000. Deleted entries count towards this total but not towards the live
             // limit.
             addAttachments(p, 1000 - 21, "2026-03-03T00:00:00Z");
         }},
        {"keys in another order",
         [](Json& p) {
             Json row = Json::object();
             for (auto it = p["row"].rbegin(); it != p["row"].rend(); ++it) row[it.key()] = it.value();
             // The right-hand side copies the attachments out of p before the assignment replaces
             // p.
             p = Json{{"attachments", p["attachments"]}, {"row", row}};
         }},
        {"sort order 1,000,000 and largest file",
         [](Json& p) {
             p["attachments"][1]["sort_order"] = 1000000;
             // Exactly 20 MiB, 20 * 1024 * 1024; the rejection table uses one byte more.
             p["attachments"][1]["byte_size"] = 20971520;
         }},
    };
    for (const auto& [name, change] : cases) EXPECT_TRUE(accepted(changed(change))) << name;
}

TEST(WalletWire, RejectsEveryBrokenRule) {
    // All refusals share one error code, so a case can't tell which rule fired; keep each change
    // to a single broken rule. The counts are chosen that way: 19 more live entries give 21 live
    // but just 22 in all, while 998 deleted ones give 1001 entries with still two live. The
    // duplicate id pairs a live attachment with a deleted one, so deleted entries take part in the
    // uniqueness rule too.
    const std::vector<std::pair<const char*, Change>> cases = {
        {"not an object", [](Json& p) { p = Json::array(); }},
        {"extra top-level key", [](Json& p) { p["extra"] = 1; }},
        {"attachments missing", [](Json& p) { p.erase("attachments"); }},
        {"row not an object", [](Json& p) { p["row"] = "row"; }},
        {"owner_id in row", [](Json& p) { p["row"]["owner_id"] = "me"; }},
        {"key missing in row", [](Json& p) { p["row"].erase("notes"); }},
        {"extra key in an attachment", [](Json& p) { p["attachments"][0]["owner_id"] = "me"; }},
        {"key missing in an attachment", [](Json& p) { p["attachments"][1].erase("role"); }},
        {"row of another object", [](Json& p) { p["row"]["id"] = "6d0c3b1a-2e4f-4a6b-8c7d-9e0f1a2b3c4d"; }},
        {"row id not a UUID", [](Json& p) { p["row"]["id"] = "card"; }},
        {"revision 0", [](Json& p) { p["row"]["revision"] = 0; }},
        {"revision as text", [](Json& p) { p["attachments"][0]["revision"] = "1"; }},
        {"time stamp without Z", [](Json& p) { p["row"]["updated_at"] = "2026-03-01T09:15:02"; }},
        {"seven fraction digits", [](Json& p) { p["row"]["created_at"] = "2026-03-01T09:15:02.1234567Z"; }},
        {"offset", [](Json& p) { p["attachments"][0]["created_at"] = "2026-03-01T09:15:02+01:00"; }},
        {"hour 24", [](Json& p) { p["row"]["created_at"] = "2026-03-01T24:00:00Z"; }},
        {"no such day", [](Json& p) { p["row"]["deleted_at"] = "2026-02-29T09:15:02Z"; }},
        {"title of blanks", [](Json& p) { p["row"]["title"] = "   "; }},
        {"null organization", [](Json& p) { p["row"]["organization"] = nullptr; }},
        {"issuer of 256", [](Json& p) { p["row"]["issuer"] = std::string(256, 'i'); }},
        {"notes of 5001", [](Json& p) { p["row"]["notes"] = std::string(5001, 'n'); }},
        {"no such date", [](Json& p) { p["row"]["valid_until"] = "2025-02-29"; }},
        {"date with blanks", [](Json& p) { p["row"]["issued_on"] = " 2024-01-05"; }},
        {"attachment of another certification",
         [](Json& p) { p["attachments"][1]["certificate_id"] = "6d0c3b1a-2e4f-4a6b-8c7d-9e0f1a2b3c4d"; }},
        {"two attachments with one id", [](Json& p) { p["attachments"][2]["id"] = p["attachments"][1]["id"]; }},
        {"name ..", [](Json& p) { p["attachments"][1]["original_name"] = ".."; }},
        {"name with a slash", [](Json& p) { p["attachments"][1]["original_name"] = "scans/front.png"; }},
        {"name with a backslash", [](Json& p) { p["attachments"][1]["original_name"] = "scans\\front.png"; }},
        {"name with a control character", [](Json& p) { p["attachments"][1]["original_name"] = "front\x7f.png"; }},
        {"empty name", [](Json& p) { p["attachments"][1]["original_name"] = ""; }},
        {"name of 256", [](Json& p) { p["attachments"][1]["original_name"] = std::string(256, 'n'); }},
        {"unknown type", [](Json& p) { p["attachments"][1]["mime_type"] = "image/gif"; }},
        {"byte size 0", [](Json& p) { p["attachments"][1]["byte_size"] = 0; }},
        {"byte size over 20 MiB", [](Json& p) { p["attachments"][1]["byte_size"] = 20971521; }},
        {"hash in upper case", [](Json& p) { p["attachments"][1]["sha256"] = std::string(64, 'A'); }},
        {"unknown role", [](Json& p) { p["attachments"][1]["role"] = "selfie"; }},
        {"sort order 1,000,001", [](Json& p) { p["attachments"][1]["sort_order"] = 1000001; }},
        {"sort order -1", [](Json& p) { p["attachments"][1]["sort_order"] = -1; }},
        {"21 live attachments", [](Json& p) { addAttachments(p, 19, nullptr); }},
        {"1001 entries", [](Json& p) { addAttachments(p, 998, "2026-03-03T00:00:00Z"); }},
        {"cover on a deleted attachment", [](Json& p) { p["row"]["cover_attachment_id"] = p["attachments"][2]["id"]; }},
        {"cover on a PDF", [](Json& p) { p["row"]["cover_attachment_id"] = p["attachments"][1]["id"]; }},
        {"cover not in the list", [](Json& p) { p["row"]["cover_attachment_id"] = newUuid(); }},
    };
    // The case name is printed when a payload is wrongly accepted, which shows the row of the
    // table to look at.
    for (const auto& [name, change] : cases) EXPECT_FALSE(accepted(changed(change))) << name;
}

}  // namespace
