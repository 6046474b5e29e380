#pragma once
// PDFs built in code whose hostile page tree lies where only a reader that finds objects as the
// engine does will see it: behind an update's cross-reference section, in object streams stored
// plainly, in ASCIIHex, or encrypted, behind a stream whose data holds a fake "endstream", or after
// an unbalanced "(", and content whose bound only a reader of stream dictionaries as lenient as the
// engine's sees, or images declaring more pixels than a picture may have. Beside them layouts that are ordinary (updates, mixed sections, predicted
// cross-reference streams, the engine's other filters) and must be counted right. Shared by the
// wallet's tests and its benchmark.

#include "hostile_files.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QList>

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

namespace hostilepdfs {

inline QByteArray zlibOf(const QByteArray& data) {
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.constData()),
              uLong(data.size()), 9);
    out.resize(qsizetype(size));
    return out;
}

// One entry of a cross-reference stream: type 1 (in the file at `a`), 2 (the `b`th of object
// stream `a`) or 0 (free).
struct XrefEntry {
    int number;
    int type;
    qint64 a;
    int b = 0;
};

// A PDF written object by object, with cross-reference sections where the caller says.
class PdfBuilder {
public:
    explicit PdfBuilder(const QByteArray& header = "%PDF-1.5\n") : out_(header) {}

    qsizetype object(int number, const QByteArray& body) {
        const qsizetype at = out_.size();
        out_ += QByteArray::number(number) + " 0 obj\n" + body + "\nendobj\n";
        offsets_[number] = at;
        return at;
    }
    qsizetype offsetOf(int number) const { return offsets_.at(number); }
    void raw(const QByteArray& bytes) { out_ += bytes; }

    // A table with one subsection per entry (an offset of 0 is a free entry), then its trailer.
    qsizetype table(const QList<std::pair<int, qsizetype>>& entries, const QByteArray& trailer) {
        const qsizetype at = out_.size();
        out_ += "xref\n";
        for (const auto& [number, offset] : entries)
            out_ += QByteArray::number(number) + " 1\n" + QByteArray::number(offset).rightJustified(10, '0') +
                    (offset ? " 00000 n \n" : " 65535 f \n");
        out_ += "trailer\n<< " + trailer + " >>\n";
        return at;
    }

    // A cross-reference stream, object `number`, W [1 4 2]; flate with the PNG "up" predictor when asked.
    qsizetype xrefStream(int number, const QList<XrefEntry>& entries, const QByteArray& dictionary,
                         bool predicted = false) {
        QByteArray index, rows;
        QByteArray previous(7, '\0');
        for (const XrefEntry& e : entries) {
            index += QByteArray::number(e.number) + " 1 ";
            QByteArray row;
            row.append(char(e.type));
            for (int shift = 24; shift >= 0; shift -= 8) row.append(char(e.a >> shift));
            row.append(char(e.b >> 8)).append(char(e.b));
            if (predicted) {
                QByteArray up(1, char(2));
                for (int i = 0; i < 7; ++i) up.append(char(row[i] - previous[i]));
                previous = row;
                row = up;
            }
            rows += row;
        }
        const QByteArray filter =
            predicted ? " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>" : QByteArray();
        return object(number,
                      hostilefiles::stream("/Type /XRef /W [1 4 2] /Index [" + index + "] " + dictionary + filter,
                                           predicted ? zlibOf(rows) : rows));
    }

    QByteArray finish(qsizetype xref) const { return out_ + "startxref\n" + QByteArray::number(xref) + "\n%%EOF\n"; }

private:
    QByteArray out_;
    std::map<int, qsizetype> offsets_;
};

// An object stream holding these objects: its dictionary (before /Length) and its plain data.
struct ObjectStream {
    QByteArray dictionary, data;
};

