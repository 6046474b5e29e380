#pragma once
// A stand-in for the public GBIF species search ("/v1/species/search" below the service's
// "/api"): a small fixture of Red Sea species matched by name, and switches that break the next
// answer, replace it by a raw body, or let it come late.

#include "local_service.h"

#include "core/json.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace thxservice {

class SpeciesEndpoints {
public:
    enum class Fault {
        None,
        Unavailable,  // status 503
        Redirect,     // status 302 to the fixture (never followed)
        Oversized,    // a valid answer padded beyond 1 MiB
        NotJson,      // a body that is not JSON
    };

    explicit SpeciesEndpoints(LocalService& service);

    void breakNext(Fault fault) { fault_ = fault; }
    // The next answer is this body with status 200.
    void answerNext(QByteArray body) { raw_ = std::move(body); }
    // The next answer's head comes this late.
    void delayNext(int milliseconds) { delayMs_ = milliseconds; }
    int requests() const { return requests_; }
    // The last request as it arrived.
    const HttpRequest& lastRequest() const { return last_; }

    // The fixture's results, in GBIF's form.
    static thalassix::Json fixtureResults();

private:
    HttpResponse answer(const HttpRequest& request);

    Fault fault_ = Fault::None;
    std::optional<QByteArray> raw_;
    int delayMs_ = 0;
    int requests_ = 0;
    HttpRequest last_;
};

}  // namespace thxservice
