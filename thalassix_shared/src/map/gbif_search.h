#pragma once
// The online species name lookup in the public GBIF species search: one GET per query (identical
// queries share it), usable results turned into MapSpecies, a 1 MiB cap on every answer and a
// cache of the last 50 queries while the object lives.
//
// Used on the user-interface thread only. Coded failures are DataValidationException
// ("invalid_species_query", "species_source_unavailable", "species_source_invalid"); network
// failures and a body that is not UTF-8 JSON pass through uncoded.

#include "map/catalog_records.h"
#include "map/package_download.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace thalassix {

// Where the lookup goes: the GBIF API (its "/v1/species/search"), the GBIF website that the
// species' pages link to, and the service whose address the User-Agent names.
struct GbifSettings {
    QString apiBase;      // "https://api.gbif.org"
    QString websiteBase;  // "https://www.gbif.org"
    QString serviceBase;  // the service's base URL
};

// The defaults, overridden by THALASSIX_GBIF_API_URL, THALASSIX_GBIF_WEB_URL and THALASSIX_SERVICE_URL.
GbifSettings configuredGbifSettings();

class GbifSpeciesSearch {
public:
    static constexpr std::int64_t kMaxBody = 1048576;  // 1 MiB
    static constexpr int kCacheEntries = 50;

    using ClientFactory = std::function<std::shared_ptr<PackageDownloadClient>()>;

    explicit GbifSpeciesSearch(GbifSettings settings = configuredGbifSettings(), ClientFactory factory = {});
    ~GbifSpeciesSearch();
    GbifSpeciesSearch(const GbifSpeciesSearch&) = delete;
    GbifSpeciesSearch& operator=(const GbifSpeciesSearch&) = delete;

    // The species GBIF knows under the query (at most 20).
    QCoro::Task<std::vector<MapSpecies>> search(QString query);
    // Ends the object's life: later searches fail with "invalid_species_query", a body still
    // being read fails with "species_source_unavailable".
    void close();

    int cachedQueries() const;

    // The request's address for a trimmed query.
    static QString requestUrl(const GbifSettings& settings, const QString& trimmedQuery);
    // The usable results of one answer body ("species_source_invalid" when it is no object with a
    // `results` array).
    static std::vector<MapSpecies> readAnswer(const QByteArray& body, const QString& websiteBase);

private:
    struct State;
    static QCoro::Task<std::vector<MapSpecies>> run(std::shared_ptr<State> state, QString query);
    static QCoro::Task<std::vector<MapSpecies>> fetch(std::shared_ptr<State> state, QString trimmedQuery);
    std::shared_ptr<State> state_;
};

}  // namespace thalassix
