#pragma once
// The service's public catalog of dive sites, one page at a time: an unauthenticated GET that
// does not follow redirects, a strict check of every answer (no partial page is ever answered),
// a cache of the last 16 pages for 300 s, and cancellation of the running request.
//
// Used on the user-interface thread only. Coded failures are DataValidationException
// ("invalid_catalog_query", "catalog_cursor_expired", "catalog_unavailable", "catalog_cancelled",
// "invalid_catalog_response"); network failures and malformed JSON pass through uncoded.

#include "map/catalog_records.h"
#include "map/package_download.h"

#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace thalassix {

struct MapCatalogResult {
    std::vector<MapCatalogSite> sites;
    Json coverage = Json::array();  // the coverage entries in the answer's order
    std::optional<QString> nextCursor;
    QString snapshot;
};

class MapCatalogSearch {
public:
    static constexpr std::int64_t kMaxBody = 4194304;  // 4 MiB
    static constexpr int kCacheEntries = 16;
    static constexpr std::int64_t kCacheMicros = 300000000;  // 300 s

    using ClientFactory = std::function<std::shared_ptr<PackageDownloadClient>()>;
    using Clock = std::function<std::int64_t()>;  // microseconds of a steady clock

    // `baseUrl`: the service's base URL (a setting), https or plain http to 127.0.0.1.
    explicit MapCatalogSearch(QString baseUrl, ClientFactory factory = {}, Clock clock = {});
    ~MapCatalogSearch();
    MapCatalogSearch(const MapCatalogSearch&) = delete;
    MapCatalogSearch& operator=(const MapCatalogSearch&) = delete;

    // One page: the first without `cursor`, else the one the cursor names.
    QCoro::Task<MapCatalogResult> search(std::optional<QString> cursor, QString query, bool wrecksOnly);
    // Abandons the running request; the search stays usable.
    void cancel();
    // Ends the search's life: every later search fails with "invalid_catalog_query".
    void close();

    int cachedPages() const;

    // The request's address for a query.
    static QString requestUrl(const QString& baseUrl, const std::optional<QString>& cursor, const QString& query,
                              bool wrecksOnly);
    // Checks one answer against the catalog's rules and builds the page ("invalid_catalog_response").
    static MapCatalogResult readAnswer(const Json& answer, const std::optional<QString>& cursor);

private:
    struct State;
    static QCoro::Task<MapCatalogResult> run(std::shared_ptr<State> state, std::optional<QString> cursor, QString query,
                                             bool wrecksOnly);
    std::shared_ptr<State> state_;
};

}  // namespace thalassix
