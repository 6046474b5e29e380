#pragma once

#include <QString>

#include <functional>
#include <string_view>

namespace vt {

// Hashes the UTF-16 code units of a text. The style's hot lookups (colour
// memo, match tables, large property maps) use this rather than qHash(QString),
// whose AES-based path measured over 100 ns per memo lookup here against about
// 15 ns with this one.
struct TextHash {
    std::size_t operator()(const QString& s) const {
        return std::hash<std::u16string_view>()(
            std::u16string_view(reinterpret_cast<const char16_t*>(s.utf16()), std::size_t(s.size())));
    }
};

}  // namespace vt
