#pragma once
// gzip decompression with a bound on the output, so a small stream cannot expand without limit.

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <stdexcept>

namespace vt {

constexpr std::int64_t kMaxInflatedDirectoryBytes = 16 * 1024 * 1024;
constexpr std::int64_t kMaxInflatedTileBytes = 32 * 1024 * 1024;

// A corrupt, truncated or oversized gzip stream; the text begins "GzipException: ".
class GzipException : public std::runtime_error {
public:
    explicit GzipException(const QString& message);
};

// Inflates one gzip stream, which must end exactly where the data ends.
// Throws GzipException when the data is not such a stream or inflates beyond maxOutput bytes.
QByteArray gunzip(QByteArrayView data, std::int64_t maxOutput);

// True when the bytes begin with the gzip magic (1f 8b).
bool isGzip(QByteArrayView data);

}  // namespace vt
