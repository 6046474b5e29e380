/*
 * Exercises BrevetStore against a real SQLite file and a real attachments folder, both inside a
 * temporary directory made anew for each fixture test. Calls go through the public methods, and
 * the results are then read from the rows, the snapshot and the files on disk, so a test can tell
 * a refused call from one that wrote half its work. Rows carry revisions and deletion stamps,
 * while attachment bytes lie in files named by their SHA-256 under a folder for the owner. The
 * later tests break files, renames and transactions on purpose to check what is left behind.
 */
#include "wallet/brevet_store.h"

#include "core/errors.h"
#include "core/store.h"
#include "wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>

using namespace thalassix;
using namespace wallettest;

namespace {

const std::string kOwner = "6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24";
const std::string kOtherOwner = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

// Needed for characters of more than one byte: the std::string constructor with a count can repeat
// a single char, but "ä" takes two bytes in UTF-8.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The code of the BrevetException that `action` throws, "" when it succeeds.
std::string errorCodeOf(const std::function<void()>& action) {
    try {
        // Exceptions of other types pass through, so the tests for StorageError use EXPECT_THROW
        // instead of this helper.
        action();
    } catch (const BrevetException& e) {
        return e.code().toStdString();
    }
    return "";
}

// Gives a test its own folder, database and store for kOwner. The row helpers query the tables
// directly and so also see soft-deleted records, which the store's snapshot leaves out.
class BrevetStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // folder that could not be made.
        ASSERT_TRUE(dir_.isValid());
        db_ = std::make_unique<sql::Database>(dir_.filePath("logbook.sqlite"));
        // Constructing the store also creates its tables, so the tests can query them without any
        // further preparation.
        store_ = std::make_unique<BrevetStore>(*db_, attachments(), kOwner);
    }

    QString attachments() const { return dir_.filePath("attachments"); }

    // Passes no id, so the store picks one and returns it. Organization and title are the two
    // fields a save cannot do without.
    std::string certificate(const std::string& title = "Open Water Diver") {
        return store_->saveCertificate(Json{{"organization", "PADI"}, {"title", title}});
    }

    // The id must name a stored row, because the result is dereferenced at once. The query has no
    // condition on deleted_at, so removed certificates can be inspected as well.
    Json certRow(const std::string& id) {
        return *db_->queryOne("SELECT * FROM certifications WHERE id=?", Json::array({id}));
    }
    Json attachmentRow(const std::string& id) {
        return *db_->queryOne("SELECT * FROM certification_attachments WHERE id=?", Json::array({id}));
    }
    std::int64_t revision(const std::string& certId) { return certRow(certId)["revision"].get<std::int64_t>(); }
    // Derives the path from the content alone, without asking the database. Equal bytes therefore
    // lead to the same file, and a test can damage or remove it knowing only what was added.
    QString blobPath(const QByteArray& bytes) { return brevetBlobPath(store_->ownerFolder(), sha256Hex(bytes)); }
    // Every file under the temporary folder but the database, relative to it.
    QStringList filesOnDisk() {
        QStringList found;
        QDirIterator it(dir_.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = QDir(dir_.path()).relativeFilePath(it.next());
            // The prefix also covers the files SQLite may keep beside the database, such as
            // logbook.sqlite-wal or logbook.sqlite-journal.
            if (!path.startsWith("logbook.sqlite")) found << path;
        }
        // QDirIterator promises no order, so the list is sorted to make it comparable.
        found.sort();
        return found;
    }
    Json tables() {
        // Leaves out SQLite's internal objects, among them the automatic indexes of primary keys,
        // and the backup ledger. The underscore is a wildcard in LIKE, so it is escaped in the
        // ledger's pattern to match literally.
        return db_->query(
            "SELECT type,name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
            "AND name NOT LIKE 'backup\\_ledger%' ESCAPE '\\' ORDER BY type,name");
    }

    // Members are destroyed in reverse order: the store goes first, then the database it refers
    // to, and the folder last, when the database file is closed and can be deleted.
    QTemporaryDir dir_;
    std::unique_ptr<sql::Database> db_;
    std::unique_ptr<BrevetStore> store_;
};

TEST_F(BrevetStoreTest, OwnerIdMustBeNonBlankAndAtMost255Characters) {
    EXPECT_EQ(errorCodeOf([&] { BrevetStore(*db_, attachments(), std::string(255, 'o')); }), "");
    // The failure message prints the length, since an empty or blank owner could not be recognised
    // in the output.
    for (const std::string& owner : {std::string(256, 'o'), std::string(), std::string("  \t ")})
        EXPECT_EQ(errorCodeOf([&] { BrevetStore(*db_, attachments(), owner); }), "owner_required") << owner.size();
}

