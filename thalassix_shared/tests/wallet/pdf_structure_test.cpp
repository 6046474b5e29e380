// Our reading of a PDF's page tree: the real count through shared nodes and object streams, loops,
// the page bound and the bound on inflated content, on small documents built in code.

#include "pdf/pdf_structure.h"

#include "hostile_files.h"
#include "hostile_pdf_layouts.h"

#include <gtest/gtest.h>

using namespace thalassix;
using hostilefiles::pdfOf;
using hostilefiles::stream;
using hostilepdfs::zlibOf;

namespace pdf_structure_test {
namespace {

// A tree `depth` levels deep whose every node lists the next `fanout` times.
QByteArray sharedTree(int depth, int fanout) { return hostilefiles::sharedNodesPdf(depth, fanout); }

// `count` pages that all draw one content stream of `mebibytes` MiB inflated.
QByteArray sharedContent(int count, int mebibytes) {
    QByteArray kids;
    for (int i = 0; i < count; ++i) kids += QByteArray::number(4 + i) + " 0 R ";
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>",
                              stream("/Filter /FlateDecode", hostilefiles::zerosDeflated(mebibytes))};
    for (int i = 0; i < count; ++i) objects << hostilefiles::pageObject("/Contents 3 0 R");
    return pdfOf(objects);
}

// The catalog and the page tree's root inside an object stream, found through a cross-reference
// stream's /Root (no trailer dictionary).
QByteArray objectStreamLayout() {
    const QByteArray held = "<< /Type /Catalog /Pages 3 0 R >> << /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>";
    const QByteArray offsets = "2 0 3 34 ";
    QByteArray out("%PDF-1.5\n");
    out += "1 0 obj\n" +
           stream("/Type /ObjStm /N 2 /First " + QByteArray::number(offsets.size()) + " /Filter /FlateDecode",
                  zlibOf(offsets + held)) +
           "\nendobj\n";
    out += "4 0 obj\n<< /Type /Page /Parent 3 0 R >>\nendobj\n5 0 obj\n<< /Type /Page /Parent 3 0 R >>\nendobj\n";
    out += "6 0 obj\n" + stream("/Type /XRef /Size 7 /Root 2 0 R /W [1 2 1]", QByteArray(7 * 4, '\0')) + "\nendobj\n";
    out += "startxref\n0\n%%EOF\n";
    return out;
}

// A one-page document and an update appended to it, with its own section, that gives the page
// tree a second page.
QByteArray updated() {
    QByteArray out = pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                            hostilefiles::pageObject(""), hostilefiles::pageObject("")});
    const QByteArray first = out.mid(out.lastIndexOf("startxref") + 10).split('\n').value(0);
    const qsizetype at = out.size();
    out += "2 0 obj\n<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>\nendobj\n";
    const qsizetype xref = out.size();
    out += "xref\n2 1\n" + QByteArray::number(at).rightJustified(10, '0') +
           " 00000 n \ntrailer\n<< /Size 5 /Root 1 0 R /Prev " + first + " >>\nstartxref\n" + QByteArray::number(xref) +
           "\n%%EOF\n";
    return out;
}

const QByteArray kTwoKids = "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>";

// Two pages whose root lies in an object stream of this filter.
QByteArray twoPagesIn(const QByteArray& filter, QByteArray (*encode)(const QByteArray&)) {
    return hostilepdfs::objectStreamTreePdf({{2, kTwoKids}}, filter, encode,
                                            {{3, hostilefiles::pageObject("")}, {4, hostilefiles::pageObject("")}});
}

QByteArray hexThenFlate(const QByteArray& data) { return hostilepdfs::hexOf(hostilepdfs::zlibOf(data)); }

