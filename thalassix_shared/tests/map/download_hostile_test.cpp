// The download client's answers from a hostile host, through the region package download and the
// two online searches: bodies that never end, lengths far over any limit, bodies that end short,
// trickle or stall, under every status. Each ends with its code once what it needs has arrived,
// the connection is dropped, and the heap stays small whatever the host sends.

#include "region_fixture.h"

#include "heap_peak.h"
#include "hostile_server.h"
#include "map/gbif_search.h"
#include "map/map_catalog_search.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>

namespace thxmap {
namespace {

using namespace std::chrono_literals;
using thalassix::MapPackageCancellation;
using thalassix::MapPackageManager;
using thxtest::HostileServer;
using thxtest::Plan;
using thxtest::Shape;

constexpr std::int64_t kZipSize = 8 * 1024 * 1024;
constexpr std::int64_t kHeld = 1000;  // bytes of an earlier attempt, for the 206 answers
// What the heap may rise by beyond what a caller gathers itself: a few reads of the client and of
// the host's thread, far below the 8 MiB of the ZIP, which goes to its file as it comes.
constexpr std::size_t kHeapSlack = 2 * 1024 * 1024;
// The searches gather their answer up to their limits: 4 MiB (the catalogue), 1 MiB (species).
constexpr std::size_t kCatalogLimit = 4 * 1024 * 1024;
constexpr std::size_t kSpeciesLimit = 1024 * 1024;

const Shape kShapes[] = {Shape::EndlessChunked, Shape::SizedOverCap, Shape::CutBody, Shape::Trickle, Shape::Stall};

const char* nameOf(Shape shape) {
    switch (shape) {
    case Shape::EndlessChunked:
        return "endless";
    case Shape::SizedOverCap:
        return "oversized";
    case Shape::CutBody:
        return "cut";
    case Shape::Trickle:
        return "trickle";
    case Shape::Stall:
        return "stall";
    default:
        return "?";
    }
}

// The code of a coded failure, "<network>" for a failure of the HTTP client, "ok" on success.
template <typename T>
std::string outcomeOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task), 60000);
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (const platform::HttpClientException&) {
        return "<network>";
    } catch (...) {
        return "<other>";
    }
    return "ok";
}

// Between two pieces of a body the client waits 2 s; for the head 30 s, so an answer that came
// only after its body would have ended in a time-out, never with the code.
std::shared_ptr<thalassix::PackageDownloadClient> impatientClient() {
    return thalassix::makeNetworkPackageDownloadClient({30s, 2s});
}

class DownloadHostileTest : public ::testing::Test {
protected:
    // Runs one case, checks its outcome, that the host saw the connection dropped, and the heap.
    void expectCase(const QString& path, Plan plan, const std::function<std::string()>& run,
                    const std::string& expected, std::size_t gathered = 0) {
        server.plan(path, std::move(plan));
        thxtest::HeapPeak heap;
        EXPECT_EQ(run(), expected);
        const std::size_t growth = heap.growth();
        // A growing text may hold its old and its new buffer at once.
        EXPECT_LE(growth, 2 * gathered + kHeapSlack) << growth;
        EXPECT_TRUE(thxtest::waitUntil([&] { return server.seen(path).closedByClient == 1; }, 10000));
        EXPECT_EQ(server.seen(path).connections, 1);
    }

    HostileServer server;
    QTemporaryDir dir;
};

