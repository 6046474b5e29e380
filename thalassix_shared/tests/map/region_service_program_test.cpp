// The local service program as the region packages' web host: a download from it resumes by
// ranges and ends in a package that the manager verifies and opens.

#include "region_fixture.h"

#include <QProcess>

namespace thxmap {
namespace {

using thalassix::MapPackageCancellation;
using thalassix::MapPackageManager;

QString startService(QProcess& process, const QString& data) {
    process.start(QStringLiteral(THX_SERVICE_PROGRAM), {QStringLiteral("--data=") + data, QStringLiteral("--port=0")});
    if (!thxtest::waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 20000))
        return {};
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    const QString prefix = QStringLiteral("thalassix-service listening on ");
    return line.startsWith(prefix) ? line.mid(prefix.size()) : QString();
}

TEST(RegionServiceProgram, ServesTheDownloadThatTheManagerVerifies) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess service;
    const QString url = startService(service, folder.filePath(QStringLiteral("service")));
    ASSERT_FALSE(url.isEmpty());

    thalassix::MapPackageSettings settings;
    settings.webOrigin = url;
    settings.allowedHosts = {QStringLiteral("127.0.0.1")};
    MapPackageManager manager(folder.filePath(QStringLiteral("map-packages")), thalassix::builtinMapPackageSpec(url),
                              settings);
    // A cancellation after the first piece leaves a part file, which the next run resumes (or,
    // when the whole ZIP came in one piece, verifies without another request).
    auto first = std::make_shared<MapPackageCancellation>();
    EXPECT_EQ(taskCode(manager.download(first,
                                        [&](std::int64_t done, std::int64_t) {
                                            if (done > 0) first->cancel();
                                        })),
              "map_cancelled");
    EXPECT_TRUE(runTask(manager.hasPartial()));

    EXPECT_EQ(taskCode(manager.download(std::make_shared<MapPackageCancellation>(), [](std::int64_t, std::int64_t) {})),
              "");
    EXPECT_TRUE(runTask(manager.isInstalled()));
    auto region = runTask(manager.open(), 30000);
    EXPECT_FALSE(region->sites().empty());
    region->dispose();

    service.kill();
    EXPECT_TRUE(service.waitForFinished(10000));
}

}  // namespace
}  // namespace thxmap
