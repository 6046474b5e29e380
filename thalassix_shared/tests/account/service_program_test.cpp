// The program thalassix-service: an account registered before a restart signs
// in after it, its session's tokens still refresh, its synchronised records
// are still there, and the database holds neither passwords nor tokens; a state
// file of the older JSON form is taken over once; access tokens that run out
// are refreshed by the app's authorised requests.

#include "account/account_gateway.h"
#include "core/json.h"
#include "test_support.h"

#include "secure_store/session_vault.h"

#include <QDir>
#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPasswordDigestor>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace thalassix;

namespace {

// Starts the program on a free port and gives its base URL (empty when it did not come up).
QString startService(QProcess& process, const QString& data, const QStringList& more = {}) {
    process.start(QStringLiteral(THX_SERVICE_PROGRAM),
                  QStringList{QStringLiteral("--data=") + data, QStringLiteral("--port=0"),
                              QStringLiteral("--password-iterations=2000")} +
                      more);
    if (!thxtest::waitUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 20000))
        return {};
    const QString line = QString::fromUtf8(process.readLine()).trimmed();
    const QString prefix = QStringLiteral("thalassix-service listening on ");
    return line.startsWith(prefix) ? line.mid(prefix.size()) : QString();
}

void stopService(QProcess& process) {
    process.kill();
    ASSERT_TRUE(process.waitForFinished(10000));
}

std::shared_ptr<NativeAccountGateway> gatewayFor(const QString& url, std::shared_ptr<platform::MemoryVault> vault,
                                                 const QString& support) {
    return std::make_shared<NativeAccountGateway>(NativeAccountGateway::Parts{
        std::move(vault),
        std::make_shared<FileLogoutMarker>(QStringLiteral("windows"), [support] { return support; }),
        ServiceEndpoint{url},
        {}});
}

}  // namespace

TEST(ServiceProgram, AccountsSessionsAndRecordsSurviveARestart) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString data = folder.filePath(QStringLiteral("service"));
    const QString email = QStringLiteral("diver@example.org");
    const QString password = QStringLiteral("correct horse battery");
    auto vault = std::make_shared<platform::MemoryVault>();

    QProcess first;
    const QString url = startService(first, data);
    ASSERT_FALSE(url.isEmpty()) << first.readAllStandardError().toStdString();
    EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:")));
    auto gateway = gatewayFor(url, vault, folder.filePath(QStringLiteral("support")));
    const AccountSession session = thxtest::runTask(gateway->registerAccount(email, password));
    const Json push{{"protocol_version", 3},
                    {"operations", Json::array({Json{{"operation_id", "op-1"},
                                                     {"entity_type", "equipment"},
                                                     {"object_id", "6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24"},
                                                     {"base_revision", 0},
                                                     {"deleted", false},
                                                     {"payload", Json{{"name", "Fins"}}}}})}};
    const Json pushed = thxtest::runTask(gateway->syncRequest(session.id, "POST", "/sync/push", push));
    EXPECT_EQ(pushed["results"][0]["status"], "accepted");
    stopService(first);

    QProcess second;
    const QString again = startService(second, data);
    ASSERT_FALSE(again.isEmpty()) << second.readAllStandardError().toStdString();
    // The cached session of before the restart still refreshes, at the new address.
    auto cached = gatewayFor(again, vault, folder.filePath(QStringLiteral("support")));
    EXPECT_EQ(thxtest::runTask(cached->refresh()), session);
    // A fresh device signs in with the password, and finds the record.
    auto fresh = gatewayFor(again, std::make_shared<platform::MemoryVault>(), folder.filePath(QStringLiteral("other")));
    EXPECT_EQ(thxtest::runTask(fresh->signIn(email, password)), session);
    const Json page = thxtest::runTask(fresh->syncRequest(session.id, "GET", "/sync/pull?protocol_version=3"));
    ASSERT_EQ(page["changes"].size(), 1u);
    EXPECT_EQ(page["changes"][0]["payload"]["name"], "Fins");
    stopService(second);

    // The database and its log (a killed service leaves the last changes in the log).
    QByteArray saved;
    for (const QString& name : {QStringLiteral("service-state.sqlite"), QStringLiteral("service-state.sqlite-wal")}) {
        QFile state(QDir(data).filePath(name));
        if (state.open(QIODevice::ReadOnly)) saved += state.readAll();
    }
    ASSERT_FALSE(saved.isEmpty());
    EXPECT_FALSE(QFile::exists(QDir(data).filePath(QStringLiteral("service-state.json"))));
    EXPECT_FALSE(saved.contains(password.toUtf8()));
    const Json record = parseJson(vault->stored().value().toStdString());
    EXPECT_FALSE(saved.contains(QByteArray::fromStdString(record["access_token"].get<std::string>())));
    EXPECT_FALSE(saved.contains(QByteArray::fromStdString(record["refresh_token"].get<std::string>())));
}

