#pragma once
// The offline region package: its five files, the built-in description of the one package the
// app knows (ids, sizes, SHA-256 digests, the ZIP on the service's web host) and the rules that
// a description must satisfy before any package file is touched.

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <vector>

namespace thalassix {

struct MapPackageFile {
    QString name;           // file name, ZIP entry name and name in the installed folder
    std::int64_t size = 0;  // exact length in bytes
    QString sha256;         // 64 lower-case hex digits
};

struct MapPackageSpec {
    QString id;
    std::vector<MapPackageFile> files;  // manifest first; the order of installation and progress
    QString zipUrl;
    QString zipSha256;  // anything but 64 lower-case hex digits means: no download offered
    std::int64_t zipSize = 0;

    // The sum of the file sizes.
    std::int64_t bytes() const;
    // The manifest's digest: names one exact version of the package.
    QString fingerprint() const;
};

inline constexpr std::int64_t kMapPackageMaxBytes = 52428800;  // 50 MiB, all files together and each one

// The path of a package's ZIP on the service's web host.
QString mapPackageZipPath(const QString& id);

// The id, the sizes, the names and the digests of `spec` follow the package rules; otherwise
// fails with "invalid_map_package".
void checkMapPackageSpec(const MapPackageSpec& spec);

// Where region packages come from: the service's web host, and the hosts from which a download
// is allowed (plain http only to 127.0.0.1, for tests and the local service).
struct MapPackageSettings {
    QString webOrigin;
    QStringList allowedHosts;
    // A download's whole transfer may take `downloadSlack`, and as long again as the bytes it
    // still needs take at `slowestDownloadBytesPerSecond`: a host that sends a byte now and then
    // is cut off all the same.
    std::chrono::milliseconds downloadSlack{60000};
    std::int64_t slowestDownloadBytesPerSecond = 16 * 1024;
};

// The default web host, overridden by the environment variable THALASSIX_WEB_URL; the allowed
// hosts are the service's web hosts and the loopback host.
MapPackageSettings configuredMapPackageSettings();

// The built-in description with its ZIP on `webOrigin` ("https://host[:port]", no trailing slash).
MapPackageSpec builtinMapPackageSpec(const QString& webOrigin);
// The same on the configured web host.
const MapPackageSpec& builtinMapPackageSpec();

// The asset key of one file of the included copy, below "packages/thalassix_shared/".
QString mapPackageAssetKey(const MapPackageSpec& spec, const QString& fileName);

}  // namespace thalassix
