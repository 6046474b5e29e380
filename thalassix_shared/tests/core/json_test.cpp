#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

struct WriteCase {
    Json value;
    std::string text;
};

TEST(JsonWriter, WritesTheWritingForm) {
    const WriteCase cases[] = {
        {Json(12.0), "12.0"},
        {Json(0.5), "0.5"},
        {Json(1e21), "1e+21"},
        {Json(1e-7), "1e-7"},
        {Json(1.5e-7), "1.5e-7"},
        {Json(1e-6), "0.000001"},
        {Json(123456789012345680000.0), "123456789012345680000.0"},
        {Json(-0.0), "-0.0"},
        {Json(0.0), "0.0"},
        {Json(0.1 + 0.2), "0.30000000000000004"},
        {Json(-2.5e300), "-2.5e+300"},
        {Json(5), "5"},
        {Json(std::int64_t(-9007199254740993)), "-9007199254740993"},
        {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
        {Json("a\"b\\c/d"), "\"a\\\"b\\\\c/d\""},
        {Json("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\""},
        {Json(std::string("\x01\x1f\x00", 3)), "\"\\u0001\\u001f\\u0000\""},
        {Json("\x7f äöü €"), "\"\x7f äöü €\""},
        {Json("😀"), "\"😀\""},
        // A lone surrogate that reached us encoded on its own is written escaped.
        {Json(std::string("x\xED\xA0\x80y")), "\"x\\ud800y\""},
        {Json::parse(R"({"b":1,"a":[1,2.0,{"z":null,"y":"s"}]})"), R"({"b":1,"a":[1,2.0,{"z":null,"y":"s"}]})"},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(writeJson(c.value), c.text) << c.text;
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        try {
            writeJson(Json::array({1, v}));
            FAIL() << "no failure for " << v;
        } catch (const DataValidationException& e) {
            EXPECT_EQ(e.code(), "invalid_number");
        }
    }
}

TEST(JsonReader, RoundTripKeepsOrderAndNumberKinds) {
    const std::string text = R"({"z":5,"a":5.0,"m":[1e21,-0.0,0.5,"\u00e9\ud83d\ude00"],"n":null,"t":false})";
    const Json v = parseJson(text);
    EXPECT_TRUE(v["z"].is_number_integer());
    EXPECT_TRUE(v["a"].is_number_float());
    EXPECT_EQ(writeJson(v), R"({"z":5,"a":5.0,"m":[1e+21,-0.0,0.5,"é😀"],"n":null,"t":false})");
    EXPECT_NE(syncHash(parseJson("5")), syncHash(parseJson("5.0")));
}

TEST(JsonReader, RefusesMalformedText) {
    const std::string bad[] = {
        "", "{", "[1,]", "{\"a\":1,}", "01", "1 2", "'x'", "[1] x", "\"\xff\"", "\"\\ud800\"", "// c\n1", "NaN",
    };
    for (const auto& t : bad) EXPECT_THROW(parseJson(t), FormatError) << t;
    // A NUL byte is no end of the text: what follows it is not left unread, nor is a text cut at it taken.
    using namespace std::string_literals;
    for (const std::string& t : {"{}\0"s, "{}\0garbage"s, "[1\0]"s, "\0{}"s, "{\"a\":\"\0\"}"s, "1\0"s})
        EXPECT_THROW(parseJson(t), FormatError) << t.size();
}

TEST(JsonReader, RefusesAByteOrderMarkAndANameTwiceInOneObject) {
    const std::string bad[] = {
        "\xEF\xBB\xBF{}",
        "\xEF\xBB\xBF[1]",
        R"({"title":"a","title":"b"})",
        R"({"data":{"dives":[],"dives":[{"id":"x"}]}})",
        R"([{"a":1},{"b":1,"c":2,"b":3}])",
        R"({"a":{"x":1},"b":2,"a":{"x":1}})",
        // The same name after decoding its escapes.
        R"({"title":1,"t\u0069tle":2})",
    };
    for (const auto& t : bad) EXPECT_THROW(parseJson(t), FormatError) << t;
    // The same name in different objects, a byte order mark inside a text, and white space before the value are fine.
    const Json ok = parseJson(" \n{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}],\"c\":\"\xEF\xBB\xBF\"}");
    EXPECT_EQ(writeJson(ok), "{\"a\":{\"a\":1},\"b\":[{\"a\":2},{\"a\":3}],\"c\":\"\xEF\xBB\xBF\"}");
    EXPECT_EQ(writeJson(parseJson("[[],{},[{}],null,true,-1,18446744073709551615,2.5,\"x\"]")),
              "[[],{},[{}],null,true,-1,18446744073709551615,2.5,\"x\"]");
}

// An object of `count` members "k0", "k1", …; the member at `repeatAt` takes the name of the one at
// `repeatOf` (written with an escape when `escaped`), or no name repeats when `repeatAt` is negative.
std::string objectText(int count, int repeatAt = -1, int repeatOf = -1, bool escaped = false) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        const int name = i == repeatAt ? repeatOf : i;
        text += escaped && i == repeatAt ? "\"\\u006b" : "\"k";
        text += std::to_string(name) + "\":" + std::to_string(i);
    }
    return text + "}";
}

