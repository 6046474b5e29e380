// thalassix-service: the service's API on 127.0.0.1 for running the app on one
// machine. Its state lives in a data folder and is written atomically after
// every request that may change it, so accounts, synchronised records and
// certificate files survive a restart. Passwords are kept as salted PBKDF2
// hashes and tokens as digests; nothing secret is printed.
//
//   thalassix-service --data=<folder> [--port=<n>] [--password-iterations=<n>] [--region-packages=<folder>]
//
// It is also the web host of the region packages: every "<id>.zip" of the packages folder (by
// default the repository's test_service/region_packages) is served under "/maps/packages/" with
// byte ranges, so a download in the app resumes as it would from the real host.
//
// Once it answers it prints one line: "thalassix-service listening on <url>".
//
// Another program on the machine may misbehave, so it bounds what a client can hold: a head
// must be complete within 15 s and a body may pause at most 20 s; the open connections are
// bounded by the open-file limit (the oldest idle ones are closed first), the bytes of unfinished
// bodies by 64 MiB (beyond it: 503 with Retry-After); passwords are hashed off the event loop,
// and ten failed passwords within a minute pause an address (429 with Retry-After).

#include "region_package_endpoints.h"
#include "service_endpoints.h"
#include "gbif_endpoints.h"
#include "test_service.h"

#include "core/json.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QSaveFile>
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
const QString kStateFile = QStringLiteral("service-state.json");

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

bool save(const QString& path, const thalassix::Json& state) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const std::string text = thalassix::writeJson(state);
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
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
    const int iterations = option(arguments, QStringLiteral("password-iterations"))
                               .value_or(QString::number(kDefaultIterations))
                               .toInt(&ok);
    if (!ok || iterations < 1) {
        printLine(stderr, QStringLiteral("thalassix-service: --port and --password-iterations take whole numbers"));
        return 2;
    }

    QDir folder(*data);
    if (!folder.mkpath(QStringLiteral("."))) {
        printLine(stderr, QStringLiteral("thalassix-service: cannot create the data folder %1").arg(*data));
        return 1;
    }
    QFile::setPermissions(folder.absolutePath(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString statePath = folder.absoluteFilePath(kStateFile);

    raiseOpenFileLimit();
    thxtest::TestService service(false, port);
    if (!service.running()) {
        printLine(stderr, QStringLiteral("thalassix-service: cannot listen on 127.0.0.1:%1").arg(port));
        return 1;
    }
    service.setRecordRequests(false);
    service.setPasswordIterations(iterations);
    thxtest::ServiceEndpoints endpoints(service);
    // The stand-in for the GBIF species search, at "<url>/api" + "/v1/species/search".
    thxtest::SpeciesEndpoints species(service);

    // The region packages' web host: one endpoint per ZIP, looked up by the whole path.
    std::map<QString, std::unique_ptr<thxtest::RegionPackageEndpoints>> packages;
    const QDir packageFolder(
        option(arguments, QStringLiteral("region-packages")).value_or(QStringLiteral(THX_REGION_PACKAGE_DIR)));
    for (const QString& name : packageFolder.entryList({QStringLiteral("*.zip")}, QDir::Files)) {
        QFile zip(packageFolder.filePath(name));
        if (!zip.open(QIODevice::ReadOnly)) continue;
        const QString path = QStringLiteral("/maps/packages/") + name;
        auto served = std::make_unique<thxtest::RegionPackageEndpoints>(path, zip.readAll(), false);
        served->setRecordRequests(false);
        packages.emplace(path, std::move(served));
    }
    service.routeWeb("GET", QStringLiteral("/maps/packages/"),
                     [&packages](const thxtest::HttpRequest& request, thxtest::TestService&) {
                         const auto found = packages.find(request.path);
                         if (found == packages.end()) return thxtest::HttpResponse::text(404, "not found");
                         return found->second->answer(request);
                     });

    QFile stored(statePath);
    if (stored.exists()) {
        // A state that cannot be read is left alone rather than overwritten.
        if (!stored.open(QIODevice::ReadOnly)) {
            printLine(stderr, QStringLiteral("thalassix-service: cannot read %1").arg(statePath));
            return 1;
        }
        try {
            // Deeper than any request: the records sit a few levels below the top.
            endpoints.loadState(thalassix::parseJson(stored.readAll(), thalassix::kJsonMaxDepth + 16));
        } catch (...) {
            printLine(stderr,
                      QStringLiteral("thalassix-service: %1 is not a state file of this service").arg(statePath));
            return 1;
        }
        stored.close();
    }

    service.setAfterRequest([&](const thxtest::HttpRequest& request) {
        if (request.method == "GET" || request.method == "HEAD") return;
        if (!save(statePath, endpoints.saveState()))
            printLine(stderr, QStringLiteral("thalassix-service: the state could not be written to %1").arg(statePath));
    });
    printLine(stdout, QStringLiteral("thalassix-service listening on %1").arg(service.baseUrl()));
    return app.exec();
}
