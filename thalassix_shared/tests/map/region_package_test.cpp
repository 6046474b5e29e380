// The built-in package description: its rules, that it describes the included copy and the
// served ZIP byte for byte, and the checks on a package ZIP's entries.

#include "region_fixture.h"

#include "core/util.h"

#include <zlib.h>

namespace thxmap {
namespace {

using thalassix::MapPackageSpec;

// Each case changes one thing in a copy of the valid description and compares the code of the
// resulting error. An empty code means that the check raised nothing.
TEST(RegionPackage, DescriptionRules) {
    const MapPackageSpec good = thalassix::builtinMapPackageSpec(QStringLiteral("https://thalassix.app"));
    struct Case {
        const char* what;
        std::function<void(MapPackageSpec&)> edit;
        const char* code;
    };
    // The unedited description comes first: if it failed, the refusals below would say nothing
    // about their edits.
    const std::vector<Case> cases{
        {"the built-in description", [](MapPackageSpec&) {}, ""},
        {"upper-case id", [](MapPackageSpec& s) { s.id = QStringLiteral("Sharm"); }, "invalid_map_package"},
        {"empty id", [](MapPackageSpec& s) { s.id.clear(); }, "invalid_map_package"},
        {"id of 81 characters", [](MapPackageSpec& s) { s.id = QString(81, QLatin1Char('a')); }, "invalid_map_package"},
        {"sizes above 50 MiB together",
         [](MapPackageSpec& s) {
             // Each size alone stays below the limit of 52,428,800 bytes, but the two together
             // make 60,000,000, so this case fails on the sum and not on a single file.
             s.files[1].size = 30000000;
             s.files[2].size = 30000000;
         },
         "invalid_map_package"},
        {"one file of exactly 50 MiB and little else",
         [](MapPackageSpec& s) {
             // With one file left, the sum is that file's size and equals the limit exactly. The
             // limit is therefore inclusive.
             s.files.resize(1);
             s.files[0].size = thalassix::kMapPackageMaxBytes;
         },
         ""},
        {"two files share a name", [](MapPackageSpec& s) { s.files[2].name = s.files[3].name; }, "invalid_map_package"},
        {"name with ..", [](MapPackageSpec& s) { s.files[2].name = QStringLiteral("a..json"); }, "invalid_map_package"},
        {"name with a slash", [](MapPackageSpec& s) { s.files[2].name = QStringLiteral("a/b.json"); },
         "invalid_map_package"},
        {"name with a space", [](MapPackageSpec& s) { s.files[2].name = QStringLiteral("a b.json"); },
         "invalid_map_package"},
        {"size 0", [](MapPackageSpec& s) { s.files[4].size = 0; }, "invalid_map_package"},
        {"upper-case digest", [](MapPackageSpec& s) { s.files[3].sha256 = s.files[3].sha256.toUpper(); },
         "invalid_map_package"},
        {"short digest", [](MapPackageSpec& s) { s.files[3].sha256.chop(1); }, "invalid_map_package"},
        {"empty ZIP digest (no download, still valid)", [](MapPackageSpec& s) { s.zipSha256.clear(); }, ""},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        MapPackageSpec spec = good;
        c.edit(spec);
        EXPECT_EQ(codeOf([&] { thalassix::checkMapPackageSpec(spec); }), c.code) << c.what;
    }
}

TEST(RegionPackage, DescriptionMatchesTheIncludedCopyAndTheServedZip) {
    const MapPackageSpec& spec = thalassix::builtinMapPackageSpec();
    EXPECT_EQ(spec.id, QStringLiteral("sharm-el-sheikh-20261008-1"));
    EXPECT_TRUE(spec.zipUrl.endsWith(QStringLiteral("/maps/packages/sharm-el-sheikh-20261008-1.zip")));
    ASSERT_EQ(spec.files.size(), 5u);
    const QStringList names{QStringLiteral("manifest.json"), QStringLiteral("sharm-el-sheikh.pmtiles"),
                            QStringLiteral("sites.geojson"), QStringLiteral("species.json"),
                            QStringLiteral("attribution.json")};
    // These are the files that come with the app. The loop below compares them with the
    // description, and the end of the test compares them with the unpacked ZIP.
    const auto files = bundledFiles();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < spec.files.size(); ++i) {
        const auto& file = spec.files[i];
        // The order counts as well as the names, because the fingerprint check below takes the
        // first file to be the manifest.
        EXPECT_EQ(file.name, names[qsizetype(i)]);
        // A missing file ends the test here, as the lookups below would otherwise compare an empty
        // value.
        ASSERT_TRUE(files.contains(file.name));
        EXPECT_EQ(files[file.name].size(), file.size) << file.name.toStdString();
        EXPECT_EQ(thalassix::sha256Hex(files[file.name]), file.sha256.toStdString()) << file.name.toStdString();
        total += file.size;
    }
    // The package size is the sum of the unpacked files; the size of the ZIP is a separate field.
    EXPECT_EQ(spec.bytes(), total);
    // The fingerprint is the digest of manifest.json, so a package with a changed manifest gets
    // another fingerprint.
    EXPECT_EQ(spec.fingerprint(), spec.files[0].sha256);
    // A few MB at most, so the app stays small.
    EXPECT_LT(total, 4 * 1024 * 1024);