TEST_F(DownloadHostileTest, ThePackageDownloadEndsWithItsCodeForEveryStatusAndShape) {
    ASSERT_TRUE(dir.isValid());
    thalassix::MapPackageSettings settings;
    settings.allowedHosts = {QStringLiteral("127.0.0.1")};
    const QByteArray trickled(60, 'z');
    int n = 0;
    for (const int status : {200, 206, 401, 407, 500}) {
        for (const Shape shape : kShapes) {
            SCOPED_TRACE(testing::Message() << status << " " << nameOf(shape));
            const QString path = QStringLiteral("/maps/packages/case%1.zip").arg(n);
            thalassix::MapPackageSpec spec = thalassix::builtinMapPackageSpec(server.baseUrl());
            spec.zipUrl = server.baseUrl() + path;
            spec.zipSize = kZipSize;
            spec.zipSha256 = QString(64, QLatin1Char('a'));
            MapPackageManager manager(dir.filePath(QStringLiteral("packages%1").arg(n++)), spec, settings);
            manager.setClientFactory([] {
                return std::unique_ptr<thalassix::PackageDownloadClient>(
                    thalassix::makeNetworkPackageDownloadClient({30s, 2s}));
            });
            const QString part = manager.root() + QLatin1Char('/') + manager.downloadName();
            ASSERT_TRUE(QDir().mkpath(manager.root()));
            // Every status but 200 comes to a request for the rest of an earlier attempt.
            const std::int64_t held = status == 200 ? 0 : kHeld;
            if (held > 0) {
                QFile file(part);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write(QByteArray(held, 'h'));
            }

            Plan plan{status, shape, shape == Shape::CutBody ? QByteArray(500, 'c') : trickled, {}};
            if (status == 206)
                plan.extra = QStringLiteral("Content-Range: bytes %1-%2/%3\r\n")
                                 .arg(held)
                                 .arg(kZipSize - 1)
                                 .arg(kZipSize)
                                 .toLatin1();
            std::string expected = "map_download_failed";
            std::int64_t kept = held;  // what the download file holds afterwards
            if (status == 200 || status == 206) {
                switch (shape) {
                case Shape::EndlessChunked:
                case Shape::SizedOverCap:
                    expected = "map_package_checksum";
                    kept = -1;
                    break;
                case Shape::CutBody:
                    // What arrived stays for the next attempt.
                    expected = "<network>";
                    kept = held + 500;
                    break;
                case Shape::Trickle:
                    expected = "map_package_incomplete";
                    kept = held + trickled.size();
                    break;
                default:
                    expected = "<network>";
                    kept = -1;
                    break;
                }
            }
            expectCase(
                path, plan,
                [&] {
                    return outcomeOf(manager.download(std::make_shared<MapPackageCancellation>(),
                                                      [](std::int64_t, std::int64_t) {}));
                },
                expected);
            if (kept >= 0) EXPECT_EQ(QFileInfo(part).size(), kept);
            EXPECT_LE(QFileInfo(part).size(), kZipSize);
        }
    }
}

TEST_F(DownloadHostileTest, TheOnlineSearchesEndWithTheirCodesForEveryStatusAndShape) {
    // A page that the catalogue refuses and a species answer without results: both read whole.
    const QByteArray page = R"({"type":"FeatureCollection"})";
    const QByteArray species = R"({"results":[]})";
    int n = 0;
    for (const int status : {200, 401, 407, 500}) {
        for (const Shape shape : kShapes) {
            SCOPED_TRACE(testing::Message() << status << " " << nameOf(shape));
            std::string catalogExpected = "catalog_unavailable";
            std::string speciesExpected = "species_source_unavailable";
            if (status == 200) {
                const bool network = shape == Shape::CutBody || shape == Shape::Stall;
                const bool tooLong = shape == Shape::EndlessChunked || shape == Shape::SizedOverCap;
                catalogExpected = network ? "<network>" : "invalid_catalog_response";
                speciesExpected = network ? "<network>" : tooLong ? "species_source_invalid" : "ok";
            }

            // Each case under a base of its own, so the host tells the requests apart.
            const QString catalogBase = server.baseUrl() + QStringLiteral("/catalog%1").arg(n);
            thalassix::MapCatalogSearch catalog(catalogBase, impatientClient);
            expectCase(
                QStringLiteral("/catalog%1/api/v1/catalog/sites").arg(n), Plan{status, shape, page, {}},
                [&] { return outcomeOf(catalog.search(std::nullopt, QStringLiteral("wreck"), false)); },
                catalogExpected, status == 200 ? kCatalogLimit : 0);

            thalassix::GbifSettings settings{server.baseUrl() + QStringLiteral("/gbif%1").arg(n),
                                             QStringLiteral("https://www.gbif.org"),
                                             QStringLiteral("https://api.thalassix.app")};
            thalassix::GbifSpeciesSearch search(settings, impatientClient);
            expectCase(
                QStringLiteral("/gbif%1/v1/species/search").arg(n), Plan{status, shape, species, {}},
                [&] { return outcomeOf(search.search(QStringLiteral("octopus"))); }, speciesExpected,
                status == 200 ? kSpeciesLimit : 0);
            ++n;
        }
    }
}

