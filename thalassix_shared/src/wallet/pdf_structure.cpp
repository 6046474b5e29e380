// The page-tree check of PDF attachments. The objects are found by scanning the file once for their
// headers (a later definition wins, as an incremental update means), stream data is skipped up to
// its "endstream", and object streams are inflated within their bound. The tree is then walked from
// the catalog without recursion: a node met again while it is still open is a loop, and each node's
// count is kept once it is known, so a node listed a billion times costs one visit.

#include "wallet/pdf_structure.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace thalassix {
namespace {

using Number = std::int64_t;
// Serves twice: as the "not found" answer of find, and in `Entry::dataBegin` as the mark of an
// object that has no stream.
constexpr std::size_t kNone = std::string_view::npos;
// `skipValue` and `skipDictionaryBody` call each other once per nested bracket. This bound ends
// that recursion, so that a long run of "[[[[" makes the read fail instead of using up the call
// stack.
constexpr int kMaxNesting = 64;

bool isSpace(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
// strchr also finds the zero that ends its text, so a zero byte has to be ruled out here. It
// counts as white space in `isSpace`.
bool isDelimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
bool isRegular(unsigned char c) { return !isSpace(c) && !isDelimiter(c); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A read position in one buffer: the file, or an inflated object stream.
struct Cursor {
    // The cursor owns nothing: the buffer must outlive it. `peek` reads without a test, so callers
    // ask `atEnd` first.
    const char* p;
    const char* end;
    bool atEnd() const { return p >= end; }
    unsigned char peek() const { return static_cast<unsigned char>(*p); }
    bool startsWith(const char* text) const {
        const std::size_t n = std::strlen(text);
        // The remaining length is compared first, so memcmp never reads past the end of the
        // buffer.
        return std::size_t(end - p) >= n && std::memcmp(p, text, n) == 0;
    }
};

void skipSpace(Cursor& c) {
    while (!c.atEnd()) {
        if (isSpace(c.peek())) {
            ++c.p;
        } else if (c.peek() == '%') {
            while (!c.atEnd() && *c.p != '\n' && *c.p != '\r') ++c.p;
        } else {
            break;
        }
    }
}

// Works on a copy of the cursor. On failure both `c` and `out` stay as they were, so a caller can
// try another reading from the same place.
bool readInteger(Cursor& c, Number& out) {
    Cursor t = c;
    bool negative = false;
    if (!t.atEnd() && (*t.p == '+' || *t.p == '-')) negative = *t.p++ == '-';
    const char* digits = t.p;
    Number value = 0;
    while (!t.atEnd() && isDigit(t.peek())) {
        // Once the value has reached 2^50, further digits are passed over without being added. The
        // largest result is thus about 1.1e16, far from overflowing 64 bits, and later sums of two
        // such numbers fit as well.
        if (value < (Number(1) << 50)) value = value * 10 + (*t.p - '0');
        ++t.p;
    }
    // "12]" gives 12, since a bracket ends the word. "12.5" stops at the point, a regular
    // character, and is refused.
    if (t.p == digits || (!t.atEnd() && isRegular(t.peek()))) return false;  // none, or a real or a word
    c = t;
    out = negative ? -value : value;
    return true;
}

// "N G R"; the cursor moves past it only when it is one.
bool readRef(Cursor& c, Number& number) {
    // For "12 0 R" the answer is 12. The generation has to be there but is dropped, as objects are
    // indexed by number alone. In an array such as "[1 0 0]" the third word is no R, and the
    // cursor stays before the 1.
    Cursor t = c;
    Number n = 0, generation = 0;
    if (!readInteger(t, n)) return false;
    skipSpace(t);
    if (!readInteger(t, generation)) return false;
    skipSpace(t);
    if (t.atEnd() || *t.p != 'R') return false;
    ++t.p;
    // The R must be a word of its own, and a negative number is refused. That keeps -1 free to
    // mean "no reference" in `Dictionary`.
    if ((!t.atEnd() && isRegular(t.peek())) || n < 0) return false;
    c = t;
    number = n;
    return true;
}

bool skipLiteralString(Cursor& c) {
    // Counts the open parentheses, so "(a(b)c)" ends at its last character and not after the b.
    // The cursor must stand on the opening one. A string that never closes uses up the buffer and
    // gives false.
    int open = 0;
    while (!c.atEnd()) {
        const char ch = *c.p++;
        if (ch == '\\') {
            // The character after a backslash is passed unread, so "\)" does not close the string.
            if (!c.atEnd()) ++c.p;
        } else if (ch == '(') {
            ++open;
        } else if (ch == ')' && --open == 0) {
            return true;
        }
    }
    return false;
}

std::string_view readName(Cursor& c) {
    // Steps over the slash, on which the cursor must stand. The view returned points into the
    // buffer and is valid only as long as that is.
    const char* start = ++c.p;
    while (!c.atEnd() && isRegular(c.peek())) ++c.p;
    return std::string_view(start, std::size_t(c.p - start));
}

bool skipValue(Cursor& c, int depth);

// Skips white space; at an array's closing bracket takes it and answers true.
bool arrayEnds(Cursor& c) {
    skipSpace(c);
    // The end of the data also answers false. The loops that call this then try to read one more
    // value, which fails there, so an array that breaks off cannot keep them running.
    if (c.atEnd() || c.peek() != ']') return false;
    ++c.p;
    return true;
}

// The next key of a dictionary's body, or none at its end (the ">>" taken); false when the body
// breaks off.
bool nextKey(Cursor& c, std::optional<std::string_view>& key) {
    // Two answers in one: the return value tells whether the body is sound, and an empty `key`
    // tells that it has ended. Callers must test them in that order.
    skipSpace(c);
    if (c.startsWith(">>")) {
        c.p += 2;
        key.reset();
        return true;
    }
    if (c.atEnd() || c.peek() != '/') return false;
    key = readName(c);
    return true;
}

bool skipDictionaryBody(Cursor& c, int depth) {
    for (;;) {
        std::optional<std::string_view> key;
        if (!nextKey(c, key)) return false;
        if (!key) return true;
        // Each value lies one level deeper than its dictionary, which is how `kMaxNesting` comes
        // to be reached.
        if (!skipValue(c, depth + 1)) return false;
    }
}

bool skipValue(Cursor& c, int depth) {
    skipSpace(c);
    if (c.atEnd() || depth > kMaxNesting) return false;
    const unsigned char ch = c.peek();
    if (ch == '(') return skipLiteralString(c);
    // Has to come before the test for a single "<", which would take a dictionary for a
    // hexadecimal string.
    if (c.startsWith("<<")) {
        c.p += 2;
        return skipDictionaryBody(c, depth);
    }
    if (ch == '<') {
        const void* close = std::memchr(c.p, '>', std::size_t(c.end - c.p));
        if (!close) return false;
        c.p = static_cast<const char*>(close) + 1;
        return true;
    }
    if (ch == '[') {
        ++c.p;
        while (!arrayEnds(c))
            if (!skipValue(c, depth + 1)) return false;
        return true;
    }
    if (ch == '/') {
        readName(c);
        return true;
    }
    // What is left here is a stray closing bracket or a brace, with which no value begins. Failing
    // keeps the callers' loops from standing still on it.
    if (!isRegular(ch)) return false;
    // A reference is three words; a number or a keyword one.
    if (Number ref = 0; readRef(c, ref)) return true;
    while (!c.atEnd() && isRegular(c.peek())) ++c.p;
    return true;
}

// The references of an array at the cursor; its other elements are skipped.
bool readRefs(Cursor& c, std::vector<Number>& out) {
    // Steps over the opening bracket, which the caller has already seen under the cursor.
    ++c.p;
    while (!arrayEnds(c)) {
        Number ref = 0;
        if (readRef(c, ref))
            out.push_back(ref);
        else if (!skipValue(c, 1))
            return false;
    }
    return true;
}

// The entries of a dictionary that the check reads; all others are skipped.
struct Dictionary {
    // Both views point into the buffer that the dictionary was read from.
    std::string_view type;
    std::string_view filter;  // the first filter of a list
    // Set by the mere presence of the key, even when its value cannot be used. Such an object then
    // counts as a node without kids and not as a page.
    bool hasKids = false;
    std::vector<Number> kids;
    Number kidsRef = -1;  // the kids as an array object of their own
    std::vector<Number> contents;
    Number contentsRef = -1;  // a content stream, or an array object of them
    // -1 means that the entry is missing or had another form. `count` and `first` are the N and
    // First of an object stream. They may be read as negative, so their user tests the range.
    Number pages = -1, root = -1, count = -1, first = -1;
};

bool readDictionary(Cursor& c, Dictionary& d) {
    if (!c.startsWith("<<")) return false;
    c.p += 2;
    for (;;) {
        std::optional<std::string_view> next;
        if (!nextKey(c, next)) return false;
        if (!next) return true;
        const std::string_view key = *next;
        skipSpace(c);
        if (c.atEnd()) return false;
        // Stays false when a key is unknown or its value has an unexpected form. The value is then
        // skipped at the end of the round, so the cursor always meets the next key and never the
        // middle of a value.
        bool read = false;
        Number number = 0;
        if (key == "Type" && c.peek() == '/') {
            d.type = readName(c);
            read = true;
        } else if (key == "Filter" && c.peek() == '/') {
            d.filter = readName(c);
            read = true;
        } else if (key == "Filter" && c.peek() == '[') {
            // Looks into the list with a copy. The cursor itself has to stay before the bracket,
            // because `read` remains false and `skipValue` then skips the whole array.
            Cursor t = c;
            ++t.p;
            skipSpace(t);
            if (!t.atEnd() && t.peek() == '/') d.filter = readName(t);
        } else if (key == "Kids" || key == "Contents") {
            const bool kids = key == "Kids";
            d.hasKids = d.hasKids || kids;
            if (c.peek() == '[') {
                if (!readRefs(c, kids ? d.kids : d.contents)) return false;
                read = true;
            } else if (readRef(c, number)) {
                (kids ? d.kidsRef : d.contentsRef) = number;
                read = true;
            }
        } else if ((key == "Pages" || key == "Root") && readRef(c, number)) {
            (key == "Pages" ? d.pages : d.root) = number;
            read = true;
        } else if (key == "N" || key == "First") {
            // The reference is tried first: "7 0 R" would otherwise be read as the integer 7, and
            // the "0 R" left over would break the search for the next key. A number given by
            // reference is passed over and leaves the field at -1.
            if (readRef(c, number)) {
                read = true;
            } else if (readInteger(c, number)) {
                (key == "N" ? d.count : d.first) = number;
                read = true;
            }
        }
        if (!read && !skipValue(c, 1)) return false;
    }
}

enum class Inflated { Done, Over, Broken };

// Inflates zlib data, adding what comes out to `produced`; once that passes `budget` it stops with
// Over. `out`, when given, receives the bytes. Damaged data ends with Broken after what it gave.
Inflated inflateCounting(std::string_view data, std::uint64_t budget, std::uint64_t& produced, std::string* out) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 32 lets it recognise a zlib or a gzip header by
    // itself.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return Inflated::Broken;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    // zlib counts its input in 32 bits, so a longer view is cut instead of wrapping round to a
    // small number.
    z.avail_in = uInt(std::min<std::size_t>(data.size(), 0x7fffffff));
    char piece[65536];
    Inflated result = Inflated::Broken;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof piece;
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof piece - z.avail_out;
        // `produced` belongs to the caller, so several streams can share one budget. With a budget
        // of 100 and 90 already spent, a piece of 20 makes 110 and ends with Over before that
        // piece is appended. Memory thus exceeds the budget by one piece at most.
        produced += made;
        if (produced > budget) {
            result = Inflated::Over;
            break;
        }
        if (out) out->append(piece, made);
        if (status == Z_STREAM_END) {
            result = Inflated::Done;
            break;
        }
        // Leaves with Broken on an error, or when the input is used up and nothing more comes out.
        // What was appended before stays in `out`.
        if (status != Z_OK || (made == 0 && z.avail_in == 0)) break;
    }
    // The loop is left by break alone so that zlib's state is released here whatever the result.
    inflateEnd(&z);
    return result;
}

bool isFlate(std::string_view filter) { return filter == "FlateDecode" || filter == "Fl"; }

// Runs one check on one file. The steps of `run` hand their results on through the members: the
// object index, the inflated streams, the catalog's number and the list of pages. A step that
// meets a bound sets `refused_`, and `run` tests it before going on.
class PageTreeCheck {
public:
    // Keeps a view and a reference, no copies, so the file's bytes and the limits must outlive the
    // object.
    PageTreeCheck(std::string_view file, const PdfStructureLimits& limits) : file_(file), limits_(limits) {}

