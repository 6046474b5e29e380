// The region package manager: staging, verification, the swap by renaming, the resumable
// download and the containment checks on every path it touches.

#include "map/region_package_manager.h"

#include "core/confined_path.h"
#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/util.h"
#include "core/zip_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>

// Registers the included package's resources; the static library would otherwise drop them.
static void initMapPackageResources() { Q_INIT_RESOURCE(map_packages); }

namespace thalassix {

namespace {

// The marker's file name. Its content is the package fingerprint, written by install after the
// staged files have been read back and opened. readVerified demands it for an installed package,
// so a folder without it does not count as installed.
constexpr const char* kReady = "READY";

[[noreturn]] void fileSystemError(const QString& what, const QString& path) {
    throw StorageError((what + QStringLiteral(": ") + path).toStdString());
}

// A sleep of zero length resumes from the event loop, so pending events run in between. Other
// calls on the manager can therefore happen at each such point, which is why the busy flag exists.
QCoro::Task<void> yieldToEventLoop() { co_await QCoro::sleepFor(std::chrono::milliseconds(0)); }

QString sha256Of(const QByteArray& bytes) { return QString::fromStdString(sha256Hex(bytes)); }

// The digest of the file `name` of an opened folder, read as a stream.
QCoro::Task<QString> fileSha256(const ConfinedFolder& folder, QString name) {
    QFile file;
    if (!folder.open(file, name, QIODevice::ReadOnly))
        fileSystemError(QStringLiteral("cannot read"), folder.filePath(name));
    Sha256 hash;
    int chunks = 0;
    while (!file.atEnd()) {
        const QByteArray chunk = file.read(MapPackageManager::kChunkBytes);
        // An empty chunk alone is no failure; the file's error state tells a failed read from the
        // end of the file.
        if (chunk.isEmpty() && file.error() != QFileDevice::NoError)
            fileSystemError(QStringLiteral("cannot read"), folder.filePath(name));
        hash.add(std::string_view(chunk.constData(), size_t(chunk.size())));
        // Hands control back after each 32 chunks, so that hashing a large file does not hold up
        // the event loop.
        if (++chunks % 32 == 0) co_await yieldToEventLoop();
    }
    co_return QString::fromStdString(hash.hex());
}

QByteArray readWhole(const ConfinedFolder& folder, const QString& name) {
    QFile file;
    if (!folder.open(file, name, QIODevice::ReadOnly))
        fileSystemError(QStringLiteral("cannot read"), folder.filePath(name));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) fileSystemError(QStringLiteral("cannot read"), folder.filePath(name));
    return bytes;
}

// The size of the file `name` in an opened folder, 0 when there is none; a link there is refused.
qint64 sizeIn(const ConfinedFolder& folder, const QString& name) {
    qint64 size = 0;
    switch (folder.kindOf(name, &size)) {
    case ConfinedFolder::Kind::None:
        return 0;
    case ConfinedFolder::Kind::File:
        return size;
    default:
        throw DataValidationException(QStringLiteral("invalid_map_path"));
    }
}

// A name that is already absent counts as removed, so callers need not test for it first.
void removeIn(const ConfinedFolder& folder, const QString& name) {
    if (folder.kindOf(name) != ConfinedFolder::Kind::None && !folder.remove(name))
        fileSystemError(QStringLiteral("cannot delete"), folder.filePath(name));
}

QByteArray readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fileSystemError(QStringLiteral("cannot read"), path);
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) fileSystemError(QStringLiteral("cannot read"), path);
    return bytes;
}

// Exists without following a link (a dangling link exists too).
bool present(const QString& path) {
    const QFileInfo info(path);
    return info.isSymLink() || info.exists();
}

QString newUuidText() { return QString::fromStdString(newUuid()); }

// Clears the manager's busy flag however the operation ends.
struct BusyScope {
    bool& flag;
    explicit BusyScope(bool& f) : flag(f) { flag = true; }
    ~BusyScope() { flag = false; }
};

// ---- ZIP entries ----

