// The page-tree check of PDF attachments. Objects are resolved as the engine resolves them: through
// the newest cross-reference section that lists each one (tables, streams and both mixed, along
// their /Prev chain), stream data by its /Length, object streams decoded in every filter the engine
// reads, and decrypted (RC4, AES-128, AES-256) when the empty user password opens the file. The
// engine rebuilds its table by scanning the file when the sections are broken, so the scan's reading
// is checked too (a later definition wins there), and a file is refused when either reading proves
// its tree or content hostile. What neither can resolve, decrypt or decode proves nothing: such a
// file is the engine's to judge, in the helper's memory and time; but what the engine would still
// decode of it is bounded first, as the engine reads it: a stream's dictionary is read leniently,
// passing over stray words as the engine does, names with their escapes, filters named by a
// reference resolved. The tree is walked from the catalog without recursion: a node met again while
// it is still open is a loop, and each node's count is kept once it is known, so a node listed a
// billion times costs one visit.

#include "pdf/pdf_structure.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace thalassix {
namespace {

using Number = std::int64_t;
constexpr std::size_t kNone = std::string_view::npos;
constexpr int kMaxNesting = 64;
// The engine keeps no object numbered past this; a tree that names one is not resolved.
constexpr Number kMaxObjectNumber = Number(1) << 20;
// Cross-reference streams are decoded within this, apart from the object streams' bound.
constexpr std::uint64_t kMaxXrefStreamBytes = std::uint64_t(32) << 20;

bool isSpace(unsigned char c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
bool isDelimiter(unsigned char c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
bool isRegular(unsigned char c) { return !isSpace(c) && !isDelimiter(c); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A read position in one buffer: the file, or a decoded object stream.
struct Cursor {
    const char* p;
    const char* end;
    bool atEnd() const { return p >= end; }
    unsigned char peek() const { return static_cast<unsigned char>(*p); }
    bool startsWith(const char* text) const {
        const std::size_t n = std::strlen(text);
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

bool readInteger(Cursor& c, Number& out) {
    Cursor t = c;
    bool negative = false;
    if (!t.atEnd() && (*t.p == '+' || *t.p == '-')) negative = *t.p++ == '-';
    const char* digits = t.p;
    Number value = 0;
    while (!t.atEnd() && isDigit(t.peek())) {
        if (value < (Number(1) << 50)) value = value * 10 + (*t.p - '0');
        ++t.p;
    }
    if (t.p == digits || (!t.atEnd() && isRegular(t.peek()))) return false;  // none, or a real or a word
    c = t;
    out = negative ? -value : value;
    return true;
}

// "N G R"; the cursor moves past it only when it is one.
bool readRef(Cursor& c, Number& number) {
    Cursor t = c;
    Number n = 0, generation = 0;
    if (!readInteger(t, n)) return false;
    skipSpace(t);
    if (!readInteger(t, generation)) return false;
    skipSpace(t);
    if (t.atEnd() || *t.p != 'R') return false;
    ++t.p;
    if ((!t.atEnd() && isRegular(t.peek())) || n < 0) return false;
    c = t;
    number = n;
    return true;
}

bool skipLiteralString(Cursor& c) {
    int open = 0;
    while (!c.atEnd()) {
        const char ch = *c.p++;
        if (ch == '\\') {
            if (!c.atEnd()) ++c.p;
        } else if (ch == '(') {
            ++open;
        } else if (ch == ')' && --open == 0) {
            return true;
        }
    }
    return false;
}

int hexValue(unsigned char c);

// Skips a name at the cursor (its "/" and its regular characters).
void skipName(Cursor& c) {
    ++c.p;
    while (!c.atEnd() && isRegular(c.peek())) ++c.p;
}

// A name at the cursor, its "#xx" escapes read as the engine reads them ("/Fl#61teDecode" is
// "/FlateDecode").
std::string readName(Cursor& c) {
    const char* start = c.p + 1;
    skipName(c);
    std::string name(start, std::size_t(c.p - start));
    if (name.find('#') == std::string::npos) return name;
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool escaped = name[i] == '#' && i + 2 < name.size();
        const int high = escaped ? hexValue(static_cast<unsigned char>(name[i + 1])) : -1;
        const int low = escaped ? hexValue(static_cast<unsigned char>(name[i + 2])) : -1;
        if (high >= 0 && low >= 0) {
            out.push_back(char(high * 16 + low));
            i += 2;
        } else {
            out.push_back(name[i]);
        }
    }
    return out;
}

bool skipValue(Cursor& c, int depth);

// Skips white space; at an array's closing bracket takes it and answers true.
bool arrayEnds(Cursor& c) {
    skipSpace(c);
    if (c.atEnd() || c.peek() != ']') return false;
    ++c.p;
    return true;
}

// The next key of a dictionary's body, or none at its end (the ">>" taken); false when the body
// breaks off.
bool nextKey(Cursor& c, std::optional<std::string>& key) {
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
        std::optional<std::string> key;
        if (!nextKey(c, key)) return false;
        if (!key) return true;
        if (!skipValue(c, depth + 1)) return false;
    }
}

bool skipValue(Cursor& c, int depth) {
    skipSpace(c);
    if (c.atEnd() || depth > kMaxNesting) return false;
    const unsigned char ch = c.peek();
    if (ch == '(') return skipLiteralString(c);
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
        skipName(c);
        return true;
    }
    if (!isRegular(ch)) return false;
    // A reference is three words; a number or a keyword one.
    if (Number ref = 0; readRef(c, ref)) return true;
    while (!c.atEnd() && isRegular(c.peek())) ++c.p;
    return true;
}

// The references of an array at the cursor; its other elements are skipped.
bool readRefs(Cursor& c, std::vector<Number>& out) {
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

// The integers of an array at the cursor; false when it holds anything else.
bool readIntegers(Cursor& c, std::vector<Number>& out) {
    ++c.p;
    while (!arrayEnds(c)) {
        Number n = 0;
        skipSpace(c);
        if (!readInteger(c, n)) return false;
        out.push_back(n);
    }
    return true;
}

// The decoding parameters of one filter.
struct DecodeParms {
    Number predictor = 1, colors = 1, bitsPerComponent = 8, columns = 1, earlyChange = 1;
};

bool readDecodeParms(Cursor& c, DecodeParms& parms) {
    if (!c.startsWith("<<")) return skipValue(c, 1);  // null, or anything the engine takes for none
    c.p += 2;
    for (;;) {
        std::optional<std::string> key;
        if (!nextKey(c, key)) return false;
        if (!key) return true;
        skipSpace(c);
        Number n = 0;
        Number* field = *key == "Predictor"          ? &parms.predictor
                        : *key == "Colors"           ? &parms.colors
                        : *key == "BitsPerComponent" ? &parms.bitsPerComponent
                        : *key == "Columns"          ? &parms.columns
                        : *key == "EarlyChange"      ? &parms.earlyChange
                                                     : nullptr;
        if (field && readInteger(c, n))
            *field = n;
        else if (!skipValue(c, 2))
            return false;
    }
}

// The entries of a dictionary that the check reads; all others are skipped.
struct Dictionary {
    std::string type;
    std::vector<std::string> filters;
    std::vector<DecodeParms> parms;
    bool hasKids = false;
    std::vector<Number> kids;
    Number kidsRef = -1;  // the kids as an array object of their own
    std::vector<Number> contents;
    Number contentsRef = -1;  // a content stream, or an array object of them
    Number pages = -1, root = -1, count = -1, first = -1;
    Number length = -1, lengthRef = -1;
    Number prev = -1, xrefStm = -1, size = -1;
    bool encrypted = false;
    Number encryptRef = -1;             // the security dictionary as an object
    const char* encryptDict = nullptr;  // or in place
    std::string id;                     // the first string of /ID
    std::vector<Number> widths, index;
    Number filterRef = -1;    // the filters as an object: a name, or an array of names
    bool passedOver = false;  // a lenient reading passed over what is no entry
    // Of pages and form objects: their resources (an object, or in place) and a page's parent.
    Number resourcesRef = -1, parent = -1;
    Cursor resources{nullptr, nullptr};
    // Of images.
    std::string subtype;
    Number width = -1, height = -1;
};

bool readString(Cursor& c, std::string& out);

// ---- lenient reading, as the engine reads a dictionary it is given: a word where a key belongs
// is passed over, a value whose first word is no value is passed over by that word, and arrays
// and dictionaries inside go on past what they cannot read. Only a dictionary that never ends
// (the data ends, or "endobj" comes first) cannot be read at all. ----

// Skips one word: "<<" or ">>", another delimiter, or a run of regular characters.
void skipWord(Cursor& c) {
    skipSpace(c);
    if (c.atEnd()) return;
    if (c.startsWith("<<") || c.startsWith(">>")) {
        c.p += 2;
        return;
    }
    if (!isRegular(c.peek())) {
        ++c.p;
        return;
    }
    while (!c.atEnd() && isRegular(c.peek())) ++c.p;
}

bool atEndobj(const Cursor& c) {
    return c.startsWith("endobj") && (std::size_t(c.end - c.p) == 6 || !isRegular(static_cast<unsigned char>(c.p[6])));
}

enum class Skipped {
    Value,      // a value, skipped
    NoValue,    // its first word is none, and was passed over; at a ">>" nothing was taken
    BrokenOff,  // the data ends, or "endobj" comes, before the value does
};

Skipped skipLenient(Cursor& c, int depth);

// The rest of a dictionary after its "<<", read leniently; false when it never ends.
bool skipLenientBody(Cursor& c, int depth) {
    for (;;) {
        skipSpace(c);
        if (c.atEnd() || atEndobj(c) || depth > kMaxNesting) return false;
        if (c.startsWith(">>")) {
            c.p += 2;
            return true;
        }
        if (c.peek() != '/') {
            skipWord(c);
            continue;
        }
        skipName(c);
        if (skipLenient(c, depth + 1) == Skipped::BrokenOff) return false;
    }
}

Skipped skipLenient(Cursor& c, int depth) {
    skipSpace(c);
    if (c.atEnd() || atEndobj(c) || depth > kMaxNesting) return Skipped::BrokenOff;
    if (c.startsWith(">>")) return Skipped::NoValue;  // the dictionary around ends here
    if (c.startsWith("<<")) {
        c.p += 2;
        return skipLenientBody(c, depth) ? Skipped::Value : Skipped::BrokenOff;
    }
    const unsigned char ch = c.peek();
    if (ch == '(') return skipLiteralString(c) ? Skipped::Value : Skipped::BrokenOff;
    if (ch == '<') {
        const void* close = std::memchr(c.p, '>', std::size_t(c.end - c.p));
        if (!close) return Skipped::BrokenOff;
        c.p = static_cast<const char*>(close) + 1;
        return Skipped::Value;
    }
    if (ch == '[') {
        ++c.p;
        for (;;) {
            skipSpace(c);
            if (c.atEnd()) return Skipped::BrokenOff;
            if (c.peek() == ']') {
                ++c.p;
                return Skipped::Value;
            }
            const Skipped element = skipLenient(c, depth + 1);
            if (element == Skipped::BrokenOff) return element;
            if (element == Skipped::NoValue && c.startsWith(">>")) return element;
        }
    }
    if (ch == '/') {
        skipName(c);
        return Skipped::Value;
    }
    if (isRegular(ch)) {
        if (Number ref = 0; readRef(c, ref)) return Skipped::Value;
        skipWord(c);
        return Skipped::Value;
    }
    ++c.p;  // ")", ">", "]", "{" or "}": no value
    return Skipped::NoValue;
}

// Calls `f(key, value)` for every entry of the dictionary at `c`, read leniently (of a key given
// twice, the engine takes the later); false when the dictionary never ends.
template <typename F>
bool forEachEntry(Cursor c, F&& f) {
    skipSpace(c);
    if (!c.startsWith("<<")) return false;
    c.p += 2;
    for (;;) {
        skipSpace(c);
        if (c.atEnd() || atEndobj(c)) return false;
        if (c.startsWith(">>")) return true;
        if (c.peek() != '/') {
            skipWord(c);
            continue;
        }
        const std::string key = readName(c);
        skipSpace(c);
        f(key, c);
        if (skipLenient(c, 1) == Skipped::BrokenOff) return false;
    }
}

enum class Syntax {
    Strict,   // anything that is no entry fails the reading
    Lenient,  // read as the engine reads it; what was passed over is marked in `passedOver`
};

// Reads a dictionary at the cursor into `d`. Strictly read, a dictionary with anything in it that
// is no entry of its kind fails; leniently read, only one that never ends does.
bool readDictionary(Cursor& c, Dictionary& d, Syntax syntax = Syntax::Strict) {
    const bool lenient = syntax == Syntax::Lenient;
    if (!c.startsWith("<<")) return false;
    c.p += 2;
    for (;;) {
        skipSpace(c);
        if (c.startsWith(">>")) {
            c.p += 2;
            return true;
        }
        if (c.atEnd()) return false;
        if (c.peek() != '/') {
            if (!lenient || atEndobj(c)) return false;
            skipWord(c);
            d.passedOver = true;
            continue;
        }
        const std::string key = readName(c);
        skipSpace(c);
        if (c.atEnd()) return false;
        const Cursor value = c;
        bool read = false;
        bool failed = false;
        Number number = 0;
        if (key == "Type" && c.peek() == '/') {
            d.type = readName(c);
            read = true;
        } else if ((key == "Filter" || key == "F") && c.peek() == '/') {
            d.filters = {readName(c)};
            d.filterRef = -1;
            read = true;
        } else if ((key == "Filter" || key == "F") && c.peek() == '[') {
            // Leniently, every name of the array is a filter: the engine still decodes by the
            // names it finds among words it passes over.
            ++c.p;
            d.filters.clear();
            d.filterRef = -1;
            while (!failed && !arrayEnds(c)) {
                if (!c.atEnd() && c.peek() == '/') {
                    d.filters.push_back(readName(c));
                } else if (!lenient) {
                    failed = true;
                } else {
                    d.passedOver = true;
                    const Skipped element = skipLenient(c, 2);
                    if (element == Skipped::BrokenOff) return false;
                    if (element == Skipped::NoValue && c.startsWith(">>")) break;
                }
            }
            read = !failed;
        } else if ((key == "Filter" || key == "F") && readRef(c, number)) {
            // Named by a reference: resolved by the stream's reader.
            d.filters.clear();
            d.filterRef = number;
            read = true;
        } else if (key == "DecodeParms" || key == "DP") {
            d.parms.clear();
            if (c.peek() == '[') {
                ++c.p;
                while (!failed && !arrayEnds(c)) {
                    skipSpace(c);
                    d.parms.emplace_back();
                    failed = !readDecodeParms(c, d.parms.back());
                }
            } else {
                d.parms.emplace_back();
                failed = !readDecodeParms(c, d.parms.back());
            }
            read = !failed;
        } else if (key == "Kids" || key == "Contents") {
            const bool kids = key == "Kids";
            d.hasKids = d.hasKids || kids;
            if (c.peek() == '[') {
                failed = !readRefs(c, kids ? d.kids : d.contents);
                read = !failed;
            } else if (readRef(c, number)) {
                (kids ? d.kidsRef : d.contentsRef) = number;
                read = true;
            }
        } else if ((key == "Pages" || key == "Root" || key == "Parent") && readRef(c, number)) {
            (key == "Pages" ? d.pages : key == "Root" ? d.root : d.parent) = number;
            read = true;
        } else if (key == "Resources") {
            if (readRef(c, number)) {
                d.resourcesRef = number;
                d.resources = {nullptr, nullptr};
                read = true;
            } else if (c.startsWith("<<")) {
                d.resourcesRef = -1;
                d.resources = c;
            }
        } else if (key == "Subtype" && c.peek() == '/') {
            d.subtype = readName(c);
            read = true;
        } else if ((key == "Width" || key == "Height") && readInteger(c, number)) {
            (key == "Width" ? d.width : d.height) = number;
            read = true;
        } else if (key == "Encrypt") {
            d.encrypted = true;
            if (readRef(c, number)) {
                d.encryptRef = number;
                read = true;
            } else if (c.startsWith("<<")) {
                d.encryptDict = c.p;
            }
        } else if (key == "ID" && c.peek() == '[') {
            Cursor t = c;
            ++t.p;
            skipSpace(t);
            readString(t, d.id);
        } else if (key == "Length") {
            if (readRef(c, number)) {
                d.lengthRef = number;
                read = true;
            } else if (readInteger(c, number)) {
                d.length = number;
                read = true;
            }
        } else if (key == "N" || key == "First" || key == "Prev" || key == "XRefStm" || key == "Size") {
            if (readRef(c, number)) {
                read = true;
            } else if (readInteger(c, number)) {
                (key == "N"         ? d.count
                 : key == "First"   ? d.first
                 : key == "Prev"    ? d.prev
                 : key == "XRefStm" ? d.xrefStm
                                    : d.size) = number;
                read = true;
            }
        } else if ((key == "W" || key == "Index") && c.peek() == '[') {
            failed = !readIntegers(c, key == "W" ? d.widths : d.index);
            read = !failed;
        }
        if (read) continue;
        if (!lenient) {
            if (failed || !skipValue(c, 1)) return false;
            continue;
        }
        c = value;
        if (!failed && skipValue(c, 1)) continue;
        c = value;
        d.passedOver = true;
        if (skipLenient(c, 1) == Skipped::BrokenOff) return false;
    }
}

// A literal or hexadecimal string at the cursor, its escapes read.
bool readString(Cursor& c, std::string& out) {
    out.clear();
    if (c.atEnd()) return false;
    if (c.peek() == '<' && !c.startsWith("<<")) {
        ++c.p;
        int high = -1;
        while (!c.atEnd() && c.peek() != '>') {
            const int v = hexValue(c.peek());
            ++c.p;
            if (v < 0) continue;
            if (high < 0) {
                high = v;
            } else {
                out.push_back(char(high * 16 + v));
                high = -1;
            }
        }
        if (c.atEnd()) return false;
        ++c.p;
        if (high >= 0) out.push_back(char(high * 16));
        return true;
    }
    if (c.peek() != '(') return false;
    ++c.p;
    int open = 1;
    while (!c.atEnd()) {
        char ch = *c.p++;
        if (ch == '\\') {
            if (c.atEnd()) return false;
            ch = *c.p++;
            switch (ch) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case '\r':
                if (!c.atEnd() && *c.p == '\n') ++c.p;
                break;
            case '\n':
                break;
            default:
                if (ch >= '0' && ch <= '7') {
                    int value = ch - '0';
                    for (int k = 0; k < 2 && !c.atEnd() && *c.p >= '0' && *c.p <= '7'; ++k)
                        value = value * 8 + (*c.p++ - '0');
                    out.push_back(char(value));
                } else {
                    out.push_back(ch);
                }
            }
            continue;
        }
        if (ch == '(') ++open;
        if (ch == ')' && --open == 0) return true;
        out.push_back(ch);
    }
    return false;
}

// ---- decryption: the standard security handler with the empty user password, which the engine
// tries first; with any other password the engine cannot open the file at all ----

std::string digestOf(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(out), size);
}

std::string rc4(std::string_view key, std::string_view data) {
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    if (key.empty()) return std::string(data);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[std::size_t(i) % key.size()])) & 255;
        std::swap(s[i], s[j]);
    }
    std::string out(data);
    for (std::size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + s[i]) & 255;
        std::swap(s[i], s[j]);
        out[k] = char(out[k] ^ s[(s[i] + s[j]) & 255]);
    }
    return out;
}

