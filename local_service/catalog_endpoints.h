#pragma once
// The service's public site catalog ("/catalog/sites"): a small fixture catalog of Sharm
// el-Sheikh served in pages, filtered by name and by wrecks, and switches that break the next
// answer in one of the ways the app must refuse, answer 409, or answer late.

#include "local_service.h"

#include "core/json.h"

#include <QString>

namespace thxservice {

class CatalogEndpoints {
public:
    // Ways to break the next answer, each against one rule of the catalog's answers.
    enum class Fault {
        None,
        WrongType,                // "type" is not "FeatureCollection"
        TooManyFeatures,          // 101 features
        CoverageCompleteMissing,  // no "coverage_complete"
        CoverageCompleteTrue,     // "coverage_complete" true
        HasMoreWithoutCursor,     // "has_more" true with a null "next_cursor"
        CursorRepeated,           // "next_cursor" equal to the request's cursor
        SnapshotTooLong,          // a snapshot of 101 characters
        WrongLicense,             // "license" other than "ODbL-1.0"
        CoverageBoxShort,         // a coverage "bbox" of three numbers
        PointOutsideCoverage,     // a feature outside every coverage box
        DuplicateId,              // two features with the same id
        MalformedId,              // an id that is not an OpenStreetMap object id
        ThreeCoordinates,         // a point with three coordinates
        LatitudeOutOfRange,       // a latitude of 91
        EmptyName,                // a name of no characters
        LongName,                 // a name of 251 characters
        PlainHttpSource,          // a "source_url" over http
        SourceWithUserInfo,       // a "source_url" with user information
        TooManyKinds,             // 51 entries in "features"
        Oversized,                // a body beyond 4 MiB
        NotJson,                  // a body that is not JSON
        Unavailable,              // status 503
        CursorExpired,            // status 409
    };

    explicit CatalogEndpoints(LocalService& service);

    // The next answer of the catalog is broken this way.
    void breakNext(Fault fault) { fault_ = fault; }
    // The next answer's head comes this late.
    void delayNext(int milliseconds) { delayMs_ = milliseconds; }
    // Sites per page (the fixture pages at 5 by default, below the app's limit of 100).
    void setPageSize(int size) { pageSize_ = size; }
    // The catalog's data state; a cursor of another state answers 409.
    void setSnapshot(QString snapshot) { snapshot_ = std::move(snapshot); }
    int requests() const { return requests_; }

    // The fixture's sites as features, in catalog order.
    static thalassix::Json fixtureFeatures();

private:
    HttpResponse answer(const HttpRequest& request);

    Fault fault_ = Fault::None;
    int delayMs_ = 0;
    int pageSize_ = 5;
    QString snapshot_ = QStringLiteral("fixture-1");
    int requests_ = 0;
};

}  // namespace thxservice