std::uint16_t u16(const char* p) {
    // Plain char may be signed: a byte of 0x80 would widen to a negative number and spoil the
    // result. ZIP numbers are little-endian, so the bytes 50 4b read as 0x4b50.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    // Each byte is widened to 32 unsigned bits before its shift, since shifting a promoted int by
    // 24 could reach the sign bit. The bytes 50 4b 05 06 give 0x06054b50, the mark of the end
    // record.
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24);
}
std::uint64_t u64(const char* p) { return u32(p) | (std::uint64_t(u32(p + 4)) << 32); }

[[noreturn]] void corruptZip() { throw FormatError(QStringLiteral("invalid_zip")); }

struct EntryKind {
    std::uint16_t madeBy = 0;
    std::uint32_t external = 0;
};

// "Version made by" and the external attributes of each central-directory record, in order:
// what tells a symbolic link or a folder from a regular file.
std::vector<EntryKind> entryKinds(const QByteArray& zip, std::size_t count) {
    const auto size = std::uint64_t(zip.size());
    const char* data = zip.constData();
    // The end record has 22 fixed bytes. This test also keeps the subtraction below from wrapping
    // round.
    if (size < 22) corruptZip();
    std::uint64_t at = size - 22;
    // An archive comment of up to 65535 bytes may follow the end record, so the search runs
    // backwards over that span at most. For a ZIP of 221390 bytes it starts at 221368 and gives up
    // at 155833.
    const std::uint64_t lowest = at > 0xFFFF ? at - 0xFFFF : 0;
    while (u32(data + at) != 0x06054b50) {
        if (at == lowest) corruptZip();
        --at;
    }
    std::uint64_t offset = u32(data + at + 16);
    // All ones in the 32-bit offset means that the real one is in the ZIP64 record. Its 20-byte
    // locator sits directly before the end record, hence the test of "at" before reading there.
    if (offset == 0xFFFFFFFF && at >= 20 && u32(data + at - 20) == 0x07064b50) {
        const std::uint64_t record = u64(data + at - 20 + 8);
        // The position comes from the archive. Comparing it with the size first keeps the
        // subtraction from wrapping, and 56 bytes cover the field read at 48.
        if (record > size || size - record < 56 || u32(data + record) != 0x06064b50) corruptZip();
        offset = u64(data + record + 48);
    }
    std::vector<EntryKind> kinds;
    for (std::size_t i = 0; i < count; ++i) {
        // Checked afresh for each record, because the step below can lead past the end of the
        // archive. The 46 fixed bytes cover all the fields read here.
        if (offset > size || size - offset < 46 || u32(data + offset) != 0x02014b50) corruptZip();
        kinds.push_back({u16(data + offset + 4), u32(data + offset + 38)});
        // Name, extra field and comment follow the fixed part, with their lengths at 28, 30 and
        // 32. A record for "manifest.json" without the other two is 46 + 13 = 59 bytes long.
        offset += 46 + std::uint64_t(u16(data + offset + 28)) + u16(data + offset + 30) + u16(data + offset + 32);
    }
    return kinds;
}

bool isRegularFile(const ZipEntry& entry, const EntryKind& kind) {
    if (entry.name.endsWith('/') || (kind.external & 0x10) != 0) return false;  // a folder (MS-DOS attribute)
    if ((kind.madeBy >> 8) == 3) {                                              // Unix: the mode's file type
        // The upper 16 bits hold the Unix mode. 0100644 masks to 0100000, a regular file; 0120777
        // masks to 0120000, a symbolic link, and is refused. A type of 0 means that none was
        // recorded and is accepted.
        const std::uint32_t type = (kind.external >> 16) & 0170000;
        return type == 0 || type == 0100000;
    }
    return true;
}

// Collects inflated bytes up to a bound; more fails the entry.
class BoundedSink : public InflateSink {
public:
    explicit BoundedSink(std::int64_t limit) : limit_(limit) {}
    void writeBytes(const char* data, std::size_t count) override {
        // Tested before appending, so data that inflates beyond the described size stops here
        // instead of filling memory. With a limit of 3573, a total of 3573 bytes passes and 3574
        // fails.
        if (std::int64_t(bytes.size()) + std::int64_t(count) > limit_) corruptZip();
        bytes.append(data, qsizetype(count));
    }
    QByteArray bytes;

private:
    std::int64_t limit_;
};

}  // namespace