// AES in CBC mode, 128 or 256 bits by the key's length, over whole blocks (no padding).
bool aesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in, std::string& out) {
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : key.size() == 16 ? EVP_aes_128_cbc() : nullptr;
    if (!cipher || iv.size() != 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    out.assign(in.size() + 16, '\0');
    int made = 0, last = 0;
    const bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                      reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &made,
                                     reinterpret_cast<const unsigned char*>(in.data()), int(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + made, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? std::size_t(made + last) : 0);
    return ok;
}

// The entries of a security dictionary.
struct Security {
    std::string filter;
    Number v = 0, r = 0, length = -1, p = 0;  // no /Length: -1
    std::string o, u, ue;
    bool encryptMetadata = true;
    std::string stmF = "Identity";
    struct CryptFilter {
        std::string method;  // its /CFM
        Number length = -1;  // its /Length
    };
    std::map<std::string, CryptFilter, std::less<>> filters;  // by name
};

bool readSecurity(Cursor c, Security& s) {
    if (!c.startsWith("<<")) return false;
    c.p += 2;
    for (;;) {
        std::optional<std::string> key;
        if (!nextKey(c, key)) return false;
        if (!key) return true;
        skipSpace(c);
        if (c.atEnd()) return false;
        Number n = 0;
        if (*key == "Filter" && c.peek() == '/') {
            s.filter = readName(c);
        } else if ((*key == "V" || *key == "R" || *key == "Length" || *key == "P") && readInteger(c, n)) {
            (*key == "V" ? s.v : *key == "R" ? s.r : *key == "Length" ? s.length : s.p) = n;
        } else if (*key == "O" || *key == "U" || *key == "UE") {
            if (!readString(c, *key == "O" ? s.o : *key == "U" ? s.u : s.ue)) return false;
        } else if (*key == "EncryptMetadata") {
            s.encryptMetadata = !c.startsWith("false");
            if (!skipValue(c, 1)) return false;
        } else if (*key == "StmF" && c.peek() == '/') {
            s.stmF = readName(c);
        } else if (*key == "CF" && c.startsWith("<<")) {
            c.p += 2;
            for (;;) {
                std::optional<std::string> name;
                if (!nextKey(c, name)) return false;
                if (!name) break;
                skipSpace(c);
                if (!c.startsWith("<<")) {
                    if (!skipValue(c, 2)) return false;
                    continue;
                }
                c.p += 2;
                for (;;) {
                    std::optional<std::string> entry;
                    if (!nextKey(c, entry)) return false;
                    if (!entry) break;
                    skipSpace(c);
                    Number length = 0;
                    if (*entry == "CFM" && !c.atEnd() && c.peek() == '/')
                        s.filters[*name].method = readName(c);
                    else if (*entry == "Length" && readInteger(c, length))
                        s.filters[*name].length = length;
                    else if (!skipValue(c, 3))
                        return false;
                }
            }
        } else if (!skipValue(c, 1)) {
            return false;
        }
    }
}

const unsigned char kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                    0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                    0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// The hash of revision 6 for a password (here the empty one), a salt and no user data.
std::string hardenedHash(std::string_view salt) {
    std::string k = digestOf(EVP_sha256(), salt);
    for (int round = 0;; ++round) {
        std::string k1;
        for (int i = 0; i < 64; ++i) k1 += k;
        std::string e;
        if (k.size() < 32 ||
            !aesCbc(true, std::string_view(k).substr(0, 16), std::string_view(k).substr(16, 16), k1, e))
            return {};
        int sum = 0;
        for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[std::size_t(i)]);
        const int pick = sum % 3;
        k = digestOf(pick == 0 ? EVP_sha256() : pick == 1 ? EVP_sha384() : EVP_sha512(), e);
        if (round >= 63 && static_cast<unsigned char>(e.back()) <= round + 1 - 32) break;
        if (round > 4096) return {};
    }
    return k.substr(0, 32);
}