// A table whose section mixes in a cross-reference stream: the stream places the root in an object
// stream, and the table leaves it free or, conflicting, places a body of its own in the file.
QByteArray mixedSections(bool conflicting) {
    hostilepdfs::PdfBuilder pdf;
    pdf.object(1, hostilepdfs::kCatalog);
    pdf.object(3, hostilefiles::pageObject(""));
    pdf.object(4, hostilefiles::pageObject(""));
    if (conflicting) pdf.object(2, hostilepdfs::kOneKid);
    const auto held = hostilepdfs::objectStreamOf({{2, kTwoKids}}, " /Filter /FlateDecode");
    pdf.object(10, stream(held.dictionary, hostilepdfs::zlibOf(held.data)));
    const qsizetype mixed = pdf.xrefStream(11, {{2, 2, 10, 0}, {10, 1, pdf.offsetOf(10)}}, "/Size 12");
    return pdf.finish(pdf.table({{0, 0},
                                 {1, pdf.offsetOf(1)},
                                 {2, conflicting ? pdf.offsetOf(2) : 0},
                                 {3, pdf.offsetOf(3)},
                                 {4, pdf.offsetOf(4)}},
                                "/Size 12 /Root 1 0 R /XRefStm " + QByteArray::number(mixed)));
}

// Two pages whose root lies in an object stream encrypted in this way, for the empty password.
QByteArray encryptedTwoPages(hostilepdfs::Encryption::Kind kind) {
    return hostilepdfs::encryptedTwoPagesPdf(hostilepdfs::Encryption(kind), true);
}

// The same, where the empty password does not open the file (its /U is another password's).
QByteArray passwordOnly() { return hostilepdfs::withAnotherPassword(encryptedTwoPages(hostilepdfs::Encryption::Rc4)); }

// An encrypted file (an empty user password) whose page tree lies in the file itself.
QByteArray encryptedInFile() { return hostilepdfs::encryptedTwoPagesPdf(hostilepdfs::Encryption(), false); }

// One page of an encrypted file whose content stream inflates to `mebibytes` MiB.
QByteArray encryptedContent(int mebibytes) { return hostilepdfs::encryptedContentPdf(mebibytes); }

// A section that places the root of the page tree at another object's header.
QByteArray misplacedNode() {
    hostilepdfs::PdfBuilder pdf;
    pdf.object(1, hostilepdfs::kCatalog);
    pdf.object(2, hostilepdfs::kOneKid);
    pdf.object(3, hostilefiles::pageObject(""));
    return pdf.finish(
        pdf.table({{0, 0}, {1, pdf.offsetOf(1)}, {2, pdf.offsetOf(3)}, {3, pdf.offsetOf(3)}}, "/Size 4 /Root 1 0 R"));
}

struct Row {
    const char* name;
    QByteArray file;
    PdfStructure::Verdict verdict;
    int pages;
    const char* reason;
    PdfStructureLimits limits = {};
};