    PdfStructure run() {
        // The order matters. The streams are found through the index, `findRoot` compares
        // positions with the one left by the cross-reference streams, and `checkContent` needs the
        // pages that `countPages` has collected.
        indexObjects();
        if (refused_) return refusal();
        readStreamDictionaries();
        if (refused_) return refusal();
        findRoot();
        Dictionary catalog;
        // Without a usable catalog the result is a default one, kept apart from a refusal: no
        // bound was broken, the tree just could not be read.
        if (root_ < 0 || !dictionaryOf(root_, catalog) || catalog.pages < 0) return {};
        const Number pages = countPages(catalog.pages);
        if (refused_) return refusal();
        if (pages < 0) return {};
        checkContent();
        if (refused_) return refusal();
        return {PdfStructure::Verdict::Pages, int(pages), ""};
    }

private:
    struct Entry {
        int buffer = -1;  // -1: the file; else an inflated object stream
        // Where the object's value begins: in the file right after its "obj", otherwise an offset
        // into the inflated buffer.
        std::size_t value = 0;
        // The stream's raw bytes, from `dataBegin` up to but not including `dataEnd`.
        std::size_t dataBegin = kNone, dataEnd = 0;
    };

    PdfStructure refusal() const { return {PdfStructure::Verdict::Refused, 0, refused_}; }