class Decryptor {
public:
    // The file key for the empty user password; false when the handler is not the standard one, its
    // method is unknown, or the password is not empty.
    bool init(const Security& s, const std::string& id) {
        if (s.filter != "Standard") return false;
        std::string_view method = "V2";
        Number filterLength = -1;
        if (s.v == 4 || s.v == 5) {
            if (s.stmF == "Identity") {
                method_ = Method::Identity;
                return true;
            }
            const auto found = s.filters.find(s.stmF);
            if (found == s.filters.end()) return false;
            method = found->second.method;
            filterLength = found->second.length;
            if (method == "None") {
                method_ = Method::Identity;
                return true;
            }
        } else if (s.v != 1 && s.v != 2) {
            return false;
        }
        if (s.r >= 5) {
            if (method != "AESV3" || s.u.size() < 48 || s.ue.size() < 32) return false;
            const std::string_view u(s.u);
            const std::string check =
                s.r == 5 ? digestOf(EVP_sha256(), u.substr(32, 8)) : hardenedHash(u.substr(32, 8));
            if (check.size() < 32 || check.compare(0, 32, s.u, 0, 32) != 0) return false;
            const std::string intermediate =
                s.r == 5 ? digestOf(EVP_sha256(), u.substr(40, 8)) : hardenedHash(u.substr(40, 8));
            if (!aesCbc(false, intermediate, std::string(16, '\0'), std::string_view(s.ue).substr(0, 32), key_) ||
                key_.size() != 32)
                return false;
            method_ = Method::Aes256;
            return true;
        }
        method_ = method == "AESV2" ? Method::Aes128 : method == "V2" ? Method::Rc4 : Method::Unknown;
        if (method_ == Method::Unknown || s.r < 2 || s.o.size() < 32 || s.u.size() < 16) return false;
        // The key's length and the metadata rule are taken as the engine takes them: every reading of
        // the dictionary that writers use is tried, and the one whose key gives the file's /U is the
        // file's (a wrong key cannot give it).
        std::vector<std::size_t> lengths;
        const auto lengthOf = [&lengths](Number bits) {
            if (bits >= 40 && bits <= 128 && bits % 8 == 0) lengths.push_back(std::size_t(bits / 8));
        };
        if (s.v == 1) {
            lengths.push_back(5);
        } else {
            lengthOf(s.length);
            if (method_ == Method::Aes128) lengths.push_back(16);
            // A crypt filter's /Length is written in bytes as often as in bits.
            lengthOf(filterLength);
            lengthOf(filterLength * 8);
            lengths.push_back(16);
            lengths.push_back(5);
        }
        for (const std::size_t n : lengths)
            for (const bool metadata : {s.encryptMetadata, !s.encryptMetadata})
                if (keyOpens(s, id, n, metadata)) return true;
        return false;
    }