// Cancellation is cooperative: it takes effect where the running operation calls this, between
// files and chunks, and surfaces as the error "map_cancelled".
void MapPackageCancellation::check() const { require(!cancelled_, "map_cancelled"); }

void requireContainedMapPath(const QString& entry, const QString& root) {
    requireContainedPath(entry, root, "invalid_map_path");
}

// Returns all the described files or throws. "invalid_map_package" means that the archive's
// entries differ from the description, "invalid_zip" that the archive's structure or data is
// damaged or of an unsupported kind. Nothing is written to disk here.
QMap<QString, QByteArray> unpackMapPackageZip(const QByteArray& zip, const MapPackageSpec& spec) {
    ZipArchive archive(zip);
    if (!archive.hasEndRecord()) corruptZip();
    // The declared count is compared before the directory is read, so an archive with a different
    // number of entries is turned away early.
    require(archive.declaredEntryCount() == spec.files.size(), "invalid_map_package");
    const std::vector<ZipEntry> entries = archive.readDirectory();
    const std::vector<EntryKind> kinds = entryKinds(zip, entries.size());
    QSet<QByteArray> names;
    for (const ZipEntry& entry : entries) names.insert(entry.name);
    // Equal counts, distinct names and the lookup below together make a one-to-one match: with no
    // unknown and no repeated entry, none of the described files can be missing.
    require(entries.size() == spec.files.size() && names.size() == qsizetype(entries.size()), "invalid_map_package");

    QMap<QString, QByteArray> files;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ZipEntry& entry = entries[i];
        const MapPackageFile* described = nullptr;
        for (const MapPackageFile& file : spec.files)
            if (file.name.toUtf8() == entry.name) described = &file;
        // An unknown name leaves the pointer null, so this test has to come first in the
        // condition.
        require(described && isRegularFile(entry, kinds[i]) && entry.uncompressedSize == std::uint64_t(described->size),
                "invalid_map_package");
        const ZipLocalHeader local = archive.localHeader(entry);
        // The name is stored twice, in the directory and before the data, and both must agree. Bit
        // 0 of the flags marks an encrypted entry, which is not supported.
        if (local.name != entry.name || (entry.flags & 1) != 0) corruptZip();
        const QByteArrayView raw = archive.rawData(entry);
        if (std::uint64_t(raw.size()) != entry.compressedSize) corruptZip();
        QByteArray bytes;
        // Method 0 stores the bytes unchanged and method 8 is raw deflate; other methods are
        // refused.
        if (entry.method == 0) {
            bytes = raw.toByteArray();
        } else if (entry.method == 8) {
            BoundedSink sink(described->size);
            if (!inflateRaw(raw, sink)) corruptZip();
            bytes = std::move(sink.bytes);
        } else {
            corruptZip();
        }
        // The length check also catches a stream that ends short, which the sink's upper bound
        // does not. The SHA-256 of each file is compared later, in install.
        if (bytes.size() != described->size || zipCrc32(bytes) != entry.crc32) corruptZip();
        files.insert(described->name, bytes);
    }
    return files;
}

MapPackageManager::MapPackageManager(QString root, MapPackageSpec spec, MapPackageSettings settings)
    : root_(std::move(root)),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      renameFolder_([](const QString& from, const QString& to) { return QDir().rename(from, to); }) {}

// The fingerprint in the name gives each version of a package its own folder, and the staging
// folder below shares it, so an interrupted installation is continued only by the same version.
QString MapPackageManager::activeName() const { return spec_.id + QLatin1Char('-') + spec_.fingerprint(); }
QString MapPackageManager::stagingName() const { return QStringLiteral(".partial-") + activeName(); }
// Named by the ZIP's digest, so the beginning of one ZIP is not continued with the bytes of
// another.
QString MapPackageManager::downloadName() const {
    return QStringLiteral(".download-") + spec_.id + QLatin1Char('-') + spec_.zipSha256 + QStringLiteral(".part");
}

