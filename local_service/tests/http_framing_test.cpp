// The loopback server's reading of a request head: every request gets an answer and then the
// connection closes; a head that could be read in two ways is refused before any handler sees it.
// Connections that come in a burst wait to be accepted rather than being dropped.

#include "loopback_server.h"
#include "raw_http.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

namespace framing {

// A server whose handler echoes what it was given.
struct EchoServer {
    int handled = 0;
    thxservice::LoopbackServer server{[this](const thxservice::HttpRequest& request) {
        ++handled;
        return thxservice::HttpResponse::text(200, request.method + ' ' + request.path.toUtf8() + ' ' +
                                                       request.header("authorization") + ' ' + request.body);
    }};
    EchoServer() { server.start(); }
};

}  // namespace framing

TEST(LoopbackServerFraming, MalformedHeadsAreAnsweredWithACodeAndNeverHandled) {
    framing::EchoServer echo;
    ASSERT_NE(echo.server.port(), 0);
    const QByteArray get = "GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    struct Case {
        QByteArray text;
        int status;
        QByteArray code;
    };
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400, "invalid_input"},
        {QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), 400, "invalid_input"},  // TLS on plain HTTP
        {"GET  /api/v1/me HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"GET /api/v1/me  HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"GET /api/v1/me HTTP/1.1 \r\n\r\n", 400, "invalid_input"},
        {" GET /api/v1/me HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"GET /api/v1/me HTTP/2.0\r\n\r\n", 400, "invalid_input"},
        {"GET api/v1/me HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"GET /api/v1/\xc3\xa9 HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"\r\nGET /api/v1/me HTTP/1.1\r\n\r\n", 400, "invalid_input"},
        {"GET /api/v1/me HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "invalid_input"},
        {get + "X-One: 1\nX-Two: 2\r\n\r\n", 400, "invalid_input"},
        {get + "X-One: 1\rX-Two: 2\r\n\r\n", 400, "invalid_input"},
        {get + "Host : 127.0.0.1\r\n\r\n", 400, "invalid_input"},
        {get + "X-Folded: a\r\n b\r\n\r\n", 400, "invalid_input"},
        {get + "No colon here\r\n\r\n", 400, "invalid_input"},
        {get + QByteArray("X-Nul: a\0b\r\n\r\n", 14), 400, "invalid_input"},
        {get + "X-Padding: " + QByteArray(70000, 'p') + "\r\n\r\n", 400, "invalid_input"},
        {get + "X-Padding: " + QByteArray(70000, 'p'), 400, "invalid_input"},  // never ends
        {get + "Authorization: Bearer x\r\nAuthorization: Bearer " + QByteArray(64, 'a') + "\r\n\r\n", 400,
         "invalid_input"},
        {get + "authorization: Bearer x\r\nAUTHORIZATION: Bearer y\r\n\r\n", 400, "invalid_input"},
        {get + "Content-Length: -1\r\n\r\n", 400, "invalid_input"},
        {get + "Content-Length: +5\r\n\r\nabcde", 400, "invalid_input"},
        {get + "Content-Length: 5, 5\r\n\r\nabcde", 400, "invalid_input"},
        {get + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", 400, "invalid_input"},
        {get + "Content-Length:\r\n\r\n", 400, "invalid_input"},
        {get + "Content-Length: 0x10\r\n\r\n", 400, "invalid_input"},
        {get + "Content-Length: 5 5\r\n\r\n", 400, "invalid_input"},
        {get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 400, "invalid_input"},
        {get + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", 501, "not_implemented"},
        {get + "Transfer-Encoding: identity\r\n\r\n", 501, "not_implemented"},
        // Plain numbers beyond the 32 MiB bound, the last one too long for any integer.
        {get + "Content-Length: 33554433\r\n\r\n", 413, "payload_too_large"},
        {get + "Content-Length: 99999999999\r\n\r\n", 413, "payload_too_large"},
        {get + "Content-Length: 999999999999999999999999999999\r\n\r\n", 413, "payload_too_large"},
        // The body is on its way when the answer comes; the client reads it all the same.
        {get + "Content-Length: 34603008\r\n\r\n" + QByteArray(1024 * 1024, 'x'), 413, "payload_too_large"},
    };
    for (const Case& c : cases) {
        const thxtest::RawAnswer answer = thxtest::sendRaw(echo.server.port(), c.text);
        const std::string shown = c.text.left(60).toPercentEncoding(" :/\r\n").toStdString();
        EXPECT_TRUE(answer.closed) << shown;
        EXPECT_EQ(answer.status(), c.status) << shown;
        EXPECT_EQ(answer.body(), R"({"error":{"code":")" + c.code + R"("}})") << shown;
        EXPECT_TRUE(answer.received.contains("\r\nConnection: close\r\n")) << shown;
    }
    EXPECT_EQ(echo.handled, 0);
}

TEST(LoopbackServerFraming, WellFormedHeadsReachTheHandler) {
    framing::EchoServer echo;
    ASSERT_NE(echo.server.port(), 0);
    struct Case {
        QByteArray text;
        QByteArray echoed;
    };
    const Case cases[] = {
        {"GET /api/v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer abc\r\n\r\n",
         "GET /api/v1/me Bearer abc "},
        {"GET /api/v1/me HTTP/1.0\r\n\r\n", "GET /api/v1/me  "},
        // Blanks around a value are not part of it; a length of 0 is a body of none.
        {"POST /api/v1/a%20b?x=1 HTTP/1.1\r\nContent-Length:\t7 \r\nX-Tab: a\tb\r\n\r\n{\"a\":1}",
         "POST /api/v1/a b  {\"a\":1}"},
        {"POST /x HTTP/1.1\r\ncontent-length: 0\r\n\r\n", "POST /x  "},
        {"POST /x HTTP/1.1\r\nContent-Length: 0003\r\n\r\nabc", "POST /x  abc"},
    };
    for (const Case& c : cases) {
        const thxtest::RawAnswer answer = thxtest::sendRaw(echo.server.port(), c.text);
        EXPECT_EQ(answer.status(), 200) << c.text.toStdString();
        EXPECT_EQ(answer.body(), c.echoed) << c.text.toStdString();
    }
    EXPECT_EQ(echo.handled, 5);
}

// A burst of connections while the event loop is busy: the system completes each of them and
// keeps them until the server accepts them. One that found the queue full would be dropped, and
// its client would try again only a second later.
TEST(LoopbackServerConnections, ABurstWaitsToBeAcceptedInsteadOfBeingDropped) {
    framing::EchoServer echo;
    ASSERT_NE(echo.server.port(), 0);
    constexpr int kBurst = 600;
    std::vector<int> sockets;
    for (int i = 0; i < kBurst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(echo.server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        sockets.push_back(fd);
    }
    // The event loop does not run meanwhile: whatever completes, completes in the system's queue.
    std::vector<pollfd> waiting;
    for (const int fd : sockets) waiting.push_back(pollfd{fd, POLLOUT, 0});
    int connected = 0;
    for (int round = 0; round < 50 && connected < kBurst; ++round) {
        ::poll(waiting.data(), nfds_t(waiting.size()), 10);
        connected = 0;
        for (const pollfd& one : waiting) {
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(one.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if ((one.revents & POLLOUT) && error == 0) ++connected;
        }
    }
    EXPECT_EQ(connected, kBurst);
    for (const int fd : sockets) ::close(fd);
}

}  // namespace
