/*
 * Decodes the protobuf bytes of a Mapbox vector tile into layers, each with its names, values and
 * features, whose geometry becomes float rings with a bounding box. Control runs from the tile to
 * its layers and on to their features, each level reading through a reader limited to its own byte
 * range. Readers are views, so the input bytes must stay alive until decoding ends. Broken framing
 * throws and loses the whole tile, while a feature with unusable geometry is merely dropped.
 */
#include "mvt/mvt_decoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vt {

namespace {

[[noreturn]] void fail(const char* message) { throw MvtException(QString::fromLatin1(message)); }

// A tag is the field number times 8 plus the wire type, and the callers match it whole: 26 is
// field 3, length-delimited. A known field that arrives with another wire type therefore falls to
// the default branch and is skipped.
std::uint64_t readTag(MvtReader& reader) { return reader.readVarint64(); }

// Zigzag in unsigned arithmetic: hostile values cannot overflow a signed integer.
std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (~(v & 1) + 1); }

// The reader is taken by value, so the caller's position does not move. If several value fields
// are present, the last one wins.
PropertyValue readValue(MvtReader reader) {
    PropertyValue value;
    while (!reader.atEnd()) {
        const auto tag = readTag(reader);
        switch (tag) {
        case 10: {
            const auto text = reader.readLengthDelimited("truncated string");
            value = QString::fromUtf8(reinterpret_cast<const char*>(text.pos()), text.end() - text.pos());
            break;
        }
        case 21:
            value = reader.readFloat();
            break;
        case 25:
            value = reader.readDouble();
            break;
        case 32:
        case 40:
            value = reader.readVarint();
            break;
        case 48:
            value = static_cast<std::int64_t>(unzigzag(reader.readVarint64()));
            break;
        case 56:
            value = reader.readVarint64() != 0;
            break;
        default:
            reader.skip(static_cast<std::uint32_t>(tag & 7));
            break;
        }
    }
    return value;
}

// Per-thread buffers, kept for every later tile decoded on the thread.
struct Scratch {
    // Must not start empty: growth works by doubling, which would never leave zero, and the
    // single-point path writes the first two floats without a size check.
    std::vector<float> run = std::vector<float>(512);
    // Never shrinks, so entries beyond the count returned by the last read are leftovers of
    // earlier features.
    std::vector<std::uint32_t> commands;
};

Scratch& scratch() {
    thread_local Scratch buffers;
    return buffers;
}

// Doubles until the need is met, so 512 floats asked to hold 1500 become 2048. The points already
// gathered are kept, but pointers into the old buffer become invalid.
void growScratch(std::vector<float>& run, std::size_t needed) {
    std::size_t size = run.size();
    while (size < needed) size *= 2;
    std::vector<float> grown(size);
    std::memcpy(grown.data(), run.data(), run.size() * sizeof(float));
    run.swap(grown);
}