QCoro::Task<QByteArray> MapPackageManager::loadBundledAsset(QString key) {
    // The static initialiser registers the resources once, on the first call, and must run before
    // the file is opened.
    static const bool registered = (initMapPackageResources(), true);
    (void)registered;
    const QString path = QStringLiteral(":/thalassix/packages/thalassix_shared/") + key;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fileSystemError(QStringLiteral("no such asset"), key);
    co_return file.readAll();
}

QString MapPackageManager::takeRoot() const {
    // An empty path would otherwise be taken as the current working directory.
    if (root_.isEmpty()) fileSystemError(QStringLiteral("cannot create"), root_);
    // The packages folder is one of the app's folders beside the logbook: a link in its place is
    // refused like a link inside it. Links above it are the user's own.
    const QString beside = QFileInfo(QDir::cleanPath(QDir(root_).absolutePath())).path();
    if (!QDir().mkpath(beside)) fileSystemError(QStringLiteral("cannot create"), beside);
    makeContainedFolder(root_, beside, "invalid_map_path");
    // Not resolved: a link swapped in after the check must not become the root the files are
    // opened under; they are opened step by step from the folder beside it.
    return QDir::cleanPath(QDir(root_).absolutePath());
}

QString MapPackageManager::activeFolder(const QString& root) const {
    // The id and the digest become part of a path, so the description is checked before the name
    // is built from it.
    checkMapPackageSpec(spec_);
    const QString folder = root + QLatin1Char('/') + activeName();
    requireContainedMapPath(folder, root);
    return folder;
}

// Reads the whole package into memory, keyed by file name, and fails at the first file that does
// not match. With "ready" the marker is checked first; install passes false for the staging
// folder, where the marker is not yet written.
QCoro::Task<QMap<QString, QByteArray>> MapPackageManager::readVerified(QString folder, bool ready) {
    const QString root = takeRoot();
    requireContainedMapPath(folder, root);
    if (ready) {
        const QString marker = folder + QLatin1Char('/') + QLatin1String(kReady);
        requireContainedMapPath(marker, root);
        const QByteArray content = readWhole(marker);
        // The exact length is required as well, so a cut marker or one with a trailing line break
        // fails.
        require(content.size() == 64 && QString::fromLatin1(content) == spec_.fingerprint(), "map_package_incomplete");
    }
    QMap<QString, QByteArray> files;
    for (const MapPackageFile& file : spec_.files) {
        const QString path = folder + QLatin1Char('/') + file.name;
        requireContainedMapPath(path, root);
        const QFileInfo info(path);
        if (!info.exists()) fileSystemError(QStringLiteral("missing"), path);
        // A wrong size is found here without reading the file. The length is compared again after
        // reading, since the file may have changed in between.
        require(info.size() == file.size, "map_package_checksum");
        QByteArray bytes = readWhole(path);
        require(bytes.size() == file.size && sha256Of(bytes) == file.sha256, "map_package_checksum");
        files.insert(file.name, bytes);
        co_await yieldToEventLoop();
    }
    co_return files;
}

// Reads and hashes the whole package on each call, so it is not a cheap query. CodedError and
// StorageError both mean "not installed"; other exceptions reach the caller.
QCoro::Task<bool> MapPackageManager::isInstalled() {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    try {
        const QString root = takeRoot();
        co_await readVerified(activeFolder(root), true);
        co_return true;
    } catch (const CodedError&) {
        co_return false;
    } catch (const StorageError&) {
        co_return false;
    }
}

// Tells only that a staging folder or a download file exists, not that its bytes can be resumed.
// Unlike in isInstalled, errors are passed on to the caller.
QCoro::Task<bool> MapPackageManager::hasPartial() {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    const QString root = takeRoot();
    checkMapPackageSpec(spec_);
    const QString staging = root + QLatin1Char('/') + stagingName();
    const QString downloadFile = root + QLatin1Char('/') + downloadName();
    requireContainedMapPath(staging, root);
    requireContainedMapPath(downloadFile, root);
    co_return present(staging) || present(downloadFile);
}

