// The workbook parts' XML reader: well-formedness, expansion and the tree.

#include "core/errors.h"
#include "import/xml_document.h"
#include "workbook_test_support.h"

#include <gtest/gtest.h>

using namespace thalassix;

namespace {

// Turns the parser's outcome into a bool for the tables below. Only a FormatError counts as a
// refusal, and its code is checked too; another exception passes through and fails the test.
bool parses(const char* text, int maxDepth = XmlDocument::kDefaultMaxDepth) {
    try {
        XmlDocument::parse(QByteArray(text), maxDepth);
        return true;
    } catch (const FormatError& e) {
        EXPECT_EQ(e.code(), "invalid_xml");
        return false;
    }
}

std::string innerText(const XmlDocument& doc, XmlDocument::Node n) {
    std::string out;
    doc.appendInnerText(n, out);
    return out;
}

}  // namespace

TEST(XmlDocument, WellFormedness) {
    // The accepted texts show what may surround the root (a byte order mark, a declaration, a
    // trailing line end) and that CDATA may hold markup. Among the refused are references to code
    // point 0, to the surrogate D800 and to 110000, one past the last code point 10FFFF.
    const std::pair<const char*, bool> cases[] = {
        {"<a/>", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a x='1' y=\"2\"><!-- note --><?pi data?>t</a>\n",
         true},
        {"<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x1F600;</a>", true},
        {"<a><![CDATA[ <not> & markup ]]></a>", true},
        {"", false},
        {"   ", false},
        {"text", false},
        {"<a>", false},
        {"<a></b>", false},
        {"<a/><b/>", false},
        {"<a/>tail", false},
        {"<a x=\"1\" x=\"2\"/>", false},
        {"<a x=\"1\"y=\"2\"/>", false},
        {"<a x=1/>", false},
        {"<a x=\"<\"/>", false},
        {"<a>&unknown;</a>", false},
        {"<a>&#0;</a>", false},
        {"<a>&#xD800;</a>", false},
        {"<a>&#x110000;</a>", false},
        {"<a>&#;</a>", false},
        {"<a>& b</a>", false},
        {"<a>]]></a>", false},
        {"<a>\x01</a>", false},
        {"<a>\xEF\xBF\xBE</a>", false},
        {"<a><!-- a -- b --></a>", false},
        {"<a><!-- a ---></a>", false},
        {"<a><?xml version=\"1.0\"?></a>", false},
        {"<a><!DOCTYPE a></a>", false},
        {"<a><![CDATA[ open </a>", false},
        {"<1a/>", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(parses(text), ok) << text;
}

TEST(XmlDocument, TreeNamesAttributesAndTexts) {
    // The \r, \n and \t are real characters by the time the parser sees them, while &#10; reaches
    // it as a reference; that difference decides the values of b and c below.
    const XmlDocument doc = XmlDocument::parse(
        QByteArray("<x:root xmlns:x=\"urn:x\" a=\"1&amp;2\" b=\"line\r\nnext\ttab\" c=\"&#10;\">"
                   "<x:c r=\"A1\"><v>4</v><v>5</v></x:c>one\r\ntwo<c><![CDATA[cd]]><t>t</t></c></x:root>"));
    const XmlDocument::Node root = *doc.firstElement(doc.document(), "root");
    EXPECT_EQ(doc.qualifiedName(root), "x:root");
    EXPECT_EQ(doc.localName(root), "root");
    // The namespace declaration xmlns:x counts as an attribute beside a, b and c.
    EXPECT_EQ(doc.attributeCount(root), 4u);
    EXPECT_EQ(doc.attribute(root, "a"), "1&2");
    EXPECT_EQ(doc.attribute(root, "b"), "line next tab");  // line ends and tabs normalise to blanks
    EXPECT_EQ(doc.attribute(root, "c"), "\n");             // a character reference does not
    EXPECT_EQ(doc.attribute(root, "missing"), std::nullopt);
    EXPECT_EQ(doc.attribute(root, "x:a"), std::nullopt);  // attributes go by their qualified name

    const std::vector<XmlDocument::Node> cells = doc.elements(doc.document(), "c");
    ASSERT_EQ(cells.size(), 2u);  // by local name, the prefix ignored
    EXPECT_EQ(doc.attribute(cells[0], "r"), "A1");
    EXPECT_EQ(innerText(doc, cells[0]), "45");
    EXPECT_EQ(innerText(doc, cells[1]), "cdt");
    // Texts join in document order with nothing between them. The CRLF in the content becomes one
    // line feed, whereas the one in attribute b became a blank.
    EXPECT_EQ(innerText(doc, root), "45one\ntwocdt");

    std::vector<std::string> children;
    // After the last child nextSibling gives a number no smaller than the root's subtree end,
    // which ends the walk. The # marks a text, so it cannot be taken for an element of the same
    // name.
    for (auto n = doc.firstChild(root); n < doc.subtreeEnd(root); n = doc.nextSibling(n))
        children.emplace_back(doc.isElement(n) ? std::string(doc.qualifiedName(n)) : "#" + std::string(doc.text(n)));
    EXPECT_EQ(children, (std::vector<std::string>{"x:c", "#one\ntwo", "c"}));
}

TEST(XmlDocument, NestingIsBounded) {
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    // The limit counts the root: 128 open elements pass under the default depth, and one more is
    // refused.
    EXPECT_TRUE(parses(nested(128).c_str()));
    EXPECT_FALSE(parses(nested(129).c_str()));
    EXPECT_FALSE(parses(nested(100'000).c_str()));
}

TEST(XmlDocument, ListsLongerThanOneChunk) {
    // 50,000 cells of three nodes and two attributes each: the node and attribute
    // lists grow over several chunks, and every node keeps its subtree and attributes.
    std::string text = "<sheet>";
    // Each cell's values follow from its index, so a mix-up between cells shows: cell 5,461 has r
    // A5462, s 1 (5,461 % 7) and the text 5461.
    for (int i = 0; i < 50'000; ++i)
        text += "<c r=\"A" + std::to_string(i + 1) + "\" s=\"" + std::to_string(i % 7) + "\"><v>" + std::to_string(i) +
                "</v></c>";
    text += "</sheet>";
    const XmlDocument doc = XmlDocument::parse(QByteArray::fromStdString(text));
    // The document node and the sheet make 2; each cell adds c, v and the text of v.
    EXPECT_EQ(doc.nodeCount(), 2u + 150'000u);
    const std::vector<XmlDocument::Node> cells = doc.elements(doc.document(), "c");
    ASSERT_EQ(cells.size(), 50'000u);
    for (const int i : {0, 5'461, 5'462, 16'383, 16'384, 32'767, 49'999}) {
        const XmlDocument::Node c = cells[std::size_t(i)];
        EXPECT_EQ(doc.attributeCount(c), 2u) << i;
        EXPECT_EQ(doc.attribute(c, "r"), "A" + std::to_string(i + 1)) << i;
        EXPECT_EQ(doc.attribute(c, "s"), std::to_string(i % 7)) << i;
        // The end is exclusive: c, c + 1 (the v) and c + 2 (its text) belong to the cell.
        EXPECT_EQ(doc.subtreeEnd(c), c + 3) << i;
        EXPECT_EQ(innerText(doc, c), std::to_string(i)) << i;
    }
    EXPECT_EQ(doc.subtreeEnd(doc.document()), doc.nodeCount());
}

TEST(XmlDocument, ChecksAndScansHoldAtEveryOffset) {
    // The text is checked and scanned in blocks of bytes: a byte that matters is found
    // wherever it falls in a block, and one that straddles two blocks too.
    const std::string pad(40, 'x');
    // The three bytes of <a> come first, so k moves the tested bytes from offset 3 to offset 37.
    // The 40 bytes of padding behind keep them away from the end of the text.
    for (std::size_t k = 0; k <= 34; ++k) {
        const std::string before = "<a>" + pad.substr(0, k);
        const std::string after = pad + "</a>";
        for (const char* bad : {"\x01", "\x0B", "\x1F", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "]]>", "<"})
            EXPECT_FALSE(parses((before + bad + after).c_str())) << k << ' ' << bad;
        // Near misses of the refused bytes: U+FFFD differs from U+FFFE only in its last byte, and
        // ]> lacks one bracket of ]]>. A check that judged by the first byte alone would refuse
        // them.
        for (const char* good : {"\t", "\n", "\xEF\xBB\xBF", "\xEF\xBF\xBD", "\xC3\xA4", ">", "]>"})
            EXPECT_TRUE(parses((before + good + after).c_str())) << k << ' ' << good;

        const XmlDocument doc = XmlDocument::parse(QByteArray::fromStdString(before + "&amp;\r\n" + after));
        EXPECT_EQ(innerText(doc, doc.document()), pad.substr(0, k) + "&\n" + pad) << k;
        const XmlDocument attributes =
            XmlDocument::parse(QByteArray::fromStdString("<a v=\"" + pad.substr(0, k) + "' #&lt;\t" + pad + "\"/>"));
        // Node 0 is the document, so node 1 is the root element.
        EXPECT_EQ(attributes.attribute(1, "v"), pad.substr(0, k) + "' #< " + pad) << k;
    }
}

TEST(XmlDocument, InnerTextsAndLocalNames) {
    const XmlDocument doc =
        XmlDocument::parse(QByteArray("<r><x:c/><xc/><c>one</c><c>a<![CDATA[b]]><t>c</t></c><c><t/></c></r>"));
    // The numbers count every node from the document at 0 and r at 1. A CDATA section is a node of
    // its own: under joined (6) come a at 7, b at 8, t at 9 and its text at 10, which puts empty
    // at 11.
    const XmlDocument::Node prefixed = 2, other = 3, single = 4, joined = 6, empty = 11;
    EXPECT_TRUE(doc.isElementNamed(prefixed, "c"));
    EXPECT_FALSE(doc.isElementNamed(other, "c"));
    EXPECT_FALSE(doc.isElementNamed(single, "xc"));
    EXPECT_FALSE(doc.isElementNamed(single + 1, "one"));  // a text node is no element
    EXPECT_EQ(doc.elements(doc.document(), "c"), (std::vector<XmlDocument::Node>{prefixed, single, joined, empty}));

    std::string scratch = "left over";
    EXPECT_EQ(doc.innerText(prefixed, scratch), "");
    EXPECT_EQ(doc.innerText(single, scratch), "one");
    EXPECT_EQ(scratch, "left over");  // a lone text is viewed, not copied
    EXPECT_EQ(doc.innerText(joined, scratch), "abc");
    EXPECT_EQ(doc.innerText(empty, scratch), "");
    EXPECT_EQ(doc.innerText(doc.document(), scratch), "oneabc");
}

TEST(XmlDocument, StreamHoldsOneUnitAtATime) {
    // Each unit comes whole and in document order, a unit inside a unit is part of the
    // outer one, and the document holds only the unit and its open ancestors: its size
    // stays that of one unit however long the text. Expanded texts outlive the units
    // dropped before them.
    std::string text = "<sheet a=\"&amp;x\"><row>";
    for (int i = 0; i < 40'000; ++i)
        text += "<c r=\"A" + std::to_string(i + 1) + "\"><v>" + std::to_string(i) + "&amp;</v></c>\n";
    text += "</row> <merge><m ref=\"A&lt;1\"/></merge><c r=\"Z\"><c r=\"Y\"/>t<![CDATA[u]]></c></sheet>";
    static constexpr std::string_view kUnits[] = {"c", "m"};
    std::vector<std::string> seen;
    std::uint32_t largest = 0;
    XmlDocument::stream(QByteArray::fromStdString(text), kUnits, [&](const XmlDocument& doc, XmlDocument::Node unit) {
        largest = std::max(largest, doc.nodeCount());
        // At the visit the unit is the last thing in the document; nothing of the text behind it
        // has been added yet.
        EXPECT_EQ(doc.subtreeEnd(unit), doc.nodeCount());
        EXPECT_EQ(doc.attribute(1, "a"), "&x");  // an open ancestor
        const std::string_view name = doc.localName(unit);
        std::string scratch;
        seen.push_back(std::string(name) + ' ' +
                       std::string(doc.attribute(unit, name == "m" ? "ref" : "r").value_or("")) + ' ' +
                       std::string(doc.innerText(unit, scratch)));
    });
    // The 40,000 cells of the row, the m and the outer c; the c with r Y lies inside a unit and
    // gets no visit of its own.
    ASSERT_EQ(seen.size(), 40'002u);
    EXPECT_EQ(seen[0], "c A1 0&");
    EXPECT_EQ(seen[39'999], "c A40000 39999&");
    EXPECT_EQ(seen[40'000], "m A<1 ");
    EXPECT_EQ(seen[40'001], "c Z tu");
    // Document, sheet, row, c, v and its text make 6. The last unit also comes to 6, with
    // document, sheet, two c and two texts.
    EXPECT_LE(largest, 6u);
}

TEST(XmlDocument, StreamPassesOnAVisitsFaultOnlyInSoundText) {
    // The text's own fault comes first, as if it had been parsed whole; after a visit
    // throws, no other unit is visited.
    static constexpr std::string_view kUnits[] = {"u"};
    // Each case gives the text, the expected code and the number of visits. A unit with the text x
    // throws "stop", and the rest of the text is still checked: a sound rest lets "stop" through,
    // an unclosed b or a second root turns it into invalid_xml. In the last case the first u is
    // complete and visited before the unclosed one is found.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"<a><u/><u>y</u></a>", "<none>", 2},         {"<a><u>x</u><u/><u/></a>", "stop", 1},
        {"<a><u>x</u><u/><b></a>", "invalid_xml", 1}, {"<a><u>x</u><u/></a><b/>", "invalid_xml", 1},
        {"<a><u/><u></a>", "invalid_xml", 1},
    };
    for (const auto& [text, code, visits] : cases) {
        int visited = 0;
        const QString failure = thxtest::failureCode([&] {
            XmlDocument::stream(QByteArray(text), kUnits, [&](const XmlDocument& doc, XmlDocument::Node unit) {
                // Counted before the throw, so the visit that fails is part of the expected
                // number.
                ++visited;
                std::string scratch;
                if (doc.innerText(unit, scratch) == "x") throw FormatError(QStringLiteral("stop"));
            });
        });
        EXPECT_EQ(failure, QString::fromLatin1(code)) << text;
        EXPECT_EQ(visited, visits) << text;
    }
}