TEST_F(BrevetStoreTest, MigrationCreatesSchemaOnceAndRefusesOtherVersions) {
    const Json expected = Json::array({
        {{"type", "index"}, {"name", "certification_files_owner"}},
        {{"type", "index"}, {"name", "certifications_owner"}},
        {{"type", "table"}, {"name", "brevet_module_schema"}},
        {{"type", "table"}, {"name", "certification_attachments"}},
        {{"type", "table"}, {"name", "certifications"}},
    });
    EXPECT_EQ(tables(), expected);
    EXPECT_EQ(db_->query("SELECT * FROM brevet_module_schema"), Json::array({{{"module", "wallet"}, {"version", 1}}}));
    // SetUp has already created the schema, so this second store on the same database has to find
    // it and add neither a table nor another version row.
    BrevetStore again(*db_, attachments(), kOwner);
    EXPECT_EQ(tables(), expected);
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM brevet_module_schema"), 1);

    // The check is for equality with version 1, not for a maximum: the lower version 0 is refused
    // with the same code as the higher 2.
    for (int version : {2, 0}) {
        sql::Database other(QString(), sql::OpenMode::Memory);
        other.exec("CREATE TABLE brevet_module_schema (module TEXT PRIMARY KEY, version INTEGER NOT NULL)");
        other.execute("INSERT INTO brevet_module_schema VALUES('wallet',?)", Json::array({version}));
        EXPECT_EQ(errorCodeOf([&] { BrevetStore(other, attachments(), kOwner); }), "newer_wallet");
        // Counting the raw sqlite_master shows that the refusal comes without any of the store's
        // own tables being left in the foreign database.
        EXPECT_EQ(other.scalar("SELECT COUNT(*) FROM sqlite_master"), 2);  // the table and its key index
    }
}

