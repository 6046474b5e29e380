/*
 * Turns tile descriptions into protocol-buffer bytes, working from the inside out. encodeTile
 * calls encodeLayer for each layer, which sends properties through encodeValue and points through
 * encodeGeometry. A nested message is built complete in its own buffer first, because its length
 * has to be written in front of it. The append functions add to the end of the caller's buffer and
 * keep no state, so tests can also use them alone to build broken tiles.
 */
#include "mvt_encoder.h"

#include "pmtiles_writer.h"

#include <cstring>
#include <map>

namespace vttest::mvt {

namespace {

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kBytes = 2;
constexpr std::uint32_t kFixed32 = 5;

// The id sits in the low three bits and the count above them: LineTo (2) for two points is 2 | 16
// = 18.
std::uint32_t command(std::uint32_t id, std::uint32_t count) { return (id & 7) | (count << 3); }

// The variant's type picks the field number, so equal numbers of different types stay different
// values: in hex, int 1 gives 20 01 and uint 1 gives 28 01.
QByteArray encodeValue(const Value& value) {
    QByteArray out;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                appendBytesField(out, 1, QByteArray::fromStdString(v));
            } else if constexpr (std::is_same_v<T, float>) {
                appendKey(out, 2, kFixed32);
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                // Shifting puts the low byte first, whatever the byte order of the host.
                for (int i = 0; i < 4; ++i) out.append(static_cast<char>((bits >> (8 * i)) & 0xff));
            } else if constexpr (std::is_same_v<T, double>) {
                appendKey(out, 3, kFixed64);
                std::uint64_t bits;
                std::memcpy(&bits, &v, 8);
                for (int i = 0; i < 8; ++i) out.append(static_cast<char>((bits >> (8 * i)) & 0xff));
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                appendVarintField(out, 4, static_cast<std::uint64_t>(v));
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                appendVarintField(out, 5, v);
            } else if constexpr (std::is_same_v<T, SInt>) {
                // Written out in 64 bits because zigzag() cuts its result to 32. For -3 this is -6
                // ^ -1 = 5.
                appendVarintField(
                    out, 6, (static_cast<std::uint64_t>(v.value) << 1) ^ static_cast<std::uint64_t>(v.value >> 63));
            } else {
                appendVarintField(out, 7, v ? 1 : 0);
            }
        },
        value);
    return out;
}

// Values are deduplicated by their encoding.
QByteArray encodeLayer(const Layer& layer) {
    std::vector<std::string> keys;
    std::map<std::string, std::uint32_t> keyIndex;
    std::vector<QByteArray> values;
    std::map<QByteArray, std::uint32_t> valueIndex;
    QByteArray features;
    for (const auto& f : layer.features) {
        std::vector<std::uint32_t> tags;
        for (const auto& [key, value] : f.properties) {
            // The size before the push is the index a new key will get. A known key keeps its old
            // index and nothing is pushed.
            auto k = keyIndex.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
            if (k.second) keys.push_back(key);
            const auto encoded = encodeValue(value);
            auto v = valueIndex.try_emplace(encoded, static_cast<std::uint32_t>(values.size()));
            if (v.second) values.push_back(encoded);
            tags.push_back(k.first->second);
            tags.push_back(v.first->second);
        }
        QByteArray feature;
        if (f.id) appendVarintField(feature, 1, *f.id);
        // A feature without properties gets no tags field at all, not an empty one.
        if (!tags.empty()) appendBytesField(feature, 2, packed(tags));
        appendVarintField(feature, 3, static_cast<std::uint32_t>(f.type));
        appendBytesField(feature, 4, packed(encodeGeometry(f.type, f.parts)));
        appendBytesField(features, 2, feature);
    }
    QByteArray out;
    appendVarintField(out, 15, layer.version);
    appendBytesField(out, 1, QByteArray::fromStdString(layer.name));
    // The buffer already holds finished field 2 records with key and length, so it goes in as it
    // is.
    out.append(features);
    // Must stay in index order, since tags refer to keys and values by position.
    for (const auto& key : keys) appendBytesField(out, 3, QByteArray::fromStdString(key));
    for (const auto& value : values) appendBytesField(out, 4, value);
    appendVarintField(out, 5, layer.extent);
    return out;
}

}  // namespace

// Keeps small magnitudes small: 0, -1, 1, -2 become 0, 1, 2, 3. The shift by 63 gives all ones for
// a negative value, and only the low 32 bits of the result are kept.
std::uint32_t zigzag(std::int64_t value) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(value) << 1) ^
                                      static_cast<std::uint64_t>(value >> 63));
}

void appendKey(QByteArray& out, std::uint32_t field, std::uint32_t wireType) {
    appendVarint(out, (static_cast<std::uint64_t>(field) << 3) | wireType);
}

void appendBytesField(QByteArray& out, std::uint32_t field, const QByteArray& bytes) {
    appendKey(out, field, kBytes);
    appendVarint(out, static_cast<std::uint64_t>(bytes.size()));
    out.append(bytes);
}

void appendVarintField(QByteArray& out, std::uint32_t field, std::uint64_t value) {
    appendKey(out, field, kVarint);
    appendVarint(out, value);
}

// Gives only the payload; the caller adds key and length through appendBytesField.
QByteArray packed(const std::vector<std::uint32_t>& values) {
    QByteArray out;
    for (auto v : values) appendVarint(out, v);
    return out;
}

// Writes deltas against one cursor that runs on across parts. The points (5,7) and (3,2) give 17,
// then 10, 14, then -2 and -5 as 3, 9.
std::vector<std::uint32_t> encodeGeometry(GeomType type, const std::vector<std::vector<QPoint>>& parts) {
    std::vector<std::uint32_t> out;
    QPoint cursor(0, 0);
    auto moveBy = [&](const QPoint& p) {
        out.push_back(zigzag(p.x() - cursor.x()));
        out.push_back(zigzag(p.y() - cursor.y()));
        cursor = p;
    };
    for (const auto& part : parts) {
        // front() below needs at least one point.
        if (part.empty()) continue;
        if (type == GeomType::Point) {
            out.push_back(command(1, static_cast<std::uint32_t>(part.size())));
            for (const auto& p : part) moveBy(p);
            continue;
        }
        out.push_back(command(1, 1));
        moveBy(part.front());
        if (part.size() > 1) {
            out.push_back(command(2, static_cast<std::uint32_t>(part.size() - 1)));
            for (std::size_t i = 1; i < part.size(); ++i) moveBy(part[i]);
        }
        // ClosePath has no parameters and leaves the cursor on the ring's last point, so the next
        // ring's delta counts from there and not from the ring's start.
        if (type == GeomType::Polygon) out.push_back(command(7, 1));
    }
    return out;
}

QByteArray encodeTile(const std::vector<Layer>& layers) {
    QByteArray out;
    for (const auto& layer : layers) appendBytesField(out, 3, encodeLayer(layer));
    return out;
}

}  // namespace vttest::mvt
