#pragma once
// Tiles may arrive gzip-compressed whatever the archive declares; the magic bytes decide.

#include <QByteArray>

namespace vt {

// The inflated bytes when the input begins with 1f 8b, otherwise the input unchanged. Inflation is
// bounded by kMaxInflatedTileBytes; corrupt or oversized gzip data throws GzipException.
QByteArray maybeGunzip(const QByteArray& bytes);

}  // namespace vt