    // The plain data of a stream of object `number`, `generation`, as the engine reads it: AES data
    // in whole blocks after its vector, a final padding that is not one dropped with its block.
    // False only when there is no data to read (AES data shorter than its vector).
    bool decrypt(Number number, Number generation, std::string_view data, std::string& out) const {
        if (method_ == Method::Identity) {
            out.assign(data);
            return true;
        }
        std::string key = key_;
        if (method_ != Method::Aes256) {
            std::string seed = key_;
            for (int shift = 0; shift < 24; shift += 8) seed.push_back(char(number >> shift));
            for (int shift = 0; shift < 16; shift += 8) seed.push_back(char(generation >> shift));
            if (method_ == Method::Aes128) seed += "sAlT";
            key = digestOf(EVP_md5(), seed).substr(0, std::min<std::size_t>(key_.size() + 5, 16));
        }
        if (method_ == Method::Rc4) {
            out = rc4(key, data);
            return true;
        }
        if (data.size() < 16) return false;
        const std::string_view blocks = data.substr(16, (data.size() - 16) / 16 * 16);
        if (!aesCbc(false, key, data.substr(0, 16), blocks, out)) return false;
        if (out.empty()) return true;
        const auto pad = static_cast<unsigned char>(out.back());
        out.resize(out.size() - (pad >= 1 && pad <= 16 ? pad : 16));
        return true;
    }

private:
    // Whether the empty password with a key of `n` bytes, made with the metadata rule or without,
    // gives the file's /U; when it does, that key is the file's.
    bool keyOpens(const Security& s, const std::string& id, std::size_t n, bool encryptMetadata) {
        const std::string pad(reinterpret_cast<const char*>(kPadding), 32);
        std::string seed = pad + s.o.substr(0, 32);
        for (int shift = 0; shift < 32; shift += 8) seed.push_back(char(std::uint32_t(s.p) >> shift));
        seed += id;
        if (!encryptMetadata) seed += std::string(4, char(0xFF));
        std::string key = digestOf(EVP_md5(), seed);
        if (s.r >= 3)
            for (int i = 0; i < 50; ++i) key = digestOf(EVP_md5(), std::string_view(key).substr(0, n));
        key.resize(n);
        std::string u;
        if (s.r == 2) {
            u = rc4(key, pad);
            if (s.u.compare(0, 32, u) != 0) return false;
        } else {
            u = rc4(key, digestOf(EVP_md5(), pad + id));
            for (int i = 1; i <= 19; ++i) {
                std::string round(key);
                for (char& ch : round) ch = char(ch ^ i);
                u = rc4(round, u);
            }
            if (s.u.compare(0, 16, u) != 0) return false;
        }
        key_ = key;
        return true;
    }

    enum class Method { Unknown, Identity, Rc4, Aes128, Aes256 } method_ = Method::Unknown;
    std::string key_;
};

// ---- filters ----

// Where decoded bytes go: counted against a budget shared by all streams of one kind, and kept
// unless only their count matters.
struct Sink {
    std::string* out;
    std::uint64_t budget;
    std::uint64_t& produced;
    bool over = false;
    bool put(const char* bytes, std::size_t n) {
        produced += n;
        if (produced > budget) {
            over = true;
            return false;
        }
        if (out) out->append(bytes, n);
        return true;
    }
    bool put(char byte) { return put(&byte, 1); }
};

// Damaged data keeps what it gave, as the engine's decoders do.
void inflateInto(std::string_view data, Sink& sink) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 32) != Z_OK) return;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(std::min<std::size_t>(data.size(), 0x7fffffff));
    char piece[65536];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof piece;
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = sizeof piece - z.avail_out;
        if (!sink.put(piece, made)) break;
        if (status != Z_OK || (made == 0 && z.avail_in == 0)) break;
    }
    inflateEnd(&z);
}

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void asciiHexInto(std::string_view data, Sink& sink) {
    int high = -1;
    for (const char ch : data) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '>') break;
        const int v = hexValue(c);
        if (v < 0) {
            if (isSpace(c)) continue;
            break;
        }
        if (high < 0) {
            high = v;
        } else {
            if (!sink.put(char(high * 16 + v))) return;
            high = -1;
        }
    }
    if (high >= 0) sink.put(char(high * 16));
}

void ascii85Into(std::string_view data, Sink& sink) {
    std::uint32_t group = 0;
    int filled = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (isSpace(c)) continue;
        if (c == '~') break;
        if (c == 'z' && filled == 0) {
            if (!sink.put("\0\0\0\0", 4)) return;
            continue;
        }
        if (c < '!' || c > 'u') break;
        group = group * 85 + (c - '!');
        if (++filled == 5) {
            const char bytes[4] = {char(group >> 24), char(group >> 16), char(group >> 8), char(group)};
            if (!sink.put(bytes, 4)) return;
            group = 0;
            filled = 0;
        }
    }
    if (filled > 1) {
        for (int i = filled; i < 5; ++i) group = group * 85 + 84;
        const char bytes[4] = {char(group >> 24), char(group >> 16), char(group >> 8), char(group)};
        sink.put(bytes, std::size_t(filled - 1));
    }
}

void runLengthInto(std::string_view data, Sink& sink) {
    std::size_t i = 0;
    while (i < data.size()) {
        const auto n = static_cast<unsigned char>(data[i++]);
        if (n == 128) break;
        if (n < 128) {
            const std::size_t take = std::min<std::size_t>(std::size_t(n) + 1, data.size() - i);
            if (!sink.put(data.data() + i, take)) return;
            i += take;
        } else {
            if (i >= data.size()) break;
            const char byte = data[i++];
            for (int k = 0; k < 257 - n; ++k)
                if (!sink.put(byte)) return;
        }
    }
}

void lzwInto(std::string_view data, Sink& sink, bool earlyChange) {
    // At most 4,096 entries, each one byte longer than an earlier one: a few megabytes at most.
    std::vector<std::string> table;
    auto reset = [&] {
        table.assign(258, std::string());
        for (int i = 0; i < 256; ++i) table[std::size_t(i)] = std::string(1, char(i));
    };
    reset();
    std::uint32_t bits = 0;
    int held = 0;
    std::size_t at = 0;
    int previous = -1;
    for (;;) {
        const std::size_t next = table.size() + (earlyChange ? 1 : 0);
        const int width = next > 2047 ? 12 : next > 1023 ? 11 : next > 511 ? 10 : 9;
        while (held < width && at < data.size()) {
            bits = (bits << 8) | static_cast<unsigned char>(data[at++]);
            held += 8;
        }
        if (held < width) return;
        const int code = int((bits >> (held - width)) & ((1u << width) - 1));
        held -= width;
        if (code == 256) {
            reset();
            previous = -1;
            continue;
        }
        if (code == 257) return;
        std::string entry;
        if (code < int(table.size())) {
            entry = table[std::size_t(code)];
            if (previous >= 0 && table.size() < 4096) table.push_back(table[std::size_t(previous)] + entry[0]);
        } else if (code == int(table.size()) && previous >= 0 && table.size() < 4096) {
            entry = table[std::size_t(previous)] + table[std::size_t(previous)][0];
            table.push_back(entry);
        } else {
            return;
        }
        if (!sink.put(entry.data(), entry.size())) return;
        previous = code;
    }
}

// PNG and TIFF predictors, over rows of the decoded data.
bool unpredict(std::string& data, const DecodeParms& p) {
    if (p.predictor <= 1) return true;
    if (p.colors < 1 || p.colors > 32 || p.bitsPerComponent < 1 || p.bitsPerComponent > 16 || p.columns < 1 ||
        p.columns > (Number(1) << 24))
        return false;
    const std::size_t bitsPerPixel = std::size_t(p.colors * p.bitsPerComponent);
    const std::size_t rowBytes = (bitsPerPixel * std::size_t(p.columns) + 7) / 8;
    const std::size_t bpp = std::max<std::size_t>(1, bitsPerPixel / 8);
    if (rowBytes > data.size()) return false;
    std::string out;
    if (p.predictor == 2) {
        if (p.bitsPerComponent != 8) return true;  // rare: the bytes stay as they are
        out = data;
        for (std::size_t row = 0; row < out.size(); row += rowBytes)
            for (std::size_t i = row + bpp; i < std::min(out.size(), row + rowBytes); ++i)
                out[i] = char(out[i] + out[i - bpp]);
        data = std::move(out);
        return true;
    }
    std::string previous(rowBytes, '\0');
    out.reserve(data.size());
    for (std::size_t at = 0; at < data.size(); at += rowBytes + 1) {
        const auto type = static_cast<unsigned char>(data[at]);
        std::string row = data.substr(at + 1, rowBytes);
        row.resize(rowBytes, '\0');
        for (std::size_t i = 0; i < rowBytes; ++i) {
            const int left = i >= bpp ? static_cast<unsigned char>(row[i - bpp]) : 0;
            const int up = static_cast<unsigned char>(previous[i]);
            const int upLeft = i >= bpp ? static_cast<unsigned char>(previous[i - bpp]) : 0;
            int add = 0;
            switch (type) {
            case 1:
                add = left;
                break;
            case 2:
                add = up;
                break;
            case 3:
                add = (left + up) / 2;
                break;
            case 4: {
                const int pa = std::abs(up - upLeft), pb = std::abs(left - upLeft),
                          pc = std::abs(left + up - 2 * upLeft);
                add = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
                break;
            }
            default:
                break;
            }
            row[i] = char(static_cast<unsigned char>(row[i]) + add);
        }
        out += row;
        previous = std::move(row);
    }
    data = std::move(out);
    return true;
}