TEST(PdfStructure, CountsThePageTreeAndRefusesWhatTheEngineCannotBound) {
    using V = PdfStructure::Verdict;
    PdfStructureLimits small;
    small.maxContentBytes = std::uint64_t(4) << 20;
    small.maxObjectStreamBytes = 64;
    const Row rows[] = {
        {"one page",
         hostilefiles::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              hostilefiles::pageObject("")}),
         V::Pages, 1, ""},
        {"no page at all", pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
         V::Pages, 0, ""},
        {"the root lists itself", hostilefiles::selfListingPdf(), V::Refused, 0, "page_tree_loop"},
        {"two nodes list each other",
         pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>", "<< /Kids [2 0 R] >>"}),
         V::Refused, 0, "page_tree_loop"},
        // A node listed many times is a tree's shared branch, not a loop: it counts each time.
        {"100 pages through shared nodes", sharedTree(2, 10), V::Pages, 100, ""},
        {"484 pages through shared nodes", sharedTree(2, 22), V::Pages, 484, ""},
        {"512 pages through shared nodes", sharedTree(3, 8), V::Refused, 0, "too_many_pages"},
        {"a billion pages through shared nodes", sharedTree(9, 10), V::Refused, 0, "too_many_pages"},
        {"kids in an array object of their own",
         pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids 4 0 R >>", hostilefiles::pageObject(""),
                "[3 0 R 3 0 R 3 0 R]"}),
         V::Pages, 3, ""},
        {"a page tree inside an object stream", objectStreamLayout(), V::Pages, 2, ""},
        {"object streams past their bound", objectStreamLayout(), V::Refused, 0, "object_streams_too_large", small},
        {"a later update of the page tree wins", updated(), V::Pages, 2, ""},
        {"keywords inside strings and stream data",
         pdfOf({"<< /Type /Catalog /Pages 2 0 R /Title (2 0 obj << /Kids [2 0 R] >> endobj) >>",
                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", hostilefiles::pageObject("/Contents 4 0 R"),
                stream("", "2 0 obj << /Type /Pages /Kids [2 0 R] >> endobj")}),
         V::Pages, 1, ""},
        // Content: every distinct stream of the pages inflated once, all together within the bound.
        {"content within its bound, shared by 500 pages", sharedContent(500, 3), V::Pages, 500, "", small},
        {"content past its bound", sharedContent(1, 5), V::Refused, 0, "content_too_large", small},
        {"content that inflates to 1.5 GB", hostilefiles::inflatingContentPdf(), V::Refused, 0, "content_too_large"},
        {"a form object's content past the bound",
         pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                hostilefiles::pageObject("/Contents 4 0 R /Resources << /XObject << /X 5 0 R >> >>"),
                stream("", "/X Do"),
                stream("/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Filter /FlateDecode",
                       hostilefiles::zerosDeflated(5))}),
         V::Refused, 0, "content_too_large", small},
        // Images by the size their dictionaries declare, against the pixel bound of pictures.
        {"an image of exactly 80,000,000 pixels", hostilepdfs::imagesPdf({hostilepdfs::imageObject(10000, 8000)}),
         V::Pages, 1, ""},
        {"an image of one row more", hostilepdfs::imagesPdf({hostilepdfs::imageObject(10000, 8001)}), V::Refused, 0,
         "content_too_large"},
        {"two images of 60000 x 60000",
         hostilepdfs::imagesPdf({hostilepdfs::imageObject(60000, 60000), hostilepdfs::imageObject(60000, 60000)}),
         V::Refused, 0, "content_too_large"},
        {"an image past the bound in the resources the page inherits",
         hostilepdfs::imagesPdf({hostilepdfs::imageObject(60000, 60000)}, hostilepdfs::DrawnBy::parent), V::Refused, 0,
         "content_too_large"},
        {"an image past the bound drawn by a form object",
         hostilepdfs::imagesPdf({hostilepdfs::imageObject(60000, 60000)}, hostilepdfs::DrawnBy::form), V::Refused, 0,
         "content_too_large"},
        {"an image of a size past any number",
         hostilepdfs::imagesPdf({hostilepdfs::imageObject(qint64(1) << 40, qint64(1) << 40)}), V::Refused, 0,
         "content_too_large"},
        // Objects where the engine finds them: the newest section of each, object streams in every
        // filter it reads, stream data by its length.
        {"an update's section sends the root back to a looping body", hostilepdfs::updateBackToLoopPdf(), V::Refused, 0,
         "page_tree_loop"},
        {"a looping root in an object stream under a benign body", hostilepdfs::shadowedObjectStreamPdf(), V::Refused,
         0, "page_tree_loop"},
        {"a fake endstream inside stream data", hostilepdfs::fakeEndstreamPdf(), V::Refused, 0, "page_tree_loop"},
        {"a looping root in a plain object stream", hostilepdfs::plainObjectStreamLoopPdf(), V::Refused, 0,
         "page_tree_loop"},
        {"a looping root in an ASCIIHex object stream", hostilepdfs::hexObjectStreamLoopPdf(), V::Refused, 0,
         "page_tree_loop"},
        // An encrypted file that opens with the empty password is decrypted as the engine does; one
        // that does not cannot be opened by the engine, and its object streams are not resolved.
        {"ten billion pages in an encrypted object stream", hostilepdfs::encryptedObjectStreamTreePdf(), V::Refused, 0,
         "too_many_pages"},
        {"two pages in an RC4 object stream", encryptedTwoPages(hostilepdfs::Encryption::Rc4), V::Pages, 2, ""},
        {"two pages in an AES-128 object stream", encryptedTwoPages(hostilepdfs::Encryption::Aes128), V::Pages, 2, ""},
        {"two pages in an AES-256 object stream", encryptedTwoPages(hostilepdfs::Encryption::Aes256), V::Pages, 2, ""},
        {"a looping root in an AES-128 object stream",
         hostilepdfs::objectStreamTreePdf({{2, hostilepdfs::kLoopingRoot}}, " /Filter /FlateDecode",
                                          hostilepdfs::zlibOf, {{3, hostilefiles::pageObject("")}}, true,
                                          hostilepdfs::Encryption::Aes128),
         V::Refused, 0, "page_tree_loop"},
        {"an object stream of a file that needs a password", passwordOnly(), V::Unknown, 0, ""},
        {"an encrypted file with its tree in the file", encryptedInFile(), V::Pages, 2, ""},
        {"encrypted content within its bound", encryptedContent(3), V::Pages, 1, "", small},
        {"encrypted content past its bound", encryptedContent(5), V::Refused, 0, "content_too_large", small},
        // Read as the engine reads it: whole blocks, a final block that is no padding dropped.
        {"encrypted content past its bound, its final padding wrong", hostilepdfs::encryptedContentPdf(5, true),
         V::Refused, 0, "content_too_large", small},
        {"a gibibyte in a megabyte of AES", hostilepdfs::encryptedContentPdf(1024), V::Refused, 0, "content_too_large"},
        {"a gibibyte in a megabyte of AES, its final padding wrong", hostilepdfs::encryptedContentPdf(1024, true),
         V::Refused, 0, "content_too_large"},
        {"an unbalanced string before a looping root", hostilepdfs::unbalancedStringPdf(), V::Refused, 0,
         "page_tree_loop"},
        {"a billion pages in a plain object stream", hostilepdfs::plainObjectStreamBillionPdf(), V::Refused, 0,
         "too_many_pages"},
        {"a root in a plain object stream", twoPagesIn("", nullptr), V::Pages, 2, ""},
        {"a root in an ASCII85 object stream", twoPagesIn(" /Filter /ASCII85Decode", hostilepdfs::ascii85Of), V::Pages,
         2, ""},
        {"a root in a run-length object stream", twoPagesIn(" /Filter /RunLengthDecode", hostilepdfs::runLengthOf),
         V::Pages, 2, ""},
        {"a root in an LZW object stream", twoPagesIn(" /Filter /LZWDecode", hostilepdfs::lzwOf), V::Pages, 2, ""},
        {"a root in an object stream of two filters",
         twoPagesIn(" /Filter [/ASCIIHexDecode /FlateDecode]", hexThenFlate), V::Pages, 2, ""},
        // What cannot be read proves nothing: the engine judges it, in the helper's bounds.
        {"a root in an object stream of a filter the engine does not read", twoPagesIn(" /Filter /DCTDecode", nullptr),
         V::Unknown, 0, ""},
        {"a table mixed with a stream that fills its free entry", mixedSections(false), V::Pages, 2, ""},
        {"a table mixed with a stream that places the root elsewhere", mixedSections(true), V::Unknown, 0, ""},
        {"a section that places a node at another object", misplacedNode(), V::Unknown, 0, ""},
        {"no objects at all", QByteArray("%PDF-1.4\nnothing here\n%%EOF\n"), V::Unknown, 0, ""},
        {"no catalog", pdfOf({"<< /Type /Pages /Kids [] >>"}, 7), V::Unknown, 0, ""},
        {"nesting past any bound",
         "%PDF-1.4\n1 0 obj\n<< /Pages " + QByteArray(100000, '[') + " >>\nendobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
         V::Unknown, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PdfStructure found =
            checkPdfStructure(std::string_view(row.file.constData(), row.file.size()), row.limits);
        const V verdict = *row.reason ? V::Refused : row.verdict;
        EXPECT_EQ(found.verdict, verdict);
        EXPECT_EQ(found.pages, verdict == V::Pages ? row.pages : 0);
        EXPECT_STREQ(found.reason, row.reason);
    }
}

