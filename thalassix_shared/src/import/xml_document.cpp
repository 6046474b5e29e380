/*
 * Turns UTF-8 XML into flat arrays: nodes in document order, attributes, and one string for texts
 * that had to be rewritten. Names and plain texts stay as offset and size into the source, and a
 * subtree is the index range from the node after its root up to that root's `end`. The parser
 * makes one forward pass with its own stack of open elements, checking well-formedness as it fills
 * the arrays, and the query methods then scan those ranges. A stream runs the same pass but hands
 * each unit element to a visitor when it closes and then cuts the arrays back. Malformed input
 * ends in FormatError("invalid_xml").
 */
#include "import/xml_document.h"

#include "core/errors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
// Without this macro the scanning methods use only their plain loops. With it, those loops still
// finish the last bytes that no longer fill a block of sixteen.
#define THX_XML_SSE2 1
#endif

namespace thalassix {

namespace {

// One table of byte classes, so that the scanning loops test one bit per byte.
enum : std::uint8_t {
    kNameStart = 1,
    kNameChar = 2,
    kTextStop = 4,       // ends a plain run of text: '<', '&', '\r', '>'
    kAttributeStop = 8,  // ends a plain run of an attribute value: quotes, '<', '&', tab and line breaks
    kSpace = 16,         // blank, tab and line breaks
};

// Built at compile time and indexed by the unsigned byte value. Bytes from 0x80 up count as name
// bytes, so a multi-byte UTF-8 letter in a name passes whole without being decoded.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        if (start) t[c] |= kNameStart | kNameChar;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
    }
    // '>' is a stop only so that text() can look back for "]]>"; by itself it leaves the text
    // plain.
    for (const unsigned char c : {'<', '&', '\r', '>'}) t[c] |= kTextStop;
    for (const unsigned char c : {'"', '\'', '<', '&', '\t', '\n', '\r'}) t[c] |= kAttributeStop;
    for (const unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
    return t;
}();

// The cast matters: where char is signed, a byte of 0x80 or more would otherwise index the table
// with a negative number.
bool hasClass(char c, std::uint8_t bits) { return (kByteClass[static_cast<unsigned char>(c)] & bits) != 0; }
bool isSpace(char c) { return hasClass(c, kSpace); }

bool isNameStart(unsigned char c) { return (kByteClass[c] & kNameStart) != 0; }

// Applied to the number of a decoded character reference, which checkCharacters() cannot see in
// the raw bytes. It refuses "&#0;", surrogates such as "&#xD800;", and U+FFFE and U+FFFF.
bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Expects a value that isXmlChar() has accepted. U+20AC takes the three-byte branch: 0xE0 | 2,
// 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

// One parser serves one run over one document. It writes straight into the document's arrays and
// keeps positions rather than pointers to nodes, because those arrays grow while it works.
class XmlParser {
public:
    // `doc.source_` must be set before this and stay unchanged, since its data pointer and size
    // are taken here. `units` and `visit` are only referred to and must outlive run(). A null
    // `visit` means that the whole document is kept.
    XmlParser(XmlDocument& doc, int maxDepth, std::span<const std::string_view> units = {},
              const XmlDocument::Visit* visit = nullptr)
        : d_(doc),
          p_(doc.source_.constData()),
          n_(static_cast<std::size_t>(doc.source_.size())),
          maxDepth_(maxDepth),
          units_(units),
          visit_(visit) {}