enum class Decoded { Done, Over, Unsupported };

// Decodes stream data through its filters, every stage counted against one budget. `out`, when
// null, only counts the last stage's bytes.
Decoded decodeStream(std::string_view data, const Dictionary& d, std::uint64_t budget, std::uint64_t& produced,
                     std::string* out) {
    if (d.filterRef >= 0) return Decoded::Unsupported;  // filters named by a reference its reader did not resolve
    if (d.filters.empty() && !out) return Decoded::Done;
    std::string current(data);
    for (std::size_t i = 0; i < d.filters.size(); ++i) {
        const std::string_view f = d.filters[i];
        const DecodeParms parms = i < d.parms.size() ? d.parms[i] : DecodeParms{};
        const bool last = i + 1 == d.filters.size();
        const bool predicted =
            (f == "FlateDecode" || f == "Fl" || f == "LZWDecode" || f == "LZW") && parms.predictor > 1;
        std::string next;
        Sink sink{last && !out && !predicted ? nullptr : &next, budget, produced};
        if (f == "FlateDecode" || f == "Fl")
            inflateInto(current, sink);
        else if (f == "LZWDecode" || f == "LZW")
            lzwInto(current, sink, parms.earlyChange != 0);
        else if (f == "ASCIIHexDecode" || f == "AHx")
            asciiHexInto(current, sink);
        else if (f == "ASCII85Decode" || f == "A85")
            ascii85Into(current, sink);
        else if (f == "RunLengthDecode" || f == "RL")
            runLengthInto(current, sink);
        else
            return Decoded::Unsupported;  // an image's filter, or the crypt filter of an encrypted file
        if (sink.over) return Decoded::Over;
        if (predicted && !unpredict(next, parms)) return Decoded::Unsupported;
        current = std::move(next);
    }
    if (out) *out = std::move(current);
    return Decoded::Done;
}

// ---- objects ----

// Where an object is: at a header in the file, or the `index`th of an object stream.
struct Location {
    enum Kind : std::uint8_t { Unset, Free, InFile, InStream, Ambiguous } kind = Unset;
    std::uint16_t section = 0;
    std::uint32_t index = 0;
    std::uint64_t at = 0;  // the header's offset, or the object stream's number
};

// An object read: its value's cursor and, for a stream, where its data lies in the file.
struct Resolved {
    Cursor value{nullptr, nullptr};
    Number generation = 0;
    std::size_t dataBegin = kNone, dataEnd = 0;
    std::string_view data(std::string_view file) const {
        return dataBegin == kNone ? std::string_view() : file.substr(dataBegin, dataEnd - dataBegin);
    }
};

enum class Lookup { Missing, Found, Unresolved };

// The file's bytes and the object streams decoded from them, shared by both readings.
class PdfFile {
public:
    PdfFile(std::string_view file, const PdfStructureLimits& limits) : file_(file), limits_(limits) {}

    std::string_view bytes() const { return file_; }
    const PdfStructureLimits& limits() const { return limits_; }
    bool overBudget() const { return overBudget_; }

    bool keywordAt(std::size_t at, const char* word) const {
        const std::size_t n = std::strlen(word);
        if (at > file_.size() || file_.compare(at, n, word) != 0) return false;
        const bool before = at == 0 || !isRegular(static_cast<unsigned char>(file_[at - 1]));
        const bool after = at + n >= file_.size() || !isRegular(static_cast<unsigned char>(file_[at + n]));
        return before && after && (at == 0 || file_[at - 1] != '/');
    }

    Cursor cursorAt(std::size_t at) const {
        return {file_.data() + std::min(at, file_.size()), file_.data() + file_.size()};
    }

    // "N G obj" at `at` (after white space): the number, and the cursor after "obj".
    bool headerAt(std::size_t at, Number& number, Cursor& after, Number* generationOut = nullptr) const {
        Cursor c = cursorAt(at);
        skipSpace(c);
        Number generation = 0;
        if (!readInteger(c, number)) return false;
        skipSpace(c);
        if (!readInteger(c, generation)) return false;
        skipSpace(c);
        if (!c.startsWith("obj") || !keywordAt(std::size_t(c.p - file_.data()), "obj")) return false;
        c.p += 3;
        after = c;
        if (generationOut) *generationOut = generation;
        return number >= 0;
    }

    // The stream data after a dictionary that ends at `after`: by its length when "endstream"
    // follows there, as the engine reads it; else up to the first "endstream".
    bool streamAfter(Cursor after, Number length, Resolved& r) const {
        Cursor c = after;
        while (!c.atEnd() && isSpace(c.peek()) && c.peek() != '\r' && c.peek() != '\n') ++c.p;
        skipSpace(c);
        const std::size_t at = std::size_t(c.p - file_.data());
        if (!keywordAt(at, "stream")) return false;
        std::size_t data = at + 6;
        if (data < file_.size() && file_[data] == '\r') ++data;
        if (data < file_.size() && file_[data] == '\n') ++data;
        r.dataBegin = data;
        if (length >= 0 && std::uint64_t(length) <= file_.size() - data) {
            Cursor tail = cursorAt(data + std::size_t(length));
            skipSpace(tail);
            if (keywordAt(std::size_t(tail.p - file_.data()), "endstream")) {
                r.dataEnd = data + std::size_t(length);
                return true;
            }
        }
        const std::size_t end = file_.find("endstream", data);
        r.dataEnd = end == kNone ? file_.size() : end;
        return true;
    }

    // An object stream's bytes, decoded once within the budget; null when it cannot be decoded.
    // Encrypted data is decrypted first, when the file can be decrypted at all.
    const std::string* objectStream(std::size_t headerAt, const Dictionary& d, std::string_view data, bool encrypted,
                                    const Decryptor* decryptor, Number number, Number generation) {
        if (const auto found = decoded_.find(headerAt); found != decoded_.end()) return found->second.get();
        std::unique_ptr<std::string> bytes;
        std::string plain;
        if (encrypted && decryptor && decryptor->decrypt(number, generation, data, plain)) {
            data = plain;
            encrypted = false;
        }
        if (!encrypted) {
            auto out = std::make_unique<std::string>();
            const Decoded result = decodeStream(data, d, limits_.maxObjectStreamBytes, objectStreamBytes_, out.get());
            if (result == Decoded::Over) overBudget_ = true;
            if (result == Decoded::Done) bytes = std::move(out);
        }
        const std::string* kept = bytes.get();
        decoded_[headerAt] = std::move(bytes);
        return kept;
    }

private:
    std::string_view file_;
    const PdfStructureLimits& limits_;
    std::unordered_map<std::size_t, std::unique_ptr<std::string>> decoded_;
    std::uint64_t objectStreamBytes_ = 0;
    bool overBudget_ = false;
};

// One reading of the file's objects: where each object lies, and the tree walked over it.
class Reading {
public:
    explicit Reading(PdfFile& file) : file_(file) {}

    Number root = -1;
    bool encrypted = false;
    std::optional<Decryptor> decryptor;  // when the file is encrypted and opens with the empty password

    // The file's decryption from its security dictionary (an object, or in place) and first /ID.
    void setUpDecryption(Number ref, const char* inPlace, const std::string& id) {
        Security security;
        Cursor c{inPlace, file_.bytes().data() + file_.bytes().size()};
        if (ref >= 0) {
            Resolved r;
            if (resolve(ref, r) != Lookup::Found) return;
            c = r.value;
        }
        if (!c.p || !readSecurity(c, security)) return;
        Decryptor d;
        if (d.init(security, id)) decryptor = d;
    }

    void place(Number number, Location location) {
        if (number < 0 || number >= kMaxObjectNumber) return;
        if (std::size_t(number) >= locations_.size()) locations_.resize(std::size_t(number) + 1);
        locations_[std::size_t(number)] = location;
    }
    const Location* locationOf(Number number) const {
        if (number < 0 || std::size_t(number) >= locations_.size()) return nullptr;
        const Location& l = locations_[std::size_t(number)];
        return l.kind == Location::Unset ? nullptr : &l;
    }