TEST(JsonReader, FindsANameTwiceInLargeObjects) {
    struct Case {
        int count, repeatAt, repeatOf;
        bool escaped;
    };
    const Case cases[] = {
        {17, 16, 0, false}, {17, 1, 0, false}, {1000, 500, 499, false}, {1000, 999, 3, true}, {1000, 999, 0, false},
    };
    for (const auto& c : cases) {
        const std::string text = objectText(c.count, c.repeatAt, c.repeatOf, c.escaped);
        // At the top, and inside an array and another object.
        for (const std::string& placed : {text, "[1," + text + "]", "{\"a\":{\"b\":" + text + "},\"c\":1}"})
            EXPECT_THROW(parseJson(placed), FormatError) << c.count << " " << c.repeatAt << " " << placed.substr(0, 9);
    }
    EXPECT_THROW(parseJson(objectText(200000, 199999, 0)), FormatError);
    // Without the repeat the object is read whole, in its order, beside objects that reuse its names.
    const Json big = parseJson("[" + objectText(20000) + "," + objectText(20) + "]");
    ASSERT_EQ(big.size(), 2u);
    ASSERT_EQ(big[0].size(), 20000u);
    int expected = 0;
    bool inOrder = true;
    for (const auto& [name, value] : big[0].items())
        inOrder = inOrder && name == "k" + std::to_string(expected) && value == Json(expected++);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(writeJson(big[1]), objectText(20));
    EXPECT_EQ(syncJson(parseJson(R"({"b":{"z":1,"y":2},"a":[{"d":1,"c":2}]})")),
              R"({"a":[{"c":2,"d":1}],"b":{"y":2,"z":1}})");
}

TEST(JsonReader, RefusesDeepNestingWithAFormatError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_THROW(parseJson(deep), FormatError);
    const std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_NO_THROW(parseJson(ok));
    EXPECT_THROW(parseJson(ok, 50), FormatError);
    // Brackets inside strings (escaped quotes included) are not nesting.
    EXPECT_NO_THROW(parseJson("[\"\\\"" + std::string(1000, '[') + "\"]", 10));
}

namespace {

// Streams the elements of every array named "rows" and writes every container named "w".
class Recorder final : public JsonStreamHandler {
public:
    class Pieces final : public JsonPieces {
    public:
        void write(std::string_view piece) override { text += piece; }
        std::string text;
    };

    bool streamsElements(const std::vector<std::string>& path) override {
        return !path.empty() && path.back() == "rows";
    }
    void element(const std::vector<std::string>& path, Json&& value) override {
        elements.push_back(writeJson(value));
        paths.push_back(path.size());
    }
    JsonPieces* writerOf(const std::vector<std::string>& path) override {
        if (path.empty() || path.back() != "w") return nullptr;
        writers.push_back(std::make_unique<Pieces>());
        return writers.back().get();
    }
    void closed(const std::vector<std::string>&) override { ++closes; }

    std::vector<std::string> elements;
    std::vector<std::size_t> paths;
    std::vector<std::unique_ptr<Pieces>> writers;
    int closes = 0;
};

}  // namespace

TEST(JsonReader, AStreamedReadHandsOnElementsAndWritesTheWritingForm) {
    // Blanks, an escaped name, numbers of every kind, and a writer inside a writer.
    const std::string text =
        "{ \"w\" : { \"a\\\"b\" : [ 1 , -2 , 3.50 , 1e21 , 18446744073709551615 , true , null , \"x\\u0001\" ] ,"
        " \"w\" : [ {\"k\":0.1} , [ ] ] , \"rows\" : [ {\"n\":1} , 7 , [2] ] } ,"
        " \"rows\" : [ ] , \"tail\" : \"t\" }";
    Recorder recorder;
    const Json tree = parseJsonStreamed(text, recorder);
    // The streamed arrays stay empty in the tree; everything else is as parseJson reads it.
    Json expected = parseJson(text);
    expected["w"]["rows"] = Json::array();
    EXPECT_EQ(writeJson(tree), writeJson(expected));
    EXPECT_EQ(recorder.elements, (std::vector<std::string>{R"({"n":1})", "7", "[2]"}));
    EXPECT_EQ(recorder.paths, (std::vector<std::size_t>{2, 2, 2}));
    EXPECT_EQ(recorder.closes, 2);
    // Each writer took the writing form of its value, the streamed rows included.
    const Json whole = parseJson(text);
    ASSERT_EQ(recorder.writers.size(), 2u);
    EXPECT_EQ(recorder.writers[0]->text, writeJson(whole["w"]));
    EXPECT_EQ(recorder.writers[1]->text, writeJson(whole["w"]["w"]));
}

TEST(JsonReader, AStreamedReadKeepsTheReadersRefusals) {
    const char* cases[] = {
        R"({"rows":[{"a":1,"a":2}]})",  // a name twice in a streamed element
        R"({"rows":[{"a":1}],)",        // malformed after a streamed element
        R"({"w":[1,1e400,2]})",         // a number beyond a double, in a written value
    };
    for (const char* text : cases) {
        Recorder recorder;
        EXPECT_THROW(parseJsonStreamed(text, recorder), FormatError) << text;
    }
}

TEST(SyncJson, SortsKeysByUtf16CodeUnits) {
    Json v = Json::object();
    v["b"] = 1;
    v["\xEF\xBD\x81"] = 2;      // U+FF41, above the surrogates in code points but below them in UTF-16
    v["\xF0\x9F\x98\x80"] = 3;  // U+1F600, a surrogate pair in UTF-16
    v["a"] = Json::object({{"y", 1}, {"x", 2}});
    v["B"] = Json::array({Json::object({{"d", 1}, {"c", 2}})});
    EXPECT_EQ(syncJson(v),
              "{\"B\":[{\"c\":2,\"d\":1}],\"a\":{\"x\":2,\"y\":1},\"b\":1,\"\xF0\x9F\x98\x80\":3,\"\xEF\xBD\x81\":2}");
    EXPECT_EQ(syncHash(Json::object()), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

}  // namespace
