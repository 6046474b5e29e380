#include "operations/app_backup.h"

#include "core/backup_ledger.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/owner.h"
#include "core/util.h"
#include "import/import_commit.h"
#include "map/map_store.h"
#include "wallet/brevet_store.h"
#include "wallet/wallet_bundle.h"

#include <QDir>
#include <QFileInfo>

#include <map>
#include <memory>
#include <utility>

namespace thalassix {

// What the full backup needs of a store that keeps a bundle of the owner's
// records beside the core tables: its bundle text, and the replacement of its
// records from such a text.
class BackupBundle {
public:
    virtual ~BackupBundle() = default;
    virtual std::string exportBundle() = 0;
    // New files (the wallet's) are left in `staged` for the caller to publish after its commit.
    virtual void restoreBundle(const std::string& text, BrevetStagedFiles& staged) = 0;
};

namespace {

class PlacesBundle final : public BackupBundle {
public:
    PlacesBundle(sql::Database& db, const std::string& ownerId) : store_(db, ownerId) {}
    std::string exportBundle() override { return store_.exportBundle(); }
    void restoreBundle(const std::string& text, BrevetStagedFiles&) override { store_.restoreBundle(text); }

private:
    MapStore store_;
};

class WalletBundle final : public BackupBundle {
public:
    WalletBundle(sql::Database& db, const QString& attachments, const std::string& ownerId)
        : store_(db, attachments, ownerId) {}
    std::string exportBundle() override { return store_.exportBundle(); }
    void restoreBundle(const std::string& text, BrevetStagedFiles& staged) override {
        store_.restoreBundle(text, staged);
    }

private:
    BrevetStore store_;
};

std::string encodeMember(const Json& value) {
    try {
        return writeJson(value);
    } catch (const DataValidationException&) {
        throw DataValidationException(QStringLiteral("invalid_backup"));
    }
}

}  // namespace

AppBackup::AppBackup(DiveStore& store, const QString& path) : store_(store), ownerId_(databaseOwner(store.db())) {
    if (!ownerId_) return;
    places_ = std::make_unique<PlacesBundle>(store.db(), *ownerId_);
    const QString attachments = QDir(QFileInfo(path).absolutePath()).filePath(QStringLiteral("attachments"));
    wallet_ = std::make_unique<WalletBundle>(store.db(), attachments, *ownerId_);
}

AppBackup::~AppBackup() = default;

Json AppBackup::document(std::string createdAt, std::string sha, Json data) const {
    Json document = Json::object();
    document["format"] = "Thalassix-App";
    document["version"] = kVersion;
    document["owner_id"] = ownerId_ ? Json(*ownerId_) : Json();
    document["created_at"] = std::move(createdAt);
    document["sha256"] = std::move(sha);
    document["data"] = std::move(data);
    return document;
}

std::string AppBackup::exportBackup() {
    std::string text;
    TextSink sink(text);
    write(sink, true);
    return text;
}

void AppBackup::recoveryCopy(BackupSink& out) { write(out, false); }

void AppBackup::write(BackupSink& out, bool bounded) {
    // One transaction, so that the core, the wallet and the places describe the same moment.
    store_.transaction([&] {
        // Each member text is in the writing form already, so the data is laid out from them as the
        // writer would write it, into the one text, without reading any of them back.
        const std::string coreCreatedAt = nowTimestamp();
        const std::string createdAt = nowTimestamp();
        std::string head = writeJson(document(createdAt, std::string(64, '0'), Json()));
        // The envelope ends in its checksum and its data, written as null: the data text takes the
        // data's place, and the checksum of that text the checksum's.
        head.resize(head.size() - std::string_view("null}").size());
        const std::size_t start = out.size();
        out.append(head);
        const std::size_t sha = out.size() - std::string_view(R"(","data":)").size() - 64;
        const std::size_t data = out.size();
        out.append(R"({"core":)");
        store_.writeBackup(out, bounded, coreCreatedAt);
        out.append(R"(,"wallet":)");
        out.append(wallet_ ? wallet_->exportBundle() : std::string("null"));
        out.append(R"(,"places":)");
        out.append(places_ ? places_->exportBundle() : std::string("null"));
        out.append("}");
        out.overwrite(sha, out.sha256From(data));
        out.append("}");
        // Both instants count at their longest, so the same logbook written again still fits.
        const std::size_t slack = DiveStore::instantSlack(coreCreatedAt);
        const std::size_t longest = out.size() - start + slack + DiveStore::instantSlack(createdAt);
        require(!bounded || std::int64_t(longest) <= store_.backupLimit(), "backup_too_large");
    });
}

void AppBackup::requireExportFits() {
    store_.transaction([&] {
        // The ledger's estimate is never below what the export writes: a logbook within the bounds by
        // it fits without its backup being laid out (an import of thousands of dives would else
        // write the whole logbook once more). Only a logbook near the bound is measured exactly.
        if (backup_ledger::within(backup_ledger::measure(store_.db()), store_.backupLimit())) {
            store_.noteBackupFits();
            return;
        }
        requireFit(std::nullopt);
    });
}

void AppBackup::requireFit(std::optional<std::int64_t> walletBytes) {
    store_.transaction([&] {
        // The three member texts are in the writing form already, so the export writes each as it
        // stands: its size is the envelope's (at the longest instant) plus theirs. One at a time,
        // so that no more than one of them is held; the core's own bounds hold on the way.
        Json placeholders = Json::object();
        placeholders["core"] = nullptr;
        placeholders["wallet"] = nullptr;
        placeholders["places"] = nullptr;
        const std::string longest(DiveStore::kLongestInstant);
        std::int64_t size =
            std::int64_t(writeJson(document(longest, std::string(64, '0'), std::move(placeholders))).size()) -
            3 * std::int64_t(std::string("null").size());
        size += std::int64_t(store_.backupSizeAt(longest));
        size += walletBytes ? *walletBytes : wallet_ ? std::int64_t(wallet_->exportBundle().size()) : 4;
        size += places_ ? std::int64_t(places_->exportBundle().size()) : 4;
        require(size <= store_.backupLimit(), "backup_too_large");
        store_.noteBackupFits();
    });
}

void AppBackup::restore(std::string text) {
    require(std::int64_t(text.size()) <= store_.backupLimit(), "backup_too_large");
    // The wallet's new files wait under temporary names: they take their names only once the
    // restore is committed, and go when it is not, so a refused restore leaves no file behind.
    auto staged = std::make_shared<BrevetStagedFiles>();
    // One transaction from the first byte read: the core rows go into their tables as they are
    // read, and every check below runs before the commit.
    store_.transaction([&] {
        // The bundles are held to their own shapes as they are read, within the document's.
        StreamedRestore reading(store_, &brevetBundleShape(), &MapStore::bundleShape());
        const Json document = reading.read(text);
        // Everything below works on what was read: the text's megabytes go now.
        std::string().swap(text);
        require(document.is_object(), "invalid_backup");

        const Json& format = jsonMember(document, "format");
        if (format == "Thalassix") {
            // A core backup alone: the wallet and the places stay as they are, and must still fit beside it.
            reading.finishCore(document, false);
            requireExportFits();
            return;
        }
        const Json& versionValue = jsonMember(document, "version");
        const std::int64_t version = versionValue.is_number_integer() ? versionValue.get<std::int64_t>() : 0;
        require(format == "Thalassix-App" && (version == 1 || version == 2), "unsupported_backup");

        const Json& owner = jsonMember(document, "owner_id");
        require(ownerId_ ? owner == Json(*ownerId_) : owner.is_null(), "backup_other_account");

        const Json& data = jsonMember(document, "data");
        require(data.is_object() && data.size() == (version == 1 ? 2u : 3u) && data.contains("core") &&
                    data.contains("wallet"),
                "invalid_backup");
        // The checksum is taken over the data in the writing form with the file's own key order, so
        // re-indenting the file changes nothing here. The wallet and the places are restored from
        // their texts in that form.
        std::map<std::string, std::string> members;
        for (const auto& [key, value] : data.items())
            if (key != "core") members[key] = encodeMember(value);
        require(jsonMember(document, "sha256") == Json(reading.data().sha256), "checksum_failed");

        const Json& wallet = data["wallet"];
        require(wallet.is_null() == !wallet_, "invalid_backup");
        if (version == 2) require(data.contains("places") && data["places"].is_null() == !places_, "invalid_backup");

        // The core's text as the core restore would take it: within the same bound.
        require(std::int64_t(reading.core().bytes) <= store_.backupLimit(), "backup_too_large");
        const std::string walletText = wallet_ ? std::move(members["wallet"]) : std::string();
        const bool withPlaces = places_ && version == 2;
        const std::string placesText = withPlaces ? std::move(members["places"]) : std::string();

        reading.finishCore(data["core"], true);
        if (wallet_) wallet_->restoreBundle(walletText, *staged);
        // A version 1 document has no places; the stored ones stay.
        if (withPlaces) places_->restoreBundle(placesText, *staged);
        // Refused before the commit when the restored logbook's own full backup would pass the
        // bound: every recovery copy written of it later must be a text this restore takes back.
        requireFit(wallet_ ? std::optional<std::int64_t>(walletText.size()) : std::nullopt);
        if (!staged->empty()) store_.afterCommit([staged] { staged->publish(); });
    });
}

void writeFullBackupCopy(DiveStore& store, const QString& dbPath, const QString& prefix) {
    AppBackup backup(store, dbPath);
    // Written to its file as it is laid out: the copy of a long logbook is tens of megabytes.
    RecoveryCopyFile copy(QFileInfo(dbPath).absolutePath(), prefix);
    backup.recoveryCopy(copy);
    copy.commit();
}

void restoreAfterRecoveryCopy(DiveStore& store, const QString& dbPath, std::string text) {
    store.transaction([&] {
        writeFullBackupCopy(store, dbPath, QStringLiteral("before-restore-"));
        AppBackup(store, dbPath).restore(std::move(text));
    });
}

void importAfterRecoveryCopy(DiveStore& store, const QString& dbPath, const Json& plan) {
    store.transaction([&] {
        writeFullBackupCopy(store, dbPath, QStringLiteral("before-import-"));
        commitImport(store, plan);
        // The grown logbook must still fit what the export can write.
        try {
            AppBackup(store, dbPath).requireExportFits();
        } catch (const DataValidationException& e) {
            if (e.code() != QLatin1String("backup_too_large")) throw;
            throw DataValidationException(QStringLiteral("logbook_full"));
        }
    });
}

}  // namespace thalassix
