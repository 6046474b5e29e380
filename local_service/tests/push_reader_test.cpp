// The push reader: what it reads of a push's text, in one go, whole and in steps of any size, against
// the strict reader's verdict on the whole text.

#include "push_reader.h"

#include "core/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using thalassix::Json;
using thxservice::PushReader;
using thxservice::ReadPush;

// Small bounds, so that small texts pass them.
const PushReader::Bounds kBounds{3, 3, 64, 400, 16};
// Only the third and fourth bounds grow, to 1 MiB each; the others stay as in kBounds, so a fourth
// operation or an id of 17 characters is past its bound here too.
const PushReader::Bounds kWide{3, 3, 1 << 20, 1 << 20, 16};

// The list's text goes between the brackets as given, so a case can break it on purpose: a
// trailing comma, "1 2", or nothing for an empty list.
std::string head(const std::string& operations) {
    return R"({"protocol_version":3,"device_id":"d","operations":[)" + operations + "]}";
}

// Nothing is escaped here. The id lands inside quotes, so a caller must pass JSON escapes for a
// quote or backslash in it, while the payload must be a whole value with its own brackets, or
// deliberately a broken one.
std::string op(const std::string& id, const std::string& payload, const std::string& type = "equipment") {
    return R"({"operation_id":")" + id + R"(","entity_type":")" + type + R"(","payload":)" + payload + "}";
}

// Flattens a result into one string, so that two readings compare with a single EXPECT_EQ. A
// refusal gives only its status and code, as in "400 invalid_json", and leaves out operations read
// before it.
std::string verdict(const ReadPush& read) {
    if (read.refusal) return std::to_string(read.refusal->first) + " " + read.refusal->second.toStdString();
    std::string out = "ok " + read.device;
    // The three lists run in parallel, one entry per operation. An empty payload text leaves two
    // spaces in a row before "rejected", which the expected strings below keep.
    for (std::size_t i = 0; i < read.operations.size(); ++i)
        out += " | " + thalassix::writeJson(read.operations[i]) + " " + read.payloads[i] + " " +
               (read.payloadAllowed[i] ? "allowed" : "rejected");
    return out;
}

// Read at once, and in steps of `work`: the same.
std::string readIn(const std::string& text, std::size_t work) {
    PushReader reader(QByteArray::fromStdString(text), kBounds);
    // The loop ends only when a step reports the end, so even a step of 1 has to make progress; a
    // refusal must count as the end as well.
    while (!reader.step(work)) {}
    return verdict(reader.result());
}