inline ObjectStream objectStreamOf(const QList<std::pair<int, QByteArray>>& held, const QByteArray& filter) {
    QByteArray header, bodies;
    for (const auto& [number, body] : held) {
        header += QByteArray::number(number) + " " + QByteArray::number(bodies.size()) + " ";
        bodies += body + "\n";
    }
    return {
        "/Type /ObjStm /N " + QByteArray::number(held.size()) + " /First " + QByteArray::number(header.size()) + filter,
        header + bodies};
}

inline QByteArray hexOf(const QByteArray& data) { return data.toHex() + ">"; }

inline QByteArray ascii85Of(const QByteArray& data) {
    QByteArray out;
    for (qsizetype i = 0; i < data.size(); i += 4) {
        std::uint32_t group = 0;
        const qsizetype n = std::min<qsizetype>(4, data.size() - i);
        for (qsizetype k = 0; k < 4; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0);
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = char('!' + group % 85);
            group /= 85;
        }
        out.append(digits, n + 1);
    }
    return out + "~>";
}

inline QByteArray runLengthOf(const QByteArray& data) {
    QByteArray out;
    for (qsizetype i = 0; i < data.size(); i += 128) {
        const QByteArray piece = data.mid(i, 128);
        out.append(char(piece.size() - 1)).append(piece);
    }
    return out.append(char(128));
}

// LZW of short data (under 250 bytes): a clear code, one 9-bit code per byte, the end code.
inline QByteArray lzwOf(const QByteArray& data) {
    QByteArray out;
    std::uint32_t bits = 0;
    int held = 0;
    auto put = [&](int code) {
        bits = (bits << 9) | std::uint32_t(code);
        held += 9;
        while (held >= 8) {
            out.append(char(bits >> (held - 8)));
            held -= 8;
        }
    };
    put(256);
    for (const char c : data) put(static_cast<unsigned char>(c));
    put(257);
    if (held > 0) out.append(char(bits << (8 - held)));
    return out;
}

// ---- the standard security handler, empty passwords: RC4 (revision 3, or revision 4 through a crypt
// filter), AES-128 (revision 4) or AES-256 (revision 6), in the ways that writers vary them ----

inline QByteArray rc4(const QByteArray& key, const QByteArray& data) {
    std::array<unsigned char, 256> s{};
    for (int i = 0; i < 256; ++i) s[std::size_t(i)] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[std::size_t(i)] + static_cast<unsigned char>(key[i % key.size()])) & 255;
        std::swap(s[std::size_t(i)], s[std::size_t(j)]);
    }
    QByteArray out(data);
    for (qsizetype k = 0, i = 0, j = 0; k < out.size(); ++k) {
        i = (i + 1) & 255;
        j = (j + s[std::size_t(i)]) & 255;
        std::swap(s[std::size_t(i)], s[std::size_t(j)]);
        out[k] = char(out[k] ^ s[std::size_t((s[std::size_t(i)] + s[std::size_t(j)]) & 255)]);
    }
    return out;
}

inline QByteArray md5(const QByteArray& data) { return QCryptographicHash::hash(data, QCryptographicHash::Md5); }
inline QByteArray sha(const QByteArray& data, int bits) {
    return QCryptographicHash::hash(data, bits == 256   ? QCryptographicHash::Sha256
                                          : bits == 384 ? QCryptographicHash::Sha384
                                                        : QCryptographicHash::Sha512);
}

// AES-CBC encryption by OpenSSL, with PKCS#7 padding or without.
inline QByteArray aesEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& data, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()),
                       reinterpret_cast<const unsigned char*>(iv.constData()));
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    QByteArray out(data.size() + 32, '\0');
    int made = 0, last = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &made,
                      reinterpret_cast<const unsigned char*>(data.constData()), int(data.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + made, &last);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(made + last);
    return out;
}

// What writers vary in encrypted files that the engine opens all the same.
struct EncryptionVariant {
    bool topLength = true;         // the dictionary's own /Length, which revision 4 may leave out
    bool encryptMetadata = true;   // /EncryptMetadata
    bool keyForMetadata = false;   // the file key made with the rule for metadata left plain
    bool badFinalPadding = false;  // AES data that ends in a block whose padding is not one
};

