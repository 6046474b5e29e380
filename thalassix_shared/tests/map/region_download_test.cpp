// The package download against the test web host: resuming by ranges after a cut, restarting
// on a 200, and refusing a wrong content range, size or digest.

#include "region_fixture.h"

#include "region_package_endpoints.h"

#include <QDir>
#include <QFileInfo>

namespace thxmap {
namespace {

using thalassix::MapPackageCancellation;
using thalassix::MapPackageManager;

// Runs a real manager against a local web host that can be told to misbehave on its next answer.
// Members are destroyed in reverse order, so the manager goes before the host and the folder it
// uses.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        zip_ = bundledZip();
        ASSERT_FALSE(zip_.isEmpty());
        const auto& builtin = thalassix::builtinMapPackageSpec();
        host_ = std::make_unique<thxservice::RegionPackageEndpoints>(thalassix::mapPackageZipPath(builtin.id), zip_);
        ASSERT_TRUE(host_->running());
        // The description is built again with the host's origin, which is known only once the host
        // runs, so that the ZIP address points at it.
        spec_ = thalassix::builtinMapPackageSpec(host_->origin());
        // The loopback address must be listed, or each download would end in invalid_map_source
        // before reaching the host.
        settings_.allowedHosts = {QStringLiteral("thalassix.app"), QStringLiteral("127.0.0.1")};
        manager_ = std::make_unique<MapPackageManager>(dir_.filePath(QStringLiteral("map-packages")), spec_, settings_);
    }

    // The default argument is evaluated at each call, so a call without a token gets a new one
    // that is not cancelled. Progress reports pile up in progress_ over all calls of a test.
    std::string download(
        std::shared_ptr<MapPackageCancellation> cancellation = std::make_shared<MapPackageCancellation>()) {
        return taskCode(manager_->download(std::move(cancellation), [this](std::int64_t done, std::int64_t total) {
            progress_.emplace_back(done, total);
        }));
    }

    QString partPath() const { return manager_->root() + QLatin1Char('/') + manager_->downloadName(); }
    // QFileInfo gives 0 for a missing file, so a size above 0 also proves that the file exists.
    qint64 partSize() const { return QFileInfo(partPath()).size(); }
    // Needs at least one request on record, because it reads the last entry of the list.
    QByteArray lastRange() const { return host_->requests().back().header("range"); }

    QTemporaryDir dir_;
    QByteArray zip_;
    std::unique_ptr<thxservice::RegionPackageEndpoints> host_;
    thalassix::MapPackageSpec spec_;
    thalassix::MapPackageSettings settings_;
    std::unique_ptr<MapPackageManager> manager_;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress_;
};

TEST_F(DownloadTest, DownloadsVerifiesAndInstalls) {
    EXPECT_EQ(download(), "");
    ASSERT_EQ(host_->requests().size(), 1);
    EXPECT_FALSE(host_->requests()[0].hasHeader("range"));
    // Ranges and sizes are counted in bytes of the ZIP itself, so the host is asked not to
    // compress the answer.
    EXPECT_EQ(host_->requests()[0].header("accept-encoding"), "identity");
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::make_pair(spec_.zipSize, spec_.zipSize));
    // The downloaded ZIP is gone after the installation, and with it the partial state.
    EXPECT_FALSE(QFileInfo::exists(partPath()));
    EXPECT_TRUE(runTask(manager_->isInstalled()));
    EXPECT_FALSE(runTask(manager_->hasPartial()));
    auto region = runTask(manager_->open(), 30000);
    EXPECT_EQ(region->sites().size(), 18u);
    region->dispose();
}

TEST_F(DownloadTest, ResumesAfterACutAndRestartsOnA200) {
    host_->cutNext();
    // A broken connection carries no error code of the manager's own, hence the catch-all result.
    EXPECT_EQ(download(), "<other>");
    const qint64 kept = partSize();
    // Both bounds matter: with nothing kept, or with everything kept, the next download would not
    // exercise a resume.
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, spec_.zipSize);
    EXPECT_TRUE(runTask(manager_->hasPartial()));
    EXPECT_FALSE(manager_->busy());

    // Resumed from the kept bytes: only the rest travels.
    EXPECT_EQ(download(), "");
    // If 5000 bytes were kept, the range is "bytes=5000-": it starts at the first missing byte and
    // is open at the end.
    EXPECT_EQ(lastRange(), "bytes=" + QByteArray::number(kept) + "-");
    EXPECT_TRUE(runTask(manager_->isInstalled()));

    // A host that answers a range with the whole file: the file is written again from byte 0.
    runTask(manager_->remove());
    host_->cutNext();
    EXPECT_EQ(download(), "<other>");
    host_->ignoreRangeNext();
    // Appended to the kept bytes, the answer would overrun the described size.
    EXPECT_EQ(download(), "");
    // Shows that a range really was asked for, so the full answer came in place of a partial one.
    EXPECT_TRUE(lastRange().startsWith("bytes="));
    EXPECT_TRUE(runTask(manager_->isInstalled()));
}

TEST_F(DownloadTest, RefusesAWrongContentRangeAndKeepsTheFile) {
    host_->cutNext();
    EXPECT_EQ(download(), "<other>");
    const qint64 kept = partSize();
    host_->wrongContentRangeNext();
    EXPECT_EQ(download(), "map_download_failed");
    // The answer is refused before any of it is written, so the kept bytes remain good for the
    // plain retry below.
    EXPECT_EQ(partSize(), kept);
    EXPECT_FALSE(manager_->busy());
    EXPECT_EQ(download(), "");
}

