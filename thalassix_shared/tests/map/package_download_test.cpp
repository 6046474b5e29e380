// The network client of the package download: a body shorter than its declared length is a
// failed transfer, however the host ends the connection.

#include "region_fixture.h"

#include "map/package_download.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

namespace thxmap {
namespace {

// The server declares 1000 bytes, sends 400 and ends the connection, once with an orderly close
// and once with an abort. Both must end in the same error, not in a short body.
TEST(PackageDownloadClient, ABodyCutShortFails) {
    for (const bool reset : {false, true}) {
        QTcpServer server;
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, reset] {
            QTcpSocket* socket = server.nextPendingConnection();
            // Shared because the handler runs once for each arriving piece and the pieces must add
            // up; its copy keeps the buffer alive.
            auto request = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, request, reset] {
                *request += socket->readAll();
                // The request may arrive in parts, so the answer waits for the blank line that
                // ends its headers.
                if (!request->contains("\r\n\r\n")) return;
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                              QByteArray(400, 'x'));
                // abort() discards unsent data, so the answer is pushed out first.
                socket->flush();
                if (reset)
                    socket->abort();
                else
                    socket->disconnectFromHost();
            });
        });
        const QString url = QStringLiteral("http://127.0.0.1:%1/p.zip").arg(server.serverPort());
        const auto client = thalassix::makeNetworkPackageDownloadClient();
        // Kept as a named lambda, since the coroutine uses its captures after suspending.
        auto read = [&]() -> QCoro::Task<QByteArray> {
            const auto answer = co_await client->get(url, {});
            QByteArray body;
            for (;;) {
                const QByteArray chunk = co_await answer->next();
                if (chunk.isEmpty()) break;
                body += chunk;
            }
            co_return body;
        };
        EXPECT_EQ(taskCode(read()), "<other>") << (reset ? "aborted" : "closed");
    }
}

}  // namespace
}  // namespace thxmap
