// The built-in region package description and its rules. The constants below are printed by
// tools/region_builder from the files it wrote into the app's assets.

#include "map/region_package.h"

#include "core/util.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QSet>

namespace thalassix {

namespace {

struct BuiltinFile {
    const char* name;
    std::int64_t size;
    const char* sha256;
};

// ---- printed by region_builder ----
const char* const kBuiltinPackageId = "sharm-el-sheikh-20261008-1";
const BuiltinFile kBuiltinFiles[] = {
    {"manifest.json", 756, "470847008c8dc4685f30f9bb2814470cb95b7d69fed6a8f5235e7f9167c7eaf8"},
    {"sharm-el-sheikh.pmtiles", 100323, "de20dc403a93ff759252eda60d4538450420f3ded59c56b54f23e258b211aeae"},
    {"sites.geojson", 3573, "525894cdb310de8a0c06d2b2cbad34eb92fd9a2d0568246a9304d48196b05c8d"},
    {"species.json", 14995, "d364b8f4a969980e1cf15cfce4efaf83295fc4ea63de750a94f103d958a03a0c"},
    {"attribution.json", 1865, "8a7dd79a79fb3807089b858b112bf4cb5a71264e797297d650e882f6328cb78b"},
};
const char* const kBuiltinZipSha256 = "b79bfc1b1934e1b0c49739fb90a418dbc8aba28052d3b968be49f8ea02be5f5c";
constexpr std::int64_t kBuiltinZipSize = 87641;
// ---- end ----

constexpr const char* kDefaultWebOrigin = "https://thalassix.app";

}  // namespace

std::int64_t MapPackageSpec::bytes() const {
    std::int64_t total = 0;
    for (const MapPackageFile& file : files) total += file.size;
    return total;
}

QString MapPackageSpec::fingerprint() const { return files.empty() ? QString() : files.front().sha256; }

QString mapPackageZipPath(const QString& id) { return QStringLiteral("/maps/packages/") + id + QStringLiteral(".zip"); }

void checkMapPackageSpec(const MapPackageSpec& spec) {
    require(matchesWhole(spec.id, "[a-z0-9-]{1,80}"), "invalid_map_package");
    require(!spec.files.empty(), "invalid_map_package");
    // Each size is bounded before the sum, so the sum cannot overflow.
    QSet<QString> names;
    for (const MapPackageFile& file : spec.files) {
        require(matchesWhole(file.name, "[a-zA-Z0-9_.-]+") && !file.name.contains(QStringLiteral("..")),
                "invalid_map_package");
        require(file.size >= 1 && file.size <= kMapPackageMaxBytes, "invalid_map_package");
        require(matchesWhole(file.sha256, "[a-f0-9]{64}"), "invalid_map_package");
        names.insert(file.name);
    }
    require(spec.bytes() <= kMapPackageMaxBytes, "invalid_map_package");
    require(names.size() == qsizetype(spec.files.size()), "invalid_map_package");
}

MapPackageSettings configuredMapPackageSettings() {
    const QString fromEnvironment = qEnvironmentVariable("THALASSIX_WEB_URL");
    MapPackageSettings settings;
    settings.webOrigin = fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultWebOrigin) : fromEnvironment;
    while (settings.webOrigin.endsWith(QLatin1Char('/'))) settings.webOrigin.chop(1);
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
    static const MapPackageSpec spec = builtinMapPackageSpec(configuredMapPackageSettings().webOrigin);
    return spec;
}

QString mapPackageAssetKey(const MapPackageSpec& spec, const QString& fileName) {
    return QStringLiteral("assets/map_packages/") + spec.id + QLatin1Char('/') + fileName;
}

}  // namespace thalassix
