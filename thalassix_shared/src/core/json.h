#pragma once
// Plain data and its one JSON text form.
//
// Json keeps member order and keeps integers and floating-point numbers apart
// from the database column to the file and back. Every text that is stored,
// sent or hashed is written by writeJson, never by nlohmann's dump().

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace thalassix {

using Json = nlohmann::ordered_json;

// Nesting deeper than this is refused by the reader.
inline constexpr int kJsonMaxDepth = 512;

// Strict reader: one JSON value, strict UTF-8, nothing but white space after it,
// nesting at most `maxDepth`. Malformed text throws FormatError("invalid_json").
Json parseJson(std::string_view text, int maxDepth = kJsonMaxDepth);
Json parseJson(const QByteArray& text, int maxDepth = kJsonMaxDepth);
inline Json parseJson(const std::string& text, int maxDepth = kJsonMaxDepth) {
    return parseJson(std::string_view(text), maxDepth);
}
inline Json parseJson(const char* text, int maxDepth = kJsonMaxDepth) {
    return parseJson(std::string_view(text), maxDepth);
}

// What a document may hold, checked as it is read, so that a value the format does not have is
// refused before it is built: a member an object does not have, a container where a plain value
// belongs (or the other kind of container), more elements or members than a list or map may have.
// The refusal is DataValidationException with the code of the shape it breaks. Plain values are
// not checked (the reader's caller checks them), and a missing shape takes any value.
struct JsonShape {
    enum class Kind { Scalar, Object, Map, Array };
    struct Member {
        std::string name;
        const JsonShape* shape = nullptr;
        // The forms of the object this member belongs to (bits): an object may hold the members of
        // one form only, so the first member that only some forms have decides among them.
        std::uint32_t forms = ~std::uint32_t(0);
    };
    Kind kind = Kind::Scalar;
    std::vector<Member> members;         // an Object's
    const JsonShape* element = nullptr;  // a Map's member values, an Array's elements
    std::size_t most = 0;                // a Map's members, an Array's elements
    const char* code = "invalid_json";
};

// What a streamed read (parseJsonStreamed) hands on beside the tree it builds. A
// path names the members from the root; an element of an array adds "[]".
class JsonPieces {
public:
    virtual ~JsonPieces() = default;
    // A piece of the writing form of the value this sink was given for, in order. (The reader
    // refuses every number the writing form cannot hold.)
    virtual void write(std::string_view piece) = 0;
};

class JsonStreamHandler {
public:
    virtual ~JsonStreamHandler() = default;
    // Asked for each object and array as it opens. Whether the array's elements go to element()
    // one by one, each once it is complete, instead of into the tree (where the array stays empty).
    virtual bool streamsElements(const std::vector<std::string>& path) = 0;
    virtual void element(const std::vector<std::string>& arrayPath, Json&& value) = 0;
    // The sink that takes this container's writing form, or none. Sinks may nest.
    virtual JsonPieces* writerOf(const std::vector<std::string>& path) = 0;
    // An array whose elements went to element() has ended.
    virtual void closed(const std::vector<std::string>& arrayPath) = 0;
};

// parseJson's strict read, with `handler` taking the elements and writing forms it asks for.
Json parseJsonStreamed(std::string_view text, JsonStreamHandler& handler, int maxDepth = kJsonMaxDepth);
// The same reads held to `shape`.
Json parseJson(std::string_view text, const JsonShape& shape, int maxDepth = kJsonMaxDepth);
Json parseJsonStreamed(std::string_view text, JsonStreamHandler& handler, const JsonShape& shape,
                       int maxDepth = kJsonMaxDepth);

// The JSON writing form: compact, members in their order, the fixed escapes,
// integers in decimal, doubles in the shortest form that reads back (".0" kept
// between 1e-6 and 1e21, exponent form outside). NaN and the infinities throw
// DataValidationException("invalid_number").
std::string writeJson(const Json& value);
// The same appended to `out`; and a text appended as a JSON string.
void appendJson(std::string& out, const Json& value);
void appendJsonString(std::string& out, std::string_view text);
// The bytes appendJsonString appends for `text`.
std::size_t jsonStringLength(std::string_view text);

// One double in the writing form ("12.0", "0.5", "1e+21", "1e-7", "-0.0").
std::string writeDouble(double value);

// A copy whose object keys are sorted by UTF-16 code units, recursively.
Json sortedJson(const Json& value);

// Canonical text: sorted keys, writing form. Stored hashes depend on it.
std::string syncJson(const Json& value);
// Lower-case hex SHA-256 of the UTF-8 bytes of syncJson(value).
std::string syncHash(const Json& value);

// An integer value (signed or unsigned as read) within [low, high].
bool isIntegerIn(const Json& value, std::int64_t low, std::int64_t high);

// The member `key` of an object; null when the value is no object or has no such member.
const Json& jsonMember(const Json& object, const char* key);
// Whether an object has the member `key` with a value other than null.
inline bool isPresent(const Json& object, const char* key) { return !jsonMember(object, key).is_null(); }
// The text member `key` of an object; empty when it is absent or no text.
QString textMember(const Json& object, const char* key);

// Key order by UTF-16 code units (differs from byte order above U+FFFF).
bool utf16Less(std::string_view a, std::string_view b);

// Edge conversions.
inline QString toQString(const std::string& s) { return QString::fromStdString(s); }
inline std::string toStd(const QString& s) { return s.toStdString(); }

}  // namespace thalassix
