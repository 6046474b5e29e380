// The package manager on a real packages folder: installing the included copy, verifying,
// cancelling and resuming, the swap, removal, and the path and link checks.

#include "region_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>

namespace thxmap {
namespace {

using thalassix::MapPackageCancellation;
using thalassix::MapPackageManager;

// Each test works in its own temporary folder, which is deleted with the fixture. The helpers
// build paths from the names the manager reports, so the tests do not fix how those folders are
// called.
class PackageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        root_ = dir_.filePath(QStringLiteral("map-packages"));
    }

    QString path(const QString& name) const { return root_ + QLatin1Char('/') + name; }
    QString active(const MapPackageManager& m) const { return path(m.activeName()); }
    QString staging(const MapPackageManager& m) const { return path(m.stagingName()); }

    // A failure is thrown out of the task and ends the test, so callers may rely on a complete
    // package afterwards.
    void install(MapPackageManager& manager) {
        runTask(manager.installBundled(std::make_shared<MapPackageCancellation>()), 30000);
    }

    // A file that cannot be opened reads as empty, so a comparison with expected content fails
    // instead of crashing.
    static QByteArray read(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // A failed ASSERT leaves this helper alone, not the calling test.
    static void write(const QString& file, const QByteArray& bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    QTemporaryDir dir_;
    QString root_;
};

TEST_F(PackageManagerTest, InstallsTheIncludedCopyAndOpensIt) {
    MapPackageManager manager(root_);
    EXPECT_FALSE(runTask(manager.isInstalled()));
    EXPECT_FALSE(runTask(manager.hasPartial()));

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    runTask(manager.installBundled(std::make_shared<MapPackageCancellation>(),
                                   [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); }),
            30000);
    const std::int64_t total = manager.spec().bytes();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    // Reports may repeat a value but may not go backwards, also not at the change from one file to
    // the next.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].first, progress[i].first);

    EXPECT_TRUE(runTask(manager.isInstalled()));
    EXPECT_FALSE(runTask(manager.hasPartial()));
    // The staging folder becomes the active one by a rename, so it no longer exists under its old
    // name.
    EXPECT_FALSE(QFileInfo::exists(staging(manager)));
    // The marker holds the fingerprint of the description, which ties the folder to exactly this
    // package version.
    EXPECT_EQ(read(active(manager) + QStringLiteral("/READY")), manager.spec().fingerprint().toLatin1());
    // Five package files and the marker.
    EXPECT_EQ(QDir(active(manager)).entryList(QDir::Files).size(), 6);

    auto region = runTask(manager.open(), 30000);
    EXPECT_EQ(region->sites().size(), 18u);
    EXPECT_EQ(region->species().size(), 50u);
    region->dispose();
}

TEST_F(PackageManagerTest, AChangedByteIsCaughtAtTheNextOpen) {
    MapPackageManager manager(root_);
    install(manager);
    const QString sites = active(manager) + QStringLiteral("/sites.geojson");
    QByteArray bytes = read(sites);
    // One flipped bit leaves the file size as described, so the digest has to catch it.
    bytes[10] = char(bytes[10] ^ 0x20);
    write(sites, bytes);
    EXPECT_EQ(taskCode(manager.open()), "map_package_checksum");
    // Asked after the failed open: the damaged package no longer counts as installed.
    EXPECT_FALSE(runTask(manager.isInstalled()));

    // Truncated, or a marker that names another version: not installed either.
    install(manager);
    // The installation just before put a good package back, so the short file is the sole fault
    // here. The same holds for the marker below.
    write(sites, read(sites).left(100));
    EXPECT_FALSE(runTask(manager.isInstalled()));
    install(manager);
    write(active(manager) + QStringLiteral("/READY"), QByteArray(64, 'a'));
    EXPECT_FALSE(runTask(manager.isInstalled()));
    // A marker that does not match is reported as incomplete, although the five files themselves
    // are whole.
    EXPECT_EQ(taskCode(manager.open()), "map_package_incomplete");
    QFile::remove(active(manager) + QStringLiteral("/READY"));
    EXPECT_FALSE(runTask(manager.isInstalled()));
}

TEST_F(PackageManagerTest, CancelledInstallationResumesFromTheStagingFolder) {
    MapPackageManager manager(root_);
    auto cancellation = std::make_shared<MapPackageCancellation>();
    // Cancel in the middle of the basemap, the second file.
    const std::int64_t manifestSize = manager.spec().files[0].size;
    // The callback gets the sum over all files, so the manifest's size is added to reach two
    // chunks into the second file.
    const std::int64_t stopAt = manifestSize + 2 * MapPackageManager::kChunkBytes;
    auto stop = [&](std::int64_t done, std::int64_t) {
        if (done >= stopAt) cancellation->cancel();
    };
    EXPECT_EQ(taskCode(manager.installBundled(cancellation, stop)), "map_cancelled");
    EXPECT_FALSE(manager.busy());
    EXPECT_TRUE(runTask(manager.hasPartial()));
    EXPECT_FALSE(runTask(manager.isInstalled()));
    const QString part = staging(manager) + QStringLiteral("/sharm-el-sheikh.pmtiles.part");
    // The cancellation takes effect before a third chunk is written, and what was written stays
    // under the .part name. The finished manifest already has its final name.
    EXPECT_EQ(QFileInfo(part).size(), 2 * MapPackageManager::kChunkBytes);
    EXPECT_TRUE(QFileInfo::exists(staging(manager) + QStringLiteral("/manifest.json")));

    // The next run counts the complete file at once and goes on from the part file's end.
    std::vector<std::int64_t> done;
    runTask(manager.installBundled(std::make_shared<MapPackageCancellation>(),
                                   [&](std::int64_t d, std::int64_t) { done.push_back(d); }),
            30000);
    ASSERT_GE(done.size(), 2u);
    // The manifest is not copied again; it is counted in one step as the first report.
    EXPECT_EQ(done[0], manifestSize);
    // The two kept chunks get no report of their own, so the next one comes after the third chunk.
    // A file started over would have reported the manifest plus one chunk here.
    EXPECT_EQ(done[1], manifestSize + 3 * MapPackageManager::kChunkBytes);
    EXPECT_TRUE(runTask(manager.isInstalled()));
    EXPECT_FALSE(runTask(manager.hasPartial()));
}

TEST_F(PackageManagerTest, APartFileThatDoesNotMatchIsRewritten) {
    MapPackageManager manager(root_);
    QDir().mkpath(staging(manager));
    const qint64 basemap = manager.spec().files[1].size;
    // The first file is shorter than the basemap and could be taken for an interrupted copy; the
    // second is one byte too long. Either way a single installation has to end with a valid
    // package.
    for (const QByteArray& wrong : {QByteArray(1000, 'x'), QByteArray(qsizetype(basemap + 1), 'x')}) {
        write(staging(manager) + QStringLiteral("/sharm-el-sheikh.pmtiles.part"), wrong);
        install(manager);
        EXPECT_TRUE(runTask(manager.isInstalled()));
        runTask(manager.remove());
        // The removal took the staging folder away, and the next round writes its part file there.
        QDir().mkpath(staging(manager));
    }
}

TEST_F(PackageManagerTest, SwapReplacesTheOldFolderAndAFailedRenameKeepsIt) {
    MapPackageManager manager(root_);
    install(manager);
    // A file of our own in the active folder: the retired folder keeps it and stays.
    write(active(manager) + QStringLiteral("/notes.txt"), "mine");
    install(manager);
    EXPECT_TRUE(runTask(manager.isInstalled()));
    // The name starts with a dot, so the folder is listed only when hidden entries are asked for.
    QStringList retired = QDir(root_).entryList({QStringLiteral(".retired-*")}, QDir::Dirs | QDir::Hidden);
    ASSERT_EQ(retired.size(), 1);
    EXPECT_EQ(QDir(path(retired[0])).entryList(QDir::Files), QStringList{QStringLiteral("notes.txt")});

    // Staging → active fails: the former package takes its place again and stays usable.
    const QString stagingPath = staging(manager);
    manager.setFolderRename([&](const QString& from, const QString& to) {
        // Only the step that starts from the staging folder fails. Moving the old package aside
        // and back must work, or the recovery could not be seen.
        if (QFileInfo(from).fileName() == QFileInfo(stagingPath).fileName()) return false;
        return QDir().rename(from, to);
    });
    EXPECT_EQ(taskCode(manager.installBundled(std::make_shared<MapPackageCancellation>())), "<other>");
    EXPECT_TRUE(runTask(manager.isInstalled()));
    EXPECT_TRUE(runTask(manager.hasPartial()));  // the complete staging folder waits for the next run
    auto region = runTask(manager.open(), 30000);
    region->dispose();

    // With a working rename again, the next installation completes the swap and uses up the
    // staging folder.
    manager.setFolderRename([](const QString& from, const QString& to) { return QDir().rename(from, to); });
    install(manager);
    EXPECT_TRUE(runTask(manager.isInstalled()));
    EXPECT_FALSE(runTask(manager.hasPartial()));
}

TEST_F(PackageManagerTest, RemovalAndBusy) {
    MapPackageManager manager(root_);
    runTask(manager.remove());  // nothing installed: nothing happens
    install(manager);
    runTask(manager.remove());
    EXPECT_FALSE(runTask(manager.isInstalled()));
    EXPECT_FALSE(QFileInfo::exists(active(manager)));
    // Hidden entries are included, so a leftover folder with a dotted name would show.
    EXPECT_TRUE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    // While one installation runs, a second one, a download and a removal are refused. The
    // first installation is held at its first file until those answers are in.
    QPromise<void> gate;
    // A promise has to be started before it can be finished; until then the future keeps its
    // waiters suspended.
    gate.start();
    QFuture<void> opened = gate.future();
    bool reached = false;
    // The loader notes that it was reached, then waits at the gate, which leaves the installation
    // halfway with the manager busy.
    manager.setAssetLoader([&reached, opened](QString key) -> QCoro::Task<QByteArray> {
        reached = true;
        co_await opened;
        co_return co_await MapPackageManager::loadBundledAsset(std::move(key));
    });
    bool finished = false;
    // The lambda is kept in a variable because the coroutine reaches its captures through that
    // object, which must outlive the run.
    auto running = [&]() -> QCoro::Task<void> {
        co_await manager.installBundled(std::make_shared<MapPackageCancellation>());
        finished = true;
    };
    auto task = running();
    // The refusals mean something only once the first installation is under way, so the test waits
    // for its first file request.
    ASSERT_TRUE(thxtest::waitUntil([&] { return reached; }));
    EXPECT_TRUE(manager.busy());
    EXPECT_EQ(taskCode(manager.installBundled(std::make_shared<MapPackageCancellation>())), "map_package_busy");
    EXPECT_EQ(taskCode(manager.remove()), "map_package_busy");
    EXPECT_EQ(taskCode(manager.download(std::make_shared<MapPackageCancellation>(), [](std::int64_t, std::int64_t) {})),
              "map_package_busy");
    // The refusals came back while the first run was still held, so they did not wait in line for
    // it.
    EXPECT_FALSE(finished);
    gate.finish();
    // The coroutine uses local variables of this test, so it has to end before they go out of
    // scope.
    ASSERT_TRUE(thxtest::waitUntil([&] { return finished; }, 30000));
    EXPECT_FALSE(manager.busy());
    EXPECT_TRUE(runTask(manager.isInstalled()));
}

TEST_F(PackageManagerTest, LinksAndPathsOutsideTheFolderAreRefused) {
    MapPackageManager manager(root_);
    QDir().mkpath(root_);
    const QString outside = dir_.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(outside);

    // A link in place of the staging folder.
    ASSERT_TRUE(QFile::link(outside, staging(manager)));
    EXPECT_EQ(taskCode(manager.installBundled(std::make_shared<MapPackageCancellation>())), "invalid_map_path");
    // Nothing was written through the link into the folder it points to.
    EXPECT_TRUE(QDir(outside).isEmpty());
    QFile::remove(staging(manager));

    // A link in place of a package file inside the staging folder.
    QDir().mkpath(staging(manager));
    // The target does not exist. A check that asks whether the file exists would follow the link
    // and answer no, so the link itself has to be detected.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/x"), staging(manager) + QStringLiteral("/manifest.json")));
    EXPECT_EQ(taskCode(manager.installBundled(std::make_shared<MapPackageCancellation>())), "invalid_map_path");
    QFile::remove(staging(manager) + QStringLiteral("/manifest.json"));

    // A link in place of the marker of an installed package.
    install(manager);
    const QString marker = active(manager) + QStringLiteral("/READY");
    // The outside file holds the correct fingerprint, so reading through the link would accept it.
    // Being a link is the one reason to refuse.
    write(outside + QStringLiteral("/READY"), manager.spec().fingerprint().toLatin1());
    QFile::remove(marker);
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/READY"), marker));
    // The same fault shows in two ways: the query answers false, while opening fails with the path
    // code.
    EXPECT_FALSE(runTask(manager.isInstalled()));
    EXPECT_EQ(taskCode(manager.open()), "invalid_map_path");

    struct Case {
        QString entry;
        const char* code;
    };
    // Paths are compared after resolving "..": "/a/../b" ends inside the root, while the root
    // itself does not count as an entry in it. The "-x/a" case begins with the same text as the
    // root but lies in a sibling folder, so a plain prefix comparison would let it through.
    const std::vector<Case> cases{
        {root_ + QStringLiteral("/a"), ""},
        {root_ + QStringLiteral("/a/../b"), ""},
        {root_, "invalid_map_path"},
        {root_ + QStringLiteral("/"), "invalid_map_path"},
        {root_ + QStringLiteral("/.."), "invalid_map_path"},
        {root_ + QStringLiteral("/../elsewhere"), "invalid_map_path"},
        {root_ + QStringLiteral("-x/a"), "invalid_map_path"},
        {outside, "invalid_map_path"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf([&] { thalassix::requireContainedMapPath(c.entry, root_); }), c.code) << c.entry.toStdString();
    // A link inside the folder that leads out of it.
    ASSERT_TRUE(QFile::link(outside, root_ + QStringLiteral("/out")));
    // Read as text, this path lies inside the root; it leaves only when the link is resolved.
    EXPECT_EQ(codeOf([&] { thalassix::requireContainedMapPath(root_ + QStringLiteral("/out/file"), root_); }),
              "invalid_map_path");

    // The packages folder itself a link to a folder outside: nothing is installed there.
    const QString elsewhere = dir_.filePath(QStringLiteral("elsewhere-packages"));
    QDir().mkpath(elsewhere);
    const QString linked = dir_.filePath(QStringLiteral("linked-packages"));
    ASSERT_TRUE(QFile::link(elsewhere, linked));
    MapPackageManager throughLink(linked);
    EXPECT_EQ(taskCode(throughLink.installBundled(std::make_shared<MapPackageCancellation>())), "invalid_map_path");
    EXPECT_FALSE(runTask(throughLink.isInstalled()));
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
}

TEST_F(PackageManagerTest, ABadDescriptionTouchesNothing) {
    auto spec = thalassix::builtinMapPackageSpec();
    // Two files of the description now share one name, so they would land on the same path.
    spec.files[2].name = spec.files[3].name;
    MapPackageManager manager(root_, spec);
    EXPECT_EQ(taskCode(manager.installBundled(std::make_shared<MapPackageCancellation>())), "invalid_map_package");
    EXPECT_EQ(taskCode(manager.download(std::make_shared<MapPackageCancellation>(), [](std::int64_t, std::int64_t) {})),
              "invalid_map_package");
    EXPECT_FALSE(runTask(manager.isInstalled()));
    // A folder that was never created also lists as empty, so this holds whether or not the root
    // exists.
    EXPECT_TRUE(QDir(root_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());

    // Without a ZIP digest the included copy still installs; only the download is unavailable.
    auto noZip = thalassix::builtinMapPackageSpec();
    // The digest belongs to the ZIP alone. The included copy is checked against the entries of its
    // single files, which are unchanged.
    noZip.zipSha256.clear();
    MapPackageManager withoutDownload(root_, noZip);
    EXPECT_EQ(taskCode(withoutDownload.download(std::make_shared<MapPackageCancellation>(),
                                                [](std::int64_t, std::int64_t) {})),
              "map_download_unavailable");
    install(withoutDownload);
    EXPECT_TRUE(runTask(withoutDownload.isInstalled()));
}

}  // namespace
}  // namespace thxmap