    // "N G obj" ending at `at` + 3, read backwards; the object's number, or -1.
    Number headerAt(std::size_t at) const {
        if (at + 3 < file_.size() && isRegular(static_cast<unsigned char>(file_[at + 3]))) return -1;
        std::size_t i = at;
        auto spaces = [&] {
            std::size_t n = 0;
            while (i > 0 && isSpace(static_cast<unsigned char>(file_[i - 1]))) --i, ++n;
            return n;
        };
        auto digits = [&](Number& value) {
            // Takes at most 12 digits, so the value fits 64 bits. A longer number leaves a digit
            // in front of `i`, and the tests below then refuse the header.
            std::size_t n = 0;
            while (i > 0 && isDigit(static_cast<unsigned char>(file_[i - 1])) && n < 12) --i, ++n;
            value = 0;
            for (std::size_t k = 0; k < n; ++k) value = value * 10 + (file_[i + k] - '0');
            return n;
        };
        Number generation = 0, number = 0;
        // Each call moves `i` further back, so the order from left to right is the syntax itself.
        // For "12 0 obj" it takes a space, the 0, a space and the 12. "endobj" fails at the first
        // step, having no space before its "obj".
        if (spaces() == 0 || digits(generation) == 0 || spaces() == 0 || digits(number) == 0) return -1;
        if (i > 0 && isRegular(static_cast<unsigned char>(file_[i - 1]))) return -1;
        return number;
    }