// A host that sends a byte now and then for ever, each gap far below the time-out between pieces,
// is cut off at the whole transfer's deadline: the package download (by the bytes it still needs)
// and the two searches end as a failure of the client, and the connection is dropped.
TEST_F(DownloadHostileTest, AHostThatTricklesForEverIsCutOffAtTheWholeDeadline) {
    ASSERT_TRUE(dir.isValid());
    thalassix::MapPackageSettings settings;
    settings.allowedHosts = {QStringLiteral("127.0.0.1")};
    // One second in all, however large the rest of the package.
    settings.downloadSlack = 1s;
    settings.slowestDownloadBytesPerSecond = std::int64_t(1) << 40;
    const auto patientBetweenPieces = [] {
        return std::shared_ptr<thalassix::PackageDownloadClient>(
            thalassix::makeNetworkPackageDownloadClient({30s, 10s, 1s}));
    };
    for (const int status : {200, 206}) {
        SCOPED_TRACE(status);
        const QString path = QStringLiteral("/maps/packages/ever%1.zip").arg(status);
        thalassix::MapPackageSpec spec = thalassix::builtinMapPackageSpec(server.baseUrl());
        spec.zipUrl = server.baseUrl() + path;
        spec.zipSize = kZipSize;
        spec.zipSha256 = QString(64, QLatin1Char('a'));
        MapPackageManager manager(dir.filePath(QStringLiteral("ever%1").arg(status)), spec, settings);
        // A client without a deadline of its own: the download's holds.
        manager.setClientFactory([] {
            return std::unique_ptr<thalassix::PackageDownloadClient>(
                thalassix::makeNetworkPackageDownloadClient({30s, 10s}));
        });
        Plan plan{status, Shape::EndlessTrickle, {}, {}};
        if (status == 206) {
            ASSERT_TRUE(QDir().mkpath(manager.root()));
            QFile file(manager.root() + QLatin1Char('/') + manager.downloadName());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(kHeld, 'h'));
            plan.extra = QStringLiteral("Content-Range: bytes %1-%2/%3\r\n")
                             .arg(kHeld)
                             .arg(kZipSize - 1)
                             .arg(kZipSize)
                             .toLatin1();
        }
        expectCase(
            path, plan,
            [&] {
                return outcomeOf(
                    manager.download(std::make_shared<MapPackageCancellation>(), [](std::int64_t, std::int64_t) {}));
            },
            "<network>");
    }

    thalassix::MapCatalogSearch catalog(server.baseUrl() + QStringLiteral("/catalog-ever"), patientBetweenPieces);
    expectCase(
        QStringLiteral("/catalog-ever/api/v1/catalog/sites"), Plan{200, Shape::EndlessTrickle, {}, {}},
        [&] { return outcomeOf(catalog.search(std::nullopt, QStringLiteral("wreck"), false)); }, "<network>");
    thalassix::GbifSettings gbif{server.baseUrl() + QStringLiteral("/gbif-ever"),
                                 QStringLiteral("https://www.gbif.org"), QStringLiteral("https://api.thalassix.app")};
    thalassix::GbifSpeciesSearch search(gbif, patientBetweenPieces);
    expectCase(
        QStringLiteral("/gbif-ever/v1/species/search"), Plan{200, Shape::EndlessTrickle, {}, {}},
        [&] { return outcomeOf(search.search(QStringLiteral("octopus"))); }, "<network>");
}

}  // namespace
}  // namespace thxmap