    Lookup resolve(Number number, Resolved& r, int depth = 0) {
        if (number >= kMaxObjectNumber) return Lookup::Unresolved;
        const Location* l = locationOf(number);
        if (!l || l->kind == Location::Free) return Lookup::Missing;
        if (l->kind == Location::Ambiguous) ambiguous_ = true;
        if (l->kind == Location::Ambiguous || depth > 2) return Lookup::Unresolved;
        if (l->kind == Location::InFile) return resolveInFile(number, std::size_t(l->at), r, depth);
        // In an object stream: the stream itself lies in the file.
        Resolved stream;
        const Number streamNumber = Number(l->at);
        const Location* sl = locationOf(streamNumber);
        if (!sl || sl->kind != Location::InFile || streamNumber == number) return Lookup::Unresolved;
        if (resolveInFile(streamNumber, std::size_t(sl->at), stream, depth + 1) != Lookup::Found ||
            stream.dataBegin == kNone)
            return Lookup::Unresolved;
        Dictionary d;
        Cursor dc = stream.value;
        if (!readDictionary(dc, d) || d.type != "ObjStm" || d.count <= 0 || d.first < 0) return Lookup::Unresolved;
        const std::string* bytes =
            file_.objectStream(std::size_t(sl->at), d, stream.data(file_.bytes()), encrypted,
                               decryptor ? &*decryptor : nullptr, streamNumber, stream.generation);
        if (!bytes) return Lookup::Unresolved;
        std::size_t offset = 0;
        if (!objectInStream(*bytes, d, number, l->index, offset)) return Lookup::Unresolved;
        r.value = {bytes->data() + offset, bytes->data() + bytes->size()};
        skipSpace(r.value);
        return Lookup::Found;
    }

    // The offset of object `number` in a decoded object stream: its `index`th entry when that
    // names it, else the first entry that does.
    static bool objectInStream(const std::string& bytes, const Dictionary& d, Number number, std::uint32_t index,
                               std::size_t& offset) {
        const std::size_t first = std::size_t(d.first);
        if (first > bytes.size()) return false;
        Cursor header{bytes.data(), bytes.data() + first};
        std::optional<Number> chosen;
        for (Number i = 0; i < d.count; ++i) {
            Number object = 0, at = 0;
            skipSpace(header);
            if (!readInteger(header, object)) break;
            skipSpace(header);
            if (!readInteger(header, at) || at < 0) break;
            if (object != number) continue;
            if (std::uint32_t(i) == index) {
                chosen = at;
                break;
            }
            if (!chosen) chosen = at;
        }
        if (!chosen || std::uint64_t(*chosen) > bytes.size() - first) return false;
        offset = first + std::size_t(*chosen);
        return true;
    }

    bool dictionaryOf(Number number, Dictionary& d, Lookup& lookup) {
        Resolved r;
        lookup = resolve(number, r);
        if (lookup != Lookup::Found) return false;
        if (!readDictionary(r.value, d)) {
            lookup = Lookup::Unresolved;
            return false;
        }
        return true;
    }

    PdfStructure check() {
        Dictionary catalog;
        Lookup lookup = Lookup::Missing;
        if (root < 0 || !dictionaryOf(root, catalog, lookup) || catalog.pages < 0) return {};
        usable_ = true;
        const Number pages = countPages(catalog.pages);
        if (!refused_ && file_.overBudget()) refused_ = "object_streams_too_large";
        if (refused_) return refusal();
        if (pages < 0) return {};
        checkContent();
        if (!refused_ && file_.overBudget()) refused_ = "object_streams_too_large";
        if (refused_) return refusal();
        // What could not be read is the engine's to judge, within its own bounds.
        if (uncertain_) return {};
        return {PdfStructure::Verdict::Pages, int(pages), ""};
    }

    // Whether the catalog and its page tree were found, so that this reading is the engine's.
    bool usable() const { return usable_; }
    // Whether an object was met that two entries of one section place differently.
    bool ambiguous() const { return ambiguous_; }

    // The stream data of an object and its dictionary read as the engine reads it, for the content
    // check: Missing when the object is none or no stream (nothing to decode), Unresolved when it
    // cannot be read. Filters named by a reference are resolved here.
    Lookup streamOf(Number number, Dictionary& d, std::string_view& data, Number& generation) {
        Resolved r;
        const Lookup lookup = resolve(number, r);
        if (lookup != Lookup::Found) return lookup;
        Cursor c = r.value;
        if (!c.startsWith("<<")) return Lookup::Missing;
        if (!readDictionary(c, d, Syntax::Lenient)) return Lookup::Unresolved;
        if (r.dataBegin == kNone) return Lookup::Missing;
        if (d.filterRef >= 0 && !filtersOf(d)) return Lookup::Unresolved;
        data = r.data(file_.bytes());
        generation = r.generation;
        return Lookup::Found;
    }

    // The filters of a stream named by a reference: a name, or an array of names, as the engine
    // takes them (an array of anything else is not decoded).
    bool filtersOf(Dictionary& d) {
        Resolved r;
        if (resolve(d.filterRef, r) != Lookup::Found) return false;
        Cursor c = r.value;
        skipSpace(c);
        if (c.atEnd()) return false;
        d.filterRef = -1;
        if (c.peek() == '/') {
            d.filters = {readName(c)};
            return true;
        }
        if (c.peek() != '[') return false;
        ++c.p;
        d.filters.clear();
        while (!arrayEnds(c)) {
            if (c.atEnd() || c.peek() != '/') return false;
            d.filters.push_back(readName(c));
        }
        return true;
    }

    Lookup resolveInFile(Number number, std::size_t at, Resolved& r, int depth = 0) {
        Number found = -1;
        Cursor after{nullptr, nullptr};
        if (!file_.headerAt(at, found, after, &r.generation) || found != number) return Lookup::Unresolved;
        skipSpace(after);
        r.value = after;
        Cursor c = after;
        if (!c.startsWith("<<")) return Lookup::Found;
        // The data lies where the engine finds it, by a length it reads leniently.
        Dictionary d;
        if (!readDictionary(c, d, Syntax::Lenient)) return Lookup::Found;  // it never ends: no stream
        Number length = d.length;
        if (d.lengthRef >= 0 && d.lengthRef != number) {
            Resolved lr;
            if (resolve(d.lengthRef, lr, depth + 1) == Lookup::Found) {
                Cursor lc = lr.value;
                if (!readInteger(lc, length)) length = -1;
            }
        }
        file_.streamAfter(c, length, r);
        return Lookup::Found;
    }

private:
    PdfStructure refusal() const { return {PdfStructure::Verdict::Refused, 0, refused_}; }

    enum class NodeKind { Missing, Page, Node, Unresolved };

    NodeKind load(Number number, std::vector<Number>& kids) {
        Dictionary d;
        Lookup lookup = Lookup::Missing;
        if (!dictionaryOf(number, d, lookup))
            return lookup == Lookup::Unresolved ? NodeKind::Unresolved : NodeKind::Missing;
        if (!d.hasKids && d.type != "Pages") return NodeKind::Page;
        kids = std::move(d.kids);
        if (d.kidsRef >= 0) {
            Resolved r;
            const Lookup kidsLookup = resolve(d.kidsRef, r);
            if (kidsLookup == Lookup::Unresolved) return NodeKind::Unresolved;
            if (kidsLookup == Lookup::Found && !r.value.atEnd() && r.value.peek() == '[' && !readRefs(r.value, kids))
                return NodeKind::Unresolved;
        }
        return NodeKind::Node;
    }

    bool addPages(Number& sum, Number more) {
        sum += more;
        if (sum <= file_.limits().maxPages) return true;
        refused_ = "too_many_pages";
        return false;
    }