    bool keywordAt(std::size_t at, const char* word) const {
        const std::size_t n = std::strlen(word);
        if (file_.compare(at, n, word) != 0) return false;
        const bool before = at == 0 || !isRegular(static_cast<unsigned char>(file_[at - 1]));
        const bool after = at + n >= file_.size() || !isRegular(static_cast<unsigned char>(file_[at + n]));
        // A slash is a delimiter and would pass as a word boundary, so it is tested separately:
        // "/stream" is a name and not the keyword.
        return before && after && (at == 0 || file_[at - 1] != '/');
    }

    // Skips an object's body from `from`: to after its "endobj", after its stream's "endstream", or
    // to the next object header when the object never ends.
    std::size_t skipBody(std::size_t from, Entry& entry) const {
        Cursor c{file_.data() + from, file_.data() + file_.size()};
        while (!c.atEnd()) {
            const std::size_t at = std::size_t(c.p - file_.data());
            const char ch = *c.p;
            if (ch == '(') {
                // Strings are skipped whole, as the words "endobj" or "stream" inside one mean
                // nothing.
                if (!skipLiteralString(c)) return file_.size();
            } else if (ch == '%') {
                while (!c.atEnd() && *c.p != '\n' && *c.p != '\r') ++c.p;
            } else if (ch == 'e' && keywordAt(at, "endobj")) {
                return at + 6;
            } else if (ch == 's' && keywordAt(at, "stream")) {
                std::size_t data = at + 6;
                // The line break after the keyword does not belong to the data. Left in, it would
                // stand before the zlib header and spoil the inflating.
                if (data < file_.size() && file_[data] == '\r') ++data;
                if (data < file_.size() && file_[data] == '\n') ++data;
                const std::size_t end = file_.find("endstream", data);
                entry.dataBegin = data;
                entry.dataEnd = end == kNone ? file_.size() : end;
                return end == kNone ? file_.size() : end + 9;
            } else if (ch == 'o' && at + 3 <= file_.size() && file_.compare(at, 3, "obj") == 0 && headerAt(at) >= 0) {
                // Returns the place of the "obj" itself, not of what follows, so that
                // `indexObjects` finds this header again and enters the object.
                return at;
            } else {
                ++c.p;
            }
        }
        return file_.size();
    }