struct Encryption {
    enum Kind { Rc4, Aes128, Aes256, Rc4CryptFilter };
    using Variant = EncryptionVariant;
    Kind kind;
    Variant variant;
    QByteArray key, o, u, ue, oe, perms, id;
    std::int32_t p = -4;

    explicit Encryption(Kind k = Rc4, Variant v = {}) : kind(k), variant(v) {
        static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                               0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                               0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
        const QByteArray pad(reinterpret_cast<const char*>(kPad), 32);
        id = QByteArray("thalassix-test-id").leftJustified(16, '.');
        if (kind == Aes256) {
            key = QByteArray("a file key of thirty-two bytes..").left(32);
            const QByteArray validation("vsalt-01"), keySalt("ksalt-01");
            u = hardened(validation) + validation + keySalt;
            ue = aesEncrypt(hardened(keySalt), QByteArray(16, '\0'), key, false);
            o = QByteArray(48, 'o');
            oe = QByteArray(32, 'e');
            // The permissions, sealed with the file key as the engine checks them.
            QByteArray plain;
            for (int shift = 0; shift < 32; shift += 8) plain.append(char(std::uint32_t(p) >> shift));
            plain += QByteArray(4, char(0xFF)) + "Tadb" + "perm";
            perms = aesEncrypt(key, QByteArray(16, '\0'), plain, false);
            return;
        }
        QByteArray ownerKey = md5(pad);
        for (int i = 0; i < 50; ++i) ownerKey = md5(ownerKey);
        o = rc4(ownerKey, pad);
        for (int i = 1; i <= 19; ++i) o = rc4(xored(ownerKey, i), o);
        QByteArray seed = pad + o;
        for (int shift = 0; shift < 32; shift += 8) seed.append(char(std::uint32_t(p) >> shift));
        key = md5(seed + id + (variant.keyForMetadata ? QByteArray(4, char(0xFF)) : QByteArray()));
        for (int i = 0; i < 50; ++i) key = md5(key);
        u = rc4(key, md5(pad + id));
        for (int i = 1; i <= 19; ++i) u = rc4(xored(key, i), u);
        u += QByteArray(16, '\0');
    }
    // The hash of revision 6 for the empty password and a salt.
    static QByteArray hardened(const QByteArray& salt) {
        QByteArray k = sha(salt, 256);
        for (int round = 1;; ++round) {
            QByteArray k1;
            for (int i = 0; i < 64; ++i) k1 += k;
            const QByteArray e = aesEncrypt(k.left(16), k.mid(16, 16), k1, false);
            int sum = 0;
            for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[i]);
            k = sha(e, sum % 3 == 0 ? 256 : sum % 3 == 1 ? 384 : 512);
            if (round >= 64 && static_cast<unsigned char>(e.back()) <= round - 32) break;
        }
        return k.left(32);
    }
    static QByteArray xored(const QByteArray& key, int with) {
        QByteArray out(key);
        for (char& c : out) c = char(c ^ with);
        return out;
    }
    QByteArray encrypt(int number, const QByteArray& data) const {
        QByteArray seed = key;
        seed.append(char(number)).append(char(number >> 8)).append(char(number >> 16)).append('\0').append('\0');
        if (kind == Rc4 || kind == Rc4CryptFilter) return rc4(md5(seed), data);
        const QByteArray objectKey = kind == Aes256 ? key : md5(seed + "sAlT");
        if (!variant.badFinalPadding) return iv() + aesEncrypt(objectKey, iv(), data, true);
        // Whole blocks of the data and blanks, then one whose last byte (0x63) is no padding.
        QByteArray plain = data + QByteArray((16 - data.size() % 16) % 16, ' ');
        plain += QByteArray(15, ' ') + 'c';
        return iv() + aesEncrypt(objectKey, iv(), plain, false);
    }
    static QByteArray iv() { return QByteArray("sixteen byte iv!"); }
    QByteArray trailer(int dictionary) const {
        return "/Encrypt " + QByteArray::number(dictionary) + " 0 R /ID [<" + id.toHex() + "> <" + id.toHex() + ">]";
    }
    QByteArray dictionary() const {
        const QByteArray strings = " /P " + QByteArray::number(p) + " /O <" + o.toHex() + "> /U <" + u.toHex() + ">" +
                                   (variant.encryptMetadata ? "" : " /EncryptMetadata false");
        const QByteArray length = variant.topLength ? " /Length 128" : "";
        if (kind == Rc4) return "<< /Filter /Standard /V 2 /R 3" + length + strings + " >>";
        if (kind == Aes128 || kind == Rc4CryptFilter)
            return "<< /Filter /Standard /V 4 /R 4" + length + " /CF << /StdCF << /CFM " +
                   (kind == Aes128 ? "/AESV2" : "/V2") +
                   " /AuthEvent /DocOpen /Length 16 >> >> /StmF /StdCF /StrF /StdCF" + strings + " >>";
        return "<< /Filter /Standard /V 5 /R 6 /Length 256 /CF << /StdCF << /CFM /AESV3 /AuthEvent /DocOpen "
               "/Length 32 >> >> /StmF /StdCF /StrF /StdCF" +
               strings + " /UE <" + ue.toHex() + "> /OE <" + oe.toHex() + "> /Perms <" + perms.toHex() + "> >>";
    }
};