QCoro::Task<std::unique_ptr<MapRegion>> MapPackageManager::open() {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    const QString root = takeRoot();
    const QMap<QString, QByteArray> files = co_await readVerified(activeFolder(root), true);
    co_return co_await MapRegion::fromVerified(files, spec_);
}

// Builds the package in the staging folder file by file, then puts it in place by renaming. The
// active folder is untouched until then, so a failure or cancellation before the swap keeps the
// earlier installation, and the staged files remain for the next call to resume.
QCoro::Task<void> MapPackageManager::install(Source source, std::shared_ptr<MapPackageCancellation> cancellation,
                                             Progress onProgress) {
    checkMapPackageSpec(spec_);
    // The test and the setting of the flag have no suspension between them, so two calls on one
    // event loop cannot both get through.
    require(!busy_, "map_package_busy");
    BusyScope busy(busy_);
    const std::int64_t total = spec_.bytes();
    auto report = [&onProgress, total](std::int64_t done) {
        if (onProgress) onProgress(done, total);
    };

    const QString root = takeRoot();
    const QString staging = root + QLatin1Char('/') + stagingName();
    requireContainedMapPath(staging, root);
    // The staging folder is opened once, without following a link on the way from the folder
    // beside the packages; every part is written, checked and named in that handle.
    const ConfinedFolder staged(staging, QFileInfo(root).path(), true, "invalid_map_path");

    // Bytes of the files already finished; progress within a file is added on top of it.
    std::int64_t offset = 0;
    for (const MapPackageFile& file : spec_.files) {
        cancellation->check();
        const QByteArray bytes = co_await source(file);
        const QString digest = sha256Of(bytes);
        // The source's bytes are verified before anything is written, so the resume checks below
        // can use them as the reference.
        require(bytes.size() == file.size && digest == file.sha256, "map_package_checksum");
        const QString target = file.name;
        const QString part = target + QStringLiteral(".part");
        requireContainedMapPath(staging + QLatin1Char('/') + target, root);
        requireContainedMapPath(staging + QLatin1Char('/') + part, root);

        bool complete = false;
        // A missing file measures 0, which never equals a described size, as those are at least 1.
        // Comparing sizes first saves hashing a file that cannot match.
        if (sizeIn(staged, target) == file.size) {
            const QString onDisk = co_await fileSha256(staged, target);
            complete = onDisk == digest;
        }
        if (complete) {
            offset += file.size;
            report(offset);
            continue;
        }

        // Resume a part file only when its bytes are the start of the file.
        qsizetype resume = 0;
        if (staged.kindOf(part) != ConfinedFolder::Kind::None) {
            const qint64 length = sizeIn(staged, part);
            if (length <= bytes.size()) {
                const QString onDisk = co_await fileSha256(staged, part);
                // For a part file of 100000 bytes and a file of 250646, the digest on disk is
                // compared with that of the first 100000 bytes. If they agree, the other 150646
                // are appended; otherwise the part is truncated and written anew.
                if (onDisk == sha256Of(bytes.left(qsizetype(length)))) resume = qsizetype(length);
            }
        }
        {
            QFile out;
            const auto mode =
                resume > 0 ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
            if (!staged.open(out, part, mode)) fileSystemError(QStringLiteral("cannot write"), staged.filePath(part));
            // A part file that is already whole skips the loop and goes straight to the renaming.
            while (resume < bytes.size()) {
                cancellation->check();
                const qsizetype n = std::min<qsizetype>(kChunkBytes, bytes.size() - resume);
                if (out.write(bytes.constData() + resume, n) != n)
                    fileSystemError(QStringLiteral("cannot write"), staged.filePath(part));
                resume += n;
                report(offset + resume);
                co_await yieldToEventLoop();
            }
            if (!out.flush()) fileSystemError(QStringLiteral("cannot write"), staged.filePath(part));
        }
        cancellation->check();
        // A file still under this name failed the size or digest check above, so it gives way to
        // the new part. The part was closed at the end of the block above, before it is renamed.
        removeIn(staged, target);
        if (!staged.rename(part, target)) fileSystemError(QStringLiteral("cannot rename"), staged.filePath(part));
        offset += file.size;
    }

    // The staged package must open before it is marked complete.
    {
        // Reads the files back from disk, so the check covers what was stored and not the bytes in
        // memory. The region is opened only as a test and disposed at once.
        const QMap<QString, QByteArray> files = co_await readVerified(staging, false);
        std::unique_ptr<MapRegion> region = co_await MapRegion::fromVerified(files, spec_);
        region->dispose();
    }
    cancellation->check();
    // From here on a cancellation no longer stops the installation.

    {
        // Written beside its name and renamed, in the folder's handle.
        const QString marker = QLatin1String(kReady);
        const QString written = marker + QStringLiteral(".new");
        QFile out;
        const QByteArray fingerprint = spec_.fingerprint().toLatin1();
        // The content is flushed to disk before the renaming, so the marker's final name does not
        // appear ahead of its content.
        if (!staged.open(out, written, QIODevice::WriteOnly | QIODevice::Truncate) ||
            out.write(fingerprint) != fingerprint.size() || !flushToDisk(out))
            fileSystemError(QStringLiteral("cannot write"), staged.filePath(marker));
        out.close();
        if (!staged.rename(written, marker)) fileSystemError(QStringLiteral("cannot write"), staged.filePath(marker));
    }

    const QString active = activeFolder(root);
    QString retired;
    // A folder of this name holds the same version, perhaps damaged. It is moved aside because a
    // folder cannot be renamed onto one that has files in it; the random suffix avoids a clash
    // with an earlier leftover.
    if (present(active)) {
        retired = root + QStringLiteral("/.retired-") + newUuidText();
        requireContainedMapPath(retired, root);
        if (!renameFolder_(active, retired)) fileSystemError(QStringLiteral("cannot rename"), active);
    }
    if (!renameFolder_(staging, active)) {
        // Tries to put the earlier folder back under its name; the caller gets the error either
        // way.
        if (!retired.isEmpty()) renameFolder_(retired, active);
        fileSystemError(QStringLiteral("cannot rename"), staging);
    }
    // Runs after the new package is in place, so an error while deleting the old files reaches the
    // caller although the new version is already active.
    if (!retired.isEmpty()) removeKnownFiles(retired, root);
    report(total);
}

