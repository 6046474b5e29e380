// Archives built to break the reader: every one must fail with a clean outcome, never slice
// outside a buffer, never allocate without bound, and never hand out a truncated tile.

#include "core/gzip.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include "engine_test_support.h"
#include "pmtiles_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

using vt::CancellationToken;
using vt::PmTilesVectorTileProvider;
using vt::TileResponse;
using vttest::RawEntry;
using vttest::ScriptedClient;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace pmtiles_hostile_test {
namespace {

const QString kUrl = QStringLiteral("file:///hostile.pmtiles");
constexpr std::uint64_t kMax = 0x7fffffffffffffffULL;

struct Outcome {
    QString openError;  // empty when it opened
    std::optional<TileResponse> response;
    QStringList log;
    std::size_t requests = 0;
    std::size_t requestsForLoad = 0;
};

// Opens the archive and, when it opened, loads the tile 0/0/0.
Outcome run(const QByteArray& archive, const std::function<void(ScriptedClient&)>& afterOpen = {}) {
    Outcome out;
    auto client = std::make_shared<ScriptedClient>(kUrl, archive);
    auto log = std::make_shared<QStringList>();
    try {
        auto provider = thxtest::runTask(
            PmTilesVectorTileProvider::open(kUrl, client, vt::Logger([log](const QString& m) { log->append(m); })));
        const auto opened = client->requests.size();
        if (afterOpen) afterOpen(*client);
        out.response = thxtest::runTask(provider->load({0, 0, 0}, CancellationToken::create()));
        out.requestsForLoad = client->requests.size() - opened;
    } catch (const std::exception& e) {
        out.openError = QString::fromStdString(e.what());
    }
    out.log = *log;
    out.requests = client->requests.size();
    return out;
}

// A root with one leaf pointer for tile id 0 and the given leaf bytes.
QByteArray withLeaf(const QByteArray& leaf, std::uint64_t leafLength, const QByteArray& tileData = "TILE",
                    std::uint8_t compression = 1) {
    auto root = vttest::encodeDirectory({RawEntry{0, 0, leafLength, 0}});
    if (compression == 2) root = vttest::gzip(root);
    vttest::RawHeader header;
    header.internalCompression = compression;
    return vttest::assembleArchive(root, leaf, tileData, header);
}

QByteArray withRoot(const QByteArray& root, const QByteArray& tileData = "TILE") {
    return vttest::assembleArchive(root, {}, tileData);
}

template <typename T>
bool is(const Outcome& o) {
    return o.response && std::holds_alternative<T>(*o.response);
}

}  // namespace

TEST(PmTilesHostile, NegativeAndOverflowingOffsetsAreRejected) {
    // A first entry whose stored offset is 0 would start at -1.
    auto negative = run(withRoot(vttest::encodeDirectoryValues(1, {0}, {1}, {4}, {0})));
    EXPECT_EQ(negative.openError, "PmTilesException: malformed directory (negative offset)");

    // The same inside a leaf: the tile fails, nothing is sliced.
    auto leafNegative = vttest::encodeDirectoryValues(1, {0}, {1}, {4}, {0});
    auto inLeaf = run(withLeaf(leafNegative, static_cast<std::uint64_t>(leafNegative.size())));
    EXPECT_TRUE(is<vt::TileResponseError>(inLeaf));
    ASSERT_EQ(inLeaf.log.size(), 1);
    EXPECT_TRUE(inLeaf.log[0].endsWith("malformed directory (negative offset)"));

    // Tile data offset plus entry offset beyond 2^63 - 1.
    auto far = run(withRoot(vttest::encodeDirectory({RawEntry{0, kMax - 10, 4, 1}})));
    EXPECT_TRUE(is<vt::TileResponseError>(far));
    EXPECT_EQ(far.requestsForLoad, 0u);
    ASSERT_EQ(far.log.size(), 1);
    EXPECT_TRUE(far.log[0].endsWith("malformed directory (offset overflow)")) << far.log[0].toStdString();

    // An offset and length whose sum overflows: the range is refused before it is sent.
    auto wide = run(withRoot(vttest::encodeDirectory({RawEntry{0, 100, kMax, 1}})));
    EXPECT_TRUE(is<vt::TileResponseError>(wide));
    EXPECT_EQ(wide.requestsForLoad, 0u);

    // A header offset with the top bit set.
    auto header = withRoot(vttest::encodeDirectory({RawEntry{0, 0, 4, 1}}));
    header[63] = static_cast<char>(0x80);  // tile data offset, most significant byte
    EXPECT_EQ(run(header).openError, "PmTilesException: malformed header (offset or length out of range)");

    // Tile ids that would wrap around.
    auto wrap = run(withRoot(vttest::encodeDirectoryValues(2, {kMax, 5}, {1, 1}, {4, 4}, {1, 0})));
    EXPECT_EQ(wrap.openError, "PmTilesException: malformed directory (tile id overflow)");

    // A leaf pointer far outside the archive is an error answer, not a crash.
    auto outside = run(vttest::assembleArchive(vttest::encodeDirectory({RawEntry{0, 1u << 30, 50, 0}}), {}, "TILE"));
    EXPECT_TRUE(is<vt::TileResponseError>(outside));
}

TEST(PmTilesHostile, CountsAndInflationAreBounded) {
    // An entry count far beyond what the bytes can hold.
    auto count = run(withRoot(vttest::encodeDirectoryValues(1ULL << 40, {0}, {1}, {4}, {1})));
    EXPECT_EQ(count.openError, "PmTilesException: truncated directory (varint overrun)");

    // A small gzip leaf that inflates beyond the directory cap.
    auto bombBytes = vttest::encodeDirectory({RawEntry{0, 0, 4, 1}});
    bombBytes.append(QByteArray(vt::kMaxInflatedDirectoryBytes + 1, '\0'));
    const auto bomb = vttest::gzip(bombBytes);
    ASSERT_LT(bomb.size(), 100000);
    auto inflated = run(withLeaf(bomb, static_cast<std::uint64_t>(bomb.size()), "TILE", 2));
    EXPECT_TRUE(is<vt::TileResponseError>(inflated));
    ASSERT_EQ(inflated.log.size(), 1);
    EXPECT_TRUE(inflated.log[0].endsWith("inflated data exceeds 16777216 bytes")) << inflated.log[0].toStdString();

    // The same bomb as the root fails the open.
    vttest::RawHeader gz;
    gz.internalCompression = 2;
    EXPECT_EQ(run(vttest::assembleArchive(bomb, {}, "TILE", gz)).openError,
              "GzipException: inflated data exceeds 16777216 bytes");

    // A header that announces a root beyond the cap is refused before the root is fetched.
    auto bigRoot = withRoot(vttest::encodeDirectory({RawEntry{0, 0, 4, 1}}));
    const std::uint64_t length = vt::kMaxInflatedDirectoryBytes + 1;
    for (int i = 0; i < 8; ++i) bigRoot[16 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    auto big = run(bigRoot);
    EXPECT_TRUE(big.openError.startsWith("PmTilesException: directory length 16777217 exceeds"))
        << big.openError.toStdString();
    EXPECT_EQ(big.requests, 1u);

    // A leaf pointer with an oversized length is refused without a request.
    auto bigLeaf = run(withLeaf("", length));
    EXPECT_TRUE(is<vt::TileResponseError>(bigLeaf));
    EXPECT_EQ(bigLeaf.requestsForLoad, 0u);
}

TEST(PmTilesHostile, ZeroLengthTileIsNotFoundWithoutARequest) {
    auto zero = run(withRoot(vttest::encodeDirectory({RawEntry{0, 0, 0, 1}})));
    EXPECT_TRUE(is<vt::TileResponseNotFound>(zero));
    EXPECT_EQ(zero.requestsForLoad, 0u);
    EXPECT_TRUE(zero.log.isEmpty());
}

TEST(PmTilesHostile, ShortOrLongAnswersAreErrors) {
    const QByteArray tile("0123456789");
    const auto plain = withRoot(vttest::encodeDirectory({RawEntry{0, 0, 10, 1}}), tile);
    EXPECT_EQ(std::get<vt::TileResponseData>(*run(plain).response).bytes, tile);

    struct Case {
        const char* name;
        std::function<platform::HttpResponse(platform::HttpResponse)> answer;
    };
    const Case cases[] = {
        {"short",
         [](platform::HttpResponse r) {
             return platform::HttpResponse{206, r.body.left(4)};
         }},
        {"empty",
         [](platform::HttpResponse) {
             return platform::HttpResponse{206, {}};
         }},
        {"long",
         [](platform::HttpResponse r) {
             return platform::HttpResponse{206, r.body + "xx"};
         }},
    };
    for (const auto& c : cases) {
        auto o = run(plain, [&](ScriptedClient& client) {
            client.rewrite = [&](const platform::HttpHeaders&, platform::HttpResponse r) {
                return c.answer(std::move(r));
            };
        });
        EXPECT_TRUE(is<vt::TileResponseError>(o)) << c.name;
        ASSERT_EQ(o.log.size(), 1) << c.name;
        EXPECT_TRUE(o.log[0].contains("for range request")) << o.log[0].toStdString();
    }

    // A leaf that comes back short fails the tile.
    const auto leaf = vttest::encodeDirectory({RawEntry{0, 0, 4, 1}});
    auto shortLeaf = run(withLeaf(leaf, static_cast<std::uint64_t>(leaf.size())), [](ScriptedClient& client) {
        client.rewrite = [](const platform::HttpHeaders&, platform::HttpResponse r) {
            return platform::HttpResponse{206, r.body.left(r.body.size() - 1)};
        };
    });
    EXPECT_TRUE(is<vt::TileResponseError>(shortLeaf));

    // A gzip leaf whose stream does not reach its end within the entry's length.
    const auto packed = vttest::gzip(vttest::encodeDirectory({RawEntry{0, 0, 4, 1}}));
    auto cut = run(withLeaf(packed.left(packed.size() - 6), static_cast<std::uint64_t>(packed.size() - 6), "TILE", 2));
    EXPECT_TRUE(is<vt::TileResponseError>(cut));
    ASSERT_EQ(cut.log.size(), 1);
    EXPECT_TRUE(cut.log[0].endsWith("GzipException: truncated stream")) << cut.log[0].toStdString();
}
}  // namespace pmtiles_hostile_test