// ---- the layouts ----

const QByteArray kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
const QByteArray kLoopingRoot = "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>";
const QByteArray kOneKid = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
const QByteArray kPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>";

// An update whose section sends the page tree's root back to the looping body it replaced, while
// its own benign body follows.
inline QByteArray updateBackToLoopPdf() {
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    const qsizetype looping = pdf.object(2, kLoopingRoot);
    pdf.object(3, kPage);
    const qsizetype first =
        pdf.table({{0, 0}, {1, pdf.offsetOf(1)}, {2, looping}, {3, pdf.offsetOf(3)}}, "/Size 4 /Root 1 0 R");
    pdf.raw("startxref\n" + QByteArray::number(first) + "\n%%EOF\n");
    pdf.object(2, kOneKid);
    return pdf.finish(pdf.table({{2, looping}}, "/Size 4 /Root 1 0 R /Prev " + QByteArray::number(first)));
}

// The looping root kept in an object stream, and a benign body of the same number in the file
// that no section names.
inline QByteArray shadowedObjectStreamPdf() {
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    pdf.object(2, kOneKid);
    pdf.object(3, kPage);
    const auto [dictionary, data] = objectStreamOf({{2, kLoopingRoot}}, " /Filter /FlateDecode");
    pdf.object(4, hostilefiles::stream(dictionary, zlibOf(data)));
    return pdf.finish(
        pdf.xrefStream(5, {{1, 1, pdf.offsetOf(1)}, {2, 2, 4, 0}, {3, 1, pdf.offsetOf(3)}, {4, 1, pdf.offsetOf(4)}},
                       "/Size 6 /Root 1 0 R", true));
}

// A stream whose data, read up to its first "endstream", would end early and reveal a benign root
// after the looping one; by its length it holds all of that.
inline QByteArray fakeEndstreamPdf() {
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    pdf.object(2, kLoopingRoot);
    pdf.object(3, kPage);
    pdf.object(4, hostilefiles::stream("", "q Q\nendstream\nendobj\n2 0 obj\n" + kOneKid + "\nendobj\n"));
    return pdf.finish(
        pdf.table({{0, 0}, {1, pdf.offsetOf(1)}, {2, pdf.offsetOf(2)}, {3, pdf.offsetOf(3)}, {4, pdf.offsetOf(4)}},
                  "/Size 5 /Root 1 0 R"));
}