QCoro::Task<void> MapPackageManager::installBundled(std::shared_ptr<MapPackageCancellation> cancellation,
                                                    Progress onProgress) {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    AssetLoader loader = loadAsset_ ? loadAsset_ : AssetLoader(&MapPackageManager::loadBundledAsset);
    const MapPackageSpec spec = spec_;
    // Captures copies of the loader and the description, because install calls the source again
    // after it has been suspended.
    Source source = [loader, spec](const MapPackageFile& file) { return loader(mapPackageAssetKey(spec, file.name)); };
    co_await install(std::move(source), std::move(cancellation), std::move(onProgress));
}

// Brings the ZIP file to its full size, verifies it and returns the unpacked files. An incomplete
// file stays on disk, so a later call continues from its length. The caller holds the busy flag
// and keeps the referenced arguments alive until the task ends.
QCoro::Task<QMap<QString, QByteArray>> MapPackageManager::transfer(const QString& root,
                                                                   MapPackageCancellation& cancellation,
                                                                   const Progress& onProgress) {
    const QString name = downloadName();
    // The packages folder is opened once, without following a link at it; the download is
    // measured, written, hashed and read in that handle.
    const ConfinedFolder packages(root, QFileInfo(root).path(), true, "invalid_map_path");
    std::unique_ptr<PackageDownloadClient> client =
        clientFactory_ ? clientFactory_() : makeNetworkPackageDownloadClient();
    // Declared after the client and therefore destroyed before it, so the client is closed on each
    // way out while it still exists.
    struct CloseScope {
        PackageDownloadClient* client;
        ~CloseScope() { client->close(); }
    } closeAtEnd{client.get()};

    const std::int64_t size = spec_.zipSize;
    std::int64_t received = sizeIn(packages, name);
    // A file longer than the ZIP cannot be its beginning, so it is dropped. One of exactly the
    // right size skips the network and goes on to the digest check.
    if (received > size) {
        removeIn(packages, name);
        received = 0;
    }
    if (received < size) {
        cancellation.check();
        // The whole transfer has a deadline by the bytes still to come: past it the client is
        // closed, which ends the request or the body that is being waited for.
        QObject context;
        bool late = false;
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.setTimerType(Qt::PreciseTimer);
        QObject::connect(&deadline, &QTimer::timeout, &context, [&late, &client] {
            late = true;
            client->close();
        });
        // At least 1, so the division below is always defined.
        const std::int64_t rate = std::max<std::int64_t>(1, settings_.slowestDownloadBytesPerSecond);
        // For a whole ZIP of 221390 bytes at 16384 bytes per second this is 60000 + 13512 = 73512
        // ms. A resumed transfer gets less time, as only the missing bytes count.
        deadline.start(settings_.downloadSlack + std::chrono::milliseconds((size - received) * 1000 / rate));
        try {
            co_await receive(*client, packages, name, received, size, cancellation, onProgress);
        } catch (...) {
            // Closing the client makes the pending wait fail with an error of its own; the flag
            // tells that case from other failures and reports it as a timeout.
            if (late) throw platform::HttpClientException(QStringLiteral("no data in time"), spec_.zipUrl);
            throw;
        }
    }
    cancellation.check();
    // Measured again on disk, which catches a body that ended early without an error. The short
    // file is kept for resuming.
    require(sizeIn(packages, name) == size, "map_package_incomplete");
    const QString digest = co_await fileSha256(packages, name);
    if (digest != spec_.zipSha256) {
        // Without this removal the next attempt would find a file of full size, skip the transfer
        // and fail on the same bytes again.
        removeIn(packages, name);
        throw DataValidationException(QStringLiteral("map_package_checksum"));
    }
    co_return unpackMapPackageZip(readWhole(packages, name), spec_);
}