// Geometry of one feature; false when the feature yields nothing.
bool decodeGeometry(MvtFeature& feature, const std::uint32_t* commands, std::size_t commandCount) {
    auto& run = scratch().run;
    const bool points = feature.type == MvtGeomType::point;
    const std::size_t minPoints = points ? 1 : feature.type == MvtGeomType::lineString ? 2 : 3;
    // The cursor runs through the whole feature and is not reset between runs, since each delta is
    // relative to the point before it, even one in a dropped run.
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    bool haveRun = false;
    std::size_t length = 0;  // floats in the current run
    // The current run's box, from the cursor: float conversion is monotonic, so the float of the
    // smallest cursor value is the smallest float of the run.
    std::int64_t runMinX = 0, runMinY = 0, runMaxX = 0, runMaxY = 0;
    double minX = std::numeric_limits<double>::infinity();
    double minY = minX;
    double maxX = -minX;
    double maxY = -minX;

    // Copies the run out as a ring if it has enough points. A shorter run is discarded together
    // with its box, so it cannot widen the feature's bounds.
    auto closeRun = [&] {
        if (haveRun && length / 2 >= minPoints) {
            Ring ring(run.data(), run.data() + length);
            // Going through float makes the box agree with the stored coordinates: a cursor of
            // 16777217 is stored as 16777216, and the box has to say the same.
            minX = std::min(minX, static_cast<double>(static_cast<float>(runMinX)));
            minY = std::min(minY, static_cast<double>(static_cast<float>(runMinY)));
            maxX = std::max(maxX, static_cast<double>(static_cast<float>(runMaxX)));
            maxY = std::max(maxY, static_cast<double>(static_cast<float>(runMaxY)));
            feature.rings.push_back(std::move(ring));
        }
        haveRun = false;
        length = 0;
    };

    const std::uint32_t* c = commands;
    const std::uint32_t* const end = c + commandCount;
    while (c < end) {
        // The low three bits hold the command and the rest its count: 9 is one MoveTo, 18 two
        // LineTo, 15 a ClosePath.
        const std::uint32_t word = *c++;
        const std::uint32_t command = word & 7;
        std::size_t count = word >> 3;
        // ClosePath carries no parameters and adds no point, so the closing edge stays implicit
        // and a triangle keeps three points. The run itself ends at the next MoveTo or at the end
        // of the stream.
        if (command == 7) continue;
        if (command != 1 && command != 2) return false;
        // A count larger than the data is cut to the whole pairs left, which keeps the reads below
        // inside the commands. With five words left and a count of 3, two pairs are taken.
        const auto pairs = static_cast<std::size_t>(end - c) / 2;
        if (count > pairs) count = pairs;
        if (command == 1) {
            if (points) {
                // Point features gather all their MoveTo points in one run, so a multipoint
                // becomes a single ring.
                haveRun = true;
            } else {
                // Each MoveTo point starts a run of its own.
                for (std::size_t i = 0; i + 1 < count; ++i) {
                    // Closes the previous run on the first pass and a one-point run on later ones.
                    // Those are too short for a line or polygon and vanish, but their deltas must
                    // still move the cursor.
                    closeRun();
                    x += unzigzag(c[0]);
                    y += unzigzag(c[1]);
                    c += 2;
                    run[0] = static_cast<float>(static_cast<std::int64_t>(x));
                    run[1] = static_cast<float>(static_cast<std::int64_t>(y));
                    runMinX = runMaxX = static_cast<std::int64_t>(x);
                    runMinY = runMaxY = static_cast<std::int64_t>(y);
                    haveRun = true;
                    length = 2;
                }
                // A MoveTo without points leaves the current run open.
                if (count == 0) continue;
                closeRun();
                haveRun = true;
                // Only the last point is left for the shared loop below, where it opens the run
                // that following LineTo commands extend.
                count = 1;
            }
        } else if (!haveRun) {
            return false;
        }
        // Has to come before the output pointer is taken, because growing replaces the buffer.
        if (length + 2 * count > run.size()) growScratch(run, length + 2 * count);
        float* out = run.data() + length;
        // The first point seeds the box; otherwise the bounds of an earlier run would leak in.
        // This only peeks at the deltas, and the loop reads them again.
        if (length == 0 && count > 0) {
            runMinX = runMaxX = static_cast<std::int64_t>(x + unzigzag(c[0]));
            runMinY = runMaxY = static_cast<std::int64_t>(y + unzigzag(c[1]));
        }
        std::int64_t loX = runMinX, loY = runMinY, hiX = runMaxX, hiY = runMaxY;
        for (std::size_t i = 0; i < count; ++i) {
            // Unsigned wraparound does the subtraction: word 3 unzigzags to -2, so a cursor of 10
            // moves to 8.
            x += unzigzag(c[0]);
            y += unzigzag(c[1]);
            c += 2;
            const auto sx = static_cast<std::int64_t>(x);
            const auto sy = static_cast<std::int64_t>(y);
            loX = std::min(loX, sx);
            hiX = std::max(hiX, sx);
            loY = std::min(loY, sy);
            hiY = std::max(hiY, sy);
            out[0] = static_cast<float>(sx);
            out[1] = static_cast<float>(sy);
            out += 2;
        }
        runMinX = loX;
        runMinY = loY;
        runMaxX = hiX;
        runMaxY = hiY;
        length += 2 * count;
    }
    // The last run has no MoveTo after it to close it.
    closeRun();
    if (feature.rings.empty()) return false;
    feature.minX = minX;
    feature.minY = minY;
    feature.maxX = maxX;
    feature.maxY = maxY;
    return true;
}