// Checks the limits, the date rules and the clean-up of fields on saving. Text is measured in
// characters, not bytes, and dates must be real calendar days written as YYYY-MM-DD.
TEST_F(BrevetStoreTest, CertificateFieldRules) {
    struct Case {
        const char* name;
        Json fields;
        const char* code;  // "" when the save succeeds
    };
    // The umlaut entries separate characters from bytes: 255 of them take 510 bytes and are still
    // accepted. 2024 is a leap year and 2025 is not, so the same 29 February passes once and fails
    // once. The date with a newline starts with ten valid characters, which shows that the whole
    // string has to match and not just its beginning.
    const Case cases[] = {
        {"title of blanks", {{"organization", "SSI"}, {"title", "   "}}, "required_fields"},
        {"organization missing", {{"title", "Nitrox"}}, "required_fields"},
        {"organization as number", {{"organization", 7}, {"title", "Nitrox"}}, "invalid_certificate"},
        {"notes of 5000", {{"organization", "SSI"}, {"title", "T"}, {"notes", std::string(5000, 'n')}}, ""},
        {"notes of 5001",
         {{"organization", "SSI"}, {"title", "T"}, {"notes", std::string(5001, 'n')}},
         "text_too_long"},
        {"issuer of 256",
         {{"organization", "SSI"}, {"title", "T"}, {"issuer", std::string(256, 'i')}},
         "text_too_long"},
        {"255 umlauts count as 255", {{"organization", "SSI"}, {"title", repeat("\xc3\xa4", 255)}}, ""},
        {"256 umlauts", {{"organization", "SSI"}, {"title", repeat("\xc3\xa4", 256)}}, "text_too_long"},
        {"leap day", {{"organization", "SSI"}, {"title", "T"}, {"issued_on", "2024-02-29"}}, ""},
        {"no such day", {{"organization", "SSI"}, {"title", "T"}, {"issued_on", "2024-02-30"}}, "invalid_date"},
        {"2025 leap day", {{"organization", "SSI"}, {"title", "T"}, {"valid_until", "2025-02-29"}}, "invalid_date"},
        {"month 13", {{"organization", "SSI"}, {"title", "T"}, {"valid_until", "2025-13-01"}}, "invalid_date"},
        {"short month", {{"organization", "SSI"}, {"title", "T"}, {"issued_on", "2024-2-05"}}, "invalid_date"},
        {"german date", {{"organization", "SSI"}, {"title", "T"}, {"issued_on", "05.01.2024"}}, "invalid_date"},
        {"date as number", {{"organization", "SSI"}, {"title", "T"}, {"issued_on", 20240105}}, "invalid_date"},
        {"date with newline",
         {{"organization", "SSI"}, {"title", "T"}, {"issued_on", "2024-01-05\nx"}},
         "invalid_date"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorCodeOf([&] { store_->saveCertificate(c.fields); }), c.code) << c.name;

    // Covers the normalising of accepted input: outer blanks and tabs are cut off, a blank date is
    // stored as null, null notes become an empty string, and an unknown key is dropped without an
    // error.
    const std::string id = store_->saveCertificate(Json{{"organization", "  CMAS \t"},
                                                        {"title", " Nitrox "},
                                                        {"issued_on", " 2024-01-05 "},
                                                        {"valid_until", "   "},
                                                        {"notes", nullptr},
                                                        {"unknown", "ignored"}});
    const Json row = certRow(id);
    EXPECT_EQ(row["organization"], "CMAS");
    EXPECT_EQ(row["title"], "Nitrox");
    EXPECT_EQ(row["issued_on"], "2024-01-05");
    EXPECT_TRUE(row["valid_until"].is_null());
    EXPECT_EQ(row["notes"], "");
    EXPECT_EQ(row["owner_id"], kOwner);
    EXPECT_EQ(row["revision"], 1);
    // Pins the number of columns, so a change to the table has to be made here too.
    EXPECT_EQ(row.size(), 14u);
}

TEST_F(BrevetStoreTest, SaveChoosesOrKeepsIdsAndUpdatesInPlace) {
    // A well-formed id that is not in the table yet creates a certificate under exactly that id.
    // An id of another form or type is refused.
    const std::string chosen = "3d2f1e0a-9b8c-4d7e-a6f5-0e1d2c3b4a59";
    EXPECT_EQ(store_->saveCertificate(Json{{"id", chosen}, {"organization", "PADI"}, {"title", "AOWD"}}), chosen);
    EXPECT_EQ(errorCodeOf([&] {
                  store_->saveCertificate(Json{{"id", "card-1"}, {"organization", "P"}, {"title", "T"}});
              }),
              "invalid_id");
    EXPECT_EQ(errorCodeOf([&] {
                  store_->saveCertificate(Json{{"id", 5}, {"organization", "P"}, {"title", "T"}});
              }),
              "invalid_id");

    const std::string id = certificate();
    // The first image becomes the cover, which gives the update below something it could lose.
    const std::string cover = store_->addAttachment(png(), id, "front.png", "front");
    const Json before = certRow(id);
    // The JSON names neither the cover nor the creation time. Both have to survive, so a save must
    // update the row in place and not replace it.
    store_->saveCertificate(Json{{"id", id}, {"organization", "PADI"}, {"title", "Rescue Diver"}});
    const Json after = certRow(id);
    EXPECT_EQ(after["title"], "Rescue Diver");
    EXPECT_EQ(after["created_at"], before["created_at"]);
    EXPECT_EQ(after["cover_attachment_id"], cover);
    EXPECT_EQ(after["revision"], before["revision"].get<int>() + 1);
    // Not strictly greater, because both saves may get the same time stamp.
    EXPECT_GE(after["updated_at"].get<std::string>(), before["updated_at"].get<std::string>());

    // Another owner on the same database gets not_found, the same answer as for an id that does
    // not exist, and the title check at the end shows that the row was not overwritten.
    BrevetStore other(*db_, attachments(), kOtherOwner);
    EXPECT_EQ(errorCodeOf([&] {
                  other.saveCertificate(Json{{"id", id}, {"organization", "X"}, {"title", "Y"}});
              }),
              "not_found");
    // Saving under the id of a removed certificate must neither revive it nor create a new one.
    store_->removeCertificate(id);
    EXPECT_EQ(errorCodeOf([&] {
                  store_->saveCertificate(Json{{"id", id}, {"organization", "X"}, {"title", "Y"}});
              }),
              "not_found");
    EXPECT_EQ(certRow(id)["title"], "Rescue Diver");
}

TEST_F(BrevetStoreTest, RemoveCertificateSoftDeletesItAndItsAttachmentsButKeepsFiles) {
    const std::string id = certificate();
    const std::string keep = certificate("Nitrox");
    const std::string a = store_->addAttachment(png(), id, "front.png", "front");
    const std::string b = store_->addAttachment(pdf(), id, "card.pdf", "document");
    const std::int64_t before = revision(id);

    store_->removeCertificate(id);
    const Json snap = store_->snapshot();
    ASSERT_EQ(snap["certifications"].size(), 1u);
    EXPECT_EQ(snap["certifications"][0]["id"], keep);
    EXPECT_TRUE(snap["attachments"].empty());
    const Json row = certRow(id);
    EXPECT_FALSE(row["deleted_at"].is_null());
    EXPECT_TRUE(row["cover_attachment_id"].is_null());
    // One removal raises the certificate's revision by one, no matter that two attachments and the
    // cover change along with it.
    EXPECT_EQ(row["revision"], before + 1);
    for (const auto& att : {a, b}) {
        // The attachments carry the very time stamp of their certificate, so the rows show that
        // they went in the same step.
        EXPECT_EQ(attachmentRow(att)["deleted_at"], row["deleted_at"]);
        EXPECT_EQ(attachmentRow(att)["revision"], 2);
    }
    // The stored files outlive the rows that refer to them, although reading through the store is
    // refused from now on.
    EXPECT_TRUE(QFile::exists(blobPath(png())));
    EXPECT_TRUE(QFile::exists(blobPath(pdf())));
    // A second removal is an error and not a silent success, so the caller learns that nothing was
    // there to remove.
    EXPECT_EQ(errorCodeOf([&] { store_->removeCertificate(id); }), "not_found");
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(a); }), "not_found");
}

