// thalassix-service: the service's API on 127.0.0.1 for running the app on one
// machine. Its state lives in one SQLite database in a data folder
// ("service-state.sqlite", write-ahead log); each request that changes it is
// one transaction, synced before the answer goes out, so accounts, synchronised
// records and certificate files survive a restart or a kill. A state file of
// the older form ("service-state.json") is taken over at the first start and
// kept beside the database as "service-state.json.migrated". Passwords are kept
// as salted PBKDF2 hashes and tokens as digests; nothing secret is printed.
//
//   thalassix-service --data=<folder> [--port=<n>] [--password-iterations=<n>] [--region-packages=<folder>]
//                     [--access-token-seconds=<n>] [--refresh-token-seconds=<n>]
//
// The token lifetimes default to 900 s and 30 days; short ones let the app's refresh be tried.
//
// It is also the web host of the region packages: every "<id>.zip" of the packages folder (by
// default the repository's local_service/region_packages) is served under "/maps/packages/" with
// byte ranges, so a download in the app resumes as it would from the real host.
//
// Once it answers it prints one line: "thalassix-service listening on <url>".
//
// Another program on the machine may misbehave, so it bounds what a client can hold: a head
// must be complete within 15 s and a body may pause at most 20 s and take no longer than the
// app's transport allows for sending it (beyond it: 503 with Retry-After); the open connections are
// bounded by the open-file limit (those that have sent nothing are closed first); an unfinished body
// longer than 16 KiB waits in a file of "request-bodies" in the data folder rather than in memory, and
// where their room runs out the body furthest behind the shared transfer pace gives way (503 with
// Retry-After), never one that keeps it; passwords are hashed off the event loop,
// and ten failed passwords within a minute pause an address (429 with Retry-After).

#include "region_package_endpoints.h"
#include "service_endpoints.h"
#include "gbif_endpoints.h"
#include "local_service.h"

#include "core/json.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QStringList>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

constexpr int kDefaultIterations = 120000;
const QString kDatabaseFile = QStringLiteral("service-state.sqlite");
const QString kOldStateFile = QStringLiteral("service-state.json");

void printLine(FILE* stream, const QString& line) {
    std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stream);
}

std::optional<QString> option(const QStringList& arguments, const QString& name) {
    const QString prefix = QStringLiteral("--") + name + QLatin1Char('=');
    for (const QString& argument : arguments)
        if (argument.startsWith(prefix)) return argument.mid(prefix.size());
    return std::nullopt;
}

// Room for as many connections as the system grants this process: the soft open-file limit
// is raised to the hard one, which the server's connection bound then follows.
void raiseOpenFileLimit() {
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
#endif
}

// A whole number option of at least 1, or `fallback` when it is not given; none when malformed.
std::optional<int> positive(const QStringList& arguments, const QString& name, int fallback) {
    const std::optional<QString> given = option(arguments, name);
    if (!given) return fallback;
    bool ok = false;
    const int value = given->toInt(&ok);
    if (!ok || value < 1) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const std::optional<QString> data = option(arguments, QStringLiteral("data"));
    if (!data || data->isEmpty()) {
        printLine(stderr, QStringLiteral("usage: thalassix-service --data=<folder> [--port=<n>]"));
        return 2;
    }
    bool ok = true;
    const quint16 port = option(arguments, QStringLiteral("port")).value_or(QStringLiteral("0")).toUShort(&ok);
    const auto iterations = positive(arguments, QStringLiteral("password-iterations"), kDefaultIterations);
    const auto accessSeconds = positive(arguments, QStringLiteral("access-token-seconds"), 900);
    const auto refreshSeconds = positive(arguments, QStringLiteral("refresh-token-seconds"), 2592000);
    if (!ok || !iterations || !accessSeconds || !refreshSeconds) {
        printLine(stderr, QStringLiteral("thalassix-service: --port, --password-iterations and the token lifetimes "
                                         "take whole numbers"));
        return 2;
    }

    QDir folder(*data);
    if (!folder.mkpath(QStringLiteral("."))) {
        printLine(stderr, QStringLiteral("thalassix-service: cannot create the data folder %1").arg(*data));
        return 1;
    }
    QFile::setPermissions(folder.absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    raiseOpenFileLimit();
    std::unique_ptr<thxservice::LocalService> opened;
    try {
        opened = std::make_unique<thxservice::LocalService>(false, port, folder.absoluteFilePath(kDatabaseFile));
    } catch (const std::exception& error) {
        printLine(stderr, QStringLiteral("thalassix-service: cannot open %1: %2")
                              .arg(folder.absoluteFilePath(kDatabaseFile), QString::fromUtf8(error.what())));
        return 1;
    }
    thxservice::LocalService& service = *opened;
    QFile::setPermissions(folder.absoluteFilePath(kDatabaseFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!service.running()) {
        printLine(stderr, QStringLiteral("thalassix-service: cannot listen on 127.0.0.1:%1").arg(port));
        return 1;
    }
    service.setRecordRequests(false);
    service.setPasswordIterations(*iterations);
    service.setTokenLifetimes(*accessSeconds, *refreshSeconds);
    thxservice::ServiceEndpoints endpoints(service);
    // The stand-in for the GBIF species search, at "<url>/api" + "/v1/species/search".
    thxservice::SpeciesEndpoints species(service);

    // The region packages' web host: one endpoint per ZIP, looked up by the whole path.
    std::map<QString, std::unique_ptr<thxservice::RegionPackageEndpoints>> packages;
    const QDir packageFolder(
        option(arguments, QStringLiteral("region-packages")).value_or(QStringLiteral(THX_REGION_PACKAGE_DIR)));
    for (const QString& name : packageFolder.entryList({QStringLiteral("*.zip")}, QDir::Files)) {
        QFile zip(packageFolder.filePath(name));
        if (!zip.open(QIODevice::ReadOnly)) continue;
        const QString path = QStringLiteral("/maps/packages/") + name;
        auto served = std::make_unique<thxservice::RegionPackageEndpoints>(path, zip.readAll(), false);
        served->setRecordRequests(false);
        packages.emplace(path, std::move(served));
    }
    service.routeWeb("GET", QStringLiteral("/maps/packages/"),
                     [&packages](const thxservice::HttpRequest& request, thxservice::LocalService&) {
                         const auto found = packages.find(request.path);
                         if (found == packages.end()) return thxservice::HttpResponse::text(404, "not found");
                         return found->second->answer(request);
                     });

    try {
        if (const std::optional<QString> failure = endpoints.takeOver(folder.absoluteFilePath(kOldStateFile))) {
            printLine(stderr, QStringLiteral("thalassix-service: ") + *failure);
            return 1;
        }
    } catch (const std::exception& error) {
        printLine(stderr, QStringLiteral("thalassix-service: the state could not be taken over: %1")
                              .arg(QString::fromUtf8(error.what())));
        return 1;
    }
    printLine(stdout, QStringLiteral("thalassix-service listening on %1").arg(service.baseUrl()));
    return app.exec();
}