// A content stream's dictionary is read as the engine reads it: stray words passed over, names
// with escapes, filters named by a reference. What was passed over leaves the verdict to the
// engine, unless what the engine would inflate is past the bound.
TEST(PdfStructure, BoundsContentAsTheEngineReadsItsDictionary) {
    using V = PdfStructure::Verdict;
    PdfStructureLimits small;
    small.maxContentBytes = std::uint64_t(4) << 20;
    struct Case {
        const char* dictionary;  // "LEN" for the data's length
        int mebibytes;
        V verdict;
        QList<QByteArray> more = {};  // objects from number 5 on
    };
    const Case cases[] = {
        {"<< /Length LEN junk /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN 0 /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN } /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN ) /Filter /FlateDecode >>", 5, V::Refused},
        {"<< junk /Length LEN << /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN /Junk ] /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN /Junk [ ) } ] /Filter /FlateDecode >>", 5, V::Refused},
        {"<< /Length LEN /Filter [/FlateDecode )] >>", 5, V::Refused},
        {"<< /Length LEN /Fil#74er /Fl#61teDecode >>", 5, V::Refused},
        {"<< /Length LEN /Filter 5 0 R >>", 5, V::Refused, {"/FlateDecode"}},
        // Within the bound: what was passed over proves nothing either way.
        {"<< /Length LEN junk /Filter /FlateDecode >>", 3, V::Unknown},
        {"<< /Length LEN /Filter /Fl#61teDecode >>", 3, V::Pages},
        {"<< /Length LEN /Filter 5 0 R >>", 3, V::Pages, {"[/FlateDecode]"}},
        {"<< /Length LEN /Junk [ ) } ] >>", 3, V::Unknown},
        // What the engine does not inflate either: a filter taken for another key's value, a
        // dictionary that ends before it.
        {"<< /Length LEN /Junk /Filter /FlateDecode >>", 5, V::Unknown},
        {"<< /Length LEN >> /Filter /FlateDecode >>", 5, V::Pages},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dictionary) + ", " + std::to_string(c.mebibytes) + " MiB");
        const QByteArray file = hostilepdfs::contentWithDictionary(c.dictionary, c.mebibytes, c.more);
        const PdfStructure found = checkPdfStructure(std::string_view(file.constData(), file.size()), small);
        EXPECT_EQ(found.verdict, c.verdict);
        EXPECT_STREQ(found.reason, c.verdict == V::Refused ? "content_too_large" : "");
    }
    const QByteArray gibibyte = hostilepdfs::strayWordContentPdf();
    EXPECT_STREQ(checkPdfStructure(std::string_view(gibibyte.constData(), gibibyte.size())).reason,
                 "content_too_large");
}

// Encrypted files as writers make them, which the engine opens with the empty password: each is
// decrypted and counted. A file that needs another password is not refused here but left to the
// engine, with object streams as without.
TEST(PdfStructure, ReadsEncryptedFilesAsTheEngineOpensThem) {
    using V = PdfStructure::Verdict;
    for (const auto& [name, file] : hostilepdfs::encryptedVariantPdfs()) {
        SCOPED_TRACE(name);
        const PdfStructure found = checkPdfStructure(std::string_view(file.constData(), file.size()));
        EXPECT_EQ(found.verdict, V::Pages);
        EXPECT_EQ(found.pages, 2);
        EXPECT_STREQ(found.reason, "");
    }
    for (const auto& [name, file] : hostilepdfs::passwordPdfs()) {
        SCOPED_TRACE(name);
        const PdfStructure found = checkPdfStructure(std::string_view(file.constData(), file.size()));
        EXPECT_EQ(found.verdict, V::Unknown);
        EXPECT_STREQ(found.reason, "");
    }
}

}  // namespace
}  // namespace pdf_structure_test