TEST_F(BrevetStoreTest, AttachmentsAreAddedOrderedCoveredAndReadBack) {
    const std::string id = certificate();
    // The PDF comes first on purpose: the cover goes to the first image, not to the first
    // attachment.
    const std::string doc = store_->addAttachment(pdf(), id, "scan.pdf", "document");
    EXPECT_TRUE(certRow(id)["cover_attachment_id"].is_null()) << "a PDF never becomes the cover";
    const std::int64_t beforeImage = revision(id);
    const std::string front = store_->addAttachment(png(), id, "front.png", "front");
    EXPECT_EQ(certRow(id)["cover_attachment_id"], front);
    EXPECT_EQ(revision(id), beforeImage + 1) << "setting the cover on addition raises no further revision";
    // A second image must leave the existing cover alone.
    const std::string back = store_->addAttachment(jpeg(), id, "back.jpg", "back");
    EXPECT_EQ(certRow(id)["cover_attachment_id"], front);

    const Json att = attachmentRow(back);
    EXPECT_EQ(att["mime_type"], "image/jpeg");
    EXPECT_EQ(att["byte_size"], jpeg().size());
    EXPECT_EQ(att["sha256"], sha256Hex(jpeg()));
    // Positions count from 0 in the order of addition: the PDF has 0, the front 1 and the back 2.
    EXPECT_EQ(att["sort_order"], 2);
    EXPECT_EQ(att["original_name"], "back.jpg");
    EXPECT_EQ(store_->readAttachment(back), jpeg());
    EXPECT_EQ(store_->readAttachment(doc), pdf());

    // Tracks the expected revision from here on. Each successful change to this certificate must
    // raise it by exactly one, so a missing or a double raise shows up at the next comparison.
    std::int64_t rev = revision(id);
    // The list gives the new order from position 0: back moves from 2 to 0, the PDF from 0 to 1
    // and front from 1 to 2.
    store_->reorderAttachments(id, {back, doc, front});
    EXPECT_EQ(revision(id), ++rev);
    Json snap = store_->snapshot();
    ASSERT_EQ(snap["attachments"].size(), 3u);
    EXPECT_EQ(snap["attachments"][0]["id"], back);
    EXPECT_EQ(snap["attachments"][1]["id"], doc);
    EXPECT_EQ(snap["attachments"][2]["id"], front);
    EXPECT_EQ(attachmentRow(doc)["revision"], 2) << "every listed attachment is written";
    EXPECT_EQ(snap["attachments"][0]["local_available"], true);
    EXPECT_EQ(snap["attachments"][0]["online_available"], false);
    EXPECT_EQ(snap["attachments"][0].size(), 15u);

    // Sets the position as given and moves no neighbour out of the way, which is how two
    // attachments come to share position 0.
    store_->updateAttachment(front, "portrait", 0);
    EXPECT_EQ(revision(id), ++rev);
    snap = store_->snapshot();
    // back and front share position 0: the id decides.
    EXPECT_EQ(snap["attachments"][0]["id"], std::min(back, front));
    EXPECT_EQ(attachmentRow(front)["role"], "portrait");

    EXPECT_EQ(errorCodeOf([&] { store_->setCover(id, doc); }), "invalid_cover");
    const std::string other = certificate("Nitrox");
    const std::string foreign = store_->addAttachment(png(3, 3), other, "n.png", "front");
    // An image is not enough for a cover: it also has to belong to the same certificate.
    EXPECT_EQ(errorCodeOf([&] { store_->setCover(id, foreign); }), "invalid_cover");
    store_->setCover(id, back);
    EXPECT_EQ(certRow(id)["cover_attachment_id"], back);
    // One more than after the update of the front picture: the two refused covers and the addition
    // to the other certificate must not have counted here.
    EXPECT_EQ(revision(id), ++rev);
    store_->setCover(id, std::nullopt);
    EXPECT_TRUE(certRow(id)["cover_attachment_id"].is_null());
    EXPECT_EQ(revision(id), ++rev);

    // Makes front the cover again, so that its removal has a cover to clear. That change counts as
    // one revision too.
    store_->setCover(id, front);
    ++rev;
    store_->removeAttachment(front);
    EXPECT_TRUE(certRow(id)["cover_attachment_id"].is_null()) << "no other attachment becomes the cover";
    // Clearing the cover belongs to the removal and brings no second raise.
    EXPECT_EQ(revision(id), ++rev);
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(front); }), "not_found");
    EXPECT_EQ(errorCodeOf([&] { store_->removeAttachment(front); }), "not_found");
    EXPECT_TRUE(QFile::exists(blobPath(png()))) << "removing never deletes a stored file";
}

