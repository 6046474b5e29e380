/*
 * Turns a description of a workbook into the bytes of an XLSX file in two stages, so that a test
 * can step in between. xlsxEntries writes the XML parts and returns them as a list of entries;
 * buildZip then derives sizes, checksums and offsets from that list and lays out the archive.
 * Overrides must be set on the entries before buildZip runs, usually through entryNamed; buildXlsx
 * does both stages at once for packages that need none. Names and texts go into the XML unescaped,
 * so callers pass them already escaped, or malformed on purpose.
 */
#pragma once
// Builds ZIP archives and XLSX packages in memory for the workbook tests and
// the benchmark: stored or deflated entries, and every header field open to
// tampering so that hostile packages can be written on purpose.

#include <QByteArray>

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace thxtest {

// An unset override means that buildZip computes the true value. Each override replaces its own
// header fields and leaves the rest alone, so a single lie can be tested without others following
// from it.
struct TestZipEntry {
    std::string name;
    QByteArray data;  // the entry's content, before compression
    bool deflate = true;

    // Tampering: what the headers declare instead of the truth.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> declaredSize;  // uncompressed size in both headers
    std::optional<std::uint16_t> flags;         // central directory flags
    std::optional<std::uint16_t> localFlags;
    std::optional<std::uint16_t> method;  // declared method (data still written as chosen above)
    std::optional<std::string> localName;
    // The checksum and the uncompressed size still come from `data`, not from these bytes.
    std::optional<QByteArray> raw;                    // the compressed bytes as written
    // The local header and the ZIP64 extra field keep the actual length.
    std::optional<std::uint64_t> declaredCompressed;  // compressed size in the central directory
    bool zip64 = false;                               // sizes and offset through the ZIP64 extra field
};

// Negative window bits make zlib write a bare deflate stream without its own header and checksum,
// which is the form ZIP entries use.
inline QByteArray rawDeflate(const QByteArray& data, int level = 6) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound gives the largest possible output, so one call with Z_FINISH is enough and no
    // loop is needed.
    QByteArray out(static_cast<qsizetype>(deflateBound(&s, static_cast<uLong>(data.size()))), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&s, Z_FINISH);
    // Releases zlib's state before the status is examined, so the throw below leaks nothing.
    deflateEnd(&s);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(static_cast<qsizetype>(s.total_out));
    return out;
}

// ZIP checksums cover the content before compression, so callers pass the data and not the
// deflated bytes.
inline std::uint32_t crcOf(const QByteArray& data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.constData()), static_cast<uInt>(data.size())));
}

