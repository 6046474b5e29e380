/*
 * Wraps raw bytes as a Json binary value and unwraps them again, copying in both directions.
 */
#include "core/json_bytes.h"

#include "core/errors.h"

#include <cstdint>
#include <vector>

namespace thalassix {

Json jsonBytes(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return Json::binary(std::vector<std::uint8_t>(data, data + bytes.size()));
}

QByteArray bytesOf(const Json& value) {
    // Checked first because get_binary on any other kind throws nlohmann's own type_error, not a
    // FormatError.
    if (!value.is_binary()) throw FormatError(QStringLiteral("invalid_arguments"));
    const auto& bytes = value.get_binary();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

}  // namespace thalassix
