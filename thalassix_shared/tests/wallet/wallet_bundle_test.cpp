/*
 * Drives the export and restore of a wallet bundle, a JSON text that carries an owner's
 * certifications, attachment records and file contents with a checksum over its data part. The
 * tests build wallets in temporary folders, export one, and restore the text, intact or edited,
 * into another. Results are compared as metadata, as bundle text and as the files on disk, so a
 * difference in the database or the folder shows. Refusals are compared by short codes that
 * failureOf draws from the exceptions. An edit inside the data part is normally followed by
 * resealed, which renews the checksum so that the restore gets as far as the edited value.
 */
#include "wallet/wallet_bundle.h"

#include "core/errors.h"
#include "core/util.h"
#include "wallet/brevet_store.h"
#include "wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>

using namespace thalassix;
using namespace wallettest;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace wallet_bundle_test {
namespace {

// The default owner of a Wallet. Source and target share it, because a bundle is refused in a
// wallet of another owner, as the "another owner" case expects.
const std::string kOwner = "6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24";
// A second valid owner, for the neighbour in a shared database and for bundles or records that
// claim the wrong owner.
const std::string kOtherOwner = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

// The code of a coded failure, "format" for a format error, "storage" for a
// database error, "" when the action succeeds.
std::string failureOf(const std::function<void()>& action) {
    // An exception of a type not caught here passes through to the test framework, which fails the
    // test, so an unexpected kind of error is not mistaken for a code.
    try {
        action();
    } catch (const CodedError& e) {
        return e.code().toStdString();
    } catch (const FormatError&) {
        return "format";
    } catch (const StorageError&) {
        return "storage";
    }
    return "";
}

// One logbook folder with its database and the owner's wallet.
struct Wallet {
    // A constructor cannot hold a fatal assertion, which returns from its function, so an invalid
    // folder is recorded as a failure and construction goes on.
    explicit Wallet(const std::string& owner = kOwner) {
        EXPECT_TRUE(dir.isValid());
        db = std::make_unique<sql::Database>(dir.filePath("logbook.sqlite"));
        // The store is handed the database itself, so the database has to be made first.
        store = std::make_unique<BrevetStore>(*db, dir.filePath("attachments"), owner);
    }

    // Organization and date are fixed, so certifications made here differ by their title. The
    // result is the id that later calls take.
    std::string certificate(const std::string& title) {
        return store->saveCertificate(Json{{"organization", "PADI"}, {"title", title}, {"issued_on", "2024-03-01"}});
    }
    // Every stored file of the folder, by name relative to the folder, with its bytes.
    std::map<QString, QByteArray> files() {
        std::map<QString, QByteArray> found;
        // Hidden files are listed too, so a stray file left by a restore would show up in a
        // comparison.
        QDirIterator it(dir.filePath("attachments"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            // Names relative to the wallet's own folder let the maps of two wallets be compared,
            // though their temporary folders differ.
            found[QDir(dir.path()).relativeFilePath(path)] = file.readAll();
        }
        return found;
    }
    // The path follows from the owner's folder and the SHA-256 of the bytes, not from a name or
    // id. It can be worked out for a file that does not exist, and equal content gives an equal
    // path.
    QString blobPath(const QByteArray& bytes) { return brevetBlobPath(store->ownerFolder(), sha256Hex(bytes)); }

    // Members are destroyed from last to first: the store, then the database it works on, then the
    // folder with the files. Moving this field down would remove the folder while the database is
    // still open.
    QTemporaryDir dir;
    std::unique_ptr<sql::Database> db;
    std::unique_ptr<BrevetStore> store;
};

// A wallet with every kind of record: covers, reordered attachments of all
// three types, shared content, a removed attachment and a removed certification.
void fill(Wallet& w) {
    // Leaves three certifications and six attachment records. Four of the records stay live, and
    // two of those share one content, so a bundle carries three blobs.
    const std::string reef = w.certificate("Open Water Diver");
    const std::string front = w.store->addAttachment(png(2, 2, "front"), reef, "front.png", "front");
    // The name is given as a full Windows path. The round trip shows that what gets stored from it
    // passes the restore's check of names.
    const std::string back = w.store->addAttachment(jpeg(0xC2, 4, "back"), reef, "C:\\scans\\back.jpg", "back");
    const std::string card = w.store->addAttachment(pdf(), reef, "card.pdf", "document");
    // An order other than that of adding, so a restore that lost the order would differ from the
    // source.
    w.store->reorderAttachments(reef, {card, back, front});
    w.store->setCover(reef, back);
    // Added and removed again: the record stays with its time of removal and still counts among
    // the exported attachments.
    const std::string gone = w.store->addAttachment(png(3, 3, "gone"), reef, "old.png", "other");
    w.store->removeAttachment(gone);

    const std::string nitrox = w.certificate("Nitrox");
    // The same bytes as the first picture under another name, role and certification: two records
    // that name one content.
    w.store->addAttachment(png(2, 2, "front"), nitrox, "same-as-front.png", "portrait");
    const std::string removed = w.certificate("Rescue Diver");
    w.store->addAttachment(jpeg(0xC0, 5, "rescue"), removed, "rescue.jpg", "front");
    // Removed with its attachment still on it, so both records travel while the picture's bytes
    // stay out of the bundle.
    w.store->removeCertificate(removed);
}

Json parsed(const std::string& text) { return parseJson(text); }

// Takes its own copy, so the caller's bundle stays as it was. The checksum is taken over the
// written data part alone: without renewing it, an edit in there would end as checksum_failed
// before its own rule is tested. Fields outside, such as owner_id or version, do not enter the
// sum.
std::string resealed(Json bundle) {
    bundle["sha256"] = sha256Hex(writeJson(bundle["data"]));
    return writeJson(bundle);
}

TEST(WalletBundle, RoundTripKeepsEveryRecordOrderCoverAndFileByteForByte) {
    Wallet source;
    fill(source);
    // Read before the export and compared after the restore on the other side; it covers the
    // removed records as well.
    const Json metadata = source.store->exportMetadata();
    const std::string text = source.store->exportBundle();

    // Decoding and writing again gives the same text, as the full backup does
    // when it embeds the bundle and hands it back.
    const Json bundle = parsed(text);
    EXPECT_EQ(writeJson(bundle), text);
    EXPECT_EQ(bundle["format"], "Thalassix-Brevets");
    EXPECT_EQ(bundle["version"], 1);
    EXPECT_EQ(bundle["owner_id"], kOwner);
    EXPECT_EQ(bundle["sha256"], sha256Hex(writeJson(bundle["data"])));
    // The order of the keys is part of the check. The checksum covers the written text, so the
    // same data written in another key order would give another sum.
    std::vector<std::string> keys;
    for (const auto& [key, value] : bundle["data"].items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schema_version", "certifications", "certification_attachments", "blobs"}));
    EXPECT_EQ(bundle["data"]["certifications"].size(), 3u);
    // Front, back, card and the removed picture on the first certification, one on the second, one
    // on the removed third: 4 + 1 + 1 = 6.
    EXPECT_EQ(bundle["data"]["certification_attachments"].size(), 6u);
    // Shared content is carried once, and the files of the removed attachment and of the removed
    // certification's not at all.
    EXPECT_EQ(bundle["data"]["blobs"].size(), 3u);
    EXPECT_FALSE(bundle["data"]["blobs"].contains(sha256Hex(png(3, 3, "gone"))));
    EXPECT_FALSE(bundle["data"]["blobs"].contains(sha256Hex(jpeg(0xC0, 5, "rescue"))));
    // A blob's key is the SHA-256 of the raw bytes, and its value is those bytes in Base64.
    EXPECT_EQ(bundle["data"]["blobs"][sha256Hex(png(2, 2, "front"))], png(2, 2, "front").toBase64().toStdString());

    Wallet target;
    // A record the bundle does not know. The restore replaces the owner's wallet and does not
    // merge into it, so this one must be gone afterwards.
    const std::string local = target.certificate("Only here");
    // A second owner in the target's database is left alone.
    BrevetStore neighbour(*target.db, target.dir.filePath("attachments"), kOtherOwner);
    const std::string kept = neighbour.saveCertificate(Json{{"organization", "SSI"}, {"title", "Neighbour"}});

    target.store->restoreBundle(text);
    EXPECT_EQ(target.store->exportMetadata(), metadata);
    // An equal text from another wallet means the export holds nothing of its own moment or place,
    // such as a time of export or a new id.
    EXPECT_EQ(target.store->exportBundle(), text);
    EXPECT_EQ(target.store->snapshot(), source.store->snapshot());
    // The query does not look at the time of removal, so the row must really be deleted and not
    // just marked as removed.
    EXPECT_FALSE(target.db->queryOne("SELECT 1 FROM certifications WHERE id=?", Json::array({local})));
    EXPECT_TRUE(target.db->queryOne("SELECT 1 FROM certifications WHERE id=?", Json::array({kept})));
    // Starts from what lies in the source's folder and takes out the contents a bundle leaves out.
    // Erasing a name that is not in the map does nothing, so this holds whether or not the source
    // still has those files.
    std::map<QString, QByteArray> live = source.files();
    for (const QByteArray& removed : {png(3, 3, "gone"), jpeg(0xC0, 5, "rescue")})
        live.erase(QDir(source.dir.path()).relativeFilePath(source.blobPath(removed)));
    // Names and bytes both count. The neighbour shares the folder but added no attachment, so it
    // brings no file into the map.
    EXPECT_EQ(target.files(), live);
}

TEST(WalletBundle, EmptyWalletExportsEmptyListsAndItsRestoreEmptiesTheWallet) {
    Wallet empty;
    const std::string text = empty.store->exportBundle();
    const Json data = parsed(text)["data"];
    // The exact text fixes that empty lists are written as [] and empty blobs as {}, and that no
    // key is dropped for being empty.
    EXPECT_EQ(writeJson(data), R"({"schema_version":1,"certifications":[],"certification_attachments":[],"blobs":{}})");

    Wallet full;
    fill(full);
    full.store->restoreBundle(text);
    // Counts whole tables, removed records included: the restore clears those too.
    EXPECT_EQ(full.db->scalar("SELECT COUNT(*) FROM certifications"), 0);
    EXPECT_EQ(full.db->scalar("SELECT COUNT(*) FROM certification_attachments"), 0);
}

TEST(WalletBundle, ExportStopsWhenTheBase64EstimateReachesTheLimit) {
    // Three stored files of 19,660,800 bytes and a fourth record whose file is
    // absent: the estimate is checked before that file is read.
    for (const std::int64_t last : {std::int64_t(19660800), std::int64_t(19660799)}) {
        Wallet w;
        const std::string cert = w.certificate("Large");
        // The files are written here without the store's help, so the owner's folder has to be
        // made by hand.
        ASSERT_TRUE(QDir().mkpath(w.store->ownerFolder()));
        for (int i = 0; i < 4; ++i) {
            QByteArray bytes(i == 3 ? last : 19660800, '\0');
            // A different first byte gives each content its own hash. Equal contents would share
            // one hash and be carried once, and the sum would stay far below the limit.
            bytes[0] = char(i);
            const std::string sha = sha256Hex(bytes);
            if (i < 3) {
                QFile file(brevetBlobPath(w.store->ownerFolder(), sha));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                ASSERT_EQ(file.write(bytes), bytes.size());
            }
            const std::string now = nowTimestamp();
            // Inserted directly, since the fourth record names a file that was never written. Its
            // size is known from the record alone.
            w.db->execute("INSERT INTO certification_attachments VALUES(?,?,?,?,?,?,?,?,?,?,?,1,NULL)",
                          Json::array({newUuid(), cert, kOwner, "big.pdf", "application/pdf",
                                       std::int64_t(bytes.size()), sha, "document", i, now, now}));
        }
        // 78,643,200 distinct bytes reach the limit; one byte less goes on to read the missing file.
        EXPECT_EQ(failureOf([&] { w.store->exportBundle(); }), last == 19660800 ? "backup_too_large" : "file_missing");
    }
}

TEST(WalletBundle, RestoreRefusesOversizedOrMalformedText) {
    Wallet w;
    // One character past the limit. Spaces alone are no JSON text either, so this code shows that
    // the length is judged before the text is parsed.
    EXPECT_EQ(failureOf([&] { w.store->restoreBundle(std::string(size_t(kBrevetBundleMaxBytes) + 1, ' ')); }),
              "backup_too_large");
    EXPECT_EQ(failureOf([&] { w.store->restoreBundle("{\"format\":"); }), "format");
}

TEST(WalletBundle, RestoreRefusesBrokenBundlesAndLeavesTheWalletUnchanged) {
    Wallet source;
    fill(source);
    const Json good = parsed(source.store->exportBundle());
    const Json& data = good["data"];
    // Gives the first attachment of a type that is live, or removed when active is false. It
    // searches the good bundle, and the index holds in each case's copy because that copy starts
    // out equal.
    const auto attachmentIndex = [&](const char* mime, bool active = true) {
        for (size_t i = 0; i < data["certification_attachments"].size(); ++i) {
            const Json& a = data["certification_attachments"][i];
            // A live record has a null deleted_at, so comparing is_null() with active picks either
            // kind with one test.
            if (a["mime_type"] == mime && a["deleted_at"].is_null() == active) return i;
        }
        ADD_FAILURE() << mime;
        return size_t(0);
    };
    const size_t pngAt = attachmentIndex("image/png");
    const size_t jpegAt = attachmentIndex("image/jpeg");
    const size_t pdfAt = attachmentIndex("application/pdf");
    // The return type must be spelled out as a reference. Without it the lambda would return a
    // copy, and the edits in the cases would be lost.
    const auto attachment = [](Json& b, size_t i) -> Json& { return b["data"]["certification_attachments"][i]; };
    const auto certification = [](Json& b, size_t i) -> Json& { return b["data"]["certifications"][i]; };

    // Each case gets the good bundle by value, so its edit does not reach the next one. The code
    // is what failureOf must return.
    struct Case {
        const char* name;
        std::function<std::string(Json)> bundle;  // the text to restore, built from the good bundle
        const char* code;
    };
    const std::vector<Case> cases = {
        {"bad checksum",
         [](Json b) {
             b["sha256"] = std::string(64, '0');
             return writeJson(b);
         },
         "checksum_failed"},
        {"data changed by one character",
         [&](Json b) {
             // Written without resealing on purpose: the old checksum must no longer fit the
             // changed data.
             certification(b, 0)["title"] = "Open Water Divers";
             return writeJson(b);
         },
         "checksum_failed"},
        {"another owner",
         [](Json b) {
             b["owner_id"] = kOtherOwner;
             return resealed(b);
         },
         "invalid_backup"},
        {"another format",
         [](Json b) {
             b["format"] = "Thalassix-Places";
             return resealed(b);
         },
         "invalid_backup"},
        {"version 2",
         [](Json b) {
             b["version"] = 2;
             return resealed(b);
         },
         "invalid_backup"},
        {"schema version 2",
         [](Json b) {
             b["data"]["schema_version"] = 2;
             return resealed(b);
         },
         "invalid_backup"},
        {"blob with another digest",
         [&](Json b) {
             const std::string sha = attachment(b, pngAt)["sha256"];
             // The bundle's own checksum is right here. What fails is the blob, whose bytes no
             // longer hash to the key they are stored under.
             b["data"]["blobs"][sha] = png(2, 2, "other").toBase64().toStdString();
             return resealed(b);
         },
         "checksum_failed"},
        {"blob of another type",
         [&](Json b) {
             // The bytes are still a JPEG and still match their hash, so the declared type is the
             // one thing that disagrees.
             attachment(b, jpegAt)["mime_type"] = "image/png";
             return resealed(b);
         },
         "invalid_file"},
        {"blob not Base64",
         [&](Json b) {
             b["data"]["blobs"][attachment(b, pdfAt)["sha256"].get<std::string>()] = "***";
             return resealed(b);
         },
         "format"},
        {"blob missing for a live attachment",
         [&](Json b) {
             b["data"]["blobs"].erase(attachment(b, pdfAt)["sha256"].get<std::string>());
             return resealed(b);
         },
         "file_missing"},
        {"blob that no attachment names",
         [](Json b) {
             // The blob is sound and stored under its right hash; it is refused because no record
             // refers to it.
             b["data"]["blobs"][sha256Hex(pdf("extra"))] = pdf("extra").toBase64().toStdString();
             return resealed(b);
         },
         "invalid_backup"},
        {"extra column",
         [&](Json b) {
             certification(b, 0)["colour"] = "blue";
             return resealed(b);
         },
         "invalid_backup"},
        {"missing column",
         [&](Json b) {
             attachment(b, pngAt).erase("role");
             return resealed(b);
         },
         "invalid_backup"},
        {"column renamed",
         [&](Json b) {
             attachment(b, pngAt).erase("role");
             // The number of columns stays the same, so counting them would not be enough: the
             // names themselves must match.
             attachment(b, pngAt)["rolle"] = "front";
             return resealed(b);
         },
         "invalid_backup"},
        {"a real number",
         [&](Json b) {
             certification(b, 0)["revision"] = 2.5;
             return resealed(b);
         },
         "invalid_backup"},
        {"revision 0",
         [&](Json b) {
             certification(b, 0)["revision"] = 0;
             return resealed(b);
         },
         "invalid_backup"},
        {"revision at the end of the range",
         [&](Json b) {
             // The value still fits a 64-bit integer but leaves no room to count one further.
             certification(b, 0)["revision"] = INT64_MAX;
             return resealed(b);
         },
         "invalid_backup"},
        {"null where the table takes no null",
         [&](Json b) {
             certification(b, 0)["certificate_number"] = nullptr;
             return resealed(b);
         },
         "invalid_backup"},
        {"time stamp not a date-time",
         [&](Json b) {
             attachment(b, pngAt)["updated_at"] = "yesterday";
             return resealed(b);
         },
         "invalid_backup"},
        {"record of another owner",
         [&](Json b) {
             attachment(b, pngAt)["owner_id"] = kOtherOwner;
             return resealed(b);
         },
         "invalid_backup"},
        {"list not a list",
         [](Json b) {
             b["data"]["certifications"] = Json::object();
             return resealed(b);
         },
         "invalid_backup"},
        {"id not a UUID",
         [&](Json b) {
             certification(b, 1)["id"] = "nitrox";
             return resealed(b);
         },
         "invalid_id"},
        {"duplicate id",
         [&](Json b) {
             certification(b, 2)["id"] = certification(b, 1)["id"];
             return resealed(b);
         },
         "invalid_backup"},
        {"attachment of no certification",
         [&](Json b) {
             // A well-formed id, so the shape of the id passes and the missing certification is
             // what counts.
             attachment(b, pngAt)["certificate_id"] = newUuid();
             return resealed(b);
         },
         "invalid_backup"},
        {"blank title",
         [&](Json b) {
             certification(b, 0)["title"] = "  ";
             return resealed(b);
         },
         "required_fields"},
        {"name with a folder",
         [&](Json b) {
             attachment(b, pngAt)["original_name"] = "scans/front.png";
             return resealed(b);
         },
         "invalid_backup"},
        {"empty name",
         [&](Json b) {
             attachment(b, pngAt)["original_name"] = "";
             return resealed(b);
         },
         "invalid_filename"},
        {"hash in upper case",
         [&](Json b) {
             std::string sha = attachment(b, pdfAt)["sha256"];
             // toupper is undefined for negative values, hence the cast to unsigned char.
             for (char& c : sha) c = char(std::toupper(static_cast<unsigned char>(c)));
             attachment(b, pdfAt)["sha256"] = sha;
             return resealed(b);
         },
         "invalid_hash"},
        {"unknown role",
         [&](Json b) {
             attachment(b, pngAt)["role"] = "selfie";
             return resealed(b);
         },
         "invalid_attachment"},
        {"cover on a PDF",
         [&](Json b) {
             certification(b, 0)["cover_attachment_id"] = attachment(b, pdfAt)["id"];
             return resealed(b);
         },
         "invalid_cover"},
        {"cover on a removed attachment",
         [&](Json b) {
             // Passing false picks the picture that fill removed: the right type for a cover, but
             // no longer live.
             certification(b, 0)["cover_attachment_id"] = attachment(b, attachmentIndex("image/png", false))["id"];
             return resealed(b);
         },
         "not_found"},
        {"21 live attachments on one certification",
         [&](Json b) {
             Json& list = b["data"]["certification_attachments"];
             // A copy and not a reference, because push_back may move the list's elements while
             // the loop still reads the model.
             const Json model = list[pdfAt];
             for (int i = 0; i < 21; ++i) {
                 Json copy = model;
                 // A new id for each copy keeps the duplicate-id rule out of the way. The copies
                 // share the PDF's hash, whose blob is already in the bundle, so no file is
                 // missing either and the number is what gets refused.
                 copy["id"] = newUuid();
                 list.push_back(copy);
             }
             return resealed(b);
         },
         "too_many_attachments"},
    };

    Wallet target;
    const std::string local = target.certificate("Local card");
    // The target has a record and a file of its own; in an empty wallet, a refused restore that
    // had first cleared it would go unnoticed.
    target.store->addAttachment(png(4, 4, "local"), local, "local.png", "front");
    const Json before = target.store->exportMetadata();
    const auto filesBefore = target.files();
    for (const Case& c : cases) {
        const std::string text = c.bundle(good);
        // The cases share one target. That works because each refusal must leave it as it was,
        // which the next two checks confirm before the following case runs.
        EXPECT_EQ(failureOf([&] { target.store->restoreBundle(text); }), c.code) << c.name;
        EXPECT_EQ(target.store->exportMetadata(), before) << c.name;
        EXPECT_EQ(target.files(), filesBefore) << c.name;
    }
    // The untouched bundle still restores.
    EXPECT_EQ(failureOf([&] { target.store->restoreBundle(writeJson(good)); }), "");
}

TEST(WalletBundle, RemovedAttachmentsAreCarriedWithoutTheirFiles) {
    Wallet source;
    const std::string cert = source.certificate("Open Water Diver");
    const std::string live = source.store->addAttachment(png(2, 2, "live"), cert, "live.png", "front");
    const std::string lost = source.store->addAttachment(jpeg(0xC0, 4, "lost"), cert, "lost.jpg", "back");
    const std::string kept = source.store->addAttachment(pdf("kept"), cert, "kept.pdf", "document");
    source.store->removeAttachment(lost);
    source.store->removeAttachment(kept);
    // Now one removed attachment has lost its file while the other still has it. The assertion
    // also shows that removing an attachment leaves its file on disk.
    ASSERT_TRUE(QFile::remove(source.blobPath(jpeg(0xC0, 4, "lost"))));

    // A removed attachment's file is left out, whether it is gone or still there.
    const std::string text = source.store->exportBundle();
    const Json blobs = parsed(text)["data"]["blobs"];
    EXPECT_FALSE(blobs.contains(sha256Hex(jpeg(0xC0, 4, "lost"))));
    EXPECT_FALSE(blobs.contains(sha256Hex(pdf("kept"))));
    EXPECT_TRUE(blobs.contains(sha256Hex(png(2, 2, "live"))));

    Wallet target;
    target.store->restoreBundle(text);
    EXPECT_EQ(target.store->exportMetadata(), source.store->exportMetadata());
    EXPECT_FALSE(QFile::exists(target.blobPath(jpeg(0xC0, 4, "lost"))));
    EXPECT_FALSE(QFile::exists(target.blobPath(pdf("kept"))));
    // The id comes from the source, so reading by it shows that the restore keeps ids and puts the
    // file where the store looks for it.
    EXPECT_EQ(target.store->readAttachment(live), png(2, 2, "live"));

    // A bundle of earlier versions, which carried a removed attachment's file, still restores.
    Json earlier = parsed(text);
    // A removed record still names this content, which sets it apart from the refused blob that no
    // attachment names.
    earlier["data"]["blobs"][sha256Hex(pdf("kept"))] = pdf("kept").toBase64().toStdString();
    Wallet fourth;
    EXPECT_EQ(failureOf([&] { fourth.store->restoreBundle(resealed(earlier)); }), "");
    EXPECT_EQ(fourth.store->exportMetadata(), source.store->exportMetadata());

    // A live attachment's missing file still fails the export, and a live
    // attachment without its file in a bundle still fails the restore, also
    // when a deleted one with the same content came first.
    ASSERT_TRUE(QFile::remove(source.blobPath(png(2, 2, "live"))));
    // Comes after the last comparison with the source, because from here on the source can no
    // longer be exported.
    EXPECT_EQ(failureOf([&] { source.store->exportBundle(); }), "file_missing");

    Json bundle = parsed(text);
    // A reference into the bundle, so the record added below becomes part of the text that is
    // restored.
    Json& list = bundle["data"]["certification_attachments"];
    Json ghost;  // the deleted JPEG without its file
    for (const Json& a : list)
        if (a["id"] == lost) ghost = a;
    // Also stops the test if no record had the id: ghost would then hold no time of removal.
    ASSERT_FALSE(ghost["deleted_at"].is_null());
    Json twin = ghost;
    // The twin has the same hash under a new id and is live. It stands behind the removed record
    // in the list, so a restore that settled a hash at its first record, where a missing file is
    // allowed, would miss that this one needs it.
    twin["id"] = newUuid();
    twin["deleted_at"] = nullptr;
    list.push_back(twin);
    Wallet third;
    EXPECT_EQ(failureOf([&] { third.store->restoreBundle(resealed(bundle)); }), "file_missing");
    // The wallet was new, so a count of zero shows that the failed restore left no certification
    // behind.
    EXPECT_EQ(third.db->scalar("SELECT COUNT(*) FROM certifications"), 0);
}

}  // namespace
}  // namespace wallet_bundle_test
