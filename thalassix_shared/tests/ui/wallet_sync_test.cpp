// Two devices of one account: a certification with a scan and a PDF added on
// the first device's wallet page reaches the second device's page, files
// included, after each device has run a sync against the loopback service.

#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/brevet_wallet.h"
#include "ui/wallet/zoom_view.h"

#include "account/account_gateway.h"
#include "account/account_library.h"
#include "core/json_bytes.h"
#include "operations/sync_run.h"
#include "operations/wallet_operations.h"
#include "secure_store/session_vault.h"
#include "sync/sync_database.h"
#include "sync_endpoints.h"
#include "local_service.h"
#include "test_support.h"
#include "wallet_file_endpoints.h"
#include "wallet_ui_fixtures.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace thalassix;
using thxtest::runTask;
using thxtest::waitUntil;

namespace {

// Both devices sign in with the pair the test registers with the service, so a mismatch would
// leave them without an account to sync.
constexpr const char* kSyncEmail = "wallet-diver@example.org";
constexpr const char* kSyncPassword = "correct horse battery";

// One device: its own data folder, signed-in gateway, logbook and sync run.
class WalletDevice {
public:
    // The order matters: sign in first, then let the library choose the logbook for this owner,
    // then build the sync on that path. Failures are reported with EXPECT because gtest's ASSERT
    // macros cannot be used in a constructor.
    WalletDevice(thxservice::LocalService& service, const QString& owner) : owner_(owner.toStdString()) {
        EXPECT_TRUE(folder_.isValid());
        // The marker looks up its folder through `this` whenever it is asked, so the device has to
        // stay at its address while the gateway holds the marker.
        auto marker = std::make_shared<FileLogoutMarker>(
            QStringLiteral("windows"), [this] { return folder_.filePath(QStringLiteral("support")); });
        gateway_ = std::make_shared<NativeAccountGateway>(
            NativeAccountGateway::Parts{vault_, marker, ServiceEndpoint{service.baseUrl()}, {}});
        runTask(gateway_->signIn(QString::fromLatin1(kSyncEmail), QString::fromLatin1(kSyncPassword)));
        AccountLibrary library(folder_.filePath(QStringLiteral("thalassix.sqlite")));
        // The path is copied into the member before the library closes, so it outlives the library
        // object.
        path_ = toQString(library.select(owner_, kSyncEmail)["path"].get<std::string>());
        library.close();
        sync_ = std::make_unique<CoreSync>(path_, owner_, gateway_, [] { return true; });
    }

    // Blocks until the run ends, for at most 60 seconds, so consecutive calls on two devices never
    // overlap.
    void sync() { runTask(sync_->run(true), 60000); }

    // Returns only after the page has loaded or the wait has failed, so callers can read data()
    // directly. A sync meant to be visible has to run before this call.
    std::unique_ptr<BrevetWallet> page() {
        BrevetWalletConfig config;
        config.databasePath = path_;
        config.attachmentsFolder = QFileInfo(path_).absoluteDir().filePath(QStringLiteral("attachments"));
        config.ownerId = toQString(owner_);
        config.editable = true;
        config.german = true;
        // Copies, so that the operation handed to the page holds no reference to the device.
        const QString logbook = path_;
        const std::string owner = owner_;
        config.operation = [logbook, owner](std::string op, Json args) {
            return walletRepositoryOperation(logbook, owner, op, std::move(args));
        };
        auto page = std::make_unique<BrevetWallet>(std::move(config));
        page->resize(900, 700);
        // Children of a window that was never shown report isVisible() as false, and the test's
        // lookups would then find nothing.
        page->show();
        EXPECT_TRUE(waitUntil([&] { return page->data().has_value(); }));
        return page;
    }

private:
    // Declared first and therefore destroyed last: the sync and the gateway are gone before the
    // folder is deleted.
    QTemporaryDir folder_;
    std::string owner_;
    std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<NativeAccountGateway> gateway_;
    QString path_;
    std::unique_ptr<CoreSync> sync_;
};

// Several labels may share an object name; the first visible one wins, and an empty string means
// none is visible.
QString shownText(QWidget& root, const char* name) {
    for (QLabel* label : root.findChildren<QLabel*>(QLatin1String(name)))
        if (label->isVisible()) return label->text();
    return {};
}

}  // namespace

TEST(WalletTwoDevices, TheSecondDeviceShowsTheCardWithItsFiles) {
    thxservice::LocalService service;
    ASSERT_TRUE(service.running());
    thxservice::SyncEndpoints syncEndpoints{service};
    thxservice::WalletFileEndpoints fileEndpoints{service};
    installChangeCapture();
    const QString owner = service.addAccount(QString::fromLatin1(kSyncEmail), QString::fromLatin1(kSyncPassword));
    WalletDevice first(service, owner);
    WalletDevice second(service, owner);

    auto page = first.page();
    ASSERT_TRUE(runTask(page->mutate(
        "certificate", Json{{"organization", "PADI"}, {"title", "Advanced Open Water"}, {"issued_on", "2022-09-10"}})));
    // The logbook is new, so index 0 is the certificate just added. The same id later selects the
    // card on the second device.
    const std::string id = (*page->data())["certifications"][0]["id"];
    for (const auto& [name, bytes, role] : std::vector<std::tuple<const char*, QByteArray, const char*>>{
             {"front.png", walletui::cardPicture("PNG"), "front"},
             {"record.pdf", walletui::pdfDocument(2), "document"}})
        ASSERT_TRUE(runTask(page->mutate(
            "attachment",
            Json{{"certificate_id", id}, {"original_name", name}, {"bytes", jsonBytes(bytes)}, {"role", role}})));
    first.sync();
    page.reset();

    second.sync();
    auto other = second.page();
    ASSERT_EQ((*other->data())["certifications"].size(), 1u);
    // Two files were attached, so 2/2 on both lines means that both are stored here and both are
    // confirmed by the service.
    EXPECT_EQ(shownText(*other, "brevet_card_availability"),
              QStringLiteral("Offline verfügbar: 2/2\nOnline bestätigt: 2/2"));
    other->select(id);
    QStringList names;
    for (QLabel* label : other->findChildren<QLabel*>(QStringLiteral("attachment_name")))
        if (label->isVisible()) names << label->text();
    EXPECT_EQ(names, (QStringList{"front.png", "record.pdf"}));
    // The synced scan opens in the presentation from this device's own file.
    std::vector<QPushButton*> present;
    for (QPushButton* button : other->findChildren<QPushButton*>(QStringLiteral("attachment_present")))
        if (button->isVisible()) present.push_back(button);
    // An assertion, because the next lines index the list.
    ASSERT_EQ(present.size(), 2u);
    EXPECT_TRUE(present[0]->isEnabled() && present[1]->isEnabled());
    present[0]->click();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Both presentation levels may still be null after the click, so each is checked
            // before the image is read.
            return other->presentation() && other->presentation()->presentation() &&
                   !other->presentation()->presentation()->zoomView()->image().isNull();
        },
        20000));
}
