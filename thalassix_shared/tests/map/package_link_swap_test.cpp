// The region package's download written while a thread swaps the packages folder with a link to a
// folder outside, and back: whenever the swap lands, nothing is written outside.

#include "region_fixture.h"

#include "../link_swapper.h"
#include "map/package_download.h"

#include <QDir>
#include <QElapsedTimer>

namespace thxmap {
namespace {

#ifdef __linux__

// An answer of 200 with the whole body in one piece.
class MemoryAnswer : public thalassix::PackageDownloadAnswer {
public:
    explicit MemoryAnswer(QByteArray body) : body_(std::move(body)) {}
    int status() const override { return 200; }
    QString header(const QString&) const override { return {}; }
    QCoro::Task<QByteArray> next() override { co_return std::exchange(body_, QByteArray()); }

private:
    QByteArray body_;
};

class MemoryClient : public thalassix::PackageDownloadClient {
public:
    explicit MemoryClient(QByteArray body) : body_(std::move(body)) {}
    QCoro::Task<std::unique_ptr<thalassix::PackageDownloadAnswer>> get(QString, platform::HttpHeaders) override {
        co_return std::make_unique<MemoryAnswer>(body_);
    }
    void close() override {}

private:
    QByteArray body_;
};

TEST(PackageLinkSwap, TheDownloadNeverWritesOutsideThePackagesFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString packages = dir.filePath("book/map-packages");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(packages) && QDir().mkpath(outside));
    thalassix::MapPackageSettings settings;
    settings.allowedHosts = {QStringLiteral("127.0.0.1")};
    thalassix::MapPackageSpec spec = thalassix::builtinMapPackageSpec(QStringLiteral("http://127.0.0.1:9"));
    spec.zipUrl = QStringLiteral("http://127.0.0.1:9/maps/packages/swap.zip");
    spec.zipSize = 4096;
    spec.zipSha256 = QString(64, QLatin1Char('a'));
    thalassix::MapPackageManager manager(packages, spec, settings);
    manager.setClientFactory([] { return std::make_unique<MemoryClient>(QByteArray(4096, 'z')); });

    int refused = 0;
    {
        thxtest::LinkSwapper swapper(packages, outside);
        ASSERT_TRUE(swapper.ok());
        QElapsedTimer clock;
        clock.start();
        // Each download ends after its write (the digest is never the body's), or is refused at a link.
        for (int i = 0; i < thxtest::kSwapWrites && clock.elapsed() < thxtest::kSwapWriteMs; ++i)
            if (taskCode(manager.download(std::make_shared<thalassix::MapPackageCancellation>(), {})) !=
                "map_package_checksum")
                ++refused;
    }
    EXPECT_EQ(thxtest::entriesOf(outside), "") << refused << " downloads refused";
    EXPECT_TRUE(QFileInfo(packages).isDir() && !QFileInfo(packages).isSymLink());
}

#endif

}  // namespace
}  // namespace thxmap