// The root of the page tree in an object stream of the given filter, the stream's data encoded by
// it (and encrypted, when asked, for an empty user password, which the engine opens).
inline QByteArray objectStreamTreePdf(const QList<std::pair<int, QByteArray>>& held, const QByteArray& filter,
                                      QByteArray (*encode)(const QByteArray&),
                                      const QList<std::pair<int, QByteArray>>& inFile = {}, bool encrypted = false,
                                      Encryption::Kind kind = Encryption::Rc4, EncryptionVariant variant = {}) {
    const Encryption crypt(kind, variant);
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    for (const auto& [number, body] : inFile) pdf.object(number, body);
    const auto [dictionary, data] = objectStreamOf(held, filter);
    const int stream = 100;
    const QByteArray encoded = encode ? encode(data) : data;
    pdf.object(stream, hostilefiles::stream(dictionary, encrypted ? crypt.encrypt(stream, encoded) : encoded));
    QList<XrefEntry> entries{{1, 1, pdf.offsetOf(1)}, {stream, 1, pdf.offsetOf(stream)}};
    if (encrypted) {
        pdf.object(99, crypt.dictionary());
        entries << XrefEntry{99, 1, pdf.offsetOf(99)};
    }
    for (const auto& [number, body] : inFile) entries << XrefEntry{number, 1, pdf.offsetOf(number)};
    for (int i = 0; i < held.size(); ++i) entries << XrefEntry{held[i].first, 2, stream, i};
    return pdf.finish(pdf.xrefStream(
        101, entries, "/Size 102 /Root 1 0 R" + (encrypted ? " " + crypt.trailer(99) : QByteArray()), true));
}

inline QByteArray plainObjectStreamLoopPdf() {
    return objectStreamTreePdf({{2, kLoopingRoot}}, "", nullptr, {{3, kPage}});
}
inline QByteArray hexObjectStreamLoopPdf() {
    return objectStreamTreePdf({{2, kLoopingRoot}}, " /Filter /ASCIIHexDecode", hexOf, {{3, kPage}});
}

// `fanout`^`depth` pages through shared nodes that give no count, so that the engine counts them
// by walking, the nodes in an object stream (plain, or flate and encrypted).
inline QByteArray sharedNodesInObjectStream(int depth, bool encrypted) {
    QList<std::pair<int, QByteArray>> held;
    for (int level = 0; level < depth; ++level) {
        QByteArray kids;
        for (int i = 0; i < 10; ++i) kids += QByteArray::number(3 + level) + " 0 R ";
        held.append({2 + level, "<< /Type /Pages /Kids [" + kids + "] >>"});
    }
    const QList<std::pair<int, QByteArray>> page{{2 + depth, "<< /Type /Page /MediaBox [0 0 595 842] >>"}};
    return encrypted ? objectStreamTreePdf(held, " /Filter /FlateDecode", zlibOf, page, true)
                     : objectStreamTreePdf(held, "", nullptr, page);
}

inline QByteArray plainObjectStreamBillionPdf() { return sharedNodesInObjectStream(9, false); }

// An encrypted file (empty user password, which the engine opens) whose ten billion pages through
// shared nodes lie in an encrypted object stream.
inline QByteArray encryptedObjectStreamTreePdf() { return sharedNodesInObjectStream(10, true); }

// An unbalanced "(" in an object that nothing uses, before the looping root.
inline QByteArray unbalancedStringPdf() {
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    pdf.object(4, "<< /Title (an unbalanced \\) string >>");
    pdf.object(2, kLoopingRoot);
    pdf.object(3, kPage);
    return pdf.finish(
        pdf.table({{0, 0}, {1, pdf.offsetOf(1)}, {2, pdf.offsetOf(2)}, {3, pdf.offsetOf(3)}, {4, pdf.offsetOf(4)}},
                  "/Size 5 /Root 1 0 R"));
}

// An encrypted file of five objects in the file itself: the catalog, the page tree's root, the two
// bodies given and the security dictionary.
inline QByteArray encryptedInFilePdf(const Encryption& crypt, const QByteArray& root, const QByteArray& third,
                                     const QByteArray& fourth) {
    PdfBuilder pdf;
    pdf.object(1, kCatalog);
    pdf.object(2, root);
    pdf.object(3, third);
    pdf.object(4, fourth);
    pdf.object(5, crypt.dictionary());
    return pdf.finish(pdf.table({{0, 0},
                                 {1, pdf.offsetOf(1)},
                                 {2, pdf.offsetOf(2)},
                                 {3, pdf.offsetOf(3)},
                                 {4, pdf.offsetOf(4)},
                                 {5, pdf.offsetOf(5)}},
                                "/Size 6 /Root 1 0 R " + crypt.trailer(5)));
}