    void run() {
        // Spans store offsets and sizes in 32 bits, so a source above 2,147,483,647 bytes is
        // refused before any position is narrowed.
        if (n_ > std::numeric_limits<std::uint32_t>::max() / 2) fail();
        checkCharacters();
        if (n_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
        // The declaration is accepted only here, at the very start or right after the byte order
        // mark. The byte after "<?xml" is tested so that "<?xml-stylesheet" is left to
        // processingInstruction().
        if (startsWith("<?xml") && pos_ + 5 < n_ && (isSpace(p_[pos_ + 5]) || p_[pos_ + 5] == '?')) {
            const std::size_t close = find("?>", pos_ + 5);
            pos_ = close + 2;
        }
        // The document node must take index 0: the root's subtree hangs below it, and kNoUnit
        // relies on no element having that index.
        addNode(XmlDocument::Kind::Document, 0, 0, {0, 0, 0});
        bool rootSeen = false;
        for (;;) {
            skipSpace();
            if (pos_ >= n_) break;
            if (p_[pos_] != '<') fail();
            if (startsWith("<!--")) {
                comment();
            } else if (startsWith("<?")) {
                // After the prolog only comments, processing instructions, blanks and a single
                // root element pass. A "<!DOCTYPE" fails because '!' starts no name, and a second
                // root fails because rootSeen is set.
                processingInstruction();
            } else if (!rootSeen && pos_ + 1 < n_ && isNameStart(static_cast<unsigned char>(p_[pos_ + 1]))) {
                rootSeen = true;
                // An empty root such as "<a/>" is already closed, so there is no content to read.
                if (startTag()) content();
            } else {
                fail();
            }
        }
        if (!rootSeen) fail();
        d_.nodes_[0].end = d_.nodes_.size();
        // Rethrown only once the rest of the source has proved well-formed, so a syntax error
        // after the failed visit is reported in place of the visitor's exception.
        if (deferred_) std::rethrow_exception(deferred_);
    }

private:
    [[noreturn]] static void fail() { throw FormatError(QStringLiteral("invalid_xml")); }

    // Control characters other than tab and line breaks, and U+FFFE and U+FFFF, are not XML characters.
    // Sixteen or eight bytes at a time: only a block that holds a byte below 0x20 or a 0xEF
    // is looked at byte by byte.
    void checkCharacters() const {
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        std::size_t i = 0;
#ifdef THX_XML_SSE2
        // SSE2 compares bytes as signed, so the top bit is flipped on both sides to get an
        // unsigned order. 0x1F becomes 0x9F (-97), below the limit 0xA0 (-96); 0x20 becomes the
        // limit itself, and 0xC3 becomes 0x43 (67), well above it.
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
        const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
        for (; i + 16 <= n_; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
            const __m128i below = _mm_cmplt_epi8(_mm_xor_si128(v, bias), control);  // unsigned v < 0x20
            if (_mm_movemask_epi8(_mm_or_si128(below, _mm_cmpeq_epi8(v, ef))) == 0) continue;
            for (std::size_t k = i; k < i + 16; ++k) checkCharacter(k);
        }
#endif
        for (; i + 8 <= n_; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p_ + i, 8);
            // A byte below 0x20 leaves its top bit set here: 0x0A - 0x20 wraps to 0xEA, while 0x41
            // - 0x20 is 0x21, and 0xC3 is masked out by ~w. A borrow can also mark a byte next to
            // a real hit, which costs nothing because the whole block is then checked byte by
            // byte.
            const std::uint64_t control = (w - 0x20 * kOnes) & ~w & kHigh;
            // The XOR turns a byte of 0xEF into zero, so the next test only has to look for a zero
            // byte.
            const std::uint64_t ef = w ^ (0xEF * kOnes);
            if ((control | ((ef - kOnes) & ~ef & kHigh)) == 0) continue;
            for (std::size_t k = i; k < i + 8; ++k) checkCharacter(k);
        }
        for (; i < n_; ++i) checkCharacter(i);
    }

    void checkCharacter(std::size_t i) const {
        const auto c = static_cast<unsigned char>(p_[i]);
        if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) fail();
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF, which differ in the last bit only, hence
        // the 0xFE mask. The look-ahead is bounded by the source and not by the block, so a
        // sequence that straddles two blocks is still found from its first byte.
        if (c == 0xEF && i + 2 < n_ && static_cast<unsigned char>(p_[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(p_[i + 2]) & 0xFE) == 0xBE)
            fail();
    }

    bool startsWith(const char* s) const {
        const std::size_t len = std::strlen(s);
        return pos_ + len <= n_ && std::memcmp(p_ + pos_, s, len) == 0;
    }

    // Index of `s` at or after `from`; fails when absent.
    std::size_t find(std::string_view s, std::size_t from) const {
        const std::string_view all(p_, n_);
        const std::size_t at = all.find(s, from);
        if (at == std::string_view::npos) fail();
        return at;
    }

    void skipSpace() {
        while (pos_ < n_ && isSpace(p_[pos_])) ++pos_;
    }

