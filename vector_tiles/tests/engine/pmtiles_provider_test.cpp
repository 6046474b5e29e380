/*
 * Drives the PMTiles provider from opening an archive to loading tiles, against a scripted HTTP
 * client that serves an archive from memory. The client records each request and can rewrite, hold
 * or fail the answers, so the tests can check the number of requests as well as the bytes. Opening
 * reads a first block with the header and usually the root directory. Loading goes from the tile
 * id through the root and any leaves to the tile bytes. Failed opens throw, while failed loads
 * come back as a response and leave a line in the log.
 */
#include "core/gzip.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"
#include "tile_providers.h"

#include "engine_test_support.h"
#include "pmtiles_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

using vt::CancellationToken;
using vt::PmTilesVectorTileProvider;
using vt::TileKey;
using vt::TileResponse;
using vttest::ScriptedClient;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace pmtiles_provider_test {
namespace {

// Appears in the cache key and at the end of transport and status errors, so the expected texts
// are built from it.
const QString kUrl = QStringLiteral("file:///region.pmtiles");

// Zooms 0..3 in full; zoom 3 has long stretches of identical "sea" tiles, so runs appear.
std::vector<vttest::WriterTile> sampleTiles() {
    // Filled by zoom, then x, then y. Tile z/x/y therefore has the index (tiles in lower zooms) +
    // x * 2^z + y, which later tests use to look up the expected bytes.
    std::vector<vttest::WriterTile> tiles;
    for (int z = 0; z <= 3; ++z) {
        for (int x = 0; x < (1 << z); ++x) {
            for (int y = 0; y < (1 << z); ++y) {
                // The repeat count varies the lengths from one to five copies, so wrong offsets or
                // lengths show up as wrong bytes. Sea tiles with the same count are identical:
                // 3/2/7 and 3/5/4 both have x + y = 9 and get five copies.
                QByteArray bytes = z == 3 && y >= 4 ? QByteArray("sea")
                                                    : QStringLiteral("tile %1/%2/%3").arg(z).arg(x).arg(y).toUtf8();
                tiles.push_back({z, x, y, bytes.repeated(1 + (x + y) % 5)});
            }
        }
    }
    return tiles;
}

struct Opened {
    std::shared_ptr<ScriptedClient> client;
    std::shared_ptr<PmTilesVectorTileProvider> provider;
    // Shared with the provider's logger, so a test can read lines written long after the archive
    // was opened.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

Opened openArchive(const QByteArray& archive) {
    Opened o;
    o.client = std::make_shared<ScriptedClient>(kUrl, archive);
    // The logger captures this copy of the pointer and not the local struct, which is gone once
    // the function returns.
    auto log = o.log;
    o.provider = thxtest::runTask(
        PmTilesVectorTileProvider::open(kUrl, o.client, vt::Logger([log](const QString& m) { log->append(m); })));
    return o;
}

// Without a token the load gets a fresh one that nobody cancels.
TileResponse load(PmTilesVectorTileProvider& provider, TileKey key, vt::CancellationTokenPtr token = nullptr) {
    return thxtest::runTask(provider.load(key, token ? token : CancellationToken::create()));
}

QByteArray dataOf(const TileResponse& response) {
    if (const auto* data = std::get_if<vt::TileResponseData>(&response)) return data->bytes;
    // The text names the variant's index, so a failed comparison shows which kind of answer came
    // instead of data.
    return QByteArray("<not data: ") + QByteArray::number(static_cast<int>(response.index())) + ">";
}

template <typename T>
bool is(const TileResponse& response) {
    return std::holds_alternative<T>(response);
}

// The setup runs before the open, so it can affect the very first request. The result is what(),
// with the class name in front for the format and gzip errors. An archive that opens gives a
// marker that matches no error.
QString openError(const QByteArray& archive, const std::function<void(ScriptedClient&)>& setup = {}) {
    auto client = std::make_shared<ScriptedClient>(kUrl, archive);
    if (setup) setup(*client);
    try {
        thxtest::runTask(PmTilesVectorTileProvider::open(kUrl, client));
    } catch (const std::exception& e) {
        return QString::fromStdString(e.what());
    }
    return QStringLiteral("<opened>");
}

}  // namespace

TEST(PmTilesProvider, EveryTileReadsBackByteForByte) {
    struct Variant {
        const char* name;
        vttest::WriterOptions options;
        int expectedOpenRequests;
    };
    auto opts = [](bool gzip, std::size_t leafSize, int levels, bool runs, std::size_t padding) {
        vttest::WriterOptions o;
        o.gzipDirectories = gzip;
        o.leafSize = leafSize;
        o.leafLevels = levels;
        o.runLengths = runs;
        o.rootPadding = padding;
        o.minZoom = 0;
        // One zoom above the highest sample tile. Zoom 4 is thus inside the announced range but
        // empty, so its miss has to come from the directory and not from the zoom check.
        o.maxZoom = 4;
        return o;
    };
    // The last number is how many requests the open may take. One is enough when the root ends
    // within the first block; 20000 bytes of padding push it past 16384 and force a second read.
    const Variant variants[] = {
        {"root only, plain", opts(false, 0, 1, true, 0), 1},
        {"root only, gzip", opts(true, 0, 1, true, 0), 1},
        {"no runs", opts(false, 0, 1, false, 0), 1},
        {"leaves, plain", opts(false, 8, 1, true, 0), 1},
        {"leaves, gzip", opts(true, 8, 1, true, 0), 1},
        {"two leaf levels, gzip", opts(true, 4, 2, true, 0), 1},
        {"root beyond the first block", opts(false, 8, 1, true, 20000), 2},
    };
    const auto tiles = sampleTiles();
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        auto o = openArchive(vttest::writeArchive(tiles, v.options));
        EXPECT_EQ(static_cast<int>(o.client->requests.size()), v.expectedOpenRequests);
        // Both ends of an HTTP range are inclusive, so this asks for 16384 bytes.
        EXPECT_EQ(o.client->rangeOf(0), "bytes=0-16383");
        EXPECT_EQ(o.provider->minZoom(), 0);
        EXPECT_EQ(o.provider->maxZoom(), 4);
        EXPECT_EQ(o.provider->cacheKey(), "pmtiles:" + kUrl);
        for (const auto& t : tiles)
            EXPECT_EQ(dataOf(load(*o.provider, {t.z, t.x, t.y})), t.bytes) << t.z << "/" << t.x << "/" << t.y;
        EXPECT_TRUE(is<vt::TileResponseNotFound>(load(*o.provider, {4, 3, 3})));  // in range, not stored
        // A tile that is simply not stored is a normal answer and must not fill the log.
        EXPECT_TRUE(o.log->isEmpty()) << o.log->join('\n').toStdString();
    }
}

TEST(PmTilesProvider, LeafDirectoriesAreReadOnceAndCached) {
    vttest::WriterOptions options;
    options.leafSize = 16;
    auto o = openArchive(vttest::writeArchive(sampleTiles(), options));
    const auto before = o.client->requests.size();
    EXPECT_EQ(dataOf(load(*o.provider, {3, 0, 0})).left(4), "tile");
    // The root was read at the open and is not fetched again.
    EXPECT_EQ(o.client->requests.size(), before + 2);  // leaf + tile
    // 3/0/0 and 3/0/1 both belong to the first four ids of zoom 3, 21 to 24, and share a leaf.
    // Only the tile itself costs a request now.
    load(*o.provider, {3, 0, 1});
    EXPECT_EQ(o.client->requests.size(), before + 3);  // the leaf came from the cache
}

TEST(PmTilesProvider, OutOfRangeKeysAnswerNotFoundWithoutRequests) {
    vttest::WriterOptions options;
    // The sample tiles still include 0/0/0. Not found for that key shows that the header's zoom
    // range decides before any directory is searched.
    options.minZoom = 1;
    options.maxZoom = 3;
    auto o = openArchive(vttest::writeArchive(sampleTiles(), options));
    const auto before = o.client->requests.size();
    // Zoom 27 has no tile id and would throw in zxyToTileId, so the range check has to come before
    // the id is computed.
    for (const TileKey key : {TileKey{0, 0, 0}, TileKey{4, 0, 0}, TileKey{27, 0, 0}}) {
        EXPECT_TRUE(is<vt::TileResponseNotFound>(load(*o.provider, key)));
    }
    EXPECT_EQ(o.client->requests.size(), before);
}

TEST(PmTilesProvider, HostsThatShortenOrIgnoreRanges) {
    const auto tiles = sampleTiles();
    const auto archive = vttest::writeArchive(tiles);
    // The whole archive fits into the first block, so the cases below do not depend on a second
    // read for the root.
    ASSERT_LT(archive.size(), 16384);

    // A host that always answers 200 with the whole archive is served by slicing.
    {
        auto client = std::make_shared<ScriptedClient>(kUrl, archive);
        // The range is ignored and each answer starts at byte 0. The provider has to cut out the
        // part it asked for, or every tile would begin with the header.
        client->rewrite = [&](const platform::HttpHeaders&, platform::HttpResponse) {
            return platform::HttpResponse{200, archive};
        };
        auto provider = thxtest::runTask(PmTilesVectorTileProvider::open(kUrl, client));
        for (const auto& t : tiles) EXPECT_EQ(dataOf(load(*provider, {t.z, t.x, t.y})), t.bytes);
    }
    // A 416 on the first block leads to one request without a range.
    {
        auto client = std::make_shared<ScriptedClient>(kUrl, archive);
        client->rewrite = [](const platform::HttpHeaders& h, platform::HttpResponse r) {
            // Refuses only the opening range; later tile reads are answered normally. This shows
            // that the fallback does not give up ranges for good.
            if (platform::headerField(h, "range") == "bytes=0-16383") return platform::HttpResponse{416, {}};
            return r;
        };
        auto provider = thxtest::runTask(PmTilesVectorTileProvider::open(kUrl, client));
        ASSERT_EQ(client->requests.size(), 2u);
        EXPECT_FALSE(client->requests[1].contains("range"));
        // Index 12: five tiles in zooms 0 and 1, then x = 1 times 4 rows, then y = 3.
        EXPECT_EQ(dataOf(load(*provider, {2, 1, 3})), tiles[1 + 4 + 1 * 4 + 3].bytes);
    }
    // 416 twice, or any other status, fails with the first status.
    EXPECT_EQ(openError(archive,
                        [](ScriptedClient& c) {
                            // The retry without a range is refused too, so the open has to end
                            // with an error instead of asking again.
                            c.rewrite = [](const platform::HttpHeaders&, platform::HttpResponse) {
                                return platform::HttpResponse{416, {}};
                            };
                        }),
              "HTTP 416 for range request (" + kUrl + ")");
    EXPECT_EQ(openError(archive,
                        [](ScriptedClient& c) {
                            c.rewrite = [](const platform::HttpHeaders&, platform::HttpResponse) {
                                return platform::HttpResponse{500, {}};
                            };
                        }),
              "HTTP 500 for range request (" + kUrl + ")");
    // A transport failure has no status, so its own text is passed on with the URL added.
    EXPECT_EQ(openError(archive, [](ScriptedClient& c) { c.failWith = "connection refused"; }),
              "connection refused (" + kUrl + ")");
}

TEST(PmTilesProvider, RangeIgnoredWithShortBodyIsAnError) {
    vttest::WriterOptions options;
    options.rootPadding = 20000;  // the root needs a second request
    const auto archive = vttest::writeArchive(sampleTiles(), options);
    EXPECT_EQ(openError(archive,
                        [&](ScriptedClient& c) {
                            c.rewrite = [&](const platform::HttpHeaders&, platform::HttpResponse) {
                                // 17000 bytes cover the first block of 16384, so the first read
                                // succeeds by slicing. The padded root lies further back, and the
                                // second read cannot be served from this body.
                                return platform::HttpResponse{200, archive.left(17000)};
                            };
                        }),
              "RangeNotSupported: host returned 200 with a short body for a range request");

    auto o = openArchive(vttest::writeArchive(sampleTiles()));
    // Set only after the open has succeeded, so the four-byte body hits the tile read and nothing
    // else.
    o.client->rewrite = [](const platform::HttpHeaders&, platform::HttpResponse) {
        return platform::HttpResponse{200, "tiny"};
    };
    EXPECT_TRUE(is<vt::TileResponseError>(load(*o.provider, {1, 0, 0})));
    // One line comes from the rejected range request and one from the tile load that failed
    // because of it. The second names the tile by its id, and 1/0/0 has id 1.
    ASSERT_EQ(o.log->size(), 2);
    EXPECT_EQ(o.log->at(0), "pmtiles range request rejected: host returned 200 with a short body for a range request");
    EXPECT_TRUE(o.log->at(1).startsWith("pmtiles tile 1 failed: RangeNotSupported: ")) << o.log->at(1).toStdString();
}

TEST(PmTilesProvider, ArchivesThatDoNotOpen) {
    const auto good = vttest::writeArchive(sampleTiles());
    QByteArray badCompression = good;
    // Bytes 97 and 98 of the header hold the directory and the tile compression. Both are checked
    // at the open, so an archive whose tiles could not be unpacked is refused before the first
    // load.
    badCompression[97] = 3;
    QByteArray badTileCompression = good;
    badTileCompression[98] = 0;
    QByteArray badGzip = vttest::writeArchive(sampleTiles(), {.gzipDirectories = true});
    // The gzip root starts right behind the 127-byte header. Bytes 12 and 13 are past its own
    // ten-byte gzip header, so the damage is in the compressed data.
    badGzip[127 + 12] = static_cast<char>(badGzip[127 + 12] ^ 0xff);
    badGzip[127 + 13] = static_cast<char>(badGzip[127 + 13] ^ 0xff);
    struct Case {
        const char* name;
        QByteArray archive;
        QString error;
    };
    const Case cases[] = {
        {"too short", good.left(100), "PmTilesException: archive shorter than the 127-byte header"},
        {"bad magic", "X" + good.mid(1), "PmTilesException: not a PMTiles archive (bad magic)"},
        {"internal compression", badCompression, "PmTilesException: unsupported compression 3 (only none and gzip)"},
        {"tile compression", badTileCompression, "PmTilesException: unsupported compression 0 (only none and gzip)"},
        // Only the first block may come back short; the root's own read must be whole.
        {"root cut short", good.left(140), "HTTP 206 with 13 of "},
    };
    // Compared by prefix because the expected root length after "of" depends on the writer. The 13
    // is what remains of the root: 140 - 127.
    for (const auto& c : cases)
        EXPECT_TRUE(openError(c.archive).startsWith(c.error)) << c.name << ": " << openError(c.archive).toStdString();
    // Kept out of the table because the rest of the message depends on where the inflater notices
    // the damage.
    EXPECT_TRUE(openError(badGzip).startsWith("GzipException: ")) << openError(badGzip).toStdString();
}

TEST(PmTilesProvider, LeafLevelsBelowTheRoot) {
    vttest::WriterOptions two;
    // Very small leaves, so that the sample tiles need many of them and a second level really
    // appears.
    two.leafSize = 3;
    two.leafLevels = 2;
    auto o = openArchive(vttest::writeArchive(sampleTiles(), two));
    EXPECT_EQ(dataOf(load(*o.provider, {3, 5, 2})).left(4), "tile");

    vttest::WriterOptions three = two;
    three.leafLevels = 3;
    auto deep = openArchive(vttest::writeArchive(sampleTiles(), three));
    const auto before = deep.client->requests.size();
    // The search ends after the third leaf read and the answer is not found, not an error. A fixed
    // depth keeps a long chain of leaf pointers from causing request after request.
    EXPECT_TRUE(is<vt::TileResponseNotFound>(load(*deep.provider, {3, 5, 2})));
    EXPECT_EQ(deep.client->requests.size(), before + 3);  // three leaf reads, no tile read
}

TEST(PmTilesProvider, ConcurrentLoadsShareOneRead) {
    auto o = openArchive(vttest::writeArchive(sampleTiles()));
    const auto before = o.client->requests.size();
    // Answers are kept back until releaseAll(), so the second load starts while the first one's
    // read is still out.
    o.client->hold = true;
    auto a = CancellationToken::create();
    auto b = CancellationToken::create();
    auto first = vttest::start(o.provider->load({2, 1, 1}, a));
    auto second = vttest::start(o.provider->load({2, 1, 1}, b));
    EXPECT_EQ(o.client->requests.size(), before + 1);
    a->cancel();  // b still wants it
    o.client->releaseAll();
    ASSERT_TRUE(first->done && second->done);
    // Index 10: five tiles in the lower zooms, then x = 1 times 4, then y = 1.
    EXPECT_EQ(dataOf(*second->value), sampleTiles()[1 + 4 + 4 + 1].bytes);
    // The first load was cancelled during the read and still gets the bytes, because the token is
    // not looked at again once they are in.
    EXPECT_EQ(dataOf(*first->value), dataOf(*second->value));

    // Both cancelled while the read is out: the read finishes, the answer is still the data
    // (no checkpoint after the bytes are in); cancelled before the read: cancelled.
    auto c = CancellationToken::create();
    auto late = vttest::start(o.provider->load({2, 0, 0}, c));
    c->cancel();
    o.client->releaseAll();
    EXPECT_TRUE(late->done);
    auto cancelled = CancellationToken::create();
    cancelled->cancel();
    // Here the token was cancelled before the load began, so the answer is cancelled, unlike the
    // load above whose read was already out.
    EXPECT_TRUE(is<vt::TileResponseCancelled>(thxtest::runTask(o.provider->load({2, 0, 1}, cancelled))));
}

TEST(PmTilesProvider, FailureAfterCancellationIsCancelled) {
    auto o = openArchive(vttest::writeArchive(sampleTiles()));
    o.client->hold = true;
    // The held request will end with this error when it is released, which is after the token was
    // cancelled.
    o.client->failWith = "reset";
    auto token = CancellationToken::create();
    auto pending = vttest::start(o.provider->load({1, 1, 0}, token));
    token->cancel();
    o.client->releaseAll();
    ASSERT_TRUE(pending->done);
    // Cancellation takes precedence over the failure. Nobody waits for this tile any more, so the
    // error is neither reported nor logged.
    EXPECT_TRUE(is<vt::TileResponseCancelled>(*pending->value));
    EXPECT_TRUE(o.log->isEmpty());

    // failWith is still set, so the same tile fails again, this time with a live token. That gives
    // an error and one log line; 1/1/0 has id 4.
    o.client->hold = false;
    EXPECT_TRUE(is<vt::TileResponseError>(load(*o.provider, {1, 1, 0})));
    ASSERT_EQ(o.log->size(), 1);
    EXPECT_EQ(o.log->at(0), "pmtiles tile 4 failed: reset (" + kUrl + ")");
}

TEST(PmTilesProvider, DisposeDuringALeafRead) {
    vttest::WriterOptions options;
    options.leafSize = 16;
    auto o = openArchive(vttest::writeArchive(sampleTiles(), options));
    o.client->hold = true;
    auto first = vttest::start(o.provider->load({3, 0, 0}, CancellationToken::create()));
    // 3/1/0 is in the same group of four ids as 3/0/0, so both loads need the same leaf and wait
    // for one request.
    auto second = vttest::start(o.provider->load({3, 1, 0}, CancellationToken::create()));
    const auto leafRequests = o.client->pendingCount();
    EXPECT_EQ(leafRequests, 1u);  // one leaf read shared by both tiles
    o.provider->dispose();
    // A second call must change nothing, so owners do not have to keep track of who disposed
    // first.
    o.provider->dispose();
    o.client->releaseAll();
    ASSERT_TRUE(first->done && second->done);
    // When the leaf arrives, a further read would be needed for the tile. A disposed provider does
    // not start one, so both loads end as cancelled.
    EXPECT_TRUE(is<vt::TileResponseCancelled>(*first->value));
    EXPECT_TRUE(is<vt::TileResponseCancelled>(*second->value));
    EXPECT_TRUE(o.provider->isDisposed());

    // After disposal: not found outside the range, cancelled inside, no requests.
    const auto before = o.client->requests.size();
    // The zoom range is checked before disposal, so a key outside it gets the same answer as on a
    // live provider.
    EXPECT_TRUE(is<vt::TileResponseNotFound>(load(*o.provider, {20, 0, 0})));
    EXPECT_TRUE(is<vt::TileResponseCancelled>(load(*o.provider, {3, 0, 0})));
    EXPECT_EQ(o.client->requests.size(), before);
}

TEST(PmTilesProvider, DisposeLetsATileOnItsWayArrive) {
    auto o = openArchive(vttest::writeArchive(sampleTiles()));
    o.client->hold = true;
    // The root was read at the open and leads straight to the tile, so the held request is for the
    // tile bytes. That is the last step, and disposal does not take the result away, unlike the
    // leaf read above.
    auto pending = vttest::start(o.provider->load({0, 0, 0}, CancellationToken::create()));
    o.provider->dispose();
    o.client->releaseAll();
    ASSERT_TRUE(pending->done);
    // 0/0/0 has a repeat count of 1, so its text appears once.
    EXPECT_EQ(dataOf(*pending->value), "tile 0/0/0");
}

TEST(PmTilesProvider, TileProvidersLookUpByName) {
    auto o = openArchive(vttest::writeArchive(sampleTiles()));
    const vt::TileProviders providers({{QStringLiteral("base"), o.provider}});
    // The lookup returns the same shared provider that was put in; an unknown name gives null and
    // adds no entry.
    EXPECT_EQ(providers["base"], o.provider);
    EXPECT_EQ(providers["other"], nullptr);
    EXPECT_EQ(providers.providers().size(), 1u);
}
}  // namespace pmtiles_provider_test