// Returns false when the feature should be dropped. Geometry is decoded only after all fields are
// read, because its meaning depends on the type, which may come later in the message.
bool decodeFeature(MvtReader reader, MvtFeature& feature) {
    auto& commands = scratch().commands;
    std::size_t commandCount = 0;
    while (!reader.atEnd()) {
        const auto tag = readTag(reader);
        switch (tag) {
        case 8:
            feature.id = reader.readVarint();
            break;
        case 18:
            reader.readPackedVarints(feature.tags);
            break;
        case 24: {
            const auto type = reader.readVarint64();
            feature.type = type <= 3 ? static_cast<MvtGeomType>(type) : MvtGeomType::unknown;
            break;
        }
        case 34:
            // A repeated geometry field replaces the earlier one, as reading starts again at the
            // front of the buffer.
            commandCount = reader.readPackedInto(commands);
            break;
        default:
            reader.skip(static_cast<std::uint32_t>(tag & 7));
            break;
        }
    }
    if (feature.type == MvtGeomType::unknown || commandCount == 0) return false;
    return decodeGeometry(feature, commands.data(), commandCount);
}

MvtLayer decodeLayer(MvtReader reader) {
    MvtLayer layer;
    // Only the byte ranges are kept at first, so the extent is checked before any feature is
    // decoded, wherever it stands in the layer.
    std::vector<MvtReader> features;
    while (!reader.atEnd()) {
        const auto tag = readTag(reader);
        switch (tag) {
        case 10: {
            const auto text = reader.readLengthDelimited("truncated string");
            layer.name = QString::fromUtf8(reinterpret_cast<const char*>(text.pos()), text.end() - text.pos());
            break;
        }
        case 18:
            features.push_back(reader.readLengthDelimited("truncated message"));
            break;
        case 26: {
            const auto text = reader.readLengthDelimited("truncated string");
            layer.keys.push_back(QString::fromUtf8(reinterpret_cast<const char*>(text.pos()), text.end() - text.pos()));
            break;
        }
        case 34:
            // Every value message adds an entry, even one without a known field, because feature
            // tags refer to keys and values by position.
            layer.values.push_back(readValue(reader.readLengthDelimited("truncated message")));
            break;
        case 40:
            layer.extent = reader.readVarint();
            break;
        case 120:
            reader.readVarint64();
            break;
        default:
            reader.skip(static_cast<std::uint32_t>(tag & 7));
            break;
        }
    }
    // The extent divides coordinates later on; a useless one makes the tile malformed.
    if (layer.extent <= 0 || layer.extent > kMaxMvtExtent) fail("invalid layer extent");
    layer.features.reserve(features.size());
    for (const auto& range : features) {
        MvtFeature feature;
        if (decodeFeature(range, feature)) layer.features.push_back(std::move(feature));
    }
    return layer;
}

}  // namespace

// Seven bits per byte, lowest group first: bytes AC 02 give 44 + 2 * 128 = 300. Ten bytes cover 64
// bits, and from the tenth only the lowest bit still fits.
std::uint64_t MvtReader::readVarint64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos_ >= end_) fail("truncated varint");
        const unsigned char byte = *pos_++;
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if (byte < 0x80) return value;
    }
    fail("varint too long");
}