// Collects refused calls and checks that, taken together, they leave the attachment rows and the
// certificate exactly as they were.
TEST_F(BrevetStoreTest, AttachmentArgumentRules) {
    const std::string id = certificate();
    const std::string a = store_->addAttachment(png(), id, "a.png", "front");
    const std::string b = store_->addAttachment(png(2, 2, "b"), id, "b.png", "back");
    const std::string c = store_->addAttachment(png(2, 2, "c"), id, "c.png", "other");
    const std::string gone = store_->addAttachment(png(2, 2, "d"), id, "d.png", "other");
    store_->removeAttachment(gone);
    // Active and valid in itself, but part of another certificate, so it tests membership and not
    // mere existence.
    const std::string foreign = store_->addAttachment(png(2, 2, "e"), certificate("Other"), "e.png", "other");
    const Json before = db_->query("SELECT * FROM certification_attachments ORDER BY id");
    const Json certBefore = certRow(id);

    struct Case {
        const char* name;
        std::function<void()> action;
        const char* code;
    };
    // A new order has to name the active attachments a, b and c once each. Comparing the count
    // would not do: {a, b, b}, {a, b, gone} and {a, b, foreign} also have three entries. Role
    // names are matched with their case, so "Front" is unknown. A deleted attachment as cover
    // gives not_found, while one from another certificate gives invalid_cover in the test before.
    const Case cases[] = {
        {"order leaves one out",
         [&] {
             store_->reorderAttachments(id, {a, b});
         },
         "invalid_attachment"},
        {"order repeats one",
         [&] {
             store_->reorderAttachments(id, {a, b, b});
         },
         "invalid_attachment"},
        {"order names a deleted one",
         [&] {
             store_->reorderAttachments(id, {a, b, gone});
         },
         "invalid_attachment"},
        {"order names a foreign one",
         [&] {
             store_->reorderAttachments(id, {a, b, foreign});
         },
         "invalid_attachment"},
        {"order with an extra one",
         [&] {
             store_->reorderAttachments(id, {a, b, c, foreign});
         },
         "invalid_attachment"},
        {"position over a million", [&] { store_->updateAttachment(a, "front", 1000001); }, "invalid_attachment"},
        {"negative position", [&] { store_->updateAttachment(a, "front", -1); }, "invalid_attachment"},
        {"unknown role on update", [&] { store_->updateAttachment(a, "selfie", 0); }, "invalid_attachment"},
        {"update of a deleted one", [&] { store_->updateAttachment(gone, "front", 0); }, "not_found"},
        {"unknown role on add", [&] { store_->addAttachment(png(), id, "x.png", "Front"); }, "invalid_role"},
        {"add to unknown certificate",
         [&] { store_->addAttachment(png(), "3d2f1e0a-9b8c-4d7e-a6f5-0e1d2c3b4a59", "x.png", "front"); }, "not_found"},
        {"add an unsupported file", [&] { store_->addAttachment("plain text", id, "x.png", "front"); },
         "unsupported_file"},
        {"add an empty file", [&] { store_->addAttachment({}, id, "x.png", "front"); }, "file_too_large"},
        {"cover of a deleted one", [&] { store_->setCover(id, gone); }, "not_found"},
    };
    for (const auto& k : cases) EXPECT_EQ(errorCodeOf(k.action), k.code) << k.name;
    // Compares after the whole table of calls has run, so a write by any one of them would show.
    EXPECT_EQ(db_->query("SELECT * FROM certification_attachments ORDER BY id"), before);
    EXPECT_EQ(certRow(id), certBefore);

    // The upper limit is inclusive: 1,000,000 is stored, while 1,000,001 was refused above.
    store_->updateAttachment(a, "document", 1000000);
    EXPECT_EQ(attachmentRow(a)["sort_order"], 1000000);
}

