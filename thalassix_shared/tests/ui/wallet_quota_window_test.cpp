// The brevets section's quota line through real sync runs against the loopback service: once
// the run that pushed an attachment's removal has ended, the line shows the bytes the service
// holds after that push, also when the removal was made while an earlier run was under way.

#include "root_fixture.h"

#include "core/json_bytes.h"
#include "ui/shell/home_screen.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>

#include <random>

using namespace thalassix;
using namespace thxtest;

namespace {

// A PNG of noise that deflate cannot shrink: a few hundred KiB, well above one tenth of a MiB.
QByteArray noisePicture() {
    QImage image(360, 300, QImage::Format_RGB32);
    std::mt19937 noise(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, noise() | 0xff000000u);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class WalletQuotaTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        ThalassixApp::Parts parts;
        parts.sync.timers = [this](std::chrono::milliseconds delay, bool periodic,
                                   std::function<void()> fire) -> std::unique_ptr<SyncTimer> {
            (periodic ? periodic_ : armed_) = std::move(fire);
            if (!periodic) armedDelay_ = delay;
            return std::make_unique<SyncTimer>();
        };
        owner = service.addAccount(kEmail, kPassword);
        app = openApp(std::move(parts));
        runTask(app->signIn(kEmail, kPassword));
        ASSERT_TRUE(app->boundAccount());
        auto* home = app->findChild<HomeScreen*>();
        ASSERT_NE(home, nullptr);
        home->setSection(Section::Brevets);
    }

    Json wallet(std::string op, Json args) { return runTask(app->homeContext().walletOperation(op, std::move(args))); }

    // Fires the run that the coordinator has asked for and waits until the window took it in.
    void runArmed() {
        ASSERT_TRUE(armed_);
        const auto fire = std::exchange(armed_, nullptr);
        const int taken = app->syncsTakenIn();
        fire();
        ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > taken; }, 60000)) << writeJson(app->syncStatus());
    }

    // The quota line that the brevets section shows.
    QString quotaLine() const {
        for (const QLabel* label : app->findChildren<QLabel*>(QStringLiteral("wallet_quota")))
            if (label->isVisibleTo(app.get())) return label->text();
        return {};
    }

    std::function<void()> armed_;  // the one-shot run timer last started, and its delay
    std::chrono::milliseconds armedDelay_{0};
    std::function<void()> periodic_;
    QString owner;
    std::unique_ptr<ThalassixApp> app;
};

}  // namespace

TEST_F(WalletQuotaTest, TheLineFollowsTheLimitsFetchedAfterTheRemovalsPush) {
    const QByteArray picture = noisePicture();
    ASSERT_GT(picture.size(), 150000);
    const QString empty = QStringLiteral("Online wallet storage: 0.0 / ");
    struct Case {
        const char* name;
        bool duringRun;  // the removal is made while a run waits for its limits
    };
    const Case cases[] = {{"removed between runs", false}, {"removed while a run is under way", true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = "Rescue Diver " + std::to_string(++n);
        const Json certificate =
            wallet("certificate",
                   Json{{"organization", "PADI"}, {"title", title}, {"issued_on", "2023-05-0" + std::to_string(n)}});
        std::string certificateId;
        for (const Json& certification : certificate["certifications"])
            if (certification["title"] == title) certificateId = certification["id"];
        ASSERT_FALSE(certificateId.empty());
        const Json added = wallet("attachment", Json{{"certificate_id", certificateId},
                                                     {"original_name", "front.png"},
                                                     {"bytes", jsonBytes(picture)},
                                                     {"role", "front"}});
        std::string attachmentId;
        for (const Json& attachment : added["attachments"])
            if (attachment["certificate_id"] == certificateId) attachmentId = attachment["id"];
        ASSERT_FALSE(attachmentId.empty());

        // Runs until the file is confirmed online; the line then counts it.
        bool confirmed = false;
        for (int run = 0; run < 3 && !confirmed; ++run) {
            if (!armed_) periodic_();
            runArmed();
            const Json read = wallet("read", Json::object());
            for (const Json& attachment : read["attachments"])
                if (attachment["id"] == attachmentId) confirmed = attachment.value("online_available", false);
        }
        ASSERT_TRUE(confirmed);
        ASSERT_EQ(service.reservedBytes(owner), picture.size());
        ASSERT_FALSE(quotaLine().isEmpty());
        EXPECT_FALSE(quotaLine().startsWith(empty)) << quotaLine().toStdString();

        armed_ = nullptr;
        if (c.duringRun) {
            // The run has pushed and pulled; its limits answer waits while the file is removed.
            ASSERT_TRUE(periodic_);
            periodic_();
            const auto gate = syncEndpoints.holdNext(thxservice::SyncEndpoints::kLimitsPath);
            const int taken = app->syncsTakenIn();
            std::exchange(armed_, nullptr)();
            ASSERT_TRUE(waitUntil([&] { return gate->held() == 1; }));
            wallet("remove_attachment", Json{{"id", attachmentId}});
            gate->release();
            ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > taken; }));
            // That run's limits were those from before the removal's push.
            EXPECT_FALSE(quotaLine().startsWith(empty)) << quotaLine().toStdString();
        } else {
            wallet("remove_attachment", Json{{"id", attachmentId}});
        }
        // The removal asked for one more run, a debounce away; once it has ended the line shows the
        // bytes the service holds after its push.
        EXPECT_EQ(armedDelay_, std::chrono::milliseconds(800));
        runArmed();
        EXPECT_EQ(service.reservedBytes(owner), 0);
        EXPECT_TRUE(quotaLine().startsWith(empty)) << quotaLine().toStdString();
    }
}