namespace detail {
// ZIP stores numbers with the low byte first, and anything above 16 bits is cut off. The signature
// 0x04034b50 thus comes out as the bytes 50 4B 03 04, which begin with "PK".
inline void put16(QByteArray& b, std::uint32_t v) {
    b.append(char(v & 0xFF));
    b.append(char((v >> 8) & 0xFF));
}
inline void put32(QByteArray& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
inline void put64(QByteArray& b, std::uint64_t v) {
    put32(b, static_cast<std::uint32_t>(v));
    put32(b, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace detail

// One archive: local headers and data, central directory, end record (and the
// ZIP64 end record and locator when `zip64End`).
inline QByteArray buildZip(const std::vector<TestZipEntry>& entries, bool zip64End = false) {
    using namespace detail;
    QByteArray out;
    QByteArray central;
    for (const TestZipEntry& e : entries) {
        // Given raw bytes win over both ways of writing the data.
        const QByteArray raw = e.raw ? *e.raw : (e.deflate ? rawDeflate(e.data) : e.data);
        // Method 8 is deflate and 0 is stored.
        const std::uint16_t method = e.method ? *e.method : (e.deflate ? 8 : 0);
        const std::uint32_t crc = e.crc ? *e.crc : crcOf(e.data);
        const std::uint64_t size = e.declaredSize ? *e.declaredSize : static_cast<std::uint64_t>(e.data.size());
        // Taken before the local header is written, because the directory must point at the
        // header's first byte; it is 0 for the first entry.
        const std::uint64_t offset = static_cast<std::uint64_t>(out.size());
        const std::string local = e.localName ? *e.localName : e.name;
        QByteArray extra;
        if (e.zip64) {
            // Tag 1 marks the ZIP64 field, followed by its length: three values of eight bytes.
            // The format fixes their order as size, compressed size, offset.
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, static_cast<std::uint64_t>(raw.size()));
            put64(extra, offset);
        }
        // All bits set tells a reader to take the value from the extra field instead.
        const std::uint32_t size32 = e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(size);
        const std::uint32_t raw32 = e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(raw.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.localFlags ? *e.localFlags : 0);
        put16(out, method);
        // Modification time and date stay zero, so the same entries give the same bytes on every
        // run.
        put32(out, 0);
        put32(out, crc);
        // The format puts the compressed size before the uncompressed one, here and in the
        // directory.
        put32(out, raw32);
        put32(out, size32);
        put16(out, static_cast<std::uint32_t>(local.size()));
        put16(out, 0);
        out.append(local.data(), static_cast<qsizetype>(local.size()));
        out.append(raw);

        // The directory entry is collected separately, since the directory may only follow the
        // data of the last entry. It carries the entry's own name, even when the local header was
        // given another.
        put32(central, 0x02014b50);
        put16(central, 20);
        put16(central, 20);
        put16(central, e.flags ? *e.flags : 0);
        put16(central, method);
        put32(central, 0);
        put32(central, crc);
        put32(central, e.declaredCompressed ? static_cast<std::uint32_t>(*e.declaredCompressed) : raw32);
        put32(central, size32);
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        // Comment length, disk number and internal attributes, then the external attributes, all
        // zero.
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central.append(e.name.data(), static_cast<qsizetype>(e.name.size()));
        central.append(extra);
    }
    const std::uint64_t centralOffset = static_cast<std::uint64_t>(out.size());
    out.append(central);
    if (zip64End) {
        const std::uint64_t recordOffset = static_cast<std::uint64_t>(out.size());
        put32(out, 0x06064b50);
        // The length of the record without its first twelve bytes: two versions of 2 bytes, two
        // disk numbers of 4 and four values of 8 make 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        // Entries on this disk and entries in total, the same in an archive of one piece.
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, static_cast<std::uint64_t>(central.size()));
        put64(out, centralOffset);
        // The locator tells where the ZIP64 end record starts. It stands directly before the
        // ordinary end record, which is where readers look for it.
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // With ZIP64 these fields hold only markers that send the reader to the larger record.
    put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64End ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(centralOffset));
    // No archive comment, so the end record is the last 22 bytes of the file.
    put16(out, 0);
    return out;
}

inline const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Ends in a slash so that the kind, such as "worksheet", can be appended directly.
inline const char* kRelType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// A worksheet part around cell elements (and anything after sheetData, such as mergeCells).
inline std::string sheetXml(const std::string& cells, const std::string& after = "") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") + kMainNs +
           "\" xmlns:r=\"" + kRelNs + "\"><sheetData>" + cells + "</sheetData>" + after + "</worksheet>";
}

// A cell refers to a text by its position in the list, starting at 0. The texts are not escaped.
inline std::string sharedStringsXml(const std::vector<std::string>& texts) {
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMainNs + "\" count=\"" +
                    std::to_string(texts.size()) + "\" uniqueCount=\"" + std::to_string(texts.size()) + "\">";
    for (const std::string& t : texts) x += "<si><t>" + t + "</t></si>";
    return x + "</sst>";
}

// A styles part: custom formats (id, code) and one cell style per number-format id.
inline std::string stylesXml(const std::vector<std::pair<int, std::string>>& formats, const std::vector<int>& xfs) {
    // A cell's s attribute is a position in `xfs`: with {0, 14}, s="1" selects format 14. Built-in
    // formats need no entry in `formats`.
    std::string x = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"") + kMainNs + "\">";
    if (!formats.empty()) {
        x += "<numFmts count=\"" + std::to_string(formats.size()) + "\">";
        for (const auto& [id, code] : formats)
            x += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + code + "\"/>";
        x += "</numFmts>";
    }
    x += "<cellXfs count=\"" + std::to_string(xfs.size()) + "\">";
    for (int id : xfs) x += "<xf numFmtId=\"" + std::to_string(id) + "\" fontId=\"0\"/>";
    return x + "</cellXfs></styleSheet>";
}