TEST_F(BrevetStoreTest, PositionsAndTheTwentyAttachmentLimit) {
    const std::string id = certificate();
    std::vector<std::string> ids;
    // The number in the data gives the pictures different contents, so they do not all end up as
    // one stored file.
    for (int i = 0; i < kBrevetMaxAttachments; ++i)
        ids.push_back(store_->addAttachment(png(2, 2, QByteArray::number(i)), id, "p.png", "other"));
    EXPECT_EQ(attachmentRow(ids.front())["sort_order"], 0);
    EXPECT_EQ(attachmentRow(ids.back())["sort_order"], 19);

    // Needs content that none of the twenty pictures has. Otherwise its file would already be
    // there and the check after the refusal would prove nothing.
    const QByteArray extra = png(2, 2, "extra");
    EXPECT_EQ(errorCodeOf([&] { store_->addAttachment(extra, id, "x.png", "other"); }), "too_many_attachments");
    EXPECT_TRUE(QFile::exists(blobPath(extra))) << "the file written before the rows stays";
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM certification_attachments"), kBrevetMaxAttachments);

    // The limit counts active attachments, so a removal frees a place. The highest position left
    // is 18, and the new one gets 19.
    store_->removeAttachment(ids.back());
    const std::string again = store_->addAttachment(extra, id, "x.png", "other");
    EXPECT_EQ(attachmentRow(again)["sort_order"], 19);

    const std::string fresh = certificate("Fresh");
    const std::string p0 = store_->addAttachment(png(), fresh, "a.png", "front");
    const std::string p1 = store_->addAttachment(jpeg(), fresh, "b.jpg", "back");
    const std::string p7 = store_->addAttachment(pdf(), fresh, "c.pdf", "document");
    // Leaves a gap: the positions are now 0, 1 and 7. The next addition gets 8, the highest plus
    // one, and not 3, the number of attachments.
    store_->updateAttachment(p7, "document", 7);
    const std::string p8 = store_->addAttachment(png(4, 4), fresh, "d.png", "other");
    EXPECT_EQ(attachmentRow(p8)["sort_order"], 8);
    for (const auto& each : {p0, p1, p7, p8}) store_->removeAttachment(each);
    // With no active attachment left, counting starts again at 0, so the positions of deleted rows
    // have no influence.
    EXPECT_EQ(attachmentRow(store_->addAttachment(png(), fresh, "e.png", "front"))["sort_order"], 0);
}

// Adds the same picture to two certificates under hostile-looking names and expects a single file,
// whose path consists of hashes only.
TEST_F(BrevetStoreTest, SameContentIsStoredOnceAndNoPathComesFromTheFileName) {
    const std::string one = certificate();
    const std::string two = certificate("Nitrox");
    const std::string a = store_->addAttachment(png(), one, "C:\\Users\\diver\\..\\Scans\\front.png", "front");
    const std::string b = store_->addAttachment(png(), two, "../../../../etc/front.png", "front");
    EXPECT_EQ(attachmentRow(a)["original_name"], "front.png");
    EXPECT_EQ(attachmentRow(b)["original_name"], "front.png");
    EXPECT_EQ(store_->readAttachment(a), png());
    EXPECT_EQ(store_->readAttachment(b), png());

    // The folder is named by the hash of the owner id, so neither the id nor its characters appear
    // in the path.
    const QString owner = QString::fromStdString(sha256Hex(kOwner));
    // Comparing the complete list also proves that nothing was written elsewhere under the
    // temporary folder and that no temporary file was left.
    EXPECT_EQ(filesOnDisk(),
              QStringList{"attachments/" + owner + "/" + QString::fromStdString(sha256Hex(png())) + ".blob"});
}

TEST(BrevetSafeName, KeepsTheLastComponentAndRefusesBadNames) {
    // Both kinds of slash separate components, whatever the platform, and blanks are cut off after
    // the split: "  front side.png " becomes "front side.png".
    EXPECT_EQ(BrevetStore::safeName("D:\\cards/2024\\  front side.png "), "front side.png");
    EXPECT_EQ(BrevetStore::safeName(std::string(255, 'n')), std::string(255, 'n'));
    EXPECT_EQ(BrevetStore::safeName("..."), "...");
    // "scans/" fails because its last component is empty, and ".. " because trimming turns it into
    // "..". The explicit length of 8 keeps the zero byte in the literal, which would otherwise end
    // the string after "nul". Three dots, by contrast, are an ordinary name.
    for (const std::string& bad : {std::string("   "), std::string("scans/"), std::string("a\tb.png"), std::string("."),
                                   std::string("cards/.."), std::string(".. "), std::string(256, 'n'),
                                   std::string("a\x7f.png"), std::string("nul\0.png", 8), std::string()})
        EXPECT_EQ(errorCodeOf([&] { BrevetStore::safeName(bad); }), "invalid_filename") << bad;
}

// Walks one stored file through different kinds of damage. The codes keep apart a file with wrong
// content, one that is gone, one that cannot be read and a hash in the row that is malformed.
TEST_F(BrevetStoreTest, ReadCheckCatchesFilesChangedOnDisk) {
    const std::string id = certificate();
    const std::string att = store_->addAttachment(png(), id, "front.png", "front");
    const QString path = blobPath(png());
    auto rewrite = [&](const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    auto available = [&] { return store_->snapshot()["attachments"][0]["local_available"].get<bool>(); };
    EXPECT_TRUE(available());

    QByteArray changed = png();
    // Flipping one bit keeps the length, so comparing sizes would miss it and the hash has to be
    // checked.
    changed[40] = char(changed[40] ^ 0x01);  // same length, other content
    rewrite(changed);
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(att); }), "file_corrupt");
    // A snapshot counts a changed file as not available, so a file merely being present is not
    // enough.
    EXPECT_FALSE(available());

    rewrite(png().left(20));
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(att); }), "file_corrupt");

    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(att); }), "file_missing");
    EXPECT_FALSE(available());

    // A folder in place of the file means that the path exists but cannot be read as a file, which
    // has a code of its own.
    ASSERT_TRUE(QDir().mkdir(path));
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(att); }), "file_unavailable");
    EXPECT_FALSE(available());
    ASSERT_TRUE(QDir().rmdir(path));

    // Upper case spells the same digest, yet the stored form must be lower case. The file is still
    // gone at this point, so invalid_hash instead of file_missing shows that the hash is checked
    // before the disk is touched.
    db_->execute("UPDATE certification_attachments SET sha256=? WHERE id=?",
                 Json::array({QString::fromStdString(sha256Hex(png())).toUpper().toStdString(), att}));
    EXPECT_EQ(errorCodeOf([&] { store_->readAttachment(att); }), "invalid_hash");
}

