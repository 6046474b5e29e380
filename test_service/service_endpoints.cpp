/*
 * Sets up the service's groups of endpoints on one TestService and joins the states of four of
 * them into a single JSON object, which loadState() hands back part by part.
 */
#include "service_endpoints.h"

namespace thxtest {

using thalassix::Json;

namespace {

// A part missing from the state reaches its loader as null instead of failing here.
Json member(const Json& state, const char* key) {
    return state.is_object() && state.contains(key) ? state[key] : Json();
}

}  // namespace

ServiceEndpoints::ServiceEndpoints(TestService& service)
    : service_(service), sync_(service), files_(service), social_(service), catalog_(service) {}

Json ServiceEndpoints::saveState() const {
    return Json{{"version", 1},
                {"accounts", service_.saveState()},
                {"sync", sync_.saveState()},
                {"wallet_files", files_.saveState()},
                {"social", social_.saveState()}};
}

void ServiceEndpoints::loadState(const Json& state) {
    service_.loadState(member(state, "accounts"));
    sync_.loadState(member(state, "sync"));
    files_.loadState(member(state, "wallet_files"));
    social_.loadState(member(state, "social"));
}

}  // namespace thxtest