    void indexObjects() {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = file_.find("obj", pos);
            if (at == kNone) break;
            const Number number = headerAt(at);
            if (number < 0) {
                pos = at + 3;
                continue;
            }
            Entry entry;
            entry.value = at + 3;
            // The search goes on behind the body, so text in strings and streams is not taken for
            // headers. It moves at least three bytes each round, which is what ends the loop.
            pos = std::max(skipBody(at + 3, entry), at + 3);
            objects_[number] = entry;
        }
    }

    Cursor cursorOf(const Entry& entry) const {
        // The cursor runs to the end of the whole file, not of the object. The readers stop by
        // themselves when their value is complete.
        if (entry.buffer < 0) return {file_.data() + entry.value, file_.data() + file_.size()};
        const std::string& buffer = streams_[std::size_t(entry.buffer)];
        // The offset comes from the file and may lie past the inflated bytes. Cut to the buffer's
        // size it gives an empty cursor, on which every read fails.
        const std::size_t at = std::min(entry.value, buffer.size());
        return {buffer.data() + at, buffer.data() + buffer.size()};
    }

    bool dictionaryOf(Number number, Dictionary& d) const {
        const auto found = objects_.find(number);
        if (found == objects_.end()) return false;
        Cursor c = cursorOf(found->second);
        skipSpace(c);
        return readDictionary(c, d);
    }

    // The references of an array object.
    bool refsOf(Number number, std::vector<Number>& out) const {
        const auto found = objects_.find(number);
        if (found == objects_.end()) return false;
        Cursor c = cursorOf(found->second);
        skipSpace(c);
        // An object that is no array gives false, by which `checkContent` tells a single content
        // stream from a list of them.
        return !c.atEnd() && c.peek() == '[' && readRefs(c, out);
    }

    std::string_view dataOf(const Entry& entry) const {
        return entry.dataBegin == kNone ? std::string_view()
                                        : file_.substr(entry.dataBegin, entry.dataEnd - entry.dataBegin);
    }