TEST_F(BrevetStoreTest, FileAppearingOrVanishingChangesOnlyLocalAvailable) {
    // Edit fingerprints leave out `local_available`, so a download finishing or a
    // file going missing between opening and saving an editor is no conflict.
    const std::string id = certificate();
    store_->addAttachment(png(), id, "front.png", "front");
    // Works on a copy of the snapshot, so the originals keep the field for the comparison at the
    // end.
    auto withoutAvailability = [](Json snap) {
        for (Json& a : snap["attachments"]) a.erase("local_available");
        return snap;
    };
    const Json present = store_->snapshot();
    // Renamed and not deleted, so the same file can come back afterwards.
    ASSERT_TRUE(QFile::rename(blobPath(png()), blobPath(png()) + ".away"));
    const Json missing = store_->snapshot();
    EXPECT_EQ(missing["attachments"][0]["local_available"], false);
    EXPECT_EQ(withoutAvailability(missing), withoutAvailability(present));
    ASSERT_TRUE(QFile::rename(blobPath(png()) + ".away", blobPath(png())));
    // Compares the full snapshots, availability included: bringing the file back restores the
    // first answer without any call to the store.
    EXPECT_EQ(store_->snapshot(), present);
}

TEST_F(BrevetStoreTest, DamagedStoredFileIsMovedAsideByTheNextAddition) {
    const std::string id = certificate();
    store_->addAttachment(png(), id, "front.png", "front");
    const QString path = blobPath(png());
    // Cuts the stored file to 10 bytes, a size by which it can be recognised after it has been
    // moved.
    ASSERT_TRUE(QFile::resize(path, 10));

    // Adding the same bytes leads to the same path. The store must notice that the file there does
    // not match, move it aside and write a good copy.
    const std::string again = store_->addAttachment(png(), id, "front.png", "back");
    EXPECT_EQ(store_->readAttachment(again), png());
    const QStringList damaged = QDir(store_->ownerFolder()).entryList({"*.damaged"}, QDir::Files);
    ASSERT_EQ(damaged.size(), 1);
    EXPECT_TRUE(damaged[0].startsWith(QFileInfo(path).fileName() + "."));
    // The size shows that the moved file is the damaged one: it is kept and not deleted.
    EXPECT_EQ(QFileInfo(store_->ownerFolder() + "/" + damaged[0]).size(), 10);
    EXPECT_TRUE(QDir(store_->ownerFolder()).entryList({"*.tmp"}, QDir::Files).isEmpty());
}

TEST_F(BrevetStoreTest, FailedRenameLeavesNoHalfWrittenBlob) {
    const std::string id = certificate();
    const QString path = blobPath(png());
    bool failTemporary = true;
    // Replaces the rename step of the store. It fails just for sources ending in .tmp, which is
    // the step that puts a finished file in place. Moving a damaged file aside and back still
    // works, and the flag can be switched off later because it is captured by reference.
    store_->setRename([&](const QString& from, const QString& to) {
        if (failTemporary && from.endsWith(".tmp")) return false;
        return QFile::rename(from, to);
    });

    EXPECT_THROW(store_->addAttachment(png(), id, "front.png", "front"), StorageError);
    // A file under the final name would be taken for a stored attachment, so a failed addition
    // must leave nothing there.
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(QDir(store_->ownerFolder()).entryList(QDir::Files).isEmpty()) << "the temporary file is gone";
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM certification_attachments"), 0);

    // A damaged stored file that was moved aside is put back when the rename fails.
    ASSERT_TRUE(QDir().mkpath(store_->ownerFolder()));
    {
        // The inner scope closes the file before the store has to move it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("damaged");
    }
    EXPECT_THROW(store_->addAttachment(png(), id, "front.png", "front"), StorageError);
    // Exactly one file under its old name: the damaged one is back, and neither a .damaged nor a
    // .tmp file remains.
    EXPECT_EQ(QDir(store_->ownerFolder()).entryList(QDir::Files), QStringList{QFileInfo(path).fileName()});
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "damaged");
    // Closed before the next addition, which renames this file. Windows refuses to rename a file
    // that is open like this.
    f.close();

    failTemporary = false;
    const std::string att = store_->addAttachment(png(), id, "front.png", "front");
    EXPECT_EQ(store_->readAttachment(att), png());
}

