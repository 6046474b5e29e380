// Reads arbitrary bytes as the text of a push, at once, whole and in steps of a size the first
// byte chooses, and holds the readings to each other and to the strict reader's reading of the whole
// text: what the strict reader refuses is refused; what it takes is read into the same operations,
// each with the writing form of its payload, or refused for the rule it breaks. With small bounds
// the reader stays within them and never crashes. The normal tests replay the seed corpus through
// pushReaderOneInput (they define THX_FUZZ_REPLAY).

#include "push_reader.h"

#include "core/errors.h"
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace thxfuzz {

namespace push_reader {

using thalassix::Json;
using thxservice::PushReader;
using thxservice::ReadPush;

[[noreturn]] void finding(const char* what, const std::string& detail) {
    std::fprintf(stderr, "push_reader: %s: %s\n", what, detail.c_str());
    std::abort();
}

std::string verdict(const ReadPush& read) {
    if (read.refusal) return std::to_string(read.refusal->first) + " " + read.refusal->second.toStdString();
    std::string out = "ok " + read.device;
    for (std::size_t i = 0; i < read.operations.size(); ++i)
        out += " | " + thalassix::writeJson(read.operations[i]) + " " + read.payloads[i] +
               (read.payloadAllowed[i] ? " allowed" : " rejected");
    return out;
}

ReadPush readInSteps(const QByteArray& text, const PushReader::Bounds& bounds, std::size_t work) {
    PushReader reader(text, bounds);
    while (!reader.step(work)) {}
    return std::move(reader.result());
}

// What the push reader makes of the operations that the strict reader read, and the refusal the
// text gets by the rules after its reading; none when the push is taken.
std::optional<std::string> expectedRefusal(const Json& body, const PushReader::Bounds& bounds) {
    if (!body.is_object()) return "400 invalid_json";
    const Json& operations = thalassix::jsonMember(body, "operations");
    if (operations.is_array() && operations.size() > bounds.operations) return "400 invalid_payload";
    if (thalassix::jsonMember(body, "protocol_version") != Json(bounds.protocol)) return "400 unsupported_protocol";
    if (!operations.is_array()) return "400 invalid_payload";
    for (const Json& operation : operations) {
        const Json& id = thalassix::jsonMember(operation, "operation_id");
        if (!operation.is_object() || !id.is_string() || id.get_ref<const std::string&>().empty() ||
            thalassix::writeJson(id).size() > bounds.operationIdBytes + 2)
            return "400 invalid_payload";
    }
    return std::nullopt;
}

int pushReaderOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t work = 1 + data[0] % 64;
    const QByteArray text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    // Bounds past any input's size: the reader's verdicts are the strict reader's.
    const PushReader::Bounds wide{3, 50, std::size_t(1) << 24, std::size_t(1) << 24, 128};
    const ReadPush whole = PushReader(text, wide).readAll();
    const std::string verdictWhole = verdict(whole);
    if (verdict(readInSteps(text, wide, work)) != verdictWhole) finding("steps read otherwise", verdictWhole);
    if (verdict(PushReader::readWhole(text, wide)) != verdictWhole) finding("read whole otherwise", verdictWhole);

    Json strict;
    bool read = true;
    try {
        strict = thalassix::parseJson(text);
    } catch (const thalassix::FormatError&) {
        read = false;
    }
    if (!read) {
        if (!whole.refusal) finding("took a text the strict reader refuses", verdictWhole);
    } else if (const auto refusal = expectedRefusal(strict, wide)) {
        if (verdictWhole != *refusal) finding("refused otherwise", verdictWhole + " for " + *refusal);
    } else {
        if (whole.refusal) finding("refused a push the rules take", verdictWhole);
        const Json& operations = strict["operations"];
        if (whole.operations.size() != operations.size()) finding("read another number of operations", verdictWhole);
        const Json& device = thalassix::jsonMember(strict, "device_id");
        if (whole.device != (device.is_string() ? device.get<std::string>() : std::string()))
            finding("read another device", verdictWhole);
        for (std::size_t i = 0; i < operations.size(); ++i) {
            Json expected = operations[i];
            std::string payloadText;
            const auto payload = expected.find("payload");
            if (payload != expected.end()) {
                if (payload->is_object()) {
                    payloadText = thalassix::writeJson(*payload);
                    if (thalassix::jsonMember(expected, "entity_type") != Json("certification"))
                        *payload = Json::object();
                } else {
                    *payload = nullptr;
                }
            }
            if (whole.operations[i] != expected) finding("read an operation otherwise", verdictWhole);
            if (whole.payloads[i] != payloadText) finding("read a payload otherwise", verdictWhole);
            if (whole.payloadAllowed[i] && payloadText.empty()) finding("allowed no payload", verdictWhole);
        }
    }

    // Small bounds: refused or read within them, and the same in steps.
    const PushReader::Bounds small{3, 3, 48, 256, 16};
    const ReadPush bounded = PushReader(text, small).readAll();
    if (verdict(readInSteps(text, small, work)) != verdict(bounded))
        finding("steps read otherwise in small bounds", "");
    if (verdict(PushReader::readWhole(text, small)) != verdict(bounded))
        finding("read whole otherwise in small bounds", "");
    if (!bounded.refusal) {
        if (bounded.operations.size() > small.operations) finding("read more operations than the bound", "");
        for (std::size_t i = 0; i < bounded.operations.size(); ++i)
            if (bounded.payloadAllowed[i] && bounded.payloads[i].size() > small.payloadBytes)
                finding("allowed a payload past its bound", bounded.payloads[i]);
    }
    return 0;
}

}  // namespace push_reader

using push_reader::pushReaderOneInput;

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::pushReaderOneInput(data, size);
}
#endif
