// Feeds arbitrary bytes to the vector tile decoder: it must answer a tile or an MvtException,
// never crash, read outside the input or allocate without bound, and what it answers must hold
// together (even coordinate runs, a usable extent, properties from in-range tags). The normal
// tests replay the seed corpus through mvtDecoderOneInput (they define THX_FUZZ_REPLAY).

#include "mvt/mvt_decoder.h"

#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>

namespace thxfuzz {

inline int mvtDecoderOneInput(const std::uint8_t* data, std::size_t size) {
    vt::MvtTile tile;
    try {
        tile = vt::decodeMvt(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    } catch (const vt::MvtException&) {
        return 0;
    }
    for (const auto& layer : tile.layers) {
        if (layer.extent <= 0 || layer.extent > vt::kMaxMvtExtent) std::abort();
        for (const auto& feature : layer.features) {
            if (feature.type == vt::MvtGeomType::unknown || feature.rings.empty()) std::abort();
            for (const auto& ring : feature.rings) {
                if (ring.empty() || ring.size() % 2 != 0) std::abort();
            }
            if (feature.minX > feature.maxX || feature.minY > feature.maxY) std::abort();
            const auto properties = feature.decodeProperties(layer, nullptr);
            if (properties.size() > feature.tags.size() / 2) std::abort();
        }
    }
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::mvtDecoderOneInput(data, size);
}
#endif