    // The real count of the tree below `top`; -1 when `top` is no node or cannot be resolved. Sets
    // refused_ on a loop or past the bound. A node that cannot be resolved counts nothing and makes
    // the count uncertain: the rest of the tree is still walked, since what it proves stands.
    Number countPages(Number top) {
        struct Frame {
            Number node;
            std::vector<Number> kids;
            std::size_t next = 0;
            Number sum = 0;
        };
        std::vector<Number> topKids;
        const NodeKind kind = load(top, topKids);
        if (kind == NodeKind::Unresolved) uncertain_ = true;
        if (kind == NodeKind::Missing || kind == NodeKind::Unresolved) return -1;
        if (kind == NodeKind::Page) {
            pageObjects_.push_back(top);
            return 1;
        }
        std::unordered_map<Number, Number> known;
        std::unordered_set<Number> open{top};
        std::unordered_set<Number> pagesSeen;
        std::vector<Frame> stack;
        stack.push_back({top, std::move(topKids)});
        for (;;) {
            Frame& frame = stack.back();
            if (frame.next == frame.kids.size()) {
                const Number count = frame.sum;
                known[frame.node] = count;
                open.erase(frame.node);
                stack.pop_back();
                if (stack.empty()) return count;
                if (!addPages(stack.back().sum, count)) return -1;
                continue;
            }
            const Number kid = frame.kids[frame.next++];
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
            case NodeKind::Unresolved:
                uncertain_ = true;
                known[kid] = 0;
                break;
            case NodeKind::Missing:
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

    // Every distinct content stream of the pages and of the form objects they draw, decoded once,
    // together within the bound; and every image they may draw within the pixel bound, by the size
    // its dictionary declares (its data is not decoded here). A stream that cannot be read here (not
    // resolved, not decrypted, its dictionary read only by passing over what is no entry, or in a
    // filter read only by the engine) makes the reading uncertain, never harmless; a stream the
    // engine would still decode is counted as the engine reads it all the same.
    void checkContent() {
        if (encrypted && !decryptor) {
            uncertain_ = true;
            return;
        }
        std::unordered_set<Number> seen;
        // Streams still to read: content streams, and objects named as form objects or images.
        std::vector<std::pair<Number, bool>> work;
        const auto resourcesOf = [&](const Dictionary& d) {
            std::vector<Number> xobjects;
            if (!xobjectsIn(d, xobjects)) uncertain_ = true;
            for (Number ref : xobjects)
                if (seen.insert(ref).second) work.emplace_back(ref, true);
        };
        for (Number page : pageObjects_) {
            Dictionary d;
            Lookup lookup = Lookup::Missing;
            if (!dictionaryOf(page, d, lookup)) {
                uncertain_ = true;
                continue;
            }
            std::vector<Number> refs = d.contents;
            if (d.contentsRef >= 0) {
                // A content stream, or an array object of them.
                Resolved r;
                const Lookup found = resolve(d.contentsRef, r);
                Cursor c = r.value;
                if (found == Lookup::Unresolved) uncertain_ = true;
                if (found == Lookup::Found && !c.atEnd() && c.peek() == '[') {
                    if (!readRefs(c, refs)) uncertain_ = true;
                } else {
                    refs.push_back(d.contentsRef);
                }
            }
            for (Number ref : refs)
                if (seen.insert(ref).second) work.emplace_back(ref, false);
            // Resources are inherited from the nearest node above that has them.
            Dictionary holder = std::move(d);
            for (int up = 0; up < kMaxNesting && holder.resourcesRef < 0 && !holder.resources.p && holder.parent >= 0;
                 ++up) {
                Dictionary above;
                if (!dictionaryOf(holder.parent, above, lookup)) break;
                holder = std::move(above);
            }
            resourcesOf(holder);
        }
        for (std::size_t next = 0; next < work.size(); ++next) {
            const auto [ref, xobject] = work[next];
            Dictionary d;
            std::string_view data;
            Number generation = 0;
            const Lookup lookup = streamOf(ref, d, data, generation);
            if (lookup != Lookup::Found) {
                if (lookup == Lookup::Unresolved) uncertain_ = true;
                continue;
            }
            if (xobject && d.subtype == "Image") {
                const std::uint64_t bound = file_.limits().maxImagePixels;
                if (d.width > 0 && d.height > 0 && std::uint64_t(d.width) > bound / std::uint64_t(d.height)) {
                    refused_ = "content_too_large";
                    return;
                }
                continue;
            }
            if (xobject && d.subtype != "Form") continue;
            if (xobject) resourcesOf(d);
            if (d.passedOver) uncertain_ = true;
            std::string plain;
            if (encrypted) {
                if (!decryptor->decrypt(ref, generation, data, plain)) {
                    uncertain_ = true;
                    continue;
                }
                data = plain;
            }
            const Decoded decoded = decodeStream(data, d, file_.limits().maxContentBytes, contentBytes_, nullptr);
            if (decoded == Decoded::Over) {
                refused_ = "content_too_large";
                return;
            }
            if (decoded == Decoded::Unsupported) uncertain_ = true;
        }
    }

    // The form objects and images that resources of `d` name (in place or as an object, their
    // /XObject dictionary too); false when what is there cannot be read.
    bool xobjectsIn(const Dictionary& d, std::vector<Number>& out) {
        Cursor resources = d.resources;
        if (d.resourcesRef >= 0 && !valueOf(d.resourcesRef, resources)) return false;
        if (!resources.p) return true;
        Cursor xobjects{nullptr, nullptr};
        if (!forEachEntry(resources, [&](const std::string& key, Cursor value) {
                if (key == "XObject") xobjects = value;
            }))
            return false;
        if (!xobjects.p) return true;
        if (Number ref = 0; readRef(xobjects, ref) && !valueOf(ref, xobjects)) return false;
        if (!xobjects.startsWith("<<")) return true;
        return forEachEntry(xobjects, [&](const std::string&, Cursor value) {
            if (Number ref = 0; readRef(value, ref)) out.push_back(ref);
        });
    }

    // The value of object `number`; false when it cannot be resolved (a missing object is null).
    bool valueOf(Number number, Cursor& value) {
        Resolved r;
        const Lookup lookup = resolve(number, r);
        value = lookup == Lookup::Found ? r.value : Cursor{nullptr, nullptr};
        return lookup != Lookup::Unresolved;
    }

    PdfFile& file_;
    std::vector<Location> locations_;
    std::vector<Number> pageObjects_;
    const char* refused_ = nullptr;
    bool usable_ = false;
    bool ambiguous_ = false;
    bool uncertain_ = false;          // a node or a content stream was not read
    std::uint64_t contentBytes_ = 0;  // each reading's own: the engine reads the file one way
};

// ---- the cross-reference sections, as the engine reads them ----

class XrefReader {
public:
    XrefReader(PdfFile& file, Reading& reading) : file_(file), reading_(reading) {}

    enum class Result { Read, Broken, TooLarge };

    // Broken when the sections cannot be read: the engine then rebuilds its table by a scan. Too
    // large when their streams decode past the bound, which the engine still reads.
    Result read() {
        const bool read = readChain();
        if (tooLarge_) return Result::TooLarge;
        return read ? Result::Read : Result::Broken;
    }

private:
    bool readChain() {
        const std::string_view bytes = file_.bytes();
        const std::size_t tail = bytes.size() > 1024 ? bytes.size() - 1024 : 0;
        const std::size_t at = bytes.rfind("startxref");
        if (at == kNone || at < tail) return false;
        Cursor c = file_.cursorAt(at + 9);
        skipSpace(c);
        Number offset = 0;
        if (!readInteger(c, offset)) return false;
        std::unordered_set<Number> seen;
        bool first = true;
        while (offset >= 0) {
            if (std::uint64_t(offset) >= bytes.size() || !seen.insert(offset).second || seen.size() > 65535)
                return false;
            Dictionary trailer;
            if (!section(std::size_t(offset), trailer)) return false;
            if (first && trailer.root >= 0) reading_.root = trailer.root;
            if (reading_.root < 0 && trailer.root >= 0) reading_.root = trailer.root;
            if (trailer.encrypted && !reading_.encrypted) {
                encryptRef_ = trailer.encryptRef;
                encryptDict_ = trailer.encryptDict;
                id_ = trailer.id;
            }
            reading_.encrypted = reading_.encrypted || trailer.encrypted;
            first = false;
            offset = trailer.prev;
        }
        if (reading_.encrypted) reading_.setUpDecryption(encryptRef_, encryptDict_, id_);
        return reading_.root >= 0;
    }

    // Sets an entry of the current section unless a newer section has set it.
    void entry(Number number, Location location) {
        if (number < 0 || number >= kMaxObjectNumber) return;
        location.section = std::uint16_t(sectionCount_);
        const Location* known = reading_.locationOf(number);
        if (!known) return reading_.place(number, location);
        if (known->section != location.section) return;  // a newer section listed it
        // The table and its mixed-in stream of one section: a stream's entry fills what the table
        // left free; two in-use entries that differ cannot both be what the engine reads.
        if (known->kind == Location::Free) return reading_.place(number, location);
        if (location.kind == Location::Free) return;
        if (known->kind != location.kind || known->at != location.at || known->index != location.index) {
            location.kind = Location::Ambiguous;
            reading_.place(number, location);
        }
    }

    bool section(std::size_t offset, Dictionary& trailer) {
        ++sectionCount_;
        Cursor c = file_.cursorAt(offset);
        skipSpace(c);
        const std::size_t at = std::size_t(c.p - file_.bytes().data());
        if (file_.keywordAt(at, "xref")) {
            c.p += 4;
            if (!table(c)) return false;
            skipSpace(c);
            if (!file_.keywordAt(std::size_t(c.p - file_.bytes().data()), "trailer")) return false;
            c.p += 7;
            skipSpace(c);
            if (!readDictionary(c, trailer)) return false;
            if (trailer.xrefStm >= 0) {
                Dictionary mixed;
                if (std::uint64_t(trailer.xrefStm) >= file_.bytes().size() ||
                    !stream(std::size_t(trailer.xrefStm), mixed))
                    return false;
            }
            return true;
        }
        return stream(at, trailer);
    }

    bool table(Cursor& c) {
        for (;;) {
            skipSpace(c);
            Cursor t = c;
            Number start = 0, count = 0;
            if (!readInteger(t, start)) return true;  // the trailer follows
            skipSpace(t);
            if (!readInteger(t, count) || start < 0 || count < 0) return false;
            c = t;
            for (Number i = 0; i < count; ++i) {
                Number offset = 0, generation = 0;
                skipSpace(c);
                if (!readInteger(c, offset)) return false;
                skipSpace(c);
                if (!readInteger(c, generation)) return false;
                skipSpace(c);
                if (c.atEnd() || (c.peek() != 'n' && c.peek() != 'f')) return false;
                const bool used = *c.p++ == 'n';
                Location l;
                l.kind = used && offset > 0 ? Location::InFile : Location::Free;
                l.at = std::uint64_t(std::max<Number>(offset, 0));
                entry(start + i, l);
            }
        }
    }

    bool stream(std::size_t at, Dictionary& d) {
        Number number = 0;
        Cursor after{nullptr, nullptr};
        if (!file_.headerAt(at, number, after)) return false;
        skipSpace(after);
        Cursor c = after;
        if (!readDictionary(c, d) || d.type != "XRef" || d.widths.size() != 3) return false;
        Resolved r;
        if (!file_.streamAfter(c, d.length, r)) return false;
        std::string data;
        const Decoded decoded = decodeStream(r.data(file_.bytes()), d, kMaxXrefStreamBytes, xrefBytes_, &data);
        if (decoded == Decoded::Over) tooLarge_ = true;
        if (decoded != Decoded::Done) return false;
        Number w[3];
        Number width = 0;
        for (int i = 0; i < 3; ++i) {
            w[i] = d.widths[std::size_t(i)];
            if (w[i] < 0 || w[i] > 8) return false;
            width += w[i];
        }
        if (width == 0) return false;
        std::vector<Number> index = d.index;
        if (index.empty()) index = {0, std::max<Number>(d.size, 0)};
        if (index.size() % 2) return false;
        std::size_t pos = 0;
        for (std::size_t k = 0; k < index.size(); k += 2) {
            for (Number i = 0; i < index[k + 1] && pos + std::size_t(width) <= data.size(); ++i) {
                std::uint64_t fields[3] = {1, 0, 0};
                for (int f = 0; f < 3; ++f) {
                    if (w[f] == 0) continue;
                    std::uint64_t v = 0;
                    for (Number b = 0; b < w[f]; ++b) v = (v << 8) | static_cast<unsigned char>(data[pos++]);
                    fields[f] = v;
                }
                const Number object = index[k] + i;
                if (object >= kMaxObjectNumber) continue;
                Location l;
                if (fields[0] == 1) {
                    l.kind = fields[1] > 0 ? Location::InFile : Location::Free;
                    l.at = fields[1];
                } else if (fields[0] == 2) {
                    l.kind = Location::InStream;
                    l.at = fields[1];
                    l.index = std::uint32_t(std::min<std::uint64_t>(fields[2], 0xffffffffu));
                } else {
                    l.kind = Location::Free;
                }
                entry(object, l);
            }
        }
        return true;
    }

    PdfFile& file_;
    Reading& reading_;
    int sectionCount_ = 0;
    std::uint64_t xrefBytes_ = 0;
    bool tooLarge_ = false;
    Number encryptRef_ = -1;
    const char* encryptDict_ = nullptr;
    std::string id_;
};

// ---- the scan, as the engine rebuilds a broken table ----

void scanObjects(PdfFile& file, Reading& reading) {
    const std::string_view bytes = file.bytes();
    std::vector<std::pair<Number, std::size_t>> streams;  // object streams, in file order
    std::size_t pos = 0;
    std::size_t rootAt = 0;
    bool rootFromTrailer = false;
    Number encryptRef = -1;  // of the last security dictionary named
    const char* encryptDict = nullptr;
    std::string id;
    for (;;) {
        const std::size_t at = bytes.find("obj", pos);
        if (at == kNone) break;
        pos = at + 3;
        if (!file.keywordAt(at, "obj")) continue;
        // The header's two numbers before "obj".
        std::size_t i = at;
        auto back = [&](bool digits) {
            std::size_t n = 0;
            while (i > 0 && n < 12 &&
                   (digits ? isDigit(static_cast<unsigned char>(bytes[i - 1]))
                           : isSpace(static_cast<unsigned char>(bytes[i - 1]))))
                --i, ++n;
            return n;
        };
        if (back(false) == 0 || back(true) == 0 || back(false) == 0 || back(true) == 0) continue;
        if (i > 0 && isRegular(static_cast<unsigned char>(bytes[i - 1]))) continue;
        Number number = 0;
        Cursor after{nullptr, nullptr};
        if (!file.headerAt(i, number, after)) continue;
        Location l;
        l.kind = Location::InFile;
        l.at = i;
        reading.place(number, l);
        // The object's value is skipped by its syntax, a stream by its length, so that nothing
        // inside a string or stream data is taken for an object; a value that breaks off is left
        // behind at its header.
        Cursor c = after;
        skipSpace(c);
        Cursor v = c;
        if (!skipValue(v, 0)) continue;
        if (c.startsWith("<<")) {
            Dictionary d;
            Cursor dc = c;
            if (readDictionary(dc, d)) {
                Resolved r;
                if (file.streamAfter(dc, d.length, r)) {
                    pos = std::max(pos, r.dataEnd);
                    if (d.type == "ObjStm") streams.emplace_back(number, i);
                    if (d.type == "XRef" && d.root >= 0) {
                        reading.root = d.root;
                        rootAt = i;
                    }
                    if (d.encrypted) {
                        reading.encrypted = true;
                        encryptRef = d.encryptRef;
                        encryptDict = d.encryptDict;
                        id = d.id;
                    }
                    continue;
                }
            }
        }
        pos = std::max(pos, std::size_t(v.p - bytes.data()));
    }
    // The catalog named by the last trailer, or by a later cross-reference stream.
    for (std::size_t from = 0;;) {
        const std::size_t at = bytes.find("trailer", from);
        if (at == kNone) break;
        from = at + 7;
        if (!file.keywordAt(at, "trailer")) continue;
        Cursor c = file.cursorAt(at + 7);
        skipSpace(c);
        Dictionary d;
        if (!readDictionary(c, d)) continue;
        if (d.encrypted) {
            reading.encrypted = true;
            encryptRef = d.encryptRef;
            encryptDict = d.encryptDict;
            id = d.id;
        }
        if (d.root >= 0 && (at >= rootAt || !rootFromTrailer)) {
            reading.root = d.root;
            rootAt = at;
            rootFromTrailer = true;
        }
    }
    // The objects of object streams, where the file itself defines no object of the number; of
    // two object streams, the later one.
    if (reading.encrypted) reading.setUpDecryption(encryptRef, encryptDict, id);
    for (const auto& [number, at] : streams) {
        Resolved r;
        if (reading.resolveInFile(number, at, r) != Lookup::Found) continue;
        Dictionary d;
        Cursor dc = r.value;
        if (!readDictionary(dc, d) || d.type != "ObjStm" || d.count <= 0 || d.first < 0) continue;
        const std::string* decoded =
            file.objectStream(at, d, r.data(bytes), reading.encrypted,
                              reading.decryptor ? &*reading.decryptor : nullptr, number, r.generation);
        if (!decoded) continue;
        Cursor header{decoded->data(), decoded->data() + std::min<std::size_t>(decoded->size(), std::size_t(d.first))};
        for (Number k = 0; k < d.count && k < Number(1) << 24; ++k) {
            Number object = 0, offset = 0;
            skipSpace(header);
            if (!readInteger(header, object)) break;
            skipSpace(header);
            if (!readInteger(header, offset)) break;
            const Location* known = reading.locationOf(object);
            if (known && known->kind == Location::InFile) continue;
            Location l;
            l.kind = Location::InStream;
            l.at = std::uint64_t(number);
            l.index = std::uint32_t(k);
            reading.place(object, l);
        }
    }
}

}  // namespace

PdfStructure checkPdfStructure(std::string_view file, const PdfStructureLimits& limits) {
    PdfFile pdf(file, limits);
    // The sections the engine reads first; their reading is the engine's unless it must rebuild.
    Reading sections(pdf);
    const XrefReader::Result read = XrefReader(pdf, sections).read();
    if (read == XrefReader::Result::TooLarge) return {PdfStructure::Verdict::Refused, 0, "object_streams_too_large"};
    const bool readable = read == XrefReader::Result::Read;
    PdfStructure bySections;
    if (readable) {
        bySections = sections.check();
        if (bySections.verdict == PdfStructure::Verdict::Refused) return bySections;
    }
    Reading scan(pdf);
    scanObjects(pdf, scan);
    if (pdf.overBudget()) return {PdfStructure::Verdict::Refused, 0, "object_streams_too_large"};
    const PdfStructure byScan = scan.check();
    if (byScan.verdict == PdfStructure::Verdict::Refused) return byScan;
    // Two entries of one section that place an object differently: neither reading is surely the
    // engine's, and neither proved the file hostile.
    if (readable && sections.ambiguous()) return {};
    return readable && sections.usable() ? bySections : byScan;
}

}  // namespace thalassix
