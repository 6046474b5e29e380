#pragma once
// A strict, compact XML document tree for the parts of a workbook package.
//
// It reads UTF-8 text that the caller has already checked, keeps elements with
// their qualified and local names and attributes, and text and CDATA nodes,
// and expands only the five predefined entities and character references. A
// document type declaration, any other entity reference, or text that is not
// well-formed throws FormatError("invalid_xml"); so does nesting deeper than
// `maxDepth`, which keeps the descendant walks of the readers bounded.
//
// Nodes are stored in document order, so the descendants of a node are the
// nodes that follow it up to its subtree end.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace thalassix {

class XmlDocument {
public:
    using Node = std::uint32_t;

    static constexpr int kDefaultMaxDepth = 128;

    static XmlDocument parse(QByteArray utf8, int maxDepth = kDefaultMaxDepth);

    // The document node: its descendants are every node of the document.
    Node document() const noexcept { return 0; }
    std::uint32_t nodeCount() const noexcept { return static_cast<std::uint32_t>(nodes_.size()); }

    bool isElement(Node n) const noexcept { return nodes_[n].kind == Kind::Element; }
    bool isText(Node n) const noexcept { return nodes_[n].kind == Kind::Text; }
    // One past the last descendant of n.
    Node subtreeEnd(Node n) const noexcept { return nodes_[n].end; }

    std::string_view qualifiedName(Node element) const noexcept;
    std::string_view localName(Node element) const noexcept;
    // The text of a text or CDATA node, entities expanded.
    std::string_view text(Node textNode) const noexcept;

    std::uint32_t attributeCount(Node element) const noexcept;
    std::string_view attributeName(Node element, std::uint32_t index) const noexcept;
    std::string_view attributeValue(Node element, std::uint32_t index) const noexcept;
    // The value of the attribute with this qualified name, or none.
    std::optional<std::string_view> attribute(Node element, std::string_view qualified) const noexcept;

    // Children: firstChild(n) then nextSibling(child) until it reaches subtreeEnd(n).
    Node firstChild(Node n) const noexcept { return n + 1; }
    Node nextSibling(Node child) const noexcept { return nodes_[child].end; }

    // Every element below n (any depth, document order) whose local name is `local`.
    std::vector<Node> elements(Node n, std::string_view local) const;
    // The first such element, or none.
    std::optional<Node> firstElement(Node n, std::string_view local) const;

    // Appends the text and CDATA descendants of n to `out`.
    void appendInnerText(Node n, std::string& out) const;

private:
    enum class Kind : std::uint8_t { Document, Element, Text };
    struct Span {
        std::uint32_t offset = 0;  // into the source, or into the expanded texts when `expanded`
        std::uint32_t size = 0;
        bool expanded = false;
    };
    struct NodeData {
        Kind kind;
        std::uint32_t end;
        std::uint32_t attributesBegin;
        Span span;  // element: qualified name; text: its content
    };
    struct AttributeData {
        Span name;
        Span value;
    };

    std::string_view view(const Span& s) const noexcept {
        return std::string_view((s.expanded ? expanded_.data() : source_.constData()) + s.offset, s.size);
    }

    QByteArray source_;
    std::string expanded_;  // reserved once to the source length; texts that needed expansion
    std::vector<NodeData> nodes_;
    std::vector<AttributeData> attributes_;

    friend class XmlParser;
};

}  // namespace thalassix
