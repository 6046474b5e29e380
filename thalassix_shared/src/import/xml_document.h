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
//
// A large part need not be held whole: `stream` checks the same text but keeps
// only the open elements and the one unit (an element of interest with its
// subtree) that it hands on, so its memory follows the depth of the text and the
// size of one unit, not the size of the text.

#include <QByteArray>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace thalassix {

namespace xml_detail {

// A list that grows in chunks of a fixed size: nothing moves or is copied as it
// grows, it holds only what was put in (plus the rest of the last chunk, never
// touched), and each chunk is small enough to come from the heap rather than from
// a mapping of its own, so that one read reuses the memory that the last one freed.
template <typename T>
class ChunkedList {
public:
    static constexpr std::uint32_t kShift = 14;
    static constexpr std::uint32_t kChunk = 1u << kShift;  // 256 KiB of 16-byte records

    T& operator[](std::uint32_t i) noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    const T& operator[](std::uint32_t i) const noexcept { return chunks_[i >> kShift][i & (kChunk - 1)]; }
    std::uint32_t size() const noexcept { return size_; }
    // Forgets the records from `size` on; the chunks stay for the records that come next.
    void truncate(std::uint32_t size) noexcept {
        if (size < size_) size_ = size;
    }

    [[gnu::always_inline]] void push_back(const T& value) {
        if ((size_ & (kChunk - 1)) == 0) reachChunk();
        chunks_[size_ >> kShift][size_ & (kChunk - 1)] = value;
        ++size_;
    }

private:
    // At the start of a chunk: it is there already when the list was truncated before.
    [[gnu::noinline]] void reachChunk() {
        if ((size_ >> kShift) == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    }

    std::vector<std::unique_ptr<T[]>> chunks_;
    std::uint32_t size_ = 0;
};

}  // namespace xml_detail

class XmlDocument {
public:
    using Node = std::uint32_t;

    static constexpr int kDefaultMaxDepth = 128;

    static XmlDocument parse(QByteArray utf8, int maxDepth = kDefaultMaxDepth);

    // Reads the text as parse does, but hands each unit to `visit` as soon as it closes
    // and forgets it afterwards: a unit is an element whose local name is one of `units`
    // and that lies in no other unit. In the call, the document holds the unit's whole
    // subtree (from the unit to its subtree end) and the unit's open ancestors, which
    // have no subtree end yet; every other node is gone. The text's well-formedness
    // comes first, as if it had been parsed whole: when `visit` throws, no further unit
    // is visited, and its exception is passed on only once the rest of the text has
    // been read without fault.
    using Visit = std::function<void(const XmlDocument&, Node unit)>;
    static void stream(QByteArray utf8, std::span<const std::string_view> units, const Visit& visit,
                       int maxDepth = kDefaultMaxDepth);

    // The document node: its descendants are every node of the document.
    Node document() const noexcept { return 0; }
    std::uint32_t nodeCount() const noexcept { return nodes_.size(); }

    bool isElement(Node n) const noexcept { return nodes_[n].kind() == Kind::Element; }
    bool isText(Node n) const noexcept { return nodes_[n].kind() == Kind::Text; }
    // One past the last descendant of n.
    Node subtreeEnd(Node n) const noexcept { return nodes_[n].end; }

    std::string_view qualifiedName(Node element) const noexcept;
    std::string_view localName(Node element) const noexcept;
    // Whether n is an element whose local name is `local` (a name without a colon).
    [[gnu::always_inline]] bool isElementNamed(Node n, std::string_view local) const noexcept {
        const NodeData& node = nodes_[n];
        if (node.kind() != Kind::Element || node.span.size < local.size()) return false;
        const char* q = (node.span.expanded ? expanded_.data() : source_.constData()) + node.span.offset;
        const std::size_t size = node.span.size;
        return std::memcmp(q + size - local.size(), local.data(), local.size()) == 0 &&
               (size == local.size() || q[size - local.size() - 1] == ':');
    }
    // The text of a text or CDATA node, entities expanded.
    std::string_view text(Node textNode) const noexcept { return view(nodes_[textNode].span); }

    std::uint32_t attributeCount(Node element) const noexcept {
        const std::uint32_t next =
            element + 1 < nodes_.size() ? std::uint32_t(nodes_[element + 1].attributesBegin) : attributes_.size();
        return next - nodes_[element].attributesBegin;
    }
    std::string_view attributeName(Node element, std::uint32_t index) const noexcept {
        return view(attributes_[nodes_[element].attributesBegin + index].name);
    }
    std::string_view attributeValue(Node element, std::uint32_t index) const noexcept {
        return view(attributes_[nodes_[element].attributesBegin + index].value);
    }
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
    // The text and CDATA descendants of n joined: a view into the document when n holds
    // at most one of them, else joined in `scratch` (which it clears first).
    std::string_view innerText(Node n, std::string& scratch) const;

private:
    enum class Kind : std::uint8_t { Document, Element, Text };
    // Eight bytes, so that a node is sixteen and an attribute too: a sheet of 300,000
    // cells holds about a million nodes. No member initialisers, so that the chunks of
    // the lists are not written before they are used.
    struct Span {
        std::uint32_t offset;     // into the source, or into the expanded texts when `expanded`
        std::uint32_t size : 31;  // the parser refuses texts of 2^31 bytes or more
        std::uint32_t expanded : 1;
    };
    struct NodeData {
        std::uint32_t end;
        std::uint32_t attributesBegin : 30;  // every attribute takes at least four bytes of text
        std::uint32_t kindBits : 2;
        Span span;  // element: qualified name; text: its content
        Kind kind() const noexcept { return static_cast<Kind>(kindBits); }
    };
    struct AttributeData {
        Span name;
        Span value;
    };
    static_assert(sizeof(NodeData) == 16 && sizeof(AttributeData) == 16);

    std::string_view view(const Span& s) const noexcept {
        return std::string_view((s.expanded ? expanded_.data() : source_.constData()) + s.offset, s.size);
    }

    QByteArray source_;
    std::string expanded_;  // texts that needed expansion
    xml_detail::ChunkedList<NodeData> nodes_;
    xml_detail::ChunkedList<AttributeData> attributes_;

    friend class XmlParser;
};

}  // namespace thalassix