// Returns how many values were written at the front of the buffer, whose size may be larger.
std::size_t MvtReader::readPackedInto(std::vector<std::uint32_t>& buffer) {
    const std::uint64_t length = readVarint64();
    if (length > static_cast<std::uint64_t>(end_ - pos_)) fail("truncated packed field");
    const unsigned char* p = pos_;
    const unsigned char* const stop = pos_ + length;
    // The byte length bounds the count; the buffer only ever grows.
    if (buffer.size() < length) buffer.resize(length);
    std::uint32_t* values = buffer.data();
    std::size_t n = 0;
    while (p < stop) {
        unsigned char byte = *p++;
        if (byte < 0x80) {
            values[n++] = byte;
            continue;
        }
        std::uint32_t value = byte & 0x7f;
        unsigned shift = 7;
        do {
            // A value may not run past its own field, even if the tile has more bytes.
            if (p >= stop) fail("truncated varint in packed field");
            byte = *p++;
            // Bits above 32 are dropped while their bytes are still consumed; shifting a 32-bit
            // value that far would be undefined.
            if (shift < 32) value |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
            shift += 7;
        } while (byte & 0x80);
        values[n++] = value;
    }
    pos_ = stop;
    return n;
}

void MvtReader::readPackedVarints(std::vector<std::uint32_t>& out) {
    out.clear();
    // The read first sizes the vector to the byte length, then the resize trims it to the values
    // found: bytes 05 AC 02 make three slots, then two values, 5 and 300.
    out.resize(readPackedInto(out));
}

std::vector<std::uint32_t> MvtReader::readPackedVarints() {
    std::vector<std::uint32_t> out;
    readPackedVarints(out);
    return out;
}

// Moves past a field of no interest. Wire types without a case here, such as groups, throw because
// their length is not known.
void MvtReader::skip(std::uint32_t wireType) {
    std::uint64_t advance = 0;
    switch (wireType) {
    case 0:
        readVarint64();
        return;
    case 1:
        advance = 8;
        break;
    case 2:
        advance = readVarint64();
        break;
    case 5:
        advance = 4;
        break;
    default:
        throw MvtException(QStringLiteral("unsupported wire type %1").arg(wireType));
    }
    if (advance > static_cast<std::uint64_t>(end_ - pos_)) fail("truncated field");
    pos_ += advance;
}

// The length is compared with the bytes left before any pointer is formed from it. The returned
// reader ends with its message, so nested decoding cannot stray into the next field.
MvtReader MvtReader::readLengthDelimited(const char* failure) {
    const std::uint64_t length = readVarint64();
    if (length > static_cast<std::uint64_t>(end_ - pos_)) fail(failure);
    MvtReader inner(pos_, pos_ + length);
    pos_ += length;
    return inner;
}

double MvtReader::readFloat() {
    if (end_ - pos_ < 4) fail("truncated float");
    std::uint32_t bits = 0;
    // Assembling from the last byte down reads little-endian data on any host: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0.
    for (int i = 3; i >= 0; --i) bits = (bits << 8) | pos_[i];
    pos_ += 4;
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

double MvtReader::readDouble() {
    if (end_ - pos_ < 8) fail("truncated double");
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | pos_[i];
    pos_ += 8;
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// Layers are kept in the order they appear, other top-level fields are skipped, and input without
// any layer gives an empty tile.
MvtTile decodeMvt(QByteArrayView bytes) {
    MvtTile tile;
    MvtReader reader(bytes);
    while (!reader.atEnd()) {
        const auto tag = readTag(reader);
        if (tag == 26) {
            tile.layers.push_back(decodeLayer(reader.readLengthDelimited("truncated message")));
        } else {
            reader.skip(static_cast<std::uint32_t>(tag & 7));
        }
    }
    return tile;
}

}  // namespace vt
