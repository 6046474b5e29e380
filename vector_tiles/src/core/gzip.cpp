/*
 * Inflates a gzip stream held in memory, piece by piece through a fixed buffer, and turns each
 * failure into a GzipException. The output limit is checked for every piece, so an oversized
 * stream is abandoned early.
 */
#include "core/gzip.h"

#include <QString>

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace vt {

GzipException::GzipException(const QString& message)
    : std::runtime_error((QStringLiteral("GzipException: ") + message).toStdString()) {}

bool isGzip(QByteArrayView data) {
    return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
           static_cast<unsigned char>(data[1]) == 0x8b;
}

QByteArray gunzip(QByteArrayView data, std::int64_t maxOutput) {
    // zlib counts the available input in a uInt, so a larger size would be cut off by the cast
    // below.
    if (data.size() > std::numeric_limits<uInt>::max()) throw GzipException(QStringLiteral("input too large"));
    z_stream stream{};
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw GzipException(QStringLiteral("inflate set-up failed"));
    // Declared after the successful set-up, so zlib's state is released on return and on every
    // throw below.
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&stream};

    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buffer[64 * 1024];
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            // No progress with all input consumed means the stream broke off early; empty input
            // ends here too.
            if (status == Z_BUF_ERROR && stream.avail_in == 0) throw GzipException(QStringLiteral("truncated stream"));
            throw GzipException(QStringLiteral("corrupt stream"));
        }
        const auto produced = static_cast<std::int64_t>(sizeof buffer - stream.avail_out);
        // Tested before appending, so `out` never grows beyond maxOutput.
        if (static_cast<std::int64_t>(out.size()) + produced > maxOutput) {
            throw GzipException(QStringLiteral("inflated data exceeds %1 bytes").arg(maxOutput));
        }
        out.append(buffer, static_cast<qsizetype>(produced));
        if (status == Z_OK && produced == 0 && stream.avail_in == 0)
            throw GzipException(QStringLiteral("truncated stream"));
    }
    if (stream.avail_in != 0) throw GzipException(QStringLiteral("data after the end of the stream"));
    return out;
}

}  // namespace vt