    // Object streams add the objects they hold (a definition in the file itself wins); cross-reference
    // streams may name the catalog.
    void readStreamDictionaries() {
        // A copy, because the loop below adds to `objects_`, and that could invalidate an
        // iteration over it.
        std::vector<std::pair<Number, Entry>> withData;
        for (const auto& [number, entry] : objects_)
            if (entry.buffer < 0 && entry.dataBegin != kNone) withData.emplace_back(number, entry);
        // The map has no order of its own. Sorting by place in the file is what makes "the later
        // one wins" true below, for the catalog as for the objects held.
        std::sort(withData.begin(), withData.end(),
                  [](const auto& a, const auto& b) { return a.second.value < b.second.value; });
        // One total for all object streams, so many small ones cannot together pass the bound that
        // one large one would break.
        std::uint64_t inflated = 0;
        for (const auto& [number, entry] : withData) {
            Dictionary d;
            Cursor c = cursorOf(entry);
            skipSpace(c);
            if (!readDictionary(c, d)) continue;
            if (d.type == "XRef" && d.root >= 0) {
                root_ = d.root;
                rootAt_ = entry.value;
            }
            if (d.type != "ObjStm" || !isFlate(d.filter) || d.count <= 0 || d.first < 0) continue;
            std::string bytes;
            // Only Over refuses the file. From damaged data the bytes that did come out are used.
            if (inflateCounting(dataOf(entry), limits_.maxObjectStreamBytes, inflated, &bytes) == Inflated::Over) {
                refused_ = "object_streams_too_large";
                return;
            }
            // Entries keep an index and not a pointer, as the strings may move when `streams_`
            // grows.
            const int buffer = int(streams_.size());
            // The pairs of object number and offset stand in the first `first` bytes, cut to what
            // was really inflated.
            Cursor header{bytes.data(), bytes.data() + std::min<std::size_t>(bytes.size(), std::size_t(d.first))};
            std::vector<std::pair<Number, Number>> held;
            // The count is only claimed by the file. The loop ends at the first pair that cannot
            // be read, so a huge claim costs no more than the header's length.
            for (Number i = 0; i < d.count; ++i) {
                Number object = 0, offset = 0;
                skipSpace(header);
                if (!readInteger(header, object)) break;
                skipSpace(header);
                if (!readInteger(header, offset) || offset < 0) break;
                held.emplace_back(object, offset);
            }
            // `header` points into `bytes`, so all pairs had to be read into `held` before this
            // move.
            streams_.push_back(std::move(bytes));
            for (const auto& [object, offset] : held) {
                // A definition in the file itself wins; of two object streams, the later one.
                if (const auto found = objects_.find(object); found != objects_.end() && found->second.buffer < 0)
                    continue;
                Entry compressed;
                compressed.buffer = buffer;
                // Offsets count from `first`. With the header "11 0 12 25 " of 11 bytes and
                // `first` 11, object 12 begins at 11 + 25 = 36.
                compressed.value = std::size_t(d.first + offset);
                objects_[object] = compressed;
            }
        }
    }