TEST_F(BrevetStoreTest, FailingOperationLeavesTablesAsTheyWere) {
    const std::string id = certificate();
    const std::string doc = store_->addAttachment(pdf(), id, "a.pdf", "document");
    // Reads whole rows and not counts, so a changed revision, cover or deletion stamp would be
    // noticed.
    auto dump = [&] {
        return Json::array({db_->query("SELECT * FROM certifications ORDER BY id"),
                            db_->query("SELECT * FROM certification_attachments ORDER BY id")});
    };
    const Json before = dump();
    // The certification's revision raise fails after the attachment row is written.
    db_->exec(
        "CREATE TRIGGER refuse_touch BEFORE UPDATE OF revision ON certifications "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");

    // Runs the failing calls inside a transaction of the caller. Each of them has to undo its own
    // writes without ending this one.
    sql::Transaction outer(*db_);
    EXPECT_THROW(store_->addAttachment(png(), id, "b.png", "front"), StorageError);
    EXPECT_THROW(store_->removeAttachment(doc), StorageError);
    EXPECT_THROW(store_->removeCertificate(id), StorageError);
    // Compared while the outer transaction is still open, so its rollback cannot be what restored
    // the rows.
    EXPECT_EQ(dump(), before);
    // The caller's transaction is still usable after the store rolled back its own savepoint.
    db_->exec("DROP TRIGGER refuse_touch");
    store_->addAttachment(png(), id, "b.png", "front");
    outer.commit();
    // The PDF from the start and the picture added after the failures, so the refused addition
    // left no row.
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM certification_attachments"), 2);
}

TEST_F(BrevetStoreTest, SnapshotOrdersRecordsAndListsOnlyActiveOnes) {
    // Rows written directly so the time stamps are fixed.
    auto cert = [&](const std::string& certId, const std::string& created) {
        // The rows go in with equal or earlier time stamps in an order that differs from the
        // expected one, so insertion order cannot pass for sorting.
        db_->execute(
            "INSERT INTO certifications (id,owner_id,organization,title,created_at,updated_at,revision) "
            "VALUES (?,?,'O','T',?,?,1)",
            Json::array({certId, kOwner, created, created}));
    };
    // The first id ends in 2 and the second in 1. They share a creation time, so the id has to put
    // c2 before c1, while c3 comes first because it is a day older.
    const std::string c1 = "00000000-0000-4000-8000-000000000002", c2 = "00000000-0000-4000-8000-000000000001",
                      c3 = "00000000-0000-4000-8000-000000000003";
    cert(c1, "2026-01-02T00:00:00.000Z");
    cert(c2, "2026-01-02T00:00:00.000Z");
    cert(c3, "2026-01-01T00:00:00.000Z");
    // Adds two records that must not be listed: one of another owner, and after it one of this
    // owner that is removed again.
    BrevetStore other(*db_, attachments(), kOtherOwner);
    other.saveCertificate(Json{{"organization", "X"}, {"title", "Y"}});
    store_->removeCertificate(store_->saveCertificate(Json{{"organization", "X"}, {"title", "Gone"}}));

    const Json snap = store_->snapshot();
    std::vector<std::string> order;
    for (const Json& c : snap["certifications"]) order.push_back(c["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{c3, c2, c1}));
    // Checks the order of keys in the object: sorted by name, "attachments" would come first.
    EXPECT_EQ(snap.begin().key(), "certifications");
}

TEST_F(BrevetStoreTest, ChangesInsideTheCoreTransactionAreSeenByTheCaptureAndUndoneWithIt) {
    Json seen;
    bool refuse = false;
    // The hook runs inside the core transaction, after the work and before the commit, so its
    // query sees rows that are not yet permanent. Throwing from it makes the transaction fail.
    DiveStore::setCaptureHook([&](sql::Database& db) {
        seen = db.query("SELECT title FROM certifications");
        if (refuse) throw DataValidationException("capture_failed");
    });
    // The hook is static and refers to local variables of this test. The destructor clears it on
    // any way out, or a later test would call it with references to variables that are gone.
    struct Reset {
        ~Reset() { DiveStore::setCaptureHook({}); }
    } reset;
    DiveStore core(*db_);

    core.transaction([&] { store_->saveCertificate(Json{{"organization", "PADI"}, {"title", "Divemaster"}}); });
    EXPECT_EQ(seen, Json::array({{{"title", "Divemaster"}}}));

    refuse = true;
    EXPECT_THROW(core.transaction([&] {
        store_->saveCertificate(Json{{"organization", "SSI"}, {"title", "Nitrox"}});
    }),
                 DataValidationException);
    // The hook saw both certificates before it threw, so the second save had reached the database.
    // The count of one row afterwards shows that it was rolled back together with the core
    // transaction.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM certifications"), 1);
}

}  // namespace
