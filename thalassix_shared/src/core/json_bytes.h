#pragma once
// Bytes as they travel inside argument maps and results of the worker
// operations: a Json binary value.

#include "core/json.h"

#include <QByteArray>

namespace thalassix {

Json jsonBytes(const QByteArray& bytes);
// The bytes of a Json binary; anything else fails with the FormatError "invalid_arguments".
QByteArray bytesOf(const Json& value);

}  // namespace thalassix
