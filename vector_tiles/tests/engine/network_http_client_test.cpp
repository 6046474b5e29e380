/*
 * Runs the network client against small local HTTP servers, each with a handler that decides the
 * answer. The tests cover the request as the server sees it, the addresses the client refuses, and
 * how timeouts, oversized bodies and broken transfers turn into HttpClientException, while any
 * complete answer is returned with its status. The last test puts a tile provider on top of the
 * client and reads a whole archive through it. Each server must be started before its origin is
 * used.
 */
#include "http_client/network_http_client.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include "heap_peak.h"
#include "pmtiles_writer.h"
#include "test_support.h"
#include "tiny_http_server.h"

#include <gtest/gtest.h>

using platform::HttpClientException;
using platform::NetworkHttpClient;

namespace {

// Gives the exception's message, or "<answered>" when the request went through, which matches none
// of the expected messages. Other exception types escape and fail the test.
QString failureOf(NetworkHttpClient& client, const QString& url) {
    try {
        thxtest::runTask(client.get(url, {}));
    } catch (const HttpClientException& e) {
        return e.message();
    }
    return QStringLiteral("<answered>");
}

}  // namespace

TEST(NetworkHttpClient, RangeRequestSendsIdentityAndGetsTheAnswer) {
    vttest::TinyHttpServer server([](const vttest::TinyRequest&) {
        return vttest::TinyAnswer{206, "abcdef", {}, false};
    });
    ASSERT_TRUE(server.start());
    NetworkHttpClient client;
    // A byte range includes both ends, so 10-15 asks for six bytes, the length of "abcdef".
    const auto response = thxtest::runTask(client.get(server.origin() + "/a.pmtiles", {{"range", "bytes=10-15"}}));
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, "abcdef");
    ASSERT_EQ(server.requests.size(), 1u);
    EXPECT_EQ(server.requests[0].method, "GET");
    EXPECT_EQ(server.requests[0].target, "/a.pmtiles");
    EXPECT_EQ(server.requests[0].headers.value("range"), "bytes=10-15");
    // The test passes only the range header, so the client adds this one itself. Offsets in a
    // range have to refer to the stored bytes, which a compressed transfer would upset.
    EXPECT_EQ(server.requests[0].headers.value("accept-encoding"), "identity");
}

TEST(NetworkHttpClient, RedirectsAreAnsweredNotFollowed) {
    vttest::TinyHttpServer server([](const vttest::TinyRequest&) {
        return vttest::TinyAnswer{302, {}, {{"Location", "/elsewhere"}}, false};
    });
    ASSERT_TRUE(server.start());
    NetworkHttpClient client;
    EXPECT_EQ(thxtest::runTask(client.get(server.origin() + "/a", {})).status, 302);
    // A second request would mean that the Location had been followed.
    EXPECT_EQ(server.requests.size(), 1u);
}

TEST(NetworkHttpClient, RefusedAddressesAndFailures) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const auto& c :
         {Case{"https://tiles.example.org/a.pmtiles", true}, Case{"http://127.0.0.1:8080/a", true},
          Case{"http://tiles.example.org/a", false}, Case{"http://localhost/a", false},
          Case{"file:///a.pmtiles", false}, Case{"ftp://127.0.0.1/a", false}, Case{"not a url", false}}) {
        EXPECT_EQ(NetworkHttpClient::isAllowedUrl(c.url), c.allowed) << c.url;
    }
    NetworkHttpClient client;
    EXPECT_EQ(failureOf(client, "http://tiles.example.org/a"), "only https addresses are allowed");

    // Nobody listens on a port that was just given up.
    QString origin;
    {
        vttest::TinyHttpServer gone([](const vttest::TinyRequest&) { return vttest::TinyAnswer{}; });
        ASSERT_TRUE(gone.start());
        // Copied out because the server, and with it the port, is gone at the end of this block.
        origin = gone.origin();
    }
    EXPECT_TRUE(failureOf(client, origin + "/a").startsWith("request failed: "));

    vttest::TinyHttpServer silent([](const vttest::TinyRequest&) { return vttest::TinyAnswer{200, {}, {}, true}; });
    ASSERT_TRUE(silent.start());
    // Both limits are set here, so the outcome does not hang on the client's defaults.
    NetworkHttpClient impatient({.connectMs = 300, .transferMs = 5000});
    EXPECT_EQ(failureOf(impatient, silent.origin() + "/a"), "no answer in time");
}