    // Reads a qualified name with any prefix left in it. The span always points into the source,
    // which lets names be compared as raw bytes.
    XmlDocument::Span name() {
        const std::size_t start = pos_;
        if (pos_ >= n_ || !isNameStart(static_cast<unsigned char>(p_[pos_]))) fail();
        ++pos_;
        while (pos_ < n_ && hasClass(p_[pos_], kNameChar)) ++pos_;
        return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_ - start), false};
    }

    // XML allows no "--" inside a comment, so the first one found must belong to "-->"; a comment
    // ending in "--->" fails as well. No node is added, so a comment splits the text around it
    // into two text nodes.
    void comment() {
        const std::size_t dashes = find("--", pos_ + 4);
        if (dashes + 2 >= n_ || p_[dashes + 2] != '>') fail();
        pos_ = dashes + 3;
    }

    void processingInstruction() {
        pos_ += 2;
        const XmlDocument::Span target = name();
        const std::string_view t = d_.view(target);
        // The target "xml" is reserved in any mix of case, which also refuses an XML declaration
        // that is not at the start. OR with 0x20 folds ASCII capitals to small letters.
        if (t.size() == 3 && (t[0] | 0x20) == 'x' && (t[1] | 0x20) == 'm' && (t[2] | 0x20) == 'l') fail();
        if (startsWith("?>")) {
            pos_ += 2;
            return;
        }
        if (pos_ >= n_ || !isSpace(p_[pos_])) fail();
        pos_ = find("?>", pos_) + 2;
    }

    // Decodes one reference at pos_ ('&') into out and moves past it.
    void reference(std::string& out) {
        const std::size_t start = pos_ + 1;
        if (start < n_ && p_[start] == '#') {
            std::size_t i = start + 1;
            const bool hex = i < n_ && p_[i] == 'x';
            if (hex) ++i;
            std::uint32_t value = 0;
            std::size_t digits = 0;
            for (; i < n_ && p_[i] != ';'; ++i, ++digits) {
                const char c = p_[i];
                int digit;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    digit = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    digit = c - 'A' + 10;
                else
                    fail();
                value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
                // Checked after each digit, so the value cannot overflow 32 bits: the largest that
                // passes, 0x10FFFF, times 16 plus 15 is still only 0x10FFFFF. For "&#x41;" the
                // steps are 4, then 4 * 16 + 1 = 65, the letter A.
                if (value > 0x10FFFF) fail();
            }
            if (i >= n_ || digits == 0 || !isXmlChar(value)) fail();
            appendUtf8(out, value);
            pos_ = i + 1;
            return;
        }
        // The semicolon is part of each entry, so "&lt" without one matches nothing. Entities
        // beyond these five fail, as no document type can declare them.
        static constexpr struct {
            const char* name;
            char c;
        } kPredefined[] = {{"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        for (const auto& e : kPredefined) {
            const std::size_t len = std::strlen(e.name);
            if (start + len <= n_ && std::memcmp(p_ + start, e.name, len) == 0) {
                out.push_back(e.c);
                pos_ = start + len;
                return;
            }
        }
        fail();
    }

    // Returns true when the element stays open (not an empty-element tag).
    bool startTag() {
        // The stack holds the open ancestors, so with a limit of 1 the root passes and any child
        // fails, even an empty-element one.
        if (static_cast<int>(stack_.size()) >= maxDepth_) fail();
        ++pos_;
        const XmlDocument::Span qname = name();
        const std::uint32_t index = d_.nodes_.size();
        const std::uint32_t attributesBegin = d_.attributes_.size();
        // Taken before the attributes are read, so that dropping the element also removes the
        // attribute values expanded for it.
        const auto expandedMark = static_cast<std::uint32_t>(d_.expanded_.size());
        addNode(XmlDocument::Kind::Element, 0, attributesBegin, qname);
        // Only the outermost match opens a unit; a matching element inside it stays an ordinary
        // part of that unit's subtree.
        if (visit_ && unit_ == kNoUnit && isUnit(qname)) unit_ = index;
        if (!seen_.empty()) seen_.clear();
        for (;;) {
            const bool spaced = pos_ < n_ && isSpace(p_[pos_]);
            skipSpace();
            if (pos_ >= n_) fail();
            if (p_[pos_] == '/') {
                if (pos_ + 1 >= n_ || p_[pos_ + 1] != '>') fail();
                pos_ += 2;
                d_.nodes_[index].end = d_.nodes_.size();
                closed(index, expandedMark);
                return false;
            }
            if (p_[pos_] == '>') {
                ++pos_;
                stack_.push_back({index, expandedMark});
                return true;
            }
            // Attributes must be separated by blanks: `a="1"b="2"` fails here, while blanks before
            // '>' or '/>' are optional.
            if (!spaced) fail();
            const XmlDocument::Span attributeName = name();
            skipSpace();
            if (pos_ >= n_ || p_[pos_] != '=') fail();
            ++pos_;
            skipSpace();
            const XmlDocument::Span value = attributeValue();
            // Duplicate names are not well-formed; a set only once there are many.
            const std::uint32_t count = d_.attributes_.size() - attributesBegin;
            const std::string_view nameText = d_.view(attributeName);
            // The new attribute is compared with the earlier ones before it is appended. Up to the
            // sixteenth, a linear scan does; the seventeenth fills the set with the sixteen before
            // it. The set's views stay valid because names lie in the source, not in the expanded
            // texts.
            if (count < 16) {
                for (std::uint32_t i = attributesBegin; i < d_.attributes_.size(); ++i)
                    if (d_.attributes_[i].name.size == attributeName.size &&
                        std::memcmp(p_ + d_.attributes_[i].name.offset, p_ + attributeName.offset,
                                    attributeName.size) == 0)
                        fail();
            } else {
                if (seen_.empty())
                    for (std::uint32_t i = attributesBegin; i < d_.attributes_.size(); ++i)
                        seen_.insert(d_.view(d_.attributes_[i].name));
                if (!seen_.insert(nameText).second) fail();
            }
            d_.attributes_.push_back({attributeName, value});
        }
    }

    // Moves pos_ to the next byte of the attribute-stop class (or the end). Sixteen bytes at a
    // time where it can: every such byte is '<' or below '(', so those two tests find the
    // candidates, and the class table settles them.
    void skipPlainAttributeValue() {
#ifdef THX_XML_SSE2
        const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
        const __m128i low = _mm_set1_epi8(static_cast<char>('(' ^ 0x80));
        const __m128i lt = _mm_set1_epi8('<');
        while (pos_ + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos_));
            const __m128i candidate = _mm_or_si128(_mm_cmplt_epi8(_mm_xor_si128(v, bias), low), _mm_cmpeq_epi8(v, lt));
            const int mask = _mm_movemask_epi8(candidate);
            if (mask == 0) {
                pos_ += 16;
                continue;
            }
            pos_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
            if (hasClass(p_[pos_], kAttributeStop)) return;
            // The candidate was a harmless byte such as a blank or '!', so the next block is
            // loaded from just behind it.
            ++pos_;
        }