    const QByteArray zip = bundledZip();
    EXPECT_EQ(zip.size(), spec.zipSize);
    EXPECT_EQ(thalassix::sha256Hex(zip), spec.zipSha256.toStdString());
    // Unpacking must give the same names and bytes as the included copy, so both ways of getting
    // the package end in the same content.
    EXPECT_EQ(thalassix::unpackMapPackageZip(zip, spec), files);
}

// A ZIP of stored entries; `unixModes` gives an entry's file type and permissions (0 for none).
QByteArray storedZip(const std::vector<std::tuple<QByteArray, QByteArray, std::uint32_t>>& entries) {
    // Appends the low n bytes of v, lowest first, as ZIP wants its numbers. For example,
    // 0x04034b50 in 4 bytes becomes 50 4b 03 04, the "PK" mark of a local header.
    auto le = [](QByteArray& out, std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out.append(char((v >> (8 * i)) & 0xFF));
    };
    QByteArray out;
    QByteArray central;
    for (const auto& [name, bytes, mode] : entries) {
        // The checksum is computed from the bytes given, so an entry with altered content is still
        // a well-formed ZIP entry and has to be refused for another reason.
        const auto crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size())));
        // Taken before the local header is written, because the central directory must point at
        // the start of that header.
        const auto offset = std::uint32_t(out.size());
        // The 26 bytes that the local and the central header have in common, from the needed
        // version to the length of the extra field. They must directly follow the signature in the
        // local header, and the "made by" version in the central one.
        auto common = [&](QByteArray& h) {
            le(h, 20, 2), le(h, 0, 2), le(h, 0, 2), le(h, 0, 2), le(h, 0, 2), le(h, crc, 4);
            // Method 0 stores the bytes unchanged, so the compressed and the uncompressed size are
            // the same number.
            le(h, std::uint64_t(bytes.size()), 4), le(h, std::uint64_t(bytes.size()), 4),
                le(h, std::uint64_t(name.size()), 2), le(h, 0, 2);
        };
        le(out, 0x04034b50, 4);
        common(out);
        out += name + bytes;
        le(central, 0x02014b50, 4);
        // The high byte 3 marks the entry as made on Unix. This tells a reader to look for file
        // type and permissions in the upper half of the external attributes.
        le(central, (3 << 8) | 20, 2);
        common(central);
        // The mode goes into the upper 16 bits: 0100644 is 0x81A4 and is written as 0x81A40000.
        // The last field is the offset noted above.
        le(central, 0, 2), le(central, 0, 2), le(central, 0, 2), le(central, std::uint64_t(mode) << 16, 4),
            le(central, offset, 4);
        central += name;
    }
    // The start of the central directory, which has to be read before the directory is appended.
    const auto at = std::uint32_t(out.size());
    out += central;
    // The end record holds the entry count twice, for this disk and for the whole archive, which
    // are equal in a single-part ZIP.
    le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, entries.size(), 2), le(out, entries.size(), 2);
    le(out, std::uint64_t(central.size()), 4), le(out, at, 4), le(out, 0, 2);
    return out;
}

TEST(RegionPackage, ZipEntriesMustBeExactlyTheDescribedRegularFiles) {
    const QByteArray a = "alpha";
    const QByteArray b = "bravo!";
    MapPackageSpec spec;
    spec.id = QStringLiteral("test-1");
    // The sizes are 5 and 6 bytes. The ZIP's own size and digest stay unset, since unpacking is
    // called directly here and the cases concern the entries alone.
    spec.files = {{QStringLiteral("a.json"), a.size(), QString::fromStdString(thalassix::sha256Hex(a))},
                  {QStringLiteral("b.json"), b.size(), QString::fromStdString(thalassix::sha256Hex(b))}};
    // Octal, as in Unix: 0100000 is the type of a regular file and 0644 its permissions. Below,
    // 0120777 is a symbolic link and 040755 a folder.
    constexpr std::uint32_t regular = 0100644;
    struct Case {
        const char* what;
        std::vector<std::tuple<QByteArray, QByteArray, std::uint32_t>> entries;
        const char* code;
    };
    // Some wrong cases agree with the description in all but one respect. The repeated name still
    // gives two entries, so counting is not enough, and "alpha" with an "x" has 6 bytes instead of
    // 5. A mode of 0 states no file type and is accepted.
    const std::vector<Case> cases{
        {"the two files", {{"a.json", a, regular}, {"b.json", b, regular}}, ""},
        {"without a mode", {{"a.json", a, 0}, {"b.json", b, regular}}, ""},
        {"one missing", {{"a.json", a, regular}}, "invalid_map_package"},
        {"one more", {{"a.json", a, regular}, {"b.json", b, regular}, {"c.json", b, regular}}, "invalid_map_package"},
        {"twice the same name", {{"a.json", a, regular}, {"a.json", a, regular}}, "invalid_map_package"},
        {"a name in a folder", {{"a.json", a, regular}, {"x/b.json", b, regular}}, "invalid_map_package"},
        {"a symbolic link", {{"a.json", a, regular}, {"b.json", b, 0120777}}, "invalid_map_package"},
        {"a folder entry", {{"a.json", a, regular}, {"b.json", b, 040755}}, "invalid_map_package"},
        {"another size", {{"a.json", a + "x", regular}, {"b.json", b, regular}}, "invalid_map_package"},
    };
    for (const Case& c : cases) {
        QMap<QString, QByteArray> files;
        const std::string code = codeOf([&] { files = thalassix::unpackMapPackageZip(storedZip(c.entries), spec); });
        EXPECT_EQ(code, c.code) << c.what;
        // After an error the map was never assigned, so content is compared just for the accepted
        // cases.
        if (code.empty()) {
            EXPECT_EQ(files.value(QStringLiteral("b.json")), b) << c.what;
        }
    }
    // Not a ZIP at all is a format error.
    EXPECT_THROW(thalassix::unpackMapPackageZip(QByteArray("not a zip archive at all, really"), spec),
                 thalassix::FormatError);
}

}  // namespace
}  // namespace thxmap