TEST(NetworkHttpClient, AnEndlessBodyEndsAtTheCapWithoutGrowingTheProcess) {
    vttest::TinyHttpServer server([](const vttest::TinyRequest&) {
        return vttest::TinyAnswer{200, {}, {}, false, true};
    });
    ASSERT_TRUE(server.start());
    constexpr std::int64_t cap = 1024 * 1024;
    struct Case {
        const char* name;
        bool ownCap;  // the client's cap for get, or the caller's for getLimited
    };
    for (const Case c : {Case{"client cap", true}, Case{"caller cap", false}}) {
        // In the second case the client keeps its default cap, so the limit passed to getLimited
        // has to stop the body.
        NetworkHttpClient client(platform::HttpTimeouts{}, c.ownCap ? cap : platform::kDefaultMaxBodyBytes);
        // Created after the client and before the request, so the growth read below is that of the
        // transfer.
        thxtest::HeapPeak heap;
        try {
            thxtest::runTask(c.ownCap ? client.get(server.origin() + "/region.zip", {})
                                      : client.getLimited(server.origin() + "/region.zip", {}, cap),
                             60000);
            // A normal return is a failure too: a body cut at the cap must not pass for an answer.
            ADD_FAILURE() << c.name << ": answered";
        } catch (const HttpClientException& e) {
            // Tells the cap apart from a timeout or a lost connection, which raise the same
            // exception type.
            EXPECT_TRUE(e.isTooLarge()) << c.name << ": " << e.message().toStdString();
        }
        // The cap plus one read, the body growing in place, and the client's own objects.
        EXPECT_LE(heap.growth(), std::size_t(3 * cap + 8 * 1024 * 1024)) << c.name;
    }
}

TEST(NetworkHttpClient, ABodyCutShortIsAFailureNotAShortAnswer) {
    vttest::TinyAnswer cut{206, QByteArray(4096, 'b'), {}, false};
    cut.cut = true;
    // The handler refers to cut by reference, so cut has to be declared before the server and
    // outlive it.
    vttest::TinyHttpServer server([&](const vttest::TinyRequest&) { return cut; });
    ASSERT_TRUE(server.start());
    NetworkHttpClient client;
    EXPECT_TRUE(failureOf(client, server.origin() + "/a").startsWith("request failed: "));
    // Within its cap an answer still comes whole, whatever its status.
    vttest::TinyHttpServer whole([](const vttest::TinyRequest&) { return vttest::TinyAnswer{404, "gone", {}, false}; });
    ASSERT_TRUE(whole.start());
    // The cap equals the length of "gone", so a body of exactly the cap is still accepted, and a
    // 404 is returned as an answer, not thrown.
    const auto answer = thxtest::runTask(client.getLimited(whole.origin() + "/a", {}, 4));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "gone");
}

TEST(NetworkHttpClient, ServesAPmTilesArchive) {
    std::vector<vttest::WriterTile> tiles;
    // x * 4 + y gives the 16 tiles distinct contents, "tile-0" to "tile-15", so a wrong lookup
    // cannot go unnoticed.
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) tiles.push_back({2, x, y, QByteArray("tile-") + QByteArray::number(x * 4 + y)});
    vttest::WriterOptions options;
    options.leafSize = 4;
    const auto archive = vttest::writeArchive(tiles, options);
    // Registered under the path alone, because a request's target carries no scheme or host.
    platform::MemoryRangeClient memory(QStringLiteral("/a.pmtiles"), archive);
    vttest::TinyHttpServer server([&](const vttest::TinyRequest& request) {
        platform::HttpHeaders headers;
        // Only the range header matters to the archive; the others are left behind.
        if (request.headers.contains("range"))
            headers.insert("range", QString::fromLatin1(request.headers.value("range")));
        const auto answer = memory.answer(QString::fromLatin1(request.target), headers);
        return vttest::TinyAnswer{answer.status, answer.body, {}, false};
    });
    ASSERT_TRUE(server.start());
    auto client = std::make_shared<NetworkHttpClient>();
    const auto url = server.origin() + "/a.pmtiles";
    auto provider = thxtest::runTask(vt::PmTilesVectorTileProvider::open(url, client));
    // The key is built from the full address, so archives on different servers get different keys.
    EXPECT_EQ(provider->cacheKey(), "pmtiles:" + url);
    for (const auto& t : tiles) {
        const auto response = thxtest::runTask(provider->load({t.z, t.x, t.y}, vt::CancellationToken::create()));
        EXPECT_EQ(std::get<vt::TileResponseData>(response).bytes, t.bytes);
    }
}