// A state file of the older form is taken over at the first start, kept beside the database
// under another name, and not read again: its account signs in, its session refreshes, its
// records, certificate file and display name are served.
TEST(ServiceProgram, AStateFileOfTheOlderFormIsTakenOverOnce) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString data = folder.filePath(QStringLiteral("service"));
    ASSERT_TRUE(QDir().mkpath(data));
    const QString user = QStringLiteral("2d7e4b1c-5a3f-4e8d-9c6b-1f2e3d4c5b6a");
    const QString email = QStringLiteral("diver@example.org");
    const QString password = QStringLiteral("correct horse battery");
    const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray hash =
        QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, 2000, 32);
    const std::string refresh = "old-refresh-token";
    const std::string refreshDigest =
        QCryptographicHash::hash(QByteArray::fromStdString(refresh), QCryptographicHash::Sha256).toHex().toStdString();
    const QByteArray file = "certificate bytes";
    const std::string fileId = "0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80";
    const std::string u = user.toStdString();
    const Json record{{"entity_type", "equipment"},
                      {"object_id", "6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24"},
                      {"revision", 1},
                      {"sequence", 1},
                      {"deleted", false},
                      {"payload", Json{{"name", "Fins"}}}};
    const Json state{
        {"version", 1},
        {"accounts", Json{{"accounts", Json::array({Json{{"id", u},
                                                         {"email", email.toStdString()},
                                                         {"salt", salt.toBase64().toStdString()},
                                                         {"iterations", 2000},
                                                         {"password_hash", hash.toBase64().toStdString()},
                                                         {"must_change_password", false}}})},
                          {"access_tokens", Json::object()},
                          {"refresh_tokens", Json{{refreshDigest, u}}},
                          {"access_of_refresh", Json::object()}}},
        {"sync",
         Json{{u,
               Json{{"sequence", 1}, {"writes", 1}, {"objects", Json::array({record})}, {"results", Json::object()}}}}},
        {"wallet_files",
         Json{{u, Json::array({Json{
                      {"id", fileId},
                      {"certificate_id", "c"},
                      {"byte_size", file.size()},
                      {"mime_type", "image/png"},
                      {"sha256", QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().toStdString()},
                      {"state", "ready"},
                      {"bytes", file.toBase64().toStdString()}}})}}},
        {"social", Json{{"version", 1},
                        {"sequence", 0},
                        {"changes", 1},
                        {"profiles", Json{{u, "Ada"}}},
                        {"relationships", Json::array()},
                        {"shares", Json::object()},
                        {"operations", Json::object()}}}};
    const QString json = QDir(data).filePath(QStringLiteral("service-state.json"));
    {
        QFile out(json);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromStdString(writeJson(state)));
    }

    for (int start = 0; start < 2; ++start) {
        QProcess process;
        const QString url = startService(process, data);
        ASSERT_FALSE(url.isEmpty()) << process.readAllStandardError().toStdString();
        EXPECT_FALSE(QFile::exists(json));
        EXPECT_TRUE(QFile::exists(json + QStringLiteral(".migrated")));
        auto vault = std::make_shared<platform::MemoryVault>();
        auto gateway = gatewayFor(url, vault, folder.filePath("support"));
        const AccountSession session = thxtest::runTask(gateway->signIn(email, password));
        EXPECT_EQ(session.id, user);
        const Json page = thxtest::runTask(gateway->syncRequest(user, "GET", "/sync/pull?protocol_version=3"));
        EXPECT_EQ(page["changes"], Json::array({record}));
        const QByteArray token = QByteArray::fromStdString(
            parseJson(vault->stored().value().toStdString())["access_token"].get<std::string>());
        QNetworkAccessManager network;
        auto get = [&](const QString& path, const QByteArray& range = {}) {
            QNetworkRequest request(QUrl(url + QStringLiteral("/api/v1") + path));
            request.setRawHeader("Authorization", "Bearer " + token);
            if (!range.isEmpty()) request.setRawHeader("Range", range);
            std::unique_ptr<QNetworkReply> reply(network.get(request));
            thxtest::waitUntil([&] { return reply->isFinished(); }, 20000);
            return reply->readAll();
        };
        EXPECT_EQ(parseJson(get(QStringLiteral("/social/profile")))["display_name"], "Ada");
        EXPECT_EQ(get(QStringLiteral("/wallet/files/") + QString::fromStdString(fileId),
                      "bytes=0-" + QByteArray::number(file.size() - 1)),
                  file);
        if (start == 0) {
            // The old session's refresh token is still good once.
            QNetworkRequest request(QUrl(url + QStringLiteral("/api/v1/auth/refresh")));
            request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
            std::unique_ptr<QNetworkReply> reply(
                network.post(request, QByteArray::fromStdString(writeJson(Json{{"refresh_token", refresh}}))));
            ASSERT_TRUE(thxtest::waitUntil([&] { return reply->isFinished(); }, 20000));
            EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        }
        stopService(process);
    }
}

// With short-lived access tokens the app's authorised requests meet "unauthorized", refresh the
// session and repeat: the request succeeds with a new access token.
TEST(ServiceProgram, AnExpiredAccessTokenIsRefreshedByTheAuthorisedRequests) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    auto vault = std::make_shared<platform::MemoryVault>();
    QProcess process;
    const QString url =
        startService(process, folder.filePath(QStringLiteral("service")), {QStringLiteral("--access-token-seconds=1")});
    ASSERT_FALSE(url.isEmpty()) << process.readAllStandardError().toStdString();
    auto gateway = gatewayFor(url, vault, folder.filePath(QStringLiteral("support")));
    const AccountSession session = thxtest::runTask(
        gateway->registerAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1")));
    const std::string first = parseJson(vault->stored().value().toStdString())["access_token"].get<std::string>();

    // Wait until the service refuses the first access token.
    QNetworkAccessManager network;
    auto meStatus = [&] {
        QNetworkRequest request(QUrl(url + QStringLiteral("/api/v1/me")));
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(first));
        std::unique_ptr<QNetworkReply> reply(network.get(request));
        thxtest::waitUntil([&] { return reply->isFinished(); }, 20000);
        return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    ASSERT_TRUE(thxtest::waitUntil([&] { return meStatus() == 401; }, 20000));

    const Json page = thxtest::runTask(gateway->syncRequest(session.id, "GET", "/sync/pull?protocol_version=3"));
    EXPECT_EQ(page["changes"], Json::array());
    EXPECT_NE(parseJson(vault->stored().value().toStdString())["access_token"].get<std::string>(), first);
    stopService(process);
}