#endif
        while (pos_ < n_ && !hasClass(p_[pos_], kAttributeStop)) ++pos_;
    }

    // The first pass finds the closing quote and notes whether anything needs rewriting; a plain
    // value is returned as a span of the source. Otherwise a second pass builds it in the expanded
    // texts, so `a&amp;b` is stored there as "a&b".
    XmlDocument::Span attributeValue() {
        if (pos_ >= n_ || (p_[pos_] != '"' && p_[pos_] != '\'')) fail();
        const char quote = p_[pos_++];
        const std::size_t start = pos_;
        bool plain = true;
        for (;;) {
            skipPlainAttributeValue();
            if (pos_ >= n_ || p_[pos_] == quote) break;
            const char c = p_[pos_];
            if (c == '<') fail();
            // The other kind of quote is ordinary content and needs no rewriting.
            if (c != '"' && c != '\'') plain = false;
            ++pos_;
        }
        if (pos_ >= n_) fail();
        const std::size_t end = pos_;
        ++pos_;
        if (plain) return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start), false};
        std::string& out = expanded();
        const std::size_t outStart = out.size();
        const std::size_t resume = pos_;
        pos_ = start;
        while (pos_ < end) {
            const char c = p_[pos_];
            if (c == '&') {
                reference(out);
                if (pos_ > end) fail();
            } else if (c == '\r') {
                // Literal tabs and line breaks become blanks, CR LF a single one, as XML
                // normalizes attribute values. A reference such as "&#10;" goes through
                // reference() instead and keeps its line break.
                out.push_back(' ');
                pos_ += (pos_ + 1 < end && p_[pos_ + 1] == '\n') ? 2 : 1;
            } else {
                out.push_back(c == '\t' || c == '\n' ? ' ' : c);
                ++pos_;
            }
        }
        pos_ = resume;
        return {static_cast<std::uint32_t>(outStart), static_cast<std::uint32_t>(out.size() - outStart), true};
    }

    // `end` is the index just past the node's subtree. Elements and the document node start with 0
    // and get the real value on closing, so during a visit a walk over a still open ancestor of
    // the unit finds nothing.
    [[gnu::always_inline]] void addNode(XmlDocument::Kind kind, std::uint32_t end, std::uint32_t attributesBegin,
                                        XmlDocument::Span span) {
        XmlDocument::NodeData node;
        node.end = end;
        node.attributesBegin = attributesBegin;
        node.kindBits = static_cast<std::uint32_t>(kind);
        node.span = span;
        d_.nodes_.push_back(node);
    }

    // `expandedMark`: the length of the expanded texts before this one.
    [[gnu::always_inline]] void addText(XmlDocument::Span span, std::size_t expandedMark) {
        const std::uint32_t index = d_.nodes_.size();
        addNode(XmlDocument::Kind::Text, index + 1, d_.attributes_.size(), span);
        if (visit_ && unit_ == kNoUnit) drop(index, expandedMark);
    }

    // Whether an element of this name starts a unit: its local name is one of the units'.
    // Most names differ in their last byte, so that is looked at first.
    bool isUnit(const XmlDocument::Span& qname) const noexcept {
        const char* q = p_ + qname.offset;  // element names are never expanded
        const std::size_t size = qname.size;
        for (const std::string_view unit : units_) {
            const std::size_t n = unit.size();
            if (size < n || q[size - 1] != unit.back() || (size > n && q[size - n - 1] != ':')) continue;
            if (std::equal(unit.begin(), unit.end(), q + size - n)) return true;
        }
        return false;
    }

    // A streamed element has closed: a unit is visited, and it or any element outside a
    // unit is dropped with its subtree and the texts expanded for it.
    [[gnu::always_inline]] void closed(std::uint32_t index, std::size_t expandedMark) {
        if (visit_ && (unit_ == kNoUnit || index == unit_)) finish(index, expandedMark);
    }

    // Called when a unit closes or when an element outside any unit does; only the first is
    // visited. The mark is cleared first so that the next matching element can open a unit.
    void finish(std::uint32_t index, std::size_t expandedMark) {
        if (unit_ != kNoUnit) {
            unit_ = kNoUnit;
            if (!deferred_) {
                try {
                    (*visit_)(d_, index);
                } catch (...) {
                    // Holding the exception lets the parse go on. Later units are then still
                    // checked and dropped, but no longer visited.
                    deferred_ = std::current_exception();
                }
            }
        }
        drop(index, expandedMark);
    }

    // Everything from this node on goes, so whatever a visitor wants to keep from the subtree must
    // be copied during the visit.
    void drop(std::uint32_t index, std::size_t expandedMark) {
        // The attribute list is cut first because its new length is read from the node that the
        // next line removes.
        d_.attributes_.truncate(d_.nodes_[index].attributesBegin);
        d_.nodes_.truncate(index);
        if (d_.expanded_.size() != expandedMark) d_.expanded_.resize(expandedMark);
    }

    // Moves pos_ to the next '<', '&', '\r' or '>' (or the end), sixteen bytes at a time where it can.
    void skipPlainText() {
#ifdef THX_XML_SSE2
        const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), cr = _mm_set1_epi8('\r'),
                      gt = _mm_set1_epi8('>');
        while (pos_ + 16 <= n_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos_));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)),
                                              _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, gt)));
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0) {
                pos_ += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
                return;
            }
            pos_ += 16;
        }
