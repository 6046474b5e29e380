// The program thalassix-service: an account registered before a restart signs
// in after it, its session's tokens still refresh, its synchronised records
// are still there, and the state file holds neither passwords nor tokens.

#include "account/account_gateway.h"
#include "core/json.h"
#include "test_support.h"

#include "secure_store/session_vault.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

using namespace thalassix;

namespace {

// Starts the program on a free port and gives its base URL (empty when it did not come up).
QString startService(QProcess& process, const QString& data) {
    process.start(QStringLiteral(THX_SERVICE_PROGRAM), {QStringLiteral("--data=") + data, QStringLiteral("--port=0"),
                                                        QStringLiteral("--password-iterations=2000")});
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

    QFile state(QDir(data).filePath(QStringLiteral("service-state.json")));
    ASSERT_TRUE(state.open(QIODevice::ReadOnly));
    const QByteArray saved = state.readAll();
    EXPECT_FALSE(saved.contains(password.toUtf8()));
    const Json record = parseJson(vault->stored().value().toStdString());
    EXPECT_FALSE(saved.contains(QByteArray::fromStdString(record["access_token"].get<std::string>())));
    EXPECT_FALSE(saved.contains(QByteArray::fromStdString(record["refresh_token"].get<std::string>())));
}