// One page of a file encrypted with AES-128 (revision 4) whose content stream inflates to
// `mebibytes` MiB of zeros: 1,024 of them make a file of 1 MB that holds a gibibyte.
inline QByteArray encryptedContentPdf(int mebibytes, bool badFinalPadding = false) {
    Encryption::Variant variant;
    variant.badFinalPadding = badFinalPadding;
    const Encryption crypt(Encryption::Aes128, variant);
    return encryptedInFilePdf(
        crypt, kOneKid, hostilefiles::pageObject("/Contents 4 0 R"),
        hostilefiles::stream("/Filter /FlateDecode", crypt.encrypt(4, hostilefiles::zerosDeflated(mebibytes))));
}

// Two pages of an encrypted file: the page tree in an object stream, or every object in the file.
inline QByteArray encryptedTwoPagesPdf(const Encryption& crypt, bool objectStreams) {
    const QByteArray twoKids = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";
    const QByteArray page = hostilefiles::pageObject("");
    if (objectStreams)
        return objectStreamTreePdf({{2, twoKids}}, " /Filter /FlateDecode", zlibOf, {{3, page}, {4, page}}, true,
                                   crypt.kind, crypt.variant);
    return encryptedInFilePdf(crypt, twoKids, page, page);
}

// Encrypted files of two pages as writers make them, each of which the engine opens with the empty
// password, their page trees in object streams.
inline QList<std::pair<const char*, QByteArray>> encryptedVariantPdfs() {
    using V = Encryption::Variant;
    const auto make = [](Encryption::Kind kind, V variant) {
        return encryptedTwoPagesPdf(Encryption(kind, variant), true);
    };
    V withoutLength;
    withoutLength.topLength = false;
    V plainMetadata;
    plainMetadata.encryptMetadata = false;
    plainMetadata.keyForMetadata = true;
    V plainMetadataOwnKey;
    plainMetadataOwnKey.encryptMetadata = false;
    V badPadding;
    badPadding.badFinalPadding = true;
    return {
        {"AES-128 of revision 4 without the dictionary's /Length", make(Encryption::Aes128, withoutLength)},
        {"RC4 through a crypt filter of revision 4 without the dictionary's /Length",
         make(Encryption::Rc4CryptFilter, withoutLength)},
        {"revision 3 with /EncryptMetadata false, its key made for plain metadata",
         make(Encryption::Rc4, plainMetadata)},
        {"revision 4 with /EncryptMetadata false, its key made for plain metadata",
         make(Encryption::Aes128, plainMetadata)},
        {"revision 4 with /EncryptMetadata false, its key made as for encrypted metadata",
         make(Encryption::Aes128, plainMetadataOwnKey)},
        {"an AES-128 object stream whose final padding is wrong", make(Encryption::Aes128, badPadding)},
        {"an AES-256 object stream whose final padding is wrong", make(Encryption::Aes256, badPadding)},
    };
}

// The file with its /U changed: only another password than the empty one opens it.
inline QByteArray withAnotherPassword(QByteArray file) {
    const qsizetype at = file.indexOf("/U <") + 4;
    file[at] = file[at] == '0' ? '1' : '0';
    return file;
}

// Files that only another password opens, with object streams and without: the engine refuses
// both the same way.
inline QList<std::pair<const char*, QByteArray>> passwordPdfs() {
    const Encryption crypt(Encryption::Aes256);
    return {
        {"AES-256 with object streams", withAnotherPassword(encryptedTwoPagesPdf(crypt, true))},
        {"AES-256 without object streams", withAnotherPassword(encryptedTwoPagesPdf(crypt, false))},
    };
}

