#pragma once
// The map layer's vector sources by the style's source name. Immutable once built.

#include "provider/vector_tile_provider.h"

#include <QString>

#include <map>
#include <memory>

namespace vt {

class TileProviders {
public:
    using Map = std::map<QString, std::shared_ptr<VectorTileProvider>>;

    TileProviders() = default;
    explicit TileProviders(Map providers) : providers_(std::move(providers)) {}

    // The provider for a source name, or null when the name is not in the table.
    std::shared_ptr<VectorTileProvider> operator[](const QString& name) const {
        const auto it = providers_.find(name);
        return it == providers_.end() ? nullptr : it->second;
    }

    const Map& providers() const { return providers_; }

private:
    Map providers_;
};

}  // namespace vt
