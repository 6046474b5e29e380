// The workbook parts' XML reader: well-formedness, expansion and the tree.

#include "core/errors.h"
#include "import/xml_document.h"

#include <gtest/gtest.h>

using namespace thalassix;

namespace {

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
    const XmlDocument doc = XmlDocument::parse(
        QByteArray("<x:root xmlns:x=\"urn:x\" a=\"1&amp;2\" b=\"line\r\nnext\ttab\" c=\"&#10;\">"
                   "<x:c r=\"A1\"><v>4</v><v>5</v></x:c>one\r\ntwo<c><![CDATA[cd]]><t>t</t></c></x:root>"));
    const XmlDocument::Node root = *doc.firstElement(doc.document(), "root");
    EXPECT_EQ(doc.qualifiedName(root), "x:root");
    EXPECT_EQ(doc.localName(root), "root");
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
    EXPECT_EQ(innerText(doc, root), "45one\ntwocdt");

    std::vector<std::string> children;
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
    EXPECT_TRUE(parses(nested(128).c_str()));
    EXPECT_FALSE(parses(nested(129).c_str()));
    EXPECT_FALSE(parses(nested(100'000).c_str()));
}

TEST(XmlDocument, ListsLongerThanOneChunk) {
    // 50,000 cells of three nodes and two attributes each: the node and attribute
    // lists grow over several chunks, and every node keeps its subtree and attributes.
    std::string text = "<sheet>";
    for (int i = 0; i < 50'000; ++i)
        text += "<c r=\"A" + std::to_string(i + 1) + "\" s=\"" + std::to_string(i % 7) + "\"><v>" + std::to_string(i) +
                "</v></c>";
    text += "</sheet>";
    const XmlDocument doc = XmlDocument::parse(QByteArray::fromStdString(text));
    EXPECT_EQ(doc.nodeCount(), 2u + 150'000u);
    const std::vector<XmlDocument::Node> cells = doc.elements(doc.document(), "c");
    ASSERT_EQ(cells.size(), 50'000u);
    for (const int i : {0, 5'461, 5'462, 16'383, 16'384, 32'767, 49'999}) {
        const XmlDocument::Node c = cells[std::size_t(i)];
        EXPECT_EQ(doc.attributeCount(c), 2u) << i;
        EXPECT_EQ(doc.attribute(c, "r"), "A" + std::to_string(i + 1)) << i;
        EXPECT_EQ(doc.attribute(c, "s"), std::to_string(i % 7)) << i;
        EXPECT_EQ(doc.subtreeEnd(c), c + 3) << i;
        EXPECT_EQ(innerText(doc, c), std::to_string(i)) << i;
    }
    EXPECT_EQ(doc.subtreeEnd(doc.document()), doc.nodeCount());
}
