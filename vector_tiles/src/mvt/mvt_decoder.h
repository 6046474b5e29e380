#pragma once
// The vector tile decoder: a small protocol-buffers reader written for this one message type,
// with strict bounds. Input bytes are never copied; coordinates are assembled in a per-thread
// scratch buffer and copied once into exactly sized arrays.

#include "mvt/mvt_tile.h"

#include <QByteArrayView>

#include <cstdint>
#include <vector>

namespace vt {

// The largest layer extent accepted; anything above (or zero and below) is a format error, so
// that later divisions by the extent stay finite.
constexpr std::int64_t kMaxMvtExtent = std::int64_t{1} << 20;

// Decodes one tile; throws MvtException when it is malformed.
MvtTile decodeMvt(QByteArrayView bytes);

// A cursor over a range of the tile's bytes. Sub-messages get their own reader over the same bytes.
class MvtReader {
public:
    MvtReader(const unsigned char* pos, const unsigned char* end) : pos_(pos), end_(end) {}
    explicit MvtReader(QByteArrayView bytes)
        : pos_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(pos_ + bytes.size()) {}

    bool atEnd() const { return pos_ >= end_; }
    const unsigned char* pos() const { return pos_; }
    const unsigned char* end() const { return end_; }

    // Little-endian base 128, at most 10 bytes; the low 64 bits read as two's complement.
    std::int64_t readVarint() { return static_cast<std::int64_t>(readVarint64()); }
    std::uint64_t readVarint64();
    // A length varint and that many values, each cut to its low 32 bits; replaces `out`.
    void readPackedVarints(std::vector<std::uint32_t>& out);
    std::vector<std::uint32_t> readPackedVarints();
    // The same into the front of `buffer`, which grows as needed and never shrinks; the count read.
    std::size_t readPackedInto(std::vector<std::uint32_t>& buffer);
    void skip(std::uint32_t wireType);
    // A length varint and a reader over that many bytes; `failure` names what ran past the end.
    MvtReader readLengthDelimited(const char* failure);
    double readFloat();
    double readDouble();

private:
    const unsigned char* pos_;
    const unsigned char* end_;
};

}  // namespace vt
