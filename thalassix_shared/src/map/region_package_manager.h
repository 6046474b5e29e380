#pragma once
// Installs, verifies, opens and removes the one offline region package of the built-in
// description inside a logbook's "map-packages" folder: from the app's included copy or as the
// ZIP from the service's web host (resumable by byte ranges). Files are staged chunk by chunk,
// the staged package is checked by opening it, marked complete and swapped in by renaming.
// Every read of an installed package verifies each file's size and SHA-256 again.
//
// Runs on the user-interface thread; every step is asynchronous and writes yield after each
// 32,768-byte chunk. Coded failures are DataValidationException; file-system failures are
// StorageError; network failures platform::HttpClientException.

#include "map/package_download.h"
#include "map/region.h"
#include "map/region_package.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>

namespace thalassix {

class ConfinedFolder;

// Made by the caller for one operation; checked at the operation's check points.
class MapPackageCancellation {
public:
    void cancel() { cancelled_ = true; }
    bool cancelled() const { return cancelled_; }
    // Fails with "map_cancelled" once cancelled.
    void check() const;

private:
    bool cancelled_ = false;
};

class MapPackageManager {
public:
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;
    using AssetLoader = std::function<QCoro::Task<QByteArray>(QString key)>;
    using ClientFactory = std::function<std::unique_ptr<PackageDownloadClient>()>;
    using FolderRename = std::function<bool(const QString& from, const QString& to)>;

    static constexpr qsizetype kChunkBytes = 32768;

    // `root` is the packages folder ("map-packages" beside the logbook).
    explicit MapPackageManager(QString root, MapPackageSpec spec = builtinMapPackageSpec(),
                               MapPackageSettings settings = configuredMapPackageSettings());

    // The asset reader; by default loadBundledAsset.
    void setAssetLoader(AssetLoader loader) { loadAsset_ = std::move(loader); }
    // The download's HTTP client, one per download; by default the network client.
    void setClientFactory(ClientFactory factory) { clientFactory_ = std::move(factory); }
    // How folders are renamed in a swap or removal; by default QDir::rename.
    void setFolderRename(FolderRename rename) { renameFolder_ = std::move(rename); }

    const MapPackageSpec& spec() const { return spec_; }
    const QString& root() const { return root_; }
    // An installation, download or removal runs on this object.
    bool busy() const { return busy_; }

    // The active folder verifies completely (marker and files).
    QCoro::Task<bool> isInstalled();
    // A staging folder or a download file exists.
    QCoro::Task<bool> hasPartial();
    // Verifies the active folder and opens its region; the caller owns and disposes it.
    QCoro::Task<std::unique_ptr<MapRegion>> open();
    // Installs from the included copy; progress against spec().bytes().
    QCoro::Task<void> installBundled(std::shared_ptr<MapPackageCancellation> cancellation, Progress onProgress = {});
    // Downloads (or resumes) the ZIP, verifies and unpacks it and installs its files; progress
    // against the ZIP's size during the transfer.
    QCoro::Task<void> download(std::shared_ptr<MapPackageCancellation> cancellation, Progress onProgress);
    // Removes the active package; partial leftovers stay.
    QCoro::Task<void> remove();

    // Reads the app's asset bundle under "packages/thalassix_shared/" followed by `key`.
    static QCoro::Task<QByteArray> loadBundledAsset(QString key);

    // Folder and file names inside the packages folder.
    QString activeName() const;
    QString stagingName() const;
    QString downloadName() const;

private:
    using Source = std::function<QCoro::Task<QByteArray>(const MapPackageFile& file)>;

    QString takeRoot() const;
    QString activeFolder(const QString& root) const;
    QCoro::Task<QMap<QString, QByteArray>> readVerified(QString folder, bool ready);
    QCoro::Task<void> install(Source source, std::shared_ptr<MapPackageCancellation> cancellation, Progress onProgress);
    QCoro::Task<QMap<QString, QByteArray>> transfer(const QString& root, MapPackageCancellation& cancellation,
                                                    const Progress& onProgress);
    // Requests what the download file `name` in `packages` lacks and appends the body to it as it comes.
    QCoro::Task<void> receive(PackageDownloadClient& client, const ConfinedFolder& packages, const QString& name,
                              std::int64_t received, std::int64_t size, MapPackageCancellation& cancellation,
                              const Progress& onProgress);
    void removeKnownFiles(const QString& folder, const QString& root) const;

    QString root_;
    MapPackageSpec spec_;
    MapPackageSettings settings_;
    AssetLoader loadAsset_;
    ClientFactory clientFactory_;
    FolderRename renameFolder_;
    bool busy_ = false;
};

// The containment check of the app's folders (requireContainedPath) with the map's code,
// "invalid_map_path".
void requireContainedMapPath(const QString& entry, const QString& root);

// The five files of a package ZIP by name: exactly the described entries, regular files of the
// described sizes ("invalid_map_package"); structural damage is a FormatError.
QMap<QString, QByteArray> unpackMapPackageZip(const QByteArray& zip, const MapPackageSpec& spec);

}  // namespace thalassix