    // The catalog named by the last trailer, or by a later cross-reference stream.
    void findRoot() {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t at = file_.find("trailer", pos);
            if (at == kNone) break;
            pos = at + 7;
            // Skips the word inside other words or names, and a trailer that stands before the
            // cross-reference stream that last named the catalog.
            if (!keywordAt(at, "trailer") || at < rootAt_) continue;
            Cursor c{file_.data() + at + 7, file_.data() + file_.size()};
            skipSpace(c);
            Dictionary d;
            // A trailer that cannot be read or names no catalog leaves the earlier choice in
            // force.
            if (readDictionary(c, d) && d.root >= 0) {
                root_ = d.root;
                rootAt_ = at;
            }
        }
    }

    enum class NodeKind { Missing, Page, Node };

    NodeKind load(Number number, std::vector<Number>& kids) const {
        Dictionary d;
        if (!dictionaryOf(number, d)) return NodeKind::Missing;
        // The presence of kids decides, not the type alone: a dictionary with neither kids nor the
        // type Pages counts as one page, whatever else it is.
        if (!d.hasKids && d.type != "Pages") return NodeKind::Page;
        kids = std::move(d.kids);
        // The answer is not needed: if the array cannot be found, the node just has no kids and
        // counts 0.
        if (d.kidsRef >= 0) refsOf(d.kidsRef, kids);
        return NodeKind::Node;
    }

    bool addPages(Number& sum, Number more) {
        // Tested after every addition, so both numbers are small and cannot overflow. With a bound
        // of 500, a node of 300 pages listed twice gives 600 and is refused.
        sum += more;
        if (sum <= limits_.maxPages) return true;
        refused_ = "too_many_pages";
        return false;
    }

    // The real count of the tree below `top`; -1 when `top` is no node. Sets refused_ on a loop or
    // past the bound.
    Number countPages(Number top) {
        struct Frame {
            Number node;
            std::vector<Number> kids;
            std::size_t next = 0;
            Number sum = 0;
        };
        std::vector<Number> topKids;
        const NodeKind kind = load(top, topKids);
        if (kind == NodeKind::Missing) return -1;
        if (kind == NodeKind::Page) {
            pageObjects_.push_back(top);
            return 1;
        }
        // `known` holds the counts of finished objects, `open` the nodes now on the stack. A node
        // moves from one to the other when its last kid is done, so it is never in both.
        std::unordered_map<Number, Number> known;
        std::unordered_set<Number> open{top};
        std::unordered_set<Number> pagesSeen;
        std::vector<Frame> stack;
        stack.push_back({top, std::move(topKids)});
        for (;;) {
            // Fetched anew each round, since a push may move the frames and a pop destroys the
            // last one.
            Frame& frame = stack.back();
            if (frame.next == frame.kids.size()) {
                // Copied out first, because the pop below destroys the frame. The count is then
                // added to the parent, now on top, or is the answer when none is left.
                const Number count = frame.sum;
                known[frame.node] = count;
                open.erase(frame.node);
                stack.pop_back();
                if (stack.empty()) return count;
                if (!addPages(stack.back().sum, count)) return -1;
                continue;
            }
            // Moves on before the kid is entered, so that the walk resumes with the following kid
            // when this frame is on top again.
            const Number kid = frame.kids[frame.next++];
            // A node of 10 pages listed three times adds 30 but is loaded and walked once.
            if (const auto found = known.find(kid); found != known.end()) {
                if (!addPages(frame.sum, found->second)) return -1;
                continue;
            }
            if (open.count(kid)) {
                refused_ = "page_tree_loop";
                return -1;
            }
            std::vector<Number> kids;
            switch (load(kid, kids)) {
            case NodeKind::Missing:
                // A kid that is missing or no dictionary adds nothing, and the walk goes on with
                // the others.
                known[kid] = 0;
                break;
            case NodeKind::Page:
                known[kid] = 1;
                if (pagesSeen.insert(kid).second) pageObjects_.push_back(kid);
                if (!addPages(frame.sum, 1)) return -1;
                break;
            case NodeKind::Node:
                open.insert(kid);
                stack.push_back({kid, std::move(kids)});  // `frame` is not used after this
                break;
            }
        }
    }

    // Every distinct content stream of the pages, inflated once, together within the bound.
    void checkContent() {
        std::unordered_set<Number> streams;
        std::vector<Number> order;
        for (Number page : pageObjects_) {
            Dictionary d;
            if (!dictionaryOf(page, d)) continue;
            std::vector<Number> refs = d.contents;
            // A reference may lead to an array of streams or to a stream itself. If it is no
            // array, the reference is the stream.
            if (d.contentsRef >= 0 && !refsOf(d.contentsRef, refs)) refs.push_back(d.contentsRef);
            for (Number ref : refs)
                if (streams.insert(ref).second) order.push_back(ref);
        }
        // One total over all pages: a stream shared by 100 pages is counted once, while different
        // streams add up.
        std::uint64_t inflated = 0;
        for (Number ref : order) {
            const auto found = objects_.find(ref);
            // An object held in an object stream has no stream data of its own, so there is
            // nothing to inflate.
            if (found == objects_.end() || found->second.buffer >= 0) continue;
            Dictionary d;
            if (!dictionaryOf(ref, d) || !isFlate(d.filter)) continue;
            // Without an output string the bytes are only counted, so memory stays at one piece
            // however much comes out. Damaged data is no reason to refuse.
            if (inflateCounting(dataOf(found->second), limits_.maxContentBytes, inflated, nullptr) == Inflated::Over) {
                refused_ = "content_too_large";
                return;
            }
        }
    }

    std::string_view file_;
    const PdfStructureLimits& limits_;
    std::unordered_map<Number, Entry> objects_;
    std::vector<std::string> streams_;
    std::vector<Number> pageObjects_;
    Number root_ = -1;
    // The place in the file of whatever named `root_`. `findRoot` uses it to let the later of a
    // trailer and a cross-reference stream win.
    std::size_t rootAt_ = 0;
    // Null as long as no bound is broken, otherwise the reason, so it is both the flag and the
    // text. It points to string literals, which need no owner.
    const char* refused_ = nullptr;
};

}  // namespace

PdfStructure checkPdfStructure(std::string_view file, const PdfStructureLimits& limits) {
    return PageTreeCheck(file, limits).run();
}

}  // namespace thalassix
