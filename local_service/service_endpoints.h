#pragma once
// Every area of the service on one LocalService: accounts and tokens (the
// service itself), sync, certificate files, and whatever further endpoint
// classes are added here. The program thalassix-service builds exactly this,
// so a route that an endpoint class registers is served there too; each area
// keeps its tables in the service's one database.

#include "catalog_endpoints.h"
#include "social_endpoints.h"
#include "sync_endpoints.h"
#include "local_service.h"
#include "wallet_file_endpoints.h"

#include "core/json.h"

#include <QString>
#include <QTimer>

#include <optional>

namespace thxservice {

class ServiceEndpoints {
public:
    explicit ServiceEndpoints(LocalService& service);
    ServiceEndpoints(const ServiceEndpoints&) = delete;
    ServiceEndpoints& operator=(const ServiceEndpoints&) = delete;

    // Takes over a state file of the older JSON form (each area under its own key; an area the file
    // does not name stays empty) in one transaction; false when it is not such a state, and then
    // nothing of it is kept.
    bool loadState(const thalassix::Json& state);
    // Takes over the state file at `path` once, if there is one: its content goes into the database
    // in one transaction, which is on disk before the file is renamed to `path` + ".migrated". A
    // start after a kill before the rename finds the takeover marked and only renames. Gives the
    // reason when it fails (nothing of the file is then kept).
    std::optional<QString> takeOver(const QString& path);

    // Frees the files that certification records named and none of the account's live ones names
    // any more (kept by earlier versions, which freed nothing), the uploads announced for deleted
    // certifications, and those that no record has named for too long.
    void releaseUnheldFiles();

    SyncEndpoints& sync() { return sync_; }
    WalletFileEndpoints& files() { return files_; }
    SocialEndpoints& social() { return social_; }
    CatalogEndpoints& catalog() { return catalog_; }

private:
    LocalService& service_;
    SyncEndpoints sync_;
    WalletFileEndpoints files_;
    SocialEndpoints social_;
    CatalogEndpoints catalog_;
    QTimer sweep_;
};

}  // namespace thxservice