#endif
        while (pos_ < n_ && !hasClass(p_[pos_], kTextStop)) ++pos_;
    }

    void text() {
        const std::size_t start = pos_;
        bool plain = true;
        for (;;) {
            skipPlainText();
            if (pos_ >= n_ || p_[pos_] == '<') break;
            const char c = p_[pos_];
            if (c == '&' || c == '\r') plain = false;
            // XML forbids a literal "]]>" in text. The distance from `start` makes both brackets
            // belong to this run, and brackets written as references do not count, since source
            // bytes are compared.
            if (c == '>' && pos_ >= start + 2 && p_[pos_ - 1] == ']' && p_[pos_ - 2] == ']') fail();
            ++pos_;
        }
        // Only an open element has text, so a source that ends here lacks its end tag.
        if (pos_ >= n_) fail();
        const std::size_t end = pos_;
        if (plain) {
            addText({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start), false},
                    d_.expanded_.size());
            return;
        }
        std::string& out = expanded();
        const std::size_t outStart = out.size();
        pos_ = start;
        while (pos_ < end) {
            const char c = p_[pos_];
            if (c == '&') {
                reference(out);
                if (pos_ > end) fail();
            } else if (c == '\r') {
                // XML line ends: CR LF and a lone CR both become one LF.
                out.push_back('\n');
                pos_ += (pos_ + 1 < end && p_[pos_ + 1] == '\n') ? 2 : 1;
            } else {
                out.push_back(c);
                ++pos_;
            }
        }
        addText({static_cast<std::uint32_t>(outStart), static_cast<std::uint32_t>(out.size() - outStart), true},
                outStart);
    }

    // The content is taken literally, with no references decoded; only a CR forces a copy. It
    // becomes a text node of its own, so "a<![CDATA[b]]>c" gives three in a row, which innerText()
    // joins.
    void cdata() {
        const std::size_t start = pos_ + 9;
        const std::size_t end = find("]]>", start);
        pos_ = end + 3;
        if (std::string_view(p_ + start, end - start).find('\r') == std::string_view::npos) {
            addText({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - start), false},
                    d_.expanded_.size());
            return;
        }
        std::string& out = expanded();
        const std::size_t outStart = out.size();
        for (std::size_t i = start; i < end; ++i) {
            if (p_[i] == '\r') {
                out.push_back('\n');
                if (i + 1 < end && p_[i + 1] == '\n') ++i;
            } else {
                out.push_back(p_[i]);
            }
        }
        addText({static_cast<std::uint32_t>(outStart), static_cast<std::uint32_t>(out.size() - outStart), true},
                outStart);
    }

    void endTag() {
        pos_ += 2;
        const XmlDocument::Span closing = name();
        skipSpace();
        if (pos_ >= n_ || p_[pos_] != '>') fail();
        ++pos_;
        // There is always an entry, because content() calls this only while the stack is not
        // empty. A copy is taken since the entry is popped before its two fields are used.
        const Open open = stack_.back();
        const XmlDocument::Span& opening = d_.nodes_[open.index].span;
        if (closing.size != opening.size) fail();
        // Both names are compared as written, prefix included, so `<x:a>` cannot be closed by
        // `</a>`.
        for (std::uint32_t i = 0; i < closing.size; ++i)
            if (p_[closing.offset + i] != p_[opening.offset + i]) fail();
        d_.nodes_[open.index].end = d_.nodes_.size();
        stack_.pop_back();
        closed(open.index, open.expandedMark);
    }

    // Runs until the root's end tag empties the stack, leaving what follows the root to run().
    // Nesting lives on that stack and not in recursive calls, so deep input does not use up the
    // call stack.
    void content() {
        while (!stack_.empty()) {
            if (pos_ >= n_) fail();
            if (p_[pos_] != '<') {
                text();
                continue;
            }
            // The byte after '<' tells the markup apart; a '<' at the very end fails in startTag.
            const char next = pos_ + 1 < n_ ? p_[pos_ + 1] : '\0';
            if (next == '/') {
                endTag();
            } else if (next == '!') {
                if (startsWith("<!--"))
                    comment();
                else if (startsWith("<![CDATA["))
                    cdata();
                else
                    fail();
            } else if (next == '?') {
                processingInstruction();
            } else {
                // The result is not needed here: an element that stays open is already on the
                // stack.
                startTag();
            }
        }
    }

    // The expanded texts of a whole document never outgrow the source, so one reservation at
    // the first one serves all; a stream holds those of one unit at a time and grows as needed.
    std::string& expanded() {
        // Rewriting does not lengthen a text: the shortest references, such as "&lt;" or "&#9;",
        // take four bytes for one, and CR LF shrinks to one byte.
        if (!visit_ && d_.expanded_.capacity() < n_) d_.expanded_.reserve(n_);
        return d_.expanded_;
    }

    XmlDocument& d_;
    const char* p_;
    std::size_t n_;
    int maxDepth_;
    std::size_t pos_ = 0;
    struct Open {
        std::uint32_t index;
        std::uint32_t expandedMark;  // the length of the expanded texts before its attributes
    };
    std::vector<Open> stack_;
    static constexpr std::uint32_t kNoUnit = 0;  // the document node is never a unit
    std::span<const std::string_view> units_;
    const XmlDocument::Visit* visit_;
    std::uint32_t unit_ = kNoUnit;               // the open unit of a stream
    std::exception_ptr deferred_;                // what a visit threw
    std::unordered_set<std::string_view> seen_;  // attribute names of an element with many
};