struct TestSheet {
    std::string name;
    std::string xml;
    std::string state;  // empty: no state attribute
};

// Without a value, shared strings and styles get neither a part nor a relationship. An empty list
// of strings still writes both.
struct TestWorkbook {
    std::vector<TestSheet> sheets;
    std::optional<std::vector<std::string>> sharedStrings;
    std::optional<std::string> styles;
    bool date1904 = false;
    bool deflate = true;
};

// The parts of a plain package, in archive order, ready to be tampered with.
inline std::vector<TestZipEntry> xlsxEntries(const TestWorkbook& book) {
    std::vector<TestZipEntry> entries;
    auto add = [&](std::string name, const std::string& data) {
        TestZipEntry e;
        e.name = std::move(name);
        e.data = QByteArray::fromStdString(data);
        e.deflate = book.deflate;
        entries.push_back(std::move(e));
    };
    add("[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>");
    std::string workbook = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + kMainNs +
                           "\" xmlns:r=\"" + kRelNs + "\">";
    if (book.date1904) workbook += "<workbookPr date1904=\"1\"/>";
    workbook += "<sheets>";
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t i = 0; i < book.sheets.size(); ++i) {
        // One number, starting at 1, ties together the sheet id, the relationship id and the file
        // name of the part.
        const std::string n = std::to_string(i + 1);
        workbook += "<sheet";
        if (!book.sheets[i].name.empty()) workbook += " name=\"" + book.sheets[i].name + "\"";
        workbook += " sheetId=\"" + n + "\"";
        if (!book.sheets[i].state.empty()) workbook += " state=\"" + book.sheets[i].state + "\"";
        workbook += " r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelType + "worksheet\" Target=\"worksheets/sheet" + n +
                ".xml\"/>";
    }
    workbook += "</sheets></workbook>";
    // The ids rIdS and rIdY cannot clash with the numbered ones of the sheets.
    if (book.sharedStrings)
        rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + kRelType +
                "sharedStrings\" Target=\"sharedStrings.xml\"/>";
    if (book.styles)
        rels += std::string("<Relationship Id=\"rIdY\" Type=\"") + kRelType + "styles\" Target=\"styles.xml\"/>";
    rels += "</Relationships>";
    add("xl/workbook.xml", workbook);
    add("xl/_rels/workbook.xml.rels", rels);
    for (std::size_t i = 0; i < book.sheets.size(); ++i)
        add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", book.sheets[i].xml);
    if (book.sharedStrings) add("xl/sharedStrings.xml", sharedStringsXml(*book.sharedStrings));
    if (book.styles) add("xl/styles.xml", *book.styles);
    return entries;
}

inline QByteArray buildXlsx(const TestWorkbook& book) { return buildZip(xlsxEntries(book)); }

// The entry of that name in a list built by xlsxEntries.
inline TestZipEntry& entryNamed(std::vector<TestZipEntry>& entries, const std::string& name) {
    // Returns the first match. The reference dies when the list grows, so finish with it before
    // adding entries. A mistyped name throws, so a test cannot go on with an entry it never
    // altered.
    for (TestZipEntry& e : entries)
        if (e.name == name) return e;
    throw std::runtime_error("no entry " + name);
}

}  // namespace thxtest
