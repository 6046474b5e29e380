#include "push_reader.h"

#include "core/revision.h"

#include <algorithm>
#include <limits>

namespace thxservice {

using thalassix::Json;

namespace {

// Whether every record row of a payload (the payload itself, the maps among its members and in its
// lists) carries a revision that a logbook can store and raise, as every device's pull checks it: a
// row past the bound would be refused by every pull that meets it, for good.
bool revisionsWithinBound(const Json& payload) {
    const auto fits = [](const Json& row) {
        const auto revision = row.find("revision");
        return revision == row.end() || thalassix::isRevision(*revision);
    };
    if (!fits(payload)) return false;
    for (const auto& member : payload.items()) {
        const Json& value = member.value();
        if (value.is_object() && !fits(value)) return false;
        if (value.is_array())
            for (const Json& row : value)
                if (row.is_object() && !fits(row)) return false;
    }
    return true;
}

bool hasText(const Json& operation, const char* key) {
    const auto it = operation.find(key);
    return it != operation.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A payload read with its writing form beside the tree.
class PayloadReading final : public thalassix::JsonStreamHandler, thalassix::JsonPieces {
public:
    std::string text;
    bool streamsElements(const std::vector<std::string>&) override { return false; }
    void element(const std::vector<std::string>&, Json&&) override {}
    thalassix::JsonPieces* writerOf(const std::vector<std::string>& path) override {
        return path.empty() ? this : nullptr;
    }
    void closed(const std::vector<std::string>&) override {}
    void write(std::string_view piece) override { text.append(piece); }
};

// Puts the payload read for `operation` in its place as the push keeps it: a certification's tree,
// an empty object for another object (its writing form `text` kept), null for anything else.
// Whether it is within its bounds.
bool placePayload(Json& operation, Json&& payload, std::string& text, std::size_t bound) {
    if (!payload.is_object()) {
        operation["payload"] = nullptr;
        text.clear();
        return false;
    }
    const bool allowed = text.size() <= bound && revisionsWithinBound(payload);
    // A certification's payload stays: the push reads its files from it.
    operation["payload"] =
        thalassix::jsonMember(operation, "entity_type") == Json("certification") ? std::move(payload) : Json::object();
    return allowed;
}

// Scanning a byte costs this much less than reading it into a tree.
constexpr std::size_t kScanShare = 8;

}  // namespace

PushReader::PushReader(QByteArray text, const Bounds& bounds)
    : text_(std::move(text)), view_(text_.constData(), std::size_t(text_.size())), bounds_(bounds) {}

std::string_view PushReader::part(std::size_t begin, std::size_t end) const { return view_.substr(begin, end - begin); }

bool PushReader::keyIs(std::size_t begin, std::size_t end, std::string_view name) const {
    const std::string_view key = part(begin, end);
    if (key.find('\\') == std::string_view::npos) return key == name;
    // A name written with escapes is the name they stand for.
    try {
        const Json decoded = thalassix::parseJson(part(begin - 1, end + 1));
        return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
    } catch (...) {
        return false;
    }
}

bool PushReader::refuse(int status, const char* code) {
    read_ = ReadPush{};
    read_.refusal = std::make_pair(status, QString::fromLatin1(code));
    done_ = true;
    return false;
}

ReadPush PushReader::readAll() {
    while (!step(std::numeric_limits<std::size_t>::max() / kScanShare)) {}
    return std::move(read_);
}

bool PushReader::step(std::size_t work) {
    if (done_) return true;
    if (!scan(work)) return true;
    if (at_ < view_.size()) return false;
    finish();
    done_ = true;
    return true;
}

bool PushReader::scan(std::size_t work) {
    const std::size_t size = view_.size();
    const std::size_t from = at_;
    spent_ = 0;
    // The bytes scanned and the bytes of the operations read, within the step's work.
    auto within = [&] { return spent_ < work && (at_ - from) / kScanShare < work - spent_; };
    while (at_ < size && within()) {
        const std::size_t i = at_++;
        const char c = view_[i];
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
                lastEnd_ = i + 1;
                if (keyNext_) {
                    keyBegin_ = stringBegin_;
                    keyEnd_ = i;
                    keyNext_ = false;
                }
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        // Only white space may follow the top object; and the text is an object.
        if (topClosed_ || (open_.empty() && c != '{')) return refuse(400, "invalid_json");
        const std::size_t depth = open_.size();
        // A value begins here: an element of the operations, a payload, the operations' array.
        if (depth == 2 && inOperations_ && elementNext_ && !(c == ']' && !afterComma_)) {
            if (c == ',' || c == ']') return refuse(400, "invalid_json");
            // More operations than a batch holds come from no client of this service: refused
            // before the rest is read.
            if (read_.operations.size() + 1 > bounds_.operations) return refuse(400, "invalid_payload");
            element_ = Extent{i, 0, 0, 0};
            inElement_ = true;
            elementNext_ = false;
            payloadSeen_ = false;
        }
        if (depth == 3 && inElement_ && valueOfPayload_) {
            element_.payloadBegin = i;
            inPayload_ = true;
            valueOfPayload_ = false;
        }
        if (depth == 1 && valueOfOperations_) {
            valueOfOperations_ = false;
            if (c == '[') {
                inOperations_ = true;
                operationsBegin_ = i;
                elementNext_ = true;
                afterComma_ = false;
            }
        }
        // The end of the payload, and of the element, before this byte.
        auto endPayload = [&] {
            if (!inPayload_) return true;
            inPayload_ = false;
            element_.payloadEnd = lastEnd_;
            return element_.payloadEnd > element_.payloadBegin;
        };
        auto endElement = [&] {
            inElement_ = false;
            element_.end = lastEnd_;
            if (!payloadSeen_ || element_.payloadEnd <= element_.payloadBegin)
                element_.payloadBegin = element_.payloadEnd = 0;
            return readOperation(element_);
        };
        switch (c) {
        case '"':
            inString_ = true;
            stringBegin_ = i + 1;
            break;
        case '{':
        case '[':
            // As deep as the strict reader takes, no deeper.
            if (open_.size() >= std::size_t(thalassix::kJsonMaxDepth)) return refuse(400, "invalid_json");
            open_.push_back(c);
            keyNext_ = c == '{';
            break;
        case '}':
        case ']':
            if (open_.empty() || open_.back() != (c == '}' ? '{' : '[')) return refuse(400, "invalid_json");
            if (depth == 3 && inElement_ && c == '}' && !endPayload()) return refuse(400, "invalid_json");
            if (depth == 2 && inOperations_) {
                if (inElement_ && !endElement()) return false;
                inOperations_ = false;
                operationsEnd_ = i + 1;
            }
            open_.pop_back();
            topClosed_ = open_.empty();
            keyNext_ = false;
            break;
        case ',':
            if (depth == 3 && inElement_ && !endPayload()) return refuse(400, "invalid_json");
            if (depth == 2 && inOperations_) {
                if (inElement_ && !endElement()) return false;
                elementNext_ = true;
                afterComma_ = true;
            }
            keyNext_ = open_.back() == '{';
            break;
        case ':':
            if (depth == 1 && !operationsSeen_ && keyIs(keyBegin_, keyEnd_, "operations")) {
                operationsSeen_ = true;
                valueOfOperations_ = true;
            }
            if (depth == 3 && inElement_ && !payloadSeen_ && keyIs(keyBegin_, keyEnd_, "payload")) {
                payloadSeen_ = true;
                valueOfPayload_ = true;
            }
            break;
        default:
            break;
        }
        lastEnd_ = i + 1;
    }
    return true;
}

bool PushReader::readOperation(const Extent& extent) {
    const bool hasPayload = extent.payloadEnd > extent.payloadBegin;
    const std::size_t payloadSize = hasPayload ? extent.payloadEnd - extent.payloadBegin : 0;
    // A payload longer than its bound is rejected from its size: it is never read into a tree.
    const bool payloadRead = hasPayload && payloadSize <= bounds_.payloadBytes;
    const std::size_t skeletonSize = extent.end - extent.begin - payloadSize + (hasPayload ? 2 : 0);
    // What the top object before the operations, the operations read so far and this one hold.
    if (operationsBegin_ + held_ + skeletonSize + (payloadRead ? payloadSize : 0) > bounds_.heldBytes)
        return refuse(413, "payload_too_large");
    Json operation;
    std::string text;
    bool allowed = false;
    try {
        if (!hasPayload) {
            operation = thalassix::parseJson(part(extent.begin, extent.end));
        } else {
            // The operation with an empty object in place of its payload.
            std::string skeleton;
            skeleton.reserve(skeletonSize);
            skeleton.append(part(extent.begin, extent.payloadBegin));
            skeleton.append("{}");
            skeleton.append(part(extent.payloadEnd, extent.end));
            operation = thalassix::parseJson(skeleton);
        }
        held_ += skeletonSize;
        if (payloadRead) {
            PayloadReading reading;
            Json payload = thalassix::parseJsonStreamed(part(extent.payloadBegin, extent.payloadEnd), reading);
            text = std::move(reading.text);
            allowed = placePayload(operation, std::move(payload), text, bounds_.payloadBytes);
            if (operation["payload"].is_object() && !operation["payload"].empty()) held_ += payloadSize;
        }
    } catch (...) {
        return refuse(400, "invalid_json");
    }
    spent_ += extent.end - extent.begin - (payloadRead ? 0 : payloadSize);
    read_.operations.push_back(std::move(operation));
    read_.payloads.push_back(std::move(text));
    read_.payloadAllowed.push_back(allowed);
    return true;
}

ReadPush PushReader::readWhole(const QByteArray& text, const Bounds& bounds) {
    // Only a text that no payload and no tree can pass the bounds of is read whole; a text the
    // strict reader refuses is read in parts for the refusal that that reading gives.
    constexpr std::size_t kSlack = 1024;
    if (std::size_t(text.size()) + kSlack > std::min(bounds.payloadBytes, bounds.heldBytes))
        return PushReader(text, bounds).readAll();
    PushReader reader(text, bounds);
    ReadPush& read = reader.read_;
    try {
        read.body = thalassix::parseJson(reader.view_);
    } catch (...) {
        return reader.readAll();
    }
    const auto operations = read.body.is_object() ? read.body.find("operations") : read.body.end();
    if (operations != read.body.end() && operations->is_array()) {
        if (operations->size() > bounds.operations) {
            reader.refuse(400, "invalid_payload");
            return std::move(read);
        }
        for (Json& operation : *operations) {
            std::string payloadText;
            bool allowed = false;
            const auto payload = operation.is_object() ? operation.find("payload") : operation.end();
            if (payload != operation.end()) {
                Json taken = std::move(*payload);
                if (taken.is_object()) payloadText = thalassix::writeJson(taken);
                allowed = placePayload(operation, std::move(taken), payloadText, bounds.payloadBytes);
            }
            read.operations.push_back(std::move(operation));
            read.payloads.push_back(std::move(payloadText));
            read.payloadAllowed.push_back(allowed);
        }
        *operations = Json::array();
    }
    reader.checkBody();
    return std::move(read);
}

bool PushReader::finish() {
    if (!topClosed_ || inString_) return refuse(400, "invalid_json");
    // The top object with an empty array in place of its operations.
    const bool split = operationsEnd_ > operationsBegin_;
    const std::size_t restSize = split ? view_.size() - (operationsEnd_ - operationsBegin_) + 2 : view_.size();
    if (held_ + restSize > bounds_.heldBytes) return refuse(413, "payload_too_large");
    try {
        if (!split) {
            read_.body = thalassix::parseJson(view_);
        } else {
            std::string rest;
            rest.reserve(restSize);
            rest.append(part(0, operationsBegin_));
            rest.append("[]");
            rest.append(part(operationsEnd_, view_.size()));
            read_.body = thalassix::parseJson(rest);
        }
    } catch (...) {
        return refuse(400, "invalid_json");
    }
    return checkBody();
}

bool PushReader::checkBody() {
    if (!read_.body.is_object()) return refuse(400, "invalid_json");
    if (thalassix::jsonMember(read_.body, "protocol_version") != Json(bounds_.protocol))
        return refuse(400, "unsupported_protocol");
    // More operations than a batch holds come from no client of this service.
    if (!thalassix::jsonMember(read_.body, "operations").is_array() || read_.operations.size() > bounds_.operations)
        return refuse(400, "invalid_payload");
    // Without an operation id there is no result to give: the batch is refused before anything is written.
    // Nor is there one to keep for an id longer than any the app makes.
    for (const Json& operation : read_.operations)
        if (!operation.is_object() || !hasText(operation, "operation_id") ||
            thalassix::writeJson(operation["operation_id"]).size() > bounds_.operationIdBytes + 2)
            return refuse(400, "invalid_payload");
    const Json& device = thalassix::jsonMember(read_.body, "device_id");
    read_.device = device.is_string() ? device.get<std::string>() : std::string();
    return true;
}

}  // namespace thxservice
