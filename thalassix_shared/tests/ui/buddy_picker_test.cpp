// The confirmed-buddy picker against the loopback service: only accepted, unblocked friends are
// listed and answered (a blank name as the contact name), the empty note, a failed refresh
// with "Retry", and "Close" answering nothing.

#include "ui/social/buddy_picker.h"

#include "account/account_gateway.h"
#include "core/sqlite.h"
#include "secure_store/session_vault.h"
#include "social/social_client.h"
#include "social_endpoints.h"
#include "local_service.h"
#include "test_support.h"
#include "ui_fixtures.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace thalassix;
using thxservice::SocialEndpoints;
using thxtest::waitUntil;

namespace {

// Drives a ConfirmedBuddyPicker through a real SocialClient and account gateway against a
// LocalService. Each test starts signed in, scripts the answer to the next relationships request
// with answerNext or failNext, or leaves it unscripted, and opens the picker. open() waits until
// loading has ended, so the checks that follow read a settled dialog, finding its widgets by
// object name. A scripted answer serves one request; after it the service lists no friends again,
// which the empty and retry cases build on.
constexpr const char* kPassword = "correct horse battery";
const std::string kFriendA = "2f1e0d9c-8b7a-4c6d-9e5f-4a3b2c1d0e9f";
const std::string kFriendB = "3a2b1c0d-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
const std::string kOther = "4b3c2d1e-0f9a-4b8c-9d7e-6f5a4b3c2d1e";
const std::string kBlocked = "5c4d3e2f-1a0b-4c9d-8e7f-7a6b5c4d3e2f";

// Builds one entry of the relationships answer. Only a pending entry carries a direction; for
// other states it is JSON null, since a default Json is null. The state is wrapped in std::string
// because comparing two const char* would compare addresses.
Json relationship(const std::string& id, Json name, const char* state, bool blocked) {
    const bool pending = std::string(state) == "pending";
    return Json{{"account_id", id}, {"display_name", std::move(name)},
                {"state", state},   {"direction", pending ? Json("outgoing") : Json()},
                {"revision", 3},    {"blocked_by_me", blocked}};
}

// Members are destroyed in reverse order, so the client and gateway members go before the
// temporary folder and the service they were set up with. social holds on to service and has to
// stay declared after it.
class BuddyPickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(dir.isValid());
        thxtest::useTheme(false);
        const QString email = QStringLiteral("ana@example.org");
        id = service.addAccount(email, QString::fromLatin1(kPassword));
        marker = std::make_shared<FileLogoutMarker>(QStringLiteral("windows"), [this] { return dir.path(); });
        // The vault lives in memory and the logout marker in the temporary folder, so a run leaves
        // no session behind. Signing in comes before the client is built on this gateway.
        gateway = std::make_shared<NativeAccountGateway>(
            NativeAccountGateway::Parts{vault, marker, ServiceEndpoint{service.baseUrl()}, {}});
        thxtest::runTask(gateway->signIn(email, QString::fromLatin1(kPassword)));
        const QString logbook = dir.filePath(QStringLiteral("logbook.sqlite"));
        sql::Database db(logbook);
        // The logbook is given its owner before the pending store is made on the same file: the
        // row holds the id that the store and the client receive below. CHECK(slot=1) on the
        // primary key limits the table to one row.
        db.exec(
            "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
            "owner_id TEXT NOT NULL UNIQUE)");
        db.execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({id.toStdString()}));
        client = std::make_shared<SocialClient>(
            gateway, [] { return true; }, id, std::make_shared<SqliteSocialPendingStore>(logbook, id));
    }

    std::unique_ptr<ConfirmedBuddyPicker> open(bool german = false) {
        auto picker = std::make_unique<ConfirmedBuddyPicker>(client, german);
        picker->show();
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
        // timeout the caller still gets the picker, possibly loading.
        EXPECT_TRUE(waitUntil([&] { return !picker->loading(); }, 20000));
        return picker;
    }

    static QStringList rows(const ConfirmedBuddyPicker& picker) {
        QStringList texts;
        // isVisibleTo asks whether a row would show along with the picker, so hidden rows are left
        // out.
        for (const auto* row : picker.findChildren<QPushButton*>(QStringLiteral("buddy_row")))
            if (row->isVisibleTo(&picker)) texts << row->text();
        return texts;
    }
    static bool visible(const ConfirmedBuddyPicker& picker, const char* name) {
        const auto* widget = picker.findChild<QWidget*>(QString::fromLatin1(name));
        // A missing widget counts as not visible, so a false result alone doesn't prove that the
        // name exists.
        return widget && widget->isVisibleTo(&picker);
    }

    thxservice::LocalService service;
    SocialEndpoints social{service};
    QTemporaryDir dir;
    QString id;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<FileLogoutMarker> marker;
    std::shared_ptr<NativeAccountGateway> gateway;
    std::shared_ptr<SocialClient> client;
};