// One page whose content stream, `mebibytes` MiB of zeros deflated, has this dictionary ("LEN"
// standing for its length), with `more` objects from number 5 on.
inline QByteArray contentWithDictionary(QByteArray dictionary, int mebibytes, const QList<QByteArray>& more = {}) {
    const QByteArray data = hostilefiles::zerosDeflated(mebibytes);
    dictionary.replace("LEN", QByteArray::number(data.size()));
    return hostilefiles::pdfOf(QList<QByteArray>{"<< /Type /Catalog /Pages 2 0 R >>",
                                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                 hostilefiles::pageObject("/Contents 4 0 R"),
                                                 dictionary + "\nstream\n" + data + "\nendstream"} +
                               more);
}

// An image XObject of `width` × `height` pixels declared, with a few bytes of data.
inline QByteArray imageObject(qint64 width, qint64 height) {
    return hostilefiles::stream(
        "/Type /XObject /Subtype /Image /Width " + QByteArray::number(width) + " /Height " +
            QByteArray::number(height) +
            " /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 "
            "/Columns " +
            QByteArray::number(width) + " >>",
        QByteArray("\x00\x10\x01", 3));
}

// A page that draws the images (objects 5 on) through its resources, or through those its parent
// gives it, or through a form object it draws.
enum class DrawnBy { page, parent, form };
inline QByteArray imagesPdf(const QList<QByteArray>& images, DrawnBy by = DrawnBy::page) {
    QByteArray names, draws;
    for (int i = 0; i < images.size(); ++i) {
        names += "/I" + QByteArray::number(i) + " " + QByteArray::number(5 + i) + " 0 R ";
        draws += "q 100 0 0 100 0 0 cm /I" + QByteArray::number(i) + " Do Q ";
    }
    const QByteArray resources = "/Resources << /XObject << " + names + ">> >>";
    const int form = 5 + int(images.size());
    QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 " + (by == DrawnBy::parent ? resources : QByteArray()) + " >>",
        hostilefiles::pageObject("/Contents 4 0 R " +
                                 (by == DrawnBy::page ? resources
                                  : by == DrawnBy::form
                                      ? "/Resources << /XObject << /F " + QByteArray::number(form) + " 0 R >> >>"
                                      : QByteArray())),
        hostilefiles::stream("", by == DrawnBy::form ? QByteArray("/F Do") : draws)};
    objects += images;
    if (by == DrawnBy::form)
        objects << hostilefiles::stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] " + resources, draws);
    return hostilefiles::pdfOf(objects);
}

// A gibibyte of content behind a stray word in its stream's dictionary, which the engine passes over.
inline QByteArray strayWordContentPdf() {
    return contentWithDictionary("<< /Length LEN junk /Filter /FlateDecode >>", 1024);
}

// Two CCITT images of 60,000 × 60,000 pixels in a few bytes.
inline QByteArray twoHugeImagesPdf() { return imagesPdf({imageObject(60000, 60000), imageObject(60000, 60000)}); }

// The hostile layouts, by the names the benchmark gives them.
inline const QList<std::pair<const char*, QByteArray (*)()>>& hostileLayouts() {
    static const QList<std::pair<const char*, QByteArray (*)()>> layouts{
        {"update_back_to_loop", updateBackToLoopPdf},
        {"shadowed_object_stream", shadowedObjectStreamPdf},
        {"fake_endstream", fakeEndstreamPdf},
        {"plain_object_stream_loop", plainObjectStreamLoopPdf},
        {"hex_object_stream_loop", hexObjectStreamLoopPdf},
        {"encrypted_object_stream_tree", encryptedObjectStreamTreePdf},
        {"unbalanced_string", unbalancedStringPdf},
        {"plain_object_stream_billion", plainObjectStreamBillionPdf},
        {"stray_word_content_gib", strayWordContentPdf},
        {"two_images_60000", twoHugeImagesPdf},
    };
    return layouts;
}

}  // namespace hostilepdfs
