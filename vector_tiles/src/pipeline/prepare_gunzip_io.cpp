/*
 * Inflates gzip tiles up to a size limit and passes others through.
 */
#include "pipeline/prepare_gunzip_io.h"

#include "core/gzip.h"

namespace vt {

QByteArray maybeGunzip(const QByteArray& bytes) {
    if (!isGzip(bytes)) return bytes;
    return gunzip(bytes, kMaxInflatedTileBytes);
}

}  // namespace vt