TEST_F(BuddyPickerTest, ListsConfirmedFriendsOnlyAndAnswersTheChosenOne) {
    // Of the four entries the pending and the blocked one drop out. The blank name comes first on
    // purpose: sorted by shown name, "Ben" would stand before "Thalassix-Kontakt", so the expected
    // rows also pin the service's order.
    social.answerNext(SocialEndpoints::kRelationshipsPath,
                      Json{{"relationships", Json::array({relationship(kOther, "Pending Pia", "pending", false),
                                                          relationship(kFriendA, "   ", "accepted", false),
                                                          relationship(kBlocked, "Blocked Bo", "accepted", true),
                                                          relationship(kFriendB, "Ben", "accepted", false)})}});
    auto picker = open(true);
    EXPECT_FALSE(picker->errorText()) << picker->errorText().value_or(QString()).toStdString();
    EXPECT_EQ(rows(*picker), (QStringList{QString::fromStdString("Thalassix-Kontakt\n" + kFriendA),
                                          QString::fromStdString("Ben\n" + kFriendB)}));
    EXPECT_FALSE(visible(*picker, "empty"));
    EXPECT_FALSE(visible(*picker, "retry"));
    thxtest::savePicture(*picker, QStringLiteral("buddy_picker_de"));

    picker->findChildren<QPushButton*>(QStringLiteral("buddy_row")).first()->click();
    EXPECT_EQ(picker->result(), QDialog::Accepted);
    ASSERT_TRUE(picker->answer());
    // The whole text is compared, so an extra field or another key order fails too. The snapshot
    // carries the contact name shown in the row, not the three blanks the service sent.
    EXPECT_EQ(writeJson(*picker->answer()),
              R"({"name_snapshot":"Thalassix-Kontakt","peer_account_id":")" + kFriendA + R"("})");
}

TEST_F(BuddyPickerTest, WithoutFriendsSaysSoAndCloseAnswersNothing) {
    thxtest::useTheme(true);
    auto picker = open();
    EXPECT_TRUE(rows(*picker).isEmpty());
    // ASSERT stops the test here if the note is missing, before its label is dereferenced below.
    ASSERT_TRUE(visible(*picker, "empty"));
    EXPECT_EQ(picker->findChild<QLabel*>(QStringLiteral("empty"))->text(), QStringLiteral("No confirmed friends yet."));
    thxtest::savePicture(*picker, QStringLiteral("buddy_picker_en_dark"));
    picker->findChild<QPushButton*>(QStringLiteral("close"))->click();
    EXPECT_EQ(picker->result(), QDialog::Rejected);
    EXPECT_FALSE(picker->answer());
    thxtest::useTheme(false);
}

TEST_F(BuddyPickerTest, AFailedRefreshShowsItsErrorAndRetryLoadsAgain) {
    social.answerNext(SocialEndpoints::kRelationshipsPath,
                      Json{{"relationships", Json::array({relationship(kFriendB, "Ben", "accepted", false)})}});
    // Loads Ben into the client first, so the refresh that fails afterwards happens with a friend
    // already known. The failure is scripted only after this call, which would otherwise use it
    // up.
    thxtest::runTask(client->refresh());
    service.failNext(SocialEndpoints::kRelationshipsPath,
                     thxservice::LocalService::error(503, QStringLiteral("unavailable")));
    auto picker = open();
    ASSERT_TRUE(picker->errorText());
    EXPECT_TRUE(visible(*picker, "error"));
    EXPECT_TRUE(visible(*picker, "retry"));
    EXPECT_FALSE(visible(*picker, "empty"));
    thxtest::savePicture(*picker, QStringLiteral("buddy_picker_error"));

    picker->findChild<QPushButton*>(QStringLiteral("retry"))->click();
    // This relies on loading() being true by the time click() returns; if the load began later,
    // the wait would end at once and the checks would see the old error.
    ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }, 20000));
    EXPECT_FALSE(picker->errorText());
    EXPECT_FALSE(visible(*picker, "retry"));
    EXPECT_TRUE(rows(*picker).isEmpty());  // the service now lists no friend
    EXPECT_TRUE(visible(*picker, "empty"));
}

}  // namespace
