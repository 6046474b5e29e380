#include "core/json.h"

#include "core/errors.h"
#include "core/util.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

namespace thalassix {

namespace {

// A linear scan of the nesting depth outside strings, so that hostile input
// never reaches the parser (or the recursive destruction of a tree) too deep.
bool nestedTooDeep(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

namespace {

void writeString(std::string& out, std::string_view s);

// Builds the tree as the parser reads, refusing a name that occurs twice in one object: taking
// the last (or the first) would let two readers of the same text see different data. Members are
// appended without a search; the names of an object are checked once it is complete, by sorting,
// so that the time stays n log n whatever names a hostile text chooses (a hash table could be fed
// colliding names).
//
// With a stream handler it also hands on the elements of the arrays the handler takes, and lays
// out the writing form of the containers it asks for while it reads them.
class StrictTreeBuilder {
public:
    StrictTreeBuilder(Json& root, JsonStreamHandler* handler, const JsonShape* shape)
        : root_(root), handler_(handler), rootShape_(shape) {}

    bool null() {
        return scalar(nullptr, [](std::string& out) { out += "null"; });
    }
    bool boolean(bool value) {
        return scalar(value, [value](std::string& out) { out += value ? "true" : "false"; });
    }
    bool number_integer(Json::number_integer_t value) {
        return scalar(value, [value](std::string& out) { out += std::to_string(value); });
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar(value, [value](std::string& out) { out += std::to_string(value); });
    }
    bool number_float(Json::number_float_t value, const std::string&) {
        return scalar(value, [value](std::string& out) { out += writeDouble(value); });
    }
    bool string(std::string& value) {
        arriving(std::nullopt);
        if (!writers_.empty()) {
            separate();
            writeString(out_, value);
        }
        put(std::move(value));
        return handOnScalar();
    }
    bool binary(Json::binary_t&) { throw FormatError(QStringLiteral("invalid_json")); }
    bool start_object(std::size_t) {
        const JsonShape* shape = arriving(false);
        open(put(Json::value_t::object), false, shape);
        return true;
    }
    bool key(std::string& name) {
        take(name);
        if (handler_) {
            if (!writers_.empty()) {
                if (open_.back().hasItems) out_ += ',';
                writeString(out_, name);
                out_ += ':';
            }
            open_.back().hasItems = true;
        }
        // The vector's own append: the object's emplace and operator[] search every member first.
        Json::object_t& members = open_.back().value->get_ref<Json::object_t&>();
        members.emplace_back(std::move(name), nullptr);
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() {
        refuseRepeatedNames(open_.back().value->get_ref<const Json::object_t&>());
        close('}');
        return true;
    }
    bool start_array(std::size_t) {
        const JsonShape* shape = arriving(true);
        open(put(Json::value_t::array), true, shape);
        return true;
    }
    bool end_array() {
        close(']');
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        throw FormatError(QStringLiteral("invalid_json"));
    }

    // The pieces still buffered go to their sinks.
    void finish() { flush(); }

private:
    struct Open {
        Json* value;
        bool streamed = false;  // its elements go to the handler
        bool hasItems = false;
        bool writer = false;  // it opened a sink of its own
        // Its shape (none: anything below it), its elements or members so far, the forms its members
        // still leave open, and where its next member is looked for first.
        const JsonShape* shape = nullptr;
        std::size_t count = 0;
        std::uint32_t forms = ~std::uint32_t(0);
        std::size_t guess = 0;
    };

    [[noreturn]] static void refuse(const JsonShape& shape) {
        throw DataValidationException(QString::fromLatin1(shape.code));
    }

    // The shape of the value that begins now (a container when `array` is given), checked against
    // it; counted as one more element of the open array.
    const JsonShape* arriving(std::optional<bool> array) {
        const JsonShape* shape = rootShape_;
        if (!open_.empty()) {
            Open& parent = open_.back();
            if (parent.value->is_array()) {
                if (!parent.shape) return nullptr;
                if (++parent.count > parent.shape->most) refuse(*parent.shape);
                shape = parent.shape->element;
            } else {
                shape = next_;
            }
        }
        if (shape && array) {
            const bool fits = *array ? shape->kind == JsonShape::Kind::Array
                                     : shape->kind == JsonShape::Kind::Object || shape->kind == JsonShape::Kind::Map;
            if (!fits) refuse(*shape);
        }
        return shape;
    }

    // A member's name: one the open object's shape has (of a form still open), or one more of a map.
    void take(const std::string& name) {
        next_ = nullptr;
        Open& object = open_.back();
        if (!object.shape) return;
        const JsonShape& shape = *object.shape;
        if (shape.kind == JsonShape::Kind::Map) {
            if (++object.count > shape.most) refuse(shape);
            next_ = shape.element;
            return;
        }
        const auto& members = shape.members;
        std::size_t at = object.guess < members.size() && members[object.guess].name == name ? object.guess : 0;
        while (at < members.size() && members[at].name != name) ++at;
        if (at == members.size() || !(members[at].forms & object.forms)) refuse(shape);
        object.forms &= members[at].forms;
        object.guess = at + 1;
        next_ = members[at].shape;
    }

    // Places a value where the text has it and gives its place in the tree. A place inside an open
    // container stays valid while that container takes no further member, which holds until the
    // value is complete.
    template <typename Value>
    Json* put(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& container = *open_.back().value;
        if (container.is_array()) {
            container.emplace_back(std::forward<Value>(value));
            return &container.back();
        }
        *slot_ = Json(std::forward<Value>(value));
        return slot_;
    }

    template <typename Value, typename Write>
    bool scalar(Value&& value, Write&& write) {
        arriving(std::nullopt);
        if (!writers_.empty()) {
            separate();
            write(out_);
        }
        put(std::forward<Value>(value));
        return handOnScalar();
    }

    // The comma before an array's next element (an object's comes with its key).
    void separate() {
        if (open_.empty()) return;
        Open& parent = open_.back();
        if (!parent.value->is_array()) return;
        if (parent.hasItems) out_ += ',';
        parent.hasItems = true;
    }

    void open(Json* value, bool array, const JsonShape* shape) {
        if (!handler_) {
            open_.push_back({value});
            open_.back().shape = shape;
            return;
        }
        if (!writers_.empty())
            separate();
        else if (!open_.empty() && open_.back().value->is_array())
            open_.back().hasItems = true;
        // A member's name is the last one its object took.
        if (!open_.empty()) {
            const Json& parent = *open_.back().value;
            path_.push_back(parent.is_array() ? std::string("[]")
                                              : parent.get_ref<const Json::object_t&>().back().first);
        }
        Open entry{value};
        entry.shape = shape;
        entry.streamed = array && handler_->streamsElements(path_);
        if (JsonPieces* sink = handler_->writerOf(path_)) {
            flush();
            writers_.push_back(sink);
            entry.writer = true;
        }
        if (!writers_.empty()) out_ += array ? '[' : '{';
        open_.push_back(entry);
    }

    void close(char bracket) {
        const Open closed = open_.back();
        open_.pop_back();
        if (!handler_) return;
        if (!writers_.empty()) out_ += bracket;
        if (closed.writer) {
            flush();
            writers_.pop_back();
        }
        if (closed.streamed) handler_->closed(path_);
        if (!path_.empty()) path_.pop_back();
        handOn();
    }

    bool handOnScalar() {
        if (handler_) handOn();
        return true;
    }

    // A complete element of a streamed array leaves the tree for the handler. The writing form
    // goes on to the sinks whenever a piece of it has gathered: it belongs to every open sink, and
    // under one that stays open for the whole text it would otherwise grow as long as the text.
    void handOn() {
        if (out_.size() >= kPieceBytes) flush();
        if (open_.empty() || !open_.back().streamed) return;
        Json& array = *open_.back().value;
        Json element = std::move(array.back());
        array.get_ref<Json::array_t&>().pop_back();
        handler_->element(path_, std::move(element));
    }

    void flush() {
        if (out_.empty()) return;
        for (JsonPieces* sink : writers_) sink->write(out_);
        out_.clear();
    }

    void refuseRepeatedNames(const Json::object_t& members) {
        // Small objects, nearly all of them, are compared pair by pair without allocating.
        constexpr std::size_t kPairwise = 16;
        const std::size_t n = members.size();
        if (n <= kPairwise) {
            for (auto i = members.begin(); i != members.end(); ++i)
                for (auto j = members.begin(); j != i; ++j)
                    if (i->first == j->first) throw FormatError(QStringLiteral("invalid_json"));
            return;
        }
        // The views stay valid: a complete object takes no further member.
        names_.clear();
        names_.reserve(n);
        for (const auto& member : members) names_.emplace_back(member.first);
        std::sort(names_.begin(), names_.end());
        if (std::adjacent_find(names_.begin(), names_.end()) != names_.end())
            throw FormatError(QStringLiteral("invalid_json"));
    }

    static constexpr std::size_t kPieceBytes = 64 * 1024;

    Json& root_;
    JsonStreamHandler* handler_;
    const JsonShape* rootShape_;
    const JsonShape* next_ = nullptr;  // the shape of the member whose name came last
    std::vector<Open> open_;
    Json* slot_ = nullptr;
    std::vector<std::string_view> names_;  // reused by every object's check
    // With a handler: the path of the innermost open container, the open sinks and the writing
    // form not yet handed to them.
    std::vector<std::string> path_;
    std::vector<JsonPieces*> writers_;
    std::string out_;
};

Json parseWith(std::string_view text, JsonStreamHandler* handler, const JsonShape* shape, int maxDepth) {
    // A byte order mark is not part of a JSON text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") throw FormatError(QStringLiteral("invalid_json"));
    // No JSON text holds a NUL byte, and the parser below would take one as the end of its input,
    // leaving whatever follows unread.
    if (text.find('\0') != std::string_view::npos) throw FormatError(QStringLiteral("invalid_json"));
    if (nestedTooDeep(text, maxDepth)) throw FormatError(QStringLiteral("invalid_json"));
    Json result;
    StrictTreeBuilder builder(result, handler, shape);
    try {
        if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false))
            throw FormatError(QStringLiteral("invalid_json"));
    } catch (const Json::exception&) {
        throw FormatError(QStringLiteral("invalid_json"));
    }
    builder.finish();
    return result;
}

}  // namespace

Json parseJson(std::string_view text, int maxDepth) { return parseWith(text, nullptr, nullptr, maxDepth); }

Json parseJsonStreamed(std::string_view text, JsonStreamHandler& handler, int maxDepth) {
    return parseWith(text, &handler, nullptr, maxDepth);
}

Json parseJson(std::string_view text, const JsonShape& shape, int maxDepth) {
    return parseWith(text, nullptr, &shape, maxDepth);
}

Json parseJsonStreamed(std::string_view text, JsonStreamHandler& handler, const JsonShape& shape, int maxDepth) {
    return parseWith(text, &handler, &shape, maxDepth);
}

Json parseJson(const QByteArray& text, int maxDepth) {
    return parseJson(std::string_view(text.constData(), size_t(text.size())), maxDepth);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <typename Out>
void appendU(Out& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 15];
    out += kHex[(v >> 8) & 15];
    out += kHex[(v >> 4) & 15];
    out += kHex[v & 15];
}

// A text as a JSON string, into `out`: a std::string, or a Length that only counts.
template <typename Out>
void escapeString(Out& out, std::string_view s) {
    out += '"';
    const size_t n = s.size();
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (c < 0x20) {
            appendU(out, c);
        } else if (c == 0xED && i + 2 < n && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
            // A surrogate encoded on its own (WTF-8): the only way an unpaired
            // surrogate can sit in our text; written as \u escape.
            const unsigned v = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                               (static_cast<unsigned char>(s[i + 2]) & 0x3F);
            appendU(out, v);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Counts what escapeString would append.
struct Length {
    std::size_t n = 0;
    void operator+=(char) { ++n; }
    void operator+=(const char* text) { n += std::strlen(text); }
};

void writeString(std::string& out, std::string_view s) { escapeString(out, s); }

void write(std::string& out, const Json& v) {
    switch (v.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case Json::value_t::number_float:
        out += writeDouble(v.get<double>());
        return;
    case Json::value_t::string:
        writeString(out, v.get_ref<const std::string&>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write(out, e);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            writeString(out, k);
            out += ':';
            write(out, e);
        }
        out += '}';
        return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
        break;
    }
    throw DataValidationException(QStringLiteral("invalid_json_value"));
}

// Code point at `i` of UTF-8 text (lenient: a stray byte counts as itself).
char32_t decodeAt(std::string_view s, size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

// First UTF-16 code unit of a code point: what the order compares.
std::pair<char16_t, char16_t> units(char32_t cp) {
    if (cp < 0x10000) return {char16_t(cp), 0};
    cp -= 0x10000;
    return {char16_t(0xD800 + (cp >> 10)), char16_t(0xDC00 + (cp & 0x3FF))};
}

}  // namespace

bool utf16Less(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const auto ua = units(decodeAt(a, i));
        const auto ub = units(decodeAt(b, j));
        if (ua != ub) return ua < ub;
    }
    return i >= a.size() && j < b.size();
}

std::string writeDouble(double value) {
    if (!std::isfinite(value)) throw DataValidationException(QStringLiteral("invalid_number"));
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest digits that read back, then laid out by our own rules.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    const size_t ePos = sci.find('e');
    std::string digits = sci.substr(0, ePos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    const int exponent = std::stoi(sci.substr(ePos + 1));
    const double magnitude = std::fabs(value);
    std::string out = negative ? "-" : "";
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        const int pointAt = exponent + 1;  // digits before the point
        if (pointAt <= 0) {
            out += "0." + std::string(size_t(-pointAt), '0') + digits;
        } else if (size_t(pointAt) >= digits.size()) {
            out += digits + std::string(size_t(pointAt) - digits.size(), '0') + ".0";
        } else {
            out += digits.substr(0, size_t(pointAt)) + "." + digits.substr(size_t(pointAt));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        out += std::to_string(std::abs(exponent));
    }
    return out;
}

std::string writeJson(const Json& value) {
    std::string out;
    write(out, value);
    return out;
}

void appendJson(std::string& out, const Json& value) { write(out, value); }

void appendJsonString(std::string& out, std::string_view text) { writeString(out, text); }

std::size_t jsonStringLength(std::string_view text) {
    Length length;
    escapeString(length, text);
    return length.n;
}

Json sortedJson(const Json& value) {
    if (value.is_object()) {
        std::vector<std::pair<std::string, const Json*>> members;
        members.reserve(value.size());
        for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
        // The names are those of one object, so each is appended without a search.
        Json out = Json::object();
        auto& outMembers = out.get_ref<Json::object_t&>();
        outMembers.reserve(members.size());
        for (const auto& [k, v] : members) outMembers.emplace_back(k, sortedJson(*v));
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(sortedJson(e));
        return out;
    }
    return value;
}

std::string syncJson(const Json& value) { return writeJson(sortedJson(value)); }

std::string syncHash(const Json& value) { return sha256Hex(syncJson(value)); }

bool isIntegerIn(const Json& value, std::int64_t low, std::int64_t high) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) && std::int64_t(u) >= low &&
               std::int64_t(u) <= high;
    }
    if (!value.is_number_integer()) return false;
    const auto v = value.get<std::int64_t>();
    return v >= low && v <= high;
}

QString textMember(const Json& object, const char* key) {
    const Json& value = jsonMember(object, key);
    return value.is_string() ? QString::fromStdString(value.get_ref<const std::string&>()) : QString();
}

const Json& jsonMember(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

}  // namespace thalassix