// The nodes refer to the source by offset, so they stay valid when the document is moved to the
// caller.
XmlDocument XmlDocument::parse(QByteArray utf8, int maxDepth) {
    XmlDocument doc;
    doc.source_ = std::move(utf8);
    // The node and attribute lists grow in chunks as the parser meets them, so they hold
    // what the text needs and no bound on it is reserved up front.
    XmlParser(doc, maxDepth).run();
    return doc;
}

// Memory holds the source, the open ancestors and one unit at a time. The document lives only for
// this call, so no node or view given to `visit` may outlast it, and an exception from `visit`
// comes out at the end of the parse.
void XmlDocument::stream(QByteArray utf8, std::span<const std::string_view> units, const Visit& visit, int maxDepth) {
    XmlDocument doc;
    doc.source_ = std::move(utf8);
    XmlParser(doc, maxDepth, units, &visit).run();
}

std::string_view XmlDocument::qualifiedName(Node element) const noexcept { return view(nodes_[element].span); }

// Cuts at the last colon, as isUnit() in effect does; the prefix is not resolved to a namespace.
std::string_view XmlDocument::localName(Node element) const noexcept {
    const std::string_view q = qualifiedName(element);
    const std::size_t colon = q.rfind(':');
    return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// The name must match with its prefix. An attribute with an empty value gives an empty view, which
// differs from none for an absent one.
std::optional<std::string_view> XmlDocument::attribute(Node element, std::string_view qualified) const noexcept {
    const std::uint32_t begin = nodes_[element].attributesBegin;
    const std::uint32_t count = attributeCount(element);
    for (std::uint32_t i = begin; i < begin + count; ++i)
        if (view(attributes_[i].name) == qualified) return view(attributes_[i].value);
    return std::nullopt;
}

// Searches all depths below `n`, not just its children, and leaves out `n` itself. Matches come in
// document order, and one nested in another is listed too.
std::vector<XmlDocument::Node> XmlDocument::elements(Node n, std::string_view local) const {
    std::vector<Node> found;
    for (Node i = n + 1; i < nodes_[n].end; ++i)
        if (nodes_[i].kind() == Kind::Element && localName(i) == local) found.push_back(i);
    return found;
}

std::optional<XmlDocument::Node> XmlDocument::firstElement(Node n, std::string_view local) const {
    for (Node i = n + 1; i < nodes_[n].end; ++i)
        if (nodes_[i].kind() == Kind::Element && localName(i) == local) return i;
    return std::nullopt;
}

void XmlDocument::appendInnerText(Node n, std::string& out) const {
    for (Node i = n + 1; i < nodes_[n].end; ++i)
        if (nodes_[i].kind() == Kind::Text) out.append(text(i));
}

// The result may point into the document or into `scratch`, so it holds only while both stay
// unchanged. An element with a single text node is returned without a copy; "a<b/>c" has its two
// texts joined in `scratch` as "ac".
std::string_view XmlDocument::innerText(Node n, std::string& scratch) const {
    const Node end = nodes_[n].end;
    if (end == n + 1) return {};
    if (end == n + 2 && nodes_[n + 1].kind() == Kind::Text) return text(n + 1);
    scratch.clear();
    appendInnerText(n, scratch);
    return scratch;
}

}  // namespace thalassix
