// The built-in region package description and its rules. The constants below are printed by
// tools/region_builder from the files it wrote into the app's assets.

#include "map/region_package.h"

#include "core/util.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QSet>

namespace thalassix {

namespace {

// Keeps the description of one region package as compiled-in constants and turns them into a
// MapPackageSpec, which names the files, their sizes and digests, and the ZIP. The spec's ZIP
// address joins the configured web origin with the path made from the package id. Building a spec
// does not check it: code that derives paths from one calls checkMapPackageSpec first. The
// manifest's digest serves as the package's fingerprint, so the order of the file table carries
// meaning.
struct BuiltinFile {
    const char* name;
    std::int64_t size;
    const char* sha256;
};

// ---- printed by region_builder ----
const char* const kBuiltinPackageId = "sharm-el-sheikh-20261008-1";
// The manifest must stay first, because fingerprint() takes the digest of the first entry.
const BuiltinFile kBuiltinFiles[] = {
    {"manifest.json", 953, "67c804cd0342a0eb1ddc646a81eeba12e65c69c7c5284acb6f25c89b2561f005"},
    {"sharm-el-sheikh.pmtiles", 250646, "7833f41ed4624cd273b91a0ff69453a6e794233610a32dfef17c81192e86e6f5"},
    {"sites.geojson", 3573, "525894cdb310de8a0c06d2b2cbad34eb92fd9a2d0568246a9304d48196b05c8d"},
    {"species.json", 14995, "d364b8f4a969980e1cf15cfce4efaf83295fc4ea63de750a94f103d958a03a0c"},
    {"attribution.json", 1935, "a1d2553a43bcdf6d14407f6fae6f39c8c5efc2ccc2581a0ede85c348885a7e45"},
};
const char* const kBuiltinZipSha256 = "7306f44f8e07d4a51bc5fb755566f341097dab01893251c7b0a403e62f821ee3";
constexpr std::int64_t kBuiltinZipSize = 221390;
// ---- end ----

constexpr const char* kDefaultWebOrigin = "https://thalassix.app";

}  // namespace

// For the built-in table this gives 272102, the total that installation progress counts towards.
std::int64_t MapPackageSpec::bytes() const {
    std::int64_t total = 0;
    for (const MapPackageFile& file : files) total += file.size;
    return total;
}

QString MapPackageSpec::fingerprint() const { return files.empty() ? QString() : files.front().sha256; }

QString mapPackageZipPath(const QString& id) { return QStringLiteral("/maps/packages/") + id + QStringLiteral(".zip"); }

// Covers the id and the files. The ZIP's digest and address are tested by the download itself, so
// a spec without a usable ZIP can still be installed from the included copy.
void checkMapPackageSpec(const MapPackageSpec& spec) {
    require(matchesWhole(spec.id, "[a-z0-9-]{1,80}"), "invalid_map_package");
    require(!spec.files.empty(), "invalid_map_package");
    // Each size is bounded before the sum, so the sum cannot overflow.
    QSet<QString> names;
    for (const MapPackageFile& file : spec.files) {
        // The pattern admits no slash or backslash, so a name stays within one folder; ".." is
        // refused anywhere, which also rejects "a..b".
        require(matchesWhole(file.name, "[a-zA-Z0-9_.-]+") && !file.name.contains(QStringLiteral("..")),
                "invalid_map_package");
        require(file.size >= 1 && file.size <= kMapPackageMaxBytes, "invalid_map_package");
        require(matchesWhole(file.sha256, "[a-f0-9]{64}"), "invalid_map_package");
        names.insert(file.name);
    }
    require(spec.bytes() <= kMapPackageMaxBytes, "invalid_map_package");
    // A repeated name shrinks the set: five files with two alike leave four names.
    require(names.size() == qsizetype(spec.files.size()), "invalid_map_package");
}

MapPackageSettings configuredMapPackageSettings() {
    const QString fromEnvironment = qEnvironmentVariable("THALASSIX_WEB_URL");
    MapPackageSettings settings;
    // An unset variable and an empty one both select the default.
    settings.webOrigin = fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultWebOrigin) : fromEnvironment;
    while (settings.webOrigin.endsWith(QLatin1Char('/'))) settings.webOrigin.chop(1);
    // Overriding the origin does not extend this list; a download from a host outside it fails.
    settings.allowedHosts = {QStringLiteral("thalassix.app"), QStringLiteral("www.thalassix.app"),
                             QStringLiteral("127.0.0.1")};
    return settings;
}

MapPackageSpec builtinMapPackageSpec(const QString& webOrigin) {
    MapPackageSpec spec;
    spec.id = QString::fromLatin1(kBuiltinPackageId);
    for (const BuiltinFile& file : kBuiltinFiles)
        spec.files.push_back({QString::fromLatin1(file.name), file.size, QString::fromLatin1(file.sha256)});
    spec.zipUrl = webOrigin + mapPackageZipPath(spec.id);
    spec.zipSha256 = QString::fromLatin1(kBuiltinZipSha256);
    spec.zipSize = kBuiltinZipSize;
    return spec;
}

const MapPackageSpec& builtinMapPackageSpec() {
    // Built once, on the first call; a later change of the environment variable has no effect
    // here.
    static const MapPackageSpec spec = builtinMapPackageSpec(configuredMapPackageSettings().webOrigin);
    return spec;
}

QString mapPackageAssetKey(const MapPackageSpec& spec, const QString& fileName) {
    return QStringLiteral("assets/map_packages/") + spec.id + QLatin1Char('/') + fileName;
}

}  // namespace thalassix
