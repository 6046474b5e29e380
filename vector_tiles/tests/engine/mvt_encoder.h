#pragma once
// Encodes Mapbox Vector Tiles (version 2 protocol buffers) for test fixtures, plus the raw
// protocol-buffer pieces for hand-made hostile tiles.

#include <QByteArray>
#include <QPoint>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vttest::mvt {

enum class GeomType : std::uint32_t { Unknown = 0, Point = 1, LineString = 2, Polygon = 3 };

struct SInt {
    std::int64_t value;
};

// string, float, double, int (int_value), uint (uint_value), sint (zigzag sint_value), bool
using Value = std::variant<std::string, float, double, std::int64_t, std::uint64_t, SInt, bool>;

struct Feature {
    std::optional<std::uint64_t> id;
    GeomType type = GeomType::Point;
    // Points: one part with every point. Lines: one part per line. Polygons: one part per ring,
    // without repeating the first point (the ring is closed by ClosePath).
    std::vector<std::vector<QPoint>> parts;
    std::vector<std::pair<std::string, Value>> properties;
};

struct Layer {
    std::string name;
    std::uint32_t extent = 4096;
    std::uint32_t version = 2;
    std::vector<Feature> features;
};

QByteArray encodeTile(const std::vector<Layer>& layers);
std::vector<std::uint32_t> encodeGeometry(GeomType type, const std::vector<std::vector<QPoint>>& parts);

// Raw pieces.
std::uint32_t zigzag(std::int64_t value);
void appendKey(QByteArray& out, std::uint32_t field, std::uint32_t wireType);
void appendBytesField(QByteArray& out, std::uint32_t field, const QByteArray& bytes);
void appendVarintField(QByteArray& out, std::uint32_t field, std::uint64_t value);
QByteArray packed(const std::vector<std::uint32_t>& values);

}  // namespace vttest::mvt
