#pragma once
// The root window against the loopback service, its areas wired as the service program wires
// them (a push that lets go of a file frees it): a service gateway with a memory vault and a
// marker file in a temporary folder, sync timers that only record what was started, and helpers
// that click through the account screens.

#include "account/account_gateway.h"
#include "operations/repository.h"
#include "operations/sync_coordinator.h"
#include "local_service.h"
#include "service_endpoints.h"
#include "test_support.h"
#include "ui/shell/app.h"

#include "secure_store/session_vault.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace thxtest {

// Timers that never fire on their own; the test reads which ones were started.
class RecordedTimers {
public:
    thalassix::SyncTimerFactory factory() {
        return [this](std::chrono::milliseconds delay, bool periodic,
                      std::function<void()>) -> std::unique_ptr<thalassix::SyncTimer> {
            started.push_back({delay.count(), periodic});
            return std::make_unique<thalassix::SyncTimer>();
        };
    }
    // One-shot timers of `delay` ms started so far (800: a debounced run, 0: a manual one).
    int count(std::int64_t delay) const {
        int n = 0;
        for (const Start& s : started)
            if (!s.periodic && s.delay == delay) ++n;
        return n;
    }
    int periodic() const {
        int n = 0;
        for (const Start& s : started) n += s.periodic ? 1 : 0;
        return n;
    }

    struct Start {
        std::int64_t delay;
        bool periodic;
    };
    std::vector<Start> started;
};

class RootTest : public ::testing::Test {
protected:
    static constexpr const char* kEmail = "diver@example.org";
    static constexpr const char* kPassword = "correct horse battery";

    void SetUp() override {
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(folder.isValid());
    }

    QString rootPath() const { return folder.filePath(QStringLiteral("data/thalassix.sqlite")); }

    std::shared_ptr<thalassix::NativeAccountGateway> makeGateway() {
        return std::make_shared<thalassix::NativeAccountGateway>(thalassix::NativeAccountGateway::Parts{
            vault, marker, thalassix::ServiceEndpoint{service.baseUrl()}, transport});
    }

    // A root window against the service, opened (the spinner is gone).
    std::unique_ptr<thalassix::ThalassixApp> openApp(thalassix::ThalassixApp::Parts parts = {},
                                                     thalassix::PlatformPreferences platform = {"en", false}) {
        if (!parts.sync.timers) parts.sync.timers = timers.factory();
        if (!parts.launcher)
            parts.launcher = [this](const QUrl& url) {
                opened.push_back(url);
                return true;
            };
        auto app = std::make_unique<thalassix::ThalassixApp>(rootPath(), makeGateway(), platform, std::move(parts));
        app->resize(900, 760);
        EXPECT_TRUE(waitUntil([&] { return !app->loading(); }));
        return app;
    }

    template <typename W>
    static W* child(const thalassix::ThalassixApp& app, const char* name) {
        return app.findChild<W*>(QString::fromLatin1(name));
    }
    static QString text(const thalassix::ThalassixApp& app, const char* name) {
        const auto* label = child<QLabel>(app, name);
        return label && label->isVisibleTo(label->window()) ? label->text() : QString();
    }
    static void type(const thalassix::ThalassixApp& app, const char* name, const QString& value) {
        auto* edit = child<QLineEdit>(app, name);
        ASSERT_NE(edit, nullptr) << name;
        edit->setText(value);
    }
    static void click(const thalassix::ThalassixApp& app, const char* name) {
        auto* button = child<QPushButton>(app, name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
    }
    // Fills the sign-in screen and submits; waits until the submission has ended.
    static void submitSignIn(thalassix::ThalassixApp& app, const QString& email, const QString& password) {
        type(app, "auth-email", email);
        type(app, "auth-password", password);
        click(app, "auth-submit");
        EXPECT_TRUE(waitUntil([&] {
            const auto* submit = child<QPushButton>(app, "auth-submit");
            return !submit || submit->isEnabled();
        }));
    }
    static bool showsHome(const thalassix::ThalassixApp& app) { return child<QWidget>(app, "home_screen") != nullptr; }

    thxservice::LocalService service;
    thxservice::ServiceEndpoints endpoints{service};
    thxservice::SyncEndpoints& syncEndpoints = endpoints.sync();
    thxservice::WalletFileEndpoints& fileEndpoints = endpoints.files();
    QTemporaryDir folder;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<thalassix::FileLogoutMarker> marker = std::make_shared<thalassix::FileLogoutMarker>(
        QStringLiteral("windows"), [this] { return folder.filePath(QStringLiteral("support")); });
    RecordedTimers timers;
    std::vector<QUrl> opened;
    // The window's gateway sends through this when set (the plain service transport otherwise).
    thalassix::ServiceTransport transport;
};

}  // namespace thxtest