QCoro::Task<void> MapPackageManager::receive(PackageDownloadClient& client, const ConfinedFolder& packages,
                                             const QString& name, std::int64_t received, std::int64_t size,
                                             MapPackageCancellation& cancellation, const Progress& onProgress) {
    {
        platform::HttpHeaders headers;
        // With 100000 bytes on disk this asks for "bytes=100000-", everything from the first
        // missing byte.
        if (received > 0) headers.insert(QStringLiteral("Range"), QStringLiteral("bytes=%1-").arg(received));
        std::unique_ptr<PackageDownloadAnswer> answer = co_await client.get(spec_.zipUrl, headers);
        require(answer->status() == 200 || answer->status() == 206, "map_download_failed");
        if (answer->status() == 200) {
            // Status 200 carries the whole ZIP even if a range was asked for, so counting starts
            // again and the file is truncated below.
            received = 0;
        } else {
            // For 100000 bytes on disk and a ZIP of 221390 the answer must say "bytes
            // 100000-221389/221390". Any other range would not join up with the bytes already
            // there.
            const QString expected = QStringLiteral("bytes %1-%2/%3").arg(received).arg(size - 1).arg(size);
            require(answer->header(QStringLiteral("content-range")) == expected, "map_download_failed");
        }
        QFile out;
        const auto mode =
            received > 0 ? QIODevice::WriteOnly | QIODevice::Append : QIODevice::WriteOnly | QIODevice::Truncate;
        if (!packages.open(out, name, mode)) fileSystemError(QStringLiteral("cannot write"), packages.filePath(name));
        for (;;) {
            const QByteArray chunk = co_await answer->next();
            if (chunk.isEmpty()) break;
            cancellation.check();
            // Checked before writing, so a body that is too long never makes the file larger than
            // the ZIP.
            require(received + chunk.size() <= size, "map_package_checksum");
            if (out.write(chunk) != chunk.size())
                fileSystemError(QStringLiteral("cannot write"), packages.filePath(name));
            received += chunk.size();
            if (onProgress) onProgress(received, size);
        }
        if (!out.flush()) fileSystemError(QStringLiteral("cannot write"), packages.filePath(name));
    }
}