TEST(PushReader, ReadsInStepsWhatItReadsAtOnceAndRefusesWhatTheStrictReaderRefuses) {
    const std::string small = R"({"n":1})";
    // In the expected texts the payload stands apart from its operation, which keeps {} in its
    // place, or null when the payload was no object. A certification has it in both places.
    const struct {
        const char* name;
        std::string text;
        std::string expected;  // the verdict, or its beginning for one that reads
    } cases[] = {
        {"two operations", head(op("a", small) + " , " + op("b", R"({"m":[1,{}]})")),
         R"(ok d | {"operation_id":"a","entity_type":"equipment","payload":{}} {"n":1} allowed | )"
         R"({"operation_id":"b","entity_type":"equipment","payload":{}} {"m":[1,{}]} allowed)"},
        {"brackets, commas and escapes in strings", head(op("a\\\"],[", R"({"s":"],{\"payload\":1},[\\"})")),
         R"(ok d | {"operation_id":"a\"],[","entity_type":"equipment","payload":{}} {"s":"],{\"payload\":1},[\\"} allowed)"},
        {"names written with escapes",
         R"({"protocol_version":3,"device_id":"d","operation\u0073":[{"operation_id":"a","p\u0061yload":{"n":2}}]})",
         R"(ok d | {"operation_id":"a","payload":{}} {"n":2} allowed)"},
        {"a payload that is no object", head(op("a", "[1]") + "," + op("b", "7")),
         R"(ok d | {"operation_id":"a","entity_type":"equipment","payload":null}  rejected | )"
         R"({"operation_id":"b","entity_type":"equipment","payload":null}  rejected)"},
        {"a certification keeps its payload", head(op("a", small, "certification")),
         R"(ok d | {"operation_id":"a","entity_type":"certification","payload":{"n":1}} {"n":1} allowed)"},
        {"a payload past its bound is not read",
         head(op("a", R"({"long":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" 1})")),
         R"(ok d | {"operation_id":"a","entity_type":"equipment","payload":{}}  rejected)"},
        {"a revision past the bound", head(op("a", R"({"revision":-1})")),
         R"(ok d | {"operation_id":"a","entity_type":"equipment","payload":{}} {"revision":-1} rejected)"},
        {"no operations", R"({"protocol_version":3,"operations":[ ]})", "ok "},
        {"more operations than a batch", head(op("a", small) + "," + op("b", small) + "," + op("c", small) + "," + "{"),
         "400 invalid_payload"},
        {"operations that are no list", R"({"protocol_version":3,"operations":{}})", "400 invalid_payload"},
        {"no operations member", R"({"protocol_version":3})", "400 invalid_payload"},
        {"an operation without its id", head(R"({"payload":{}})"), "400 invalid_payload"},
        {"an operation id past its bound", head(op(std::string(17, 'i'), small)), "400 invalid_payload"},
        {"another protocol", R"({"protocol_version":2,"operations":[]})", "400 unsupported_protocol"},
        {"a member beside a payload past the tree's bound", head(op(std::string(400, 'i'), small)),
         "413 payload_too_large"},
        {"the top object past the tree's bound",
         R"({"protocol_version":3,"operations":[],"x":")" + std::string(400, 'x') + R"("})", "413 payload_too_large"},
        {"a name twice in the top object", R"({"protocol_version":3,"operations":[],"operations":[]})",
         "400 invalid_json"},
        {"a payload twice", head(R"({"operation_id":"a","payload":{},"payload":{}})"), "400 invalid_json"},
        {"a name twice in a payload", head(op("a", R"({"n":1,"n":2})")), "400 invalid_json"},
        {"a comma too many among the operations", head(op("a", small) + ","), "400 invalid_json"},
        {"an empty operation", head("," + op("a", small)), "400 invalid_json"},
        {"two values as an operation", head(R"(1 2)"), "400 invalid_json"},
        {"a payload without a value", head(R"({"operation_id":"a","payload":})"), "400 invalid_json"},
        {"brackets that do not match", head(op("a", R"({"n":[1}})")), "400 invalid_json"},
        {"an unended string", R"({"protocol_version":3,"operations":["a)", "400 invalid_json"},
        {"text after the object", head("") + " x", "400 invalid_json"},
        {"a second object", head("") + head(""), "400 invalid_json"},
        {"a list at the top", "[" + head("") + "]", "400 invalid_json"},
        {"nothing", "", "400 invalid_json"},
        {"a byte order mark", "\xEF\xBB\xBF" + head(""), "400 invalid_json"},
        {"a broken UTF-8 sequence in a payload", head(op("a", "{\"s\":\"\xC3\"}")), "400 invalid_json"},
        {"nesting past the strict reader's", head(op("a", std::string(600, '[') + std::string(600, ']'))),
         "400 invalid_json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A sixteenth of the largest size_t is far more work than any text here needs, yet leaves
        // room for arithmetic on it without wrapping.
        const std::string whole = readIn(c.text, std::size_t(-1) / 16);
        // Only the beginning is compared, so the expected text may stop early, as "ok " does for
        // the case without operations.
        EXPECT_EQ(whole.substr(0, c.expected.size()), c.expected);
        // The small steps are held against the whole verdict, not the expected beginning, so a
        // difference anywhere in it shows.
        for (std::size_t work : {std::size_t(1), std::size_t(7), std::size_t(40)})
            EXPECT_EQ(readIn(c.text, work), whole) << "in steps of " << work;
        // A text within every bound is read whole alike (with bounds too small for it, in parts).
        EXPECT_EQ(verdict(PushReader::readWhole(QByteArray::fromStdString(c.text), kWide)),
                  verdict(PushReader(QByteArray::fromStdString(c.text), kWide).readAll()));
        // With the small bounds, reading in one go must also give the same refusals and leave the
        // same payloads unread.
        EXPECT_EQ(verdict(PushReader::readWhole(QByteArray::fromStdString(c.text), kBounds)), whole);
        // What the strict reader refuses of the whole text, the push reader refuses too; but for a
        // payload past its bound, which it does not read.
        bool strict = true;
        // The check goes one way only: a text the strict reader accepts may still be refused, such
        // as valid JSON with protocol version 2.
        try {
            (void)thalassix::parseJson(c.text);
        } catch (...) {
            strict = false;
        }
        // The exception is found by the case's name, so renaming it in the table above means
        // renaming it here. Its payload has a stray 1 after a string, which the strict reader
        // refuses, but it is longer than 64 bytes and is passed over.
        if (!strict && std::string(c.name) != "a payload past its bound is not read") {
            // Any code will do, since a bound may be met before the broken syntax: the fourth
            // operation "{" gives invalid_payload, not invalid_json.
            EXPECT_TRUE(whole.rfind("400 ", 0) == 0 || whole.rfind("413 ", 0) == 0) << whole;
        }
    }
}

// A step reads about as much work as it is given: with less than an operation's worth, one
// operation at most; with more than the whole, all at once.
TEST(PushReader, AStepReadsAboutTheWorkItIsGiven) {
    std::string operations;
    for (int i = 0; i < 3; ++i) operations += (i ? "," : "") + op(std::to_string(i), R"({"n":1})");
    const std::string text = head(operations);
    // Three operations just fill the batch, and 4096 is well above the text's 248 bytes, so no
    // bound ends the reading early.
    const PushReader::Bounds bounds{3, 3, 4096, 4096, 16};
    PushReader reader(QByteArray::fromStdString(text), bounds);
    std::size_t steps = 0;
    bool done = false;
    while (!done) {
        // Each operation is 64 bytes long, so a step of 10 is worth far less than one.
        done = reader.step(10);
        ++steps;
        // The result is looked at while reading is still under way; the total so far may not pass
        // the number of steps taken.
        EXPECT_LE(reader.result().operations.size(), steps);
    }
    // A refusal would end the loop too, so the end alone does not show that the text was read.
    EXPECT_FALSE(reader.result().refusal);
    EXPECT_EQ(reader.result().operations.size(), 3u);
    EXPECT_GE(steps, 3u);
    PushReader atOnce(QByteArray::fromStdString(text), bounds);
    // One unit of work for each byte must be enough to finish in a single step.
    EXPECT_TRUE(atOnce.step(text.size()));
    EXPECT_EQ(atOnce.result().operations.size(), 3u);
}

}  // namespace