TEST_F(DownloadTest, RefusesAWrongSizeOrDigest) {
    // More bytes than described.
    host_->serve(zip_ + "x");
    EXPECT_EQ(download(), "map_package_checksum");
    // Surplus bytes are not stored beyond the described size. This also holds when the file has
    // been deleted, as its size then reads as 0.
    EXPECT_LE(partSize(), spec_.zipSize);
    // Removed so that the next case transfers its whole body rather than building on what this one
    // left.
    QFile::remove(partPath());

    // Fewer bytes than described.
    host_->serve(zip_.left(zip_.size() - 1));
    EXPECT_EQ(download(), "map_package_incomplete");
    QFile::remove(partPath());

    // The right size, one byte changed: the file is deleted, so the next attempt starts afresh.
    QByteArray changed = zip_;
    // Flipping one bit in the middle leaves the length as described, so the digest is the one
    // thing that can tell.
    changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
    host_->serve(changed);
    EXPECT_EQ(download(), "map_package_checksum");
    EXPECT_FALSE(QFileInfo::exists(partPath()));
    EXPECT_FALSE(runTask(manager_->isInstalled()));

    host_->serve(zip_);
    EXPECT_EQ(download(), "");
    // The rejected file left nothing to resume from, so the good ZIP is asked for from its start.
    EXPECT_FALSE(host_->requests().back().hasHeader("range"));
}

TEST_F(DownloadTest, CancelAndResume) {
    // Cancelled before anything was asked: no request.
    auto cancelled = std::make_shared<MapPackageCancellation>();
    cancelled->cancel();
    EXPECT_EQ(download(cancelled), "map_cancelled");
    EXPECT_TRUE(host_->requests().isEmpty());

    // Cancelled at the first piece that arrived: what was written stays for the next run.
    auto cancellation = std::make_shared<MapPackageCancellation>();
    // Passed to the manager directly, because the fixture's helper installs its own progress
    // callback and could not cancel from inside it.
    auto stopAtOnce = [&](std::int64_t, std::int64_t) { cancellation->cancel(); };
    EXPECT_EQ(taskCode(manager_->download(cancellation, stopAtOnce)), "map_cancelled");
    EXPECT_GT(partSize(), 0);
    EXPECT_TRUE(runTask(manager_->hasPartial()));
    EXPECT_FALSE(manager_->busy());
    const int requests = int(host_->requests().size());

    EXPECT_EQ(download(), "");
    // At most one more: if the whole ZIP had been written by the time the cancellation took
    // effect, the second run needs no request.
    EXPECT_LE(int(host_->requests().size()), requests + 1);
    EXPECT_TRUE(runTask(manager_->isInstalled()));
}

TEST_F(DownloadTest, ALeftoverFileIsUsedOrDropped) {
    // The manager has not run yet, so its folder may not exist, and the leftover file could not be
    // created without it.
    QDir().mkpath(manager_->root());
    // Longer than the ZIP: deleted, and the transfer starts from 0.
    {
        QFile file(partPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(zip_ + QByteArray(10, 'x'));
    }
    EXPECT_EQ(download(), "");
    // A range taken from this file would begin 10 bytes past the end of the ZIP.
    EXPECT_FALSE(host_->requests().back().hasHeader("range"));

    // Exactly the ZIP: verified and installed without any request.
    runTask(manager_->remove());
    {
        QFile file(partPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(zip_);
    }
    const auto before = host_->requests().size();
    EXPECT_EQ(download(), "");
    EXPECT_EQ(host_->requests().size(), before);
    EXPECT_TRUE(runTask(manager_->isInstalled()));
}

// In the first case the host is reachable but not on the list. The others name a listed host and
// fail on the address itself: plain http to a host that is not loopback, a user name, a fragment,
// and a scheme other than http or https.
TEST_F(DownloadTest, OnlyAllowedHostsAndAddresses) {
    struct Case {
        QString url;
        QStringList hosts;
        const char* code;
    };
    const QString path = thalassix::mapPackageZipPath(spec_.id);
    const std::vector<Case> cases{
        {host_->origin() + path, {QStringLiteral("thalassix.app")}, "invalid_map_source"},
        {QStringLiteral("http://thalassix.app") + path, {QStringLiteral("thalassix.app")}, "invalid_map_source"},
        {QStringLiteral("https://user@thalassix.app") + path, {QStringLiteral("thalassix.app")}, "invalid_map_source"},
        {QStringLiteral("https://thalassix.app") + path + QStringLiteral("#x"),
         {QStringLiteral("thalassix.app")},
         "invalid_map_source"},
        {QStringLiteral("ftp://127.0.0.1") + path, {QStringLiteral("127.0.0.1")}, "invalid_map_source"},
    };
    for (const Case& c : cases) {
        auto spec = spec_;
        spec.zipUrl = c.url;
        MapPackageManager manager(manager_->root(), spec, thalassix::MapPackageSettings{QString(), c.hosts});
        EXPECT_EQ(
            taskCode(manager.download(std::make_shared<MapPackageCancellation>(), [](std::int64_t, std::int64_t) {})),
            c.code)
            << c.url.toStdString();
    }
    // The address is judged before a connection is opened, so the running host saw none of these
    // attempts.
    EXPECT_TRUE(host_->requests().isEmpty());
}

}  // namespace
}  // namespace thxmap
