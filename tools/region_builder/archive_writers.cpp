// The region builder's encoders: vector tiles, gzip, PMTiles v3 and ZIP, byte for byte repeatable.

#include "archive_writers.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <cmath>
#include <stdexcept>

namespace region_builder {

namespace {

// ---- protocol buffers ----

void varint(QByteArray& out, std::uint64_t value) {
    // Seven bits go out per round, lowest first, with the top bit set while more follow: 300 gives
    // 0xAC, then 0x02. Zero skips the loop and still takes one byte.
    while (value >= 0x80) {
        out.append(char((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

void key(QByteArray& out, std::uint32_t field, std::uint32_t wireType) {
    varint(out, (std::uint64_t(field) << 3) | wireType);
}

// The length goes before the content, so a nested message must be complete before it is added.
// This is why encodeVectorTile builds geometry, feature, layer and tile from the inside out, each
// in its own buffer.
void bytesField(QByteArray& out, std::uint32_t field, const QByteArray& bytes) {
    key(out, field, 2);
    varint(out, std::uint64_t(bytes.size()));
    out.append(bytes);
}

void varintField(QByteArray& out, std::uint32_t field, std::uint64_t value) {
    key(out, field, 0);
    varint(out, value);
}

// Puts the sign in the lowest bit so that small negative steps stay short as varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The left shift works on the unsigned value because the signed one could
// overflow.
std::uint32_t zigzag(std::int32_t value) { return (std::uint32_t(value) << 1) ^ std::uint32_t(value >> 31); }
std::uint32_t command(std::uint32_t id, std::uint32_t count) { return (id & 0x7) | (count << 3); }

// Turns rings into drawing commands with relative coordinates. The cursor (cx, cy) is not reset
// between rings, because the format measures the first point of a ring from the last point drawn
// before it. Each ring needs at least one point, as ring[0] is read first.
QByteArray polygonGeometry(const TilePolygon& polygon) {
    QByteArray packed;
    std::int32_t cx = 0;
    std::int32_t cy = 0;
    auto moveBy = [&](const TilePoint& p) {
        varint(packed, zigzag(p.x - cx));
        varint(packed, zigzag(p.y - cy));
        cx = p.x;
        cy = p.y;
    };
    for (const TileRing& ring : polygon.rings) {
        // A triangle comes out as 9 and its first point, 18 (line to, twice) and two points, then
        // 15 (close). The closing command draws the last edge, so the first point must not be
        // repeated at the end.
        varint(packed, command(1, 1));
        moveBy(ring[0]);
        varint(packed, command(2, std::uint32_t(ring.size() - 1)));
        for (std::size_t i = 1; i < ring.size(); ++i) moveBy(ring[i]);
        varint(packed, command(7, 1));
    }
    return packed;
}

// ---- little-endian fields ----

void le(QByteArray& out, std::uint64_t value, int bytes) {
    // Lowest byte first, so 20 in two bytes is 14 00 in hex. Bits above the given width are
    // dropped, and the width may be at most 8.
    for (int i = 0; i < bytes; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

// Rounds instead of cutting off, so a product that lands just below a whole number does not lose
// one unit. 180 degrees gives 1,800,000,000, which still fits 32 bits.
std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

QByteArray rawDeflate(const QByteArray& bytes) {
    z_stream stream{};
    // Negative window bits make zlib leave out its own header and checksum. ZIP needs the bare
    // stream, since it carries the CRC in its own records.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate");
    // deflateBound gives the worst case for this stream, so a single deflate call with Z_FINISH
    // can complete. A status other than Z_STREAM_END therefore counts as failure.
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // Frees the zlib state before the status is tested, so the throw below does not leak it.
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(qsizetype(stream.total_out));
    return out;
}

}  // namespace

QByteArray encodeVectorTile(const std::vector<TileLayer>& layers, std::uint32_t extent) {
    QByteArray tile;
    for (const TileLayer& layer : layers) {
        QByteArray message;
        // The fields are written in one fixed order, which keeps the bytes repeatable. A layer
        // without polygons is still written, with its version, name and extent.
        varintField(message, 15, 2);
        bytesField(message, 1, QByteArray::fromStdString(layer.name));
        // Feature ids start again at 1 in each layer, so they are unique within a layer but not
        // across the tile.
        std::uint64_t id = 1;
        for (const TilePolygon& polygon : layer.polygons) {
            QByteArray feature;
            varintField(feature, 1, id++);
            varintField(feature, 3, 3);  // POLYGON
            bytesField(feature, 4, polygonGeometry(polygon));
            bytesField(message, 2, feature);
        }
        varintField(message, 5, extent);
        bytesField(tile, 3, message);
    }
    return tile;
}

QByteArray gzip(const QByteArray& bytes) {
    z_stream stream{};
    // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("gzip");
    QByteArray out(int(deflateBound(&stream, uLong(bytes.size())) + 32), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    const int status = deflate(&stream, Z_FINISH);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip");
    out.resize(qsizetype(stream.total_out));
    out[9] = char(3);  // the operating-system byte, fixed so that every build platform writes the same
    return out;
}

// Counts all tiles of the lower zooms first, then adds the place on the Hilbert curve of this
// zoom. At zoom 1 the base is 1, and (0,0), (0,1), (1,1), (1,0) get the ids 1, 2, 3, 4.
std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y) {
    std::uint64_t base = 0;
    for (int i = 0; i < z; ++i) base += std::uint64_t(1) << (2 * i);
    std::uint64_t d = 0;
    // s is half the width of the square still in question. Each round picks a quadrant and skips
    // the s * s tiles of each quadrant that the curve visits earlier.
    for (std::uint64_t s = z == 0 ? 0 : (std::uint64_t(1) << z) / 2; s > 0; s /= 2) {
        const std::uint64_t rx = (x & s) ? 1 : 0;
        const std::uint64_t ry = (y & s) ? 1 : 0;
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                // x still holds its bit s here, so the difference wraps below zero. That does no
                // harm: later rounds read only the bits below s, and these come out mirrored. With
                // s = 4 and x = 5 the low bits change from 1 to 2.
                x = std::uint32_t(s - 1 - x);
                y = std::uint32_t(s - 1 - y);
            }
            std::swap(x, y);
        }
    }
    return base + d;
}

QByteArray writePmTiles(std::vector<ArchiveTile> tiles, const QByteArray& metadataJson, const ArchiveBounds& bounds,
                        int minZoom, int maxZoom, std::pair<double, double> center, int centerZoom) {
    struct Entry {
        std::uint64_t tileId;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t runLength;
    };
    std::vector<std::pair<std::uint64_t, QByteArray>> byId;
    for (ArchiveTile& tile : tiles)
        byId.emplace_back(tileId(tile.z, std::uint32_t(tile.x), std::uint32_t(tile.y)), std::move(tile.bytes));
    // The order matters twice below: the directory stores differences between ids, and a run can
    // only grow from the entry just before it.
    std::sort(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    QByteArray data;
    std::map<QByteArray, std::uint64_t> stored;  // content -> offset in the tile data
    std::vector<Entry> entries;
    for (const auto& [id, bytes] : byId) {
        auto found = stored.find(bytes);
        std::uint64_t offset = 0;
        if (found == stored.end()) {
            offset = std::uint64_t(data.size());
            stored.emplace(bytes, offset);
            data.append(bytes);
        } else {
            offset = found->second;
        }
        if (!entries.empty()) {
            Entry& last = entries.back();
            // A run grows only with the same content and no gap in the ids. Equal tiles 10 and 11
            // share one entry with run length 2, while an equal tile 13 gets a new entry that
            // points at the same offset.
            if (last.offset == offset && last.tileId + last.runLength == id) {
                ++last.runLength;
                continue;
            }
        }
        entries.push_back({id, offset, std::uint64_t(bytes.size()), 1});
    }

    QByteArray directory;
    // The directory is stored by column: the count, then all id differences, run lengths, lengths
    // and offsets.
    varint(directory, entries.size());
    std::uint64_t previousId = 0;
    for (const Entry& e : entries) {
        varint(directory, e.tileId - previousId);
        previousId = e.tileId;
    }
    for (const Entry& e : entries) varint(directory, e.runLength);
    for (const Entry& e : entries) varint(directory, e.length);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Zero means "right after the entry before", so real offsets are written one higher.
        // Entries at 0 and 50, the first 50 bytes long, are written as 1 and 0.
        const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        varint(directory, follows ? 0 : entries[i].offset + 1);
    }
    const QByteArray root = gzip(directory);
    const QByteArray metadata = gzip(metadataJson);

    // Three counts go into the header: tiles addressed, with every member of a run, then directory
    // entries, then distinct contents.
    std::uint64_t addressed = 0;
    for (const Entry& e : entries) addressed += e.runLength;
    const std::uint64_t rootOffset = 127;
    const std::uint64_t metadataOffset = rootOffset + std::uint64_t(root.size());
    const std::uint64_t leafOffset = metadataOffset + std::uint64_t(metadata.size());
    // There are no leaf directories. Their section has length zero and begins where the tile data
    // begins.
    const std::uint64_t dataOffset = leafOffset;

    QByteArray header("PMTiles");
    header.append(char(3));
    le(header, rootOffset, 8);
    le(header, std::uint64_t(root.size()), 8);
    le(header, metadataOffset, 8);
    le(header, std::uint64_t(metadata.size()), 8);
    le(header, leafOffset, 8);
    le(header, 0, 8);
    le(header, dataOffset, 8);
    le(header, std::uint64_t(data.size()), 8);
    le(header, addressed, 8);
    le(header, entries.size(), 8);
    le(header, stored.size(), 8);
    header.append(char(1));  // clustered: tile data in tile-id order
    header.append(char(2));  // directories gzip
    header.append(char(2));  // tiles gzip
    header.append(char(1));  // vector tiles
    header.append(char(minZoom));
    header.append(char(maxZoom));
    // The cast to unsigned 32 bits keeps the two's complement pattern of western and southern
    // coordinates.
    le(header, std::uint32_t(e7(bounds.west)), 4);
    le(header, std::uint32_t(e7(bounds.south)), 4);
    le(header, std::uint32_t(e7(bounds.east)), 4);
    le(header, std::uint32_t(e7(bounds.north)), 4);
    header.append(char(centerZoom));
    le(header, std::uint32_t(e7(center.first)), 4);
    le(header, std::uint32_t(e7(center.second)), 4);
    // Every offset above counts on a header of 127 bytes, so a field added or widened must fail
    // here instead of shifting the sections.
    if (header.size() != 127) throw std::logic_error("PMTiles header size");
    return header + root + metadata + data;
}

QByteArray writeZip(const std::vector<std::pair<std::string, QByteArray>>& files) {
    // 2026-10-08 00:00:00 in MS-DOS form: the data revision's date.
    constexpr std::uint16_t dosTime = 0;
    // The year since 1980 sits above bit 9, the month above bit 5 and the day below: 46, 10 and 8
    // give 23880.
    constexpr std::uint16_t dosDate = ((2026 - 1980) << 9) | (10 << 5) | 8;
    // The Unix mode belongs in the upper half of the external attributes. Readers take it as such
    // because the "made by" field names Unix.
    constexpr std::uint32_t regularFile = 0100644u << 16;
    QByteArray out;
    QByteArray central;
    for (const auto& [name, bytes] : files) {
        const QByteArray deflated = rawDeflate(bytes);
        // A tie goes to storing. An empty file is stored too, since its deflated form is not
        // empty.
        const bool store = deflated.size() >= bytes.size();
        const QByteArray& body = store ? bytes : deflated;
        const auto crc =
            std::uint32_t(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.constData()), z_size_t(bytes.size())));
        // Taken before the local header is appended, because the central directory must point at
        // that header. Offsets and sizes have 32 bits, so the archive must stay below 4 GiB.
        const auto offset = std::uint32_t(out.size());
        // The fields that the local header and the central record share are written by one
        // function, so the two cannot disagree. The CRC and the second size describe the original
        // bytes, the first size the body as written.
        auto common = [&](QByteArray& h) {
            le(h, 20, 2);  // version needed
            le(h, 0, 2);   // flags
            le(h, store ? 0 : 8, 2);
            le(h, dosTime, 2);
            le(h, dosDate, 2);
            le(h, crc, 4);
            le(h, std::uint32_t(body.size()), 4);
            le(h, std::uint32_t(bytes.size()), 4);
            le(h, name.size(), 2);
            le(h, 0, 2);  // extra length
        };
        le(out, 0x04034b50, 4);
        common(out);
        out.append(name.data(), qsizetype(name.size()));
        out.append(body);

        le(central, 0x02014b50, 4);
        le(central, (3 << 8) | 20, 2);  // made by: Unix, 2.0
        common(central);
        le(central, 0, 2);  // comment length
        le(central, 0, 2);  // disk
        le(central, 0, 2);  // internal attributes
        le(central, regularFile, 4);
        le(central, offset, 4);
        central.append(name.data(), qsizetype(name.size()));
    }
    const auto directoryOffset = std::uint32_t(out.size());
    out.append(central);
    le(out, 0x06054b50, 4);
    le(out, 0, 2);
    le(out, 0, 2);
    // The entry count appears twice, for this disk and for the whole archive, which are the same
    // in a one-part ZIP.
    le(out, files.size(), 2);
    le(out, files.size(), 2);
    le(out, std::uint32_t(central.size()), 4);
    le(out, directoryOffset, 4);
    le(out, 0, 2);
    return out;
}

}  // namespace region_builder
