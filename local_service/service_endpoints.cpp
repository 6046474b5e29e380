#include "service_endpoints.h"

#include "core/errors.h"

namespace thxservice {

using thalassix::Json;

namespace {

Json member(const Json& state, const char* key) {
    return state.is_object() && state.contains(key) ? state[key] : Json();
}

}  // namespace

ServiceEndpoints::ServiceEndpoints(LocalService& service)
    : service_(service), sync_(service), files_(service), social_(service), catalog_(service) {}

bool ServiceEndpoints::loadState(const Json& state) {
    if (!state.is_object()) return false;
    try {
        service_.write([&] {
            service_.loadState(member(state, "accounts"));
            sync_.loadState(member(state, "sync"));
            files_.loadState(member(state, "wallet_files"));
            social_.loadState(member(state, "social"));
        });
    } catch (const thalassix::StorageError&) {
        throw;
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace thxservice
