// Reads arbitrary bytes with the strict JSON reader, as every stranger's JSON is read (the
// service's answers, backups, bundles): it ends on every input with a value or FormatError
// "invalid_json", never deeper than its bound. A value it gives has a writing form, which reads
// back to the same writing form. The streamed read takes and refuses the same texts and hands on
// the same writing form and elements; a read held to a shape takes the same value or refuses with
// the shape's code. The first byte chooses the depth bound (the reader's own or a small one); the
// rest is the text. The normal tests replay the seed corpus through jsonReaderOneInput (they
// define THX_FUZZ_REPLAY).

#include "core/errors.h"
#include "core/json.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thxfuzz {

namespace json_reader {

using thalassix::Json;

[[noreturn]] inline void fails(const char* what, std::string_view text) {
    std::fprintf(stderr, "json reader: %s (%zu bytes)\n", what, text.size());
    std::abort();
}

inline int depthOf(const Json& value) {
    int deepest = 0;
    if (value.is_array() || value.is_object())
        for (const Json& inner : value) deepest = std::max(deepest, depthOf(inner));
    return value.is_array() || value.is_object() ? deepest + 1 : 0;
}

// The value, or none for FormatError "invalid_json"; anything else thrown is a fault.
template <typename Read>
std::optional<Json> outcome(std::string_view text, Read&& read) {
    try {
        return read();
    } catch (const thalassix::FormatError& e) {
        if (e.code() != QLatin1String("invalid_json")) fails("a format error of another code", text);
    } catch (...) {
        fails("a failure that is no format error", text);
    }
    return std::nullopt;
}

// Streams the arrays directly below the root and takes the root container's writing form.
class Collector : public thalassix::JsonStreamHandler, public thalassix::JsonPieces {
public:
    bool streamsElements(const std::vector<std::string>& path) override { return path.size() == 1; }
    void element(const std::vector<std::string>& path, Json&& value) override {
        if (path.size() != 1) std::abort();
        ++elements;
        (void)value;
    }
    JsonPieces* writerOf(const std::vector<std::string>& path) override { return path.empty() ? this : nullptr; }
    void closed(const std::vector<std::string>& path) override {
        if (path.size() != 1) std::abort();
        ++closedArrays;
    }
    void write(std::string_view piece) override { form.append(piece); }

    std::string form;
    std::size_t elements = 0;
    std::size_t closedArrays = 0;
};

// The elements and the arrays that Collector streams, counted in the whole tree.
inline void countStreamed(const Json& root, std::size_t& elements, std::size_t& arrays) {
    if (!root.is_array() && !root.is_object()) return;
    for (const Json& inner : root)
        if (inner.is_array()) {
            elements += inner.size();
            ++arrays;
        }
}

// A shape of the kind callers give: a map of at most 6 members, each a list of at most 6 plain
// values or an object of the members "a" and "b".
inline const thalassix::JsonShape& testShape() {
    static const thalassix::JsonShape scalar{thalassix::JsonShape::Kind::Scalar, {}, nullptr, 0, "invalid_payload"};
    static const thalassix::JsonShape list{thalassix::JsonShape::Kind::Array, {}, &scalar, 6, "invalid_payload"};
    static const thalassix::JsonShape root{thalassix::JsonShape::Kind::Map, {}, &list, 6, "invalid_payload"};
    return root;
}

}  // namespace json_reader

inline int jsonReaderOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace json_reader;
    if (size == 0) return 0;
    const int depth = data[0] < 128 ? thalassix::kJsonMaxDepth : 1 + data[0] % 8;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::optional<Json> plain = outcome(text, [&] { return thalassix::parseJson(text, depth); });
    std::optional<std::string> form;
    if (plain) {
        if (depthOf(*plain) > depth) fails("a value deeper than the bound", text);
        try {
            form = thalassix::writeJson(*plain);
        } catch (...) {
            fails("a value read that has no writing form", text);
        }
        const std::optional<Json> again = outcome(*form, [&] { return thalassix::parseJson(*form, depth); });
        if (!again) fails("a writing form that does not read back", text);
        if (thalassix::writeJson(*again) != *form) fails("a writing form that reads back to another", text);
        (void)thalassix::syncJson(*plain);
    }

    Collector collector;
    const std::optional<Json> streamed =
        outcome(text, [&] { return thalassix::parseJsonStreamed(text, collector, depth); });
    if (streamed.has_value() != plain.has_value()) fails("the streamed read judges the text otherwise", text);
    if (plain) {
        // Sinks are asked for as containers open: a plain value at the root has none.
        const bool container = plain->is_array() || plain->is_object();
        if (collector.form != (container ? *form : std::string())) fails("the streamed writing form differs", text);
        std::size_t elements = 0;
        std::size_t arrays = 0;
        countStreamed(*plain, elements, arrays);
        if (collector.elements != elements || collector.closedArrays != arrays)
            fails("the streamed elements differ", text);
    }

    try {
        const Json shaped = thalassix::parseJson(text, testShape(), depth);
        if (!plain || shaped != *plain) fails("the read held to a shape takes another value", text);
    } catch (const thalassix::FormatError& e) {
        if (plain || e.code() != QLatin1String("invalid_json")) fails("the read held to a shape fails otherwise", text);
    } catch (const thalassix::DataValidationException& e) {
        if (e.code() != QLatin1String("invalid_payload")) fails("a shape's refusal of another code", text);
    } catch (...) {
        fails("the read held to a shape fails with something else", text);
    }
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::jsonReaderOneInput(data, size);
}
#endif