QCoro::Task<void> MapPackageManager::download(std::shared_ptr<MapPackageCancellation> cancellation,
                                              Progress onProgress) {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    checkMapPackageSpec(spec_);
    require(matchesWhole(spec_.zipSha256, "[a-f0-9]{64}"), "map_download_unavailable");
    const QUrl url(spec_.zipUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    bool hostAllowed = false;
    // Hosts must match as a whole, ignoring case; a subdomain of an allowed host is not allowed by
    // it.
    for (const QString& allowed : settings_.allowedHosts) hostAllowed = hostAllowed || allowed.toLower() == host;
    // Plain http only to this machine: the local service, in-process or as its program.
    const bool schemeAllowed =
        scheme == QLatin1String("https") || (scheme == QLatin1String("http") && host == QLatin1String("127.0.0.1"));
    require(url.isValid() && !host.isEmpty() && schemeAllowed && hostAllowed && url.userInfo().isEmpty() &&
                !url.hasFragment(),
            "invalid_map_source");

    const QString root = takeRoot();
    const QString path = root + QLatin1Char('/') + downloadName();
    requireContainedMapPath(path, root);
    require(!busy_, "map_package_busy");
    QMap<QString, QByteArray> files;
    {
        // The scope ends before install is called. Were the flag still set, install would refuse
        // with "map_package_busy".
        BusyScope busy(busy_);
        files = co_await transfer(root, *cancellation, onProgress);
    }
    // This lambda is a coroutine that reads its capture through the closure, so the closure must
    // outlive each task it returns. install ensures that by holding the source as its own
    // parameter.
    Source source = [files](const MapPackageFile& file) -> QCoro::Task<QByteArray> {
        co_return files.value(file.name);
    };
    // No progress is passed on: the transfer counted bytes of the ZIP, while install would count
    // unpacked bytes and start again from the beginning.
    co_await install(std::move(source), cancellation, {});
    // Deleted only after a successful installation, so a failed or cancelled one can be repeated
    // without another transfer.
    removeIn(ConfinedFolder(root, QFileInfo(root).path(), true, "invalid_map_path"), downloadName());
}

// Renames the active folder before deleting its files, so the package leaves its name in one step
// and a deletion that stops halfway does not leave a partial package there. Staging and download
// files are not touched.
QCoro::Task<void> MapPackageManager::remove() {
    co_await nextTurn();  // a check that fails at once still answers from the event loop
    require(!busy_, "map_package_busy");
    BusyScope busy(busy_);
    const QString root = takeRoot();
    const QString active = activeFolder(root);
    if (present(active)) {
        const QString removed = root + QStringLiteral("/.removed-") + newUuidText();
        requireContainedMapPath(removed, root);
        if (!renameFolder_(active, removed)) fileSystemError(QStringLiteral("cannot rename"), active);
        removeKnownFiles(removed, root);
    }
    co_return;
}

// Deletes only the files named in the description and the marker, never the folder's whole
// content.
void MapPackageManager::removeKnownFiles(const QString& folder, const QString& root) const {
    requireContainedMapPath(folder, root);
    QStringList known;
    for (const MapPackageFile& file : spec_.files) known << file.name;
    known << QLatin1String(kReady);
    {
        // Removed in the folder's handle: a link swapped in for the folder never leads a removal
        // to files of the same names elsewhere.
        const ConfinedFolder opened(folder, QFileInfo(root).path(), false, "invalid_map_path");
        for (const QString& name : known) {
            requireContainedMapPath(folder + QLatin1Char('/') + name, root);
            removeIn(opened, name);
        }
    }
    QDir dir(folder);
    // A file not listed above, hidden or not, keeps the folder in place. The folder's handle has
    // been released by now, with the end of the block above.
    if (dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) dir.rmdir(folder);
}

}  // namespace thalassix
