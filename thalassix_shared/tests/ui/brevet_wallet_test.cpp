// The wallet page driven as a user would: adding a certification, attaching a
// scan and a PDF, choosing the card image, reordering, presenting with zoom and
// pages, removing; refused files that store nothing; the read-only page; and
// pictures of the grid, the details and the presentation.

#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/brevet_wallet.h"
#include "ui/wallet/certificate_editor.h"
#include "ui/wallet/decode_limits.h"
#include "ui/wallet/zoom_view.h"
#include "ui/wallet/wallet_section.h"
#include "ui/shell/home_screen.h"

#include "core/errors.h"
#include "core/json_bytes.h"
#include "account/account_library.h"
#include "operations/wallet_operations.h"
#include "test_support.h"
#include "ui_fixtures.h"
#include "thread_watch.h"
#include "wallet_ui_fixtures.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sys/stat.h>

using namespace thalassix;
using namespace walletui;
using thxtest::waitUntil;

namespace {

// One id for the account library, the wallet operations and the hash that names the owner's
// attachment folder. All of them have to use the same text, or a page would look into another
// owner's wallet.
const std::string kWalletOwner = "4a7b9c1d-2e3f-4a5b-8c6d-7e8f9a0b1c2d";

// Stands in for the file dialog and answers at once. No value means that the user cancelled.
QCoro::Task<std::optional<QString>> answerPath(std::optional<QString> path) { co_return path; }

// Gives each test a fresh logbook in its own temporary folder and two ways to reach it: through a
// page, whose operations are recorded, and through run(), which goes straight to the repository
// and leaves no record. Counts in operations therefore tell what the page itself did.
class WalletPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The account's logbook as the account library makes it.
        AccountLibrary library(dir.filePath(QStringLiteral("thalassix.sqlite")));
        // The library decides where the owner's logbook lies, so the path it returns is used from
        // here on and not the one it was opened with. It is closed before a page or run() opens
        // that logbook.
        path = toQString(library.select(kWalletOwner, "diver@example.org")["path"].get<std::string>());
        library.close();
    }
    // Some tests switch to the dark theme, which holds for the whole application, so the fixture
    // goes back to the light one.
    void TearDown() override { thxtest::useTheme(false); }

    BrevetWalletConfig config(bool editable = true, bool german = false) {
        BrevetWalletConfig c;
        c.databasePath = path;
        // The attachments lie beside the logbook. The test that damages a stored file builds its
        // path from the same place.
        c.attachmentsFolder = QFileInfo(path).absoluteDir().filePath(QStringLiteral("attachments"));
        c.ownerId = toQString(kWalletOwner);
        c.editable = editable;
        c.german = german;
        // The operation gets its own copies of the path and of the shared list, so it does not
        // depend on the fixture object when the page calls it later.
        const QString logbook = path;
        auto operations = this->operations;
        c.operation = [logbook, operations](std::string op, Json args) {
            // The name is noted before the operation runs, so a call that fails is counted as
            // well.
            operations->push_back(op);
            return walletRepositoryOperation(logbook, kWalletOwner, op, std::move(args));
        };
        return c;
    }

    // Opens a page on the fixture's logbook and returns it once its first data is there. The
    // callbacks are set before the wait turns the event loop, so messages from the first load are
    // not lost.
    std::unique_ptr<BrevetWallet> open(bool editable = true, bool german = false, QSize size = QSize(1000, 760)) {
        auto page = std::make_unique<BrevetWallet>(config(editable, german));
        page->resize(size);
        page->show();
        page->onMessage = [this](const QString& text) { messages.push_back(text); };
        // nextFile is read when the page asks, not here, so a test can change the answer between
        // two clicks.
        page->chooseFile = [this] { return answerPath(nextFile); };
        // An ASSERT would need a function that returns nothing, so a page that never loads is
        // reported here and the page is still returned.
        EXPECT_TRUE(waitUntil([&] { return page->data().has_value(); }));
        return page;
    }

    Json run(const std::string& op, const Json& args = Json::object()) {
        return thxtest::runTask(walletRepositoryOperation(path, kWalletOwner, op, args));
    }

    // A visible child of the page (or of its dialogs) by object name.
    template <typename W>
    static W* shown(QWidget& root, const char* name) {
        // isVisible is also false when a parent is hidden, so a widget inside a view that is not
        // on show is not found.
        for (W* w : root.findChildren<W*>(QLatin1String(name)))
            if (w->isVisible()) return w;
        return nullptr;
    }
    template <typename W>
    static std::vector<W*> allShown(QWidget& root, const char* name) {
        // Keeps the order in which findChildren gives the widgets. Callers index into the result
        // and compare it with the order of the cards.
        std::vector<W*> found;
        for (W* w : root.findChildren<W*>(QLatin1String(name)))
            if (w->isVisible()) found.push_back(w);
        return found;
    }
    static void click(QWidget& root, const char* name) {
        QAbstractButton* button = nullptr;
        // Waits for the button to appear but not for it to become enabled: a button that is shown
        // disabled fails at the next check.
        ASSERT_TRUE(waitUntil([&] { return (button = shown<QAbstractButton>(root, name)) != nullptr; })) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        button->click();
    }
    // Clicks a button of the attachment card that shows `name`.
    static void clickOnCard(QWidget& root, const QString& attachmentName, const char* button) {
        // Finds the card by its file name and then the button inside that card, because the cards
        // use the same object names for their buttons.
        for (QWidget* card : allShown<QWidget>(root, "attachment_card"))
            if (shown<QLabel>(*card, "attachment_name")->text() == attachmentName) {
                auto* b = shown<QAbstractButton>(*card, button);
                ASSERT_NE(b, nullptr) << button;
                ASSERT_TRUE(b->isEnabled()) << button;
                b->click();
                return;
            }
        FAIL() << "no card " << attachmentName.toStdString();
    }
    static QStringList attachmentNames(QWidget& root) {
        // Lets pending events run first, so that the cards are read after a rebuild and not before
        // it.
        QApplication::processEvents();
        QStringList names;
        for (QWidget* card : allShown<QWidget>(root, "attachment_card"))
            names << shown<QLabel>(*card, "attachment_name")->text();
        return names;
    }

    // Adds a file through the page: the file dialog answers `file`, the type dialog `role`.
    void addFile(BrevetWallet& page, const QString& name, const QByteArray& bytes, const char* role) {
        const QString file = dir.filePath(name);
        ASSERT_TRUE(writeFile(file, bytes));
        nextFile = file;
        // The count is taken before the click, and the default covers data without an attachments
        // entry.
        const std::size_t before = page.data()->value("attachments", Json::array()).size();
        click(page, "wallet_add_file");
        // The type dialog comes only after the chosen file has been looked at, so this wait is
        // longer than the usual one.
        ASSERT_TRUE(waitUntil([&] { return shown<QDialog>(page, "wallet_role_dialog") != nullptr; }, 30000));
        click(*shown<QDialog>(page, "wallet_role_dialog"), (std::string("role_") + role).c_str());
        // Both conditions are needed: the new attachment has to be in the page's data, and the
        // page has to be idle again before a test goes on clicking.
        ASSERT_TRUE(
            waitUntil([&] { return !page.busy() && (*page.data())["attachments"].size() == before + 1; }, 20000));
    }

    // Fills in the editor as a user would and returns once the new certification is in the page's
    // data and the editor is gone. Without the second wait a later search could still find the old
    // editor.
    void addCertification(BrevetWallet& page, const char* organization, const char* title, const char* issued) {
        const std::size_t before = (*page.data())["certifications"].size();
        click(page, "wallet_add");
        CertificateEditor* editor = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (editor = shown<CertificateEditor>(page, "certificate_editor")) != nullptr; }));
        shown<QLineEdit>(*editor, "brevet-organization")->setText(QString::fromUtf8(organization));
        // Blanks are put round the title on purpose: "  Open Water Diver " has to arrive as "Open
        // Water Diver".
        shown<QLineEdit>(*editor, "brevet-title")
            ->setText(QStringLiteral("  ") + QString::fromUtf8(title) + QStringLiteral(" "));
        shown<QLineEdit>(*editor, "brevet-issued_on")->setText(QString::fromUtf8(issued));
        shown<QLineEdit>(*editor, "brevet-certificate_number")->setText(QStringLiteral("2407-1138"));
        click(*editor, "editor_save");
        ASSERT_TRUE(waitUntil([&] { return (*page.data())["certifications"].size() == before + 1; }));
        ASSERT_TRUE(waitUntil([&] { return shown<CertificateEditor>(page, "certificate_editor") == nullptr; }));
    }

    QTemporaryDir dir;
    QString path;
    // The answer of the next file dialog; empty stands for a cancelled one.
    std::optional<QString> nextFile;
    // What the page told the user, in order. Tests clear it before a step whose message they wait
    // for.
    std::vector<QString> messages;
    // Shared with the operation of each config made by this fixture, so the calls of several pages
    // in one test add up in one list.
    std::shared_ptr<std::vector<std::string>> operations = std::make_shared<std::vector<std::string>>();
};

}  // namespace

// One long session on one page, where each step builds on the state the step before has left: the
// order of the attachments, the card image and the open presentation. A step cannot be moved
// without changing the expectations after it.
TEST_F(WalletPageTest, NewUserAddsPresentsReordersAndRemoves) {
    auto page = open();
    EXPECT_NE(shown<QWidget>(*page, "wallet_empty"), nullptr);
    thxtest::savePicture(*page, QStringLiteral("wallet_empty_en"));
    addCertification(*page, "PADI", "Open Water Diver", "2024-03-01");
    // A copy, because the page's data changes with the steps below while the id is still needed.
    const Json certification = (*page->data())["certifications"][0];
    EXPECT_EQ(certification["title"], "Open Water Diver");  // sent trimmed
    auto* card = shown<QWidget>(*page, "brevet_card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(shown<QLabel>(*card, "brevet_card_availability")->text(), QStringLiteral("No attachment yet"));

    QTest::mouseClick(card, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shown<QWidget>(*page, "wallet_details") != nullptr; }));
    EXPECT_EQ(shown<QLabel>(*page, "wallet_field_issued_on")->text(), QStringLiteral("Issued: 2024-03-01"));

    // A PDF first, then the scan: the first image added becomes the card image.
    addFile(*page, QStringLiteral("logbook-card.pdf"), pdfDocument(3), "document");
    addFile(*page, QStringLiteral("card-front.png"), cardPicture("PNG"), "front");
    EXPECT_EQ(attachmentNames(*page), (QStringList{"logbook-card.pdf", "card-front.png"}));
    // The PDF was added first and holds index 0, so the scan is at index 1. That it is the card
    // image all the same shows that the PDF was passed over.
    const Json png = (*page->data())["attachments"][1];
    EXPECT_EQ((*page->data())["certifications"][0]["cover_attachment_id"], png["id"]);
    // Only pictures offer the card image.
    for (QWidget* c : allShown<QWidget>(*page, "attachment_card"))
        EXPECT_EQ(shown<QToolButton>(*c, "attachment_cover") != nullptr,
                  shown<QLabel>(*c, "attachment_name")->text().endsWith(QLatin1String(".png")));
    // Clearing and choosing the card image again.
    EXPECT_TRUE(thxtest::runTask(
        page->mutate("cover", Json{{"certificate_id", certification["id"]}, {"attachment_id", nullptr}})));
    // The card image was taken away just before, so this click has something to do: the id can be
    // back only through the button.
    clickOnCard(*page, QStringLiteral("card-front.png"), "attachment_cover");
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    EXPECT_EQ((*page->data())["certifications"][0]["cover_attachment_id"], png["id"]);

    // The first card cannot move up; moving the scan up puts it first.
    for (QWidget* c : allShown<QWidget>(*page, "attachment_card")) {
        if (shown<QLabel>(*c, "attachment_name")->text() == QLatin1String("logbook-card.pdf")) {
            EXPECT_FALSE(shown<QToolButton>(*c, "attachment_up")->isEnabled());
        }
    }
    // Goes from the order PDF, scan to scan, PDF. The steps below rely on it: the scan is now
    // index 0 and the PDF index 1.
    clickOnCard(*page, QStringLiteral("card-front.png"), "attachment_up");
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    EXPECT_EQ(attachmentNames(*page), (QStringList{"card-front.png", "logbook-card.pdf"}));

    // Changing the type through the card's menu keeps the position.
    for (QWidget* c : allShown<QWidget>(*page, "attachment_card"))
        if (shown<QLabel>(*c, "attachment_name")->text() == QLatin1String("logbook-card.pdf"))
            shown<QToolButton>(*c, "attachment_role")->menu()->actions().at(1)->trigger();
    ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
    // The second entry of the type menu is "back". The PDF keeps index 1, and sort_order counts
    // from zero, so it stays 1 as well.
    EXPECT_EQ((*page->data())["attachments"][1]["role"], "back");
    EXPECT_EQ((*page->data())["attachments"][1]["sort_order"], 1);

    // Presenting the scan: shown no larger than the screen, sharper when zoomed in.
    clickOnCard(*page, QStringLiteral("card-front.png"), "attachment_present");
    // Two levels: the page holds the gallery, and the gallery holds the presentation of the file
    // on show. Either can still be missing right after the click.
    ASSERT_TRUE(waitUntil([&] { return page->presentation() && page->presentation()->presentation(); }));
    BrevetGallery* gallery = page->presentation();
    ZoomView* view = gallery->presentation()->zoomView();
    ASSERT_TRUE(waitUntil([&] { return !view->image().isNull(); }));
    const int firstWidth = view->image().width();
    // The limit is in device pixels. A view 500 wide on a screen with ratio 1.5 may get a picture
    // of up to 750; rounding up allows for a broken pixel.
    EXPECT_LE(firstWidth, int(std::ceil(view->width() * view->devicePixelRatioF())));
    // Taken after the scan has been read, so that later reads stand out: the PDF may add one,
    // going back to the scan none.
    const std::size_t reads = std::count(operations->begin(), operations->end(), "file");
    // The keyboard is with the picture from the opening on, no click needed.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == view; }));
    // The keys go to the widget that has the focus, as real ones would, and not to the view by
    // name.
    for (int i = 0; i < 4; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Plus);
    EXPECT_GT(view->zoom(), 2.0);
    // The picture on show stays while a larger one is decoded, so the sharper one has to be waited
    // for.
    EXPECT_TRUE(waitUntil([&] { return view->image().width() > firstWidth; }));
    EXPECT_LE(view->image().width(), 856);

    // Two present files: a chip for each, the active one selected; the PDF pages through.
    const auto chips = allShown<QPushButton>(*gallery, "gallery_chip");
    // The chips follow the order of the attachments after the move. The second shows the type
    // "Back", which was set through the menu above.
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_TRUE(chips[0]->isChecked());
    EXPECT_EQ(chips[1]->text(), QStringLiteral("Back · logbook-card.pdf"));
    chips[1]->click();
    // Choosing a chip brings another presentation, and its page count is known only once the PDF
    // has been opened. The file was made with 3 pages.
    ASSERT_TRUE(waitUntil([&] { return gallery->presentation() && gallery->presentation()->pageCount() == 3; }, 20000));
    BrevetPresentation* pdf = gallery->presentation();
    ASSERT_TRUE(waitUntil([&] { return !pdf->zoomView()->image().isNull(); }, 20000));
    // At most 180 dpi: an A4 page is never rendered above 1488 x 2105.
    EXPECT_LE(pdf->zoomView()->image().height(), 2105);
    // The label counts pages from 1. Two steps lead from page 1 to page 3, where the next button
    // is disabled just as the previous button is on page 1.
    EXPECT_EQ(shown<QLabel>(*pdf, "presentation_page")->text(), QStringLiteral("Page 1 / 3"));
    EXPECT_FALSE(shown<QToolButton>(*pdf, "presentation_previous")->isEnabled());
    click(*pdf, "presentation_next");
    click(*pdf, "presentation_next");
    EXPECT_EQ(shown<QLabel>(*pdf, "presentation_page")->text(), QStringLiteral("Page 3 / 3"));
    EXPECT_TRUE(shown<QToolButton>(*pdf, "presentation_previous")->isEnabled());
    EXPECT_FALSE(shown<QToolButton>(*pdf, "presentation_next")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !pdf->zoomView()->image().isNull(); }, 20000));
    // Back to the scan: page 1 of a fresh presentation, no second read of its file.
    allShown<QPushButton>(*gallery, "gallery_chip")[0]->click();
    // Pointers into the PDF's presentation are not used after this switch, as the gallery now
    // shows another one.
    ASSERT_TRUE(waitUntil([&] { return gallery->presentation() && !gallery->presentation()->isPdf(); }));
    EXPECT_EQ(std::count(operations->begin(), operations->end(), "file"), std::ptrdiff_t(reads + 1));  // the PDF once
    // Escape where the keyboard is leaves the presentation.
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == gallery->presentation()->zoomView(); }));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return page->presentation() == nullptr; }));

    // Removing the scan after confirming: the card loses its picture.
    clickOnCard(*page, QStringLiteral("card-front.png"), "attachment_remove");
    QDialog* confirm = nullptr;
    // The dialog is stored while waiting, so the last successful try leaves the pointer that the
    // next lines use.
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*page, "wallet_confirm")) != nullptr; }));
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Remove attachment?"));
    click(*confirm, "confirm_ok");
    ASSERT_TRUE(waitUntil([&] { return (*page->data())["attachments"].size() == 1; }));
    // The PDF is still there but does not take over as the card image, since only pictures can be
    // one.
    EXPECT_TRUE((*page->data())["certifications"][0]["cover_attachment_id"].is_null());
    EXPECT_EQ(attachmentNames(*page), QStringList{"logbook-card.pdf"});
    // None of the steps so far may have told the user anything. The text after the check is built
    // only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(messages.empty()) << messages.front().toStdString();

    // Removing the certification returns to the overview.
    click(*page, "wallet_remove");
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*page, "wallet_confirm")) != nullptr; }));
    EXPECT_EQ(confirm->windowTitle(), QStringLiteral("Remove certification?"));
    click(*confirm, "confirm_cancel");
    ASSERT_TRUE(waitUntil([&] { return shown<QDialog>(*page, "wallet_confirm") == nullptr; }));
    // Cancelling closes the dialog and keeps the certification, so the same button can be pressed
    // again for the real removal.
    EXPECT_EQ((*page->data())["certifications"].size(), 1u);
    click(*page, "wallet_remove");
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*page, "wallet_confirm")) != nullptr; }));
    click(*confirm, "confirm_ok");
    ASSERT_TRUE(
        waitUntil([&] { return (*page->data())["certifications"].empty() && shown<QWidget>(*page, "wallet_empty"); }));
}

TEST_F(WalletPageTest, TheQuotaLineStandsApartFromTheCardsScrolledBelowIt) {
    // Five certifications make the overview higher than the small window below, so that it can be
    // scrolled. They are stored directly, before a page exists.
    for (const char* title : {"Open Water Diver", "Advanced Open Water", "Rescue Diver", "Nitrox", "Deep Diver"})
        run("certificate", Json{{"organization", "PADI"}, {"title", title}});
    // Two rounds cover both languages and both brightnesses: German in light and English in dark.
    for (const bool german : {true, false}) {
        const bool dark = !german;
        thxtest::useTheme(dark);
        HomeContext context;
        context.data = thxtest::snapshot();
        context.strings = Strings(german);
        context.path = path;
        context.binding = Json{{"owner_id", kWalletOwner}};
        context.session = AccountSession{QStringLiteral("diver@example.org"), toQString(kWalletOwner)};
        // Only the operation is taken from the config, so the home screen builds its own wallet
        // page on the same logbook.
        context.walletOperation = config().operation;
        // The figures are 0.5 MiB reserved (524288 bytes) out of 100 MiB for the account
        // (104857600 bytes).
        context.syncStatus = Json{{"state", "current"},
                                  {"pending", 0},
                                  {"wallet_limits", Json{{"reserved_bytes", 524288},
                                                         {"account_bytes", 104857600},
                                                         {"checked_at", "2026-12-15T08:00:00.000Z"}}}};
        HomeScreen home(context);
        // The wallet section has to be installed before it is chosen below.
        installWalletSection(home);
        home.resize(1000, 560);
        home.show();
        home.setSection(Section::Brevets);
        BrevetWallet* page = nullptr;
        // The page is made by the home screen and loads by itself, so both its presence and its
        // data are waited for.
        ASSERT_TRUE(waitUntil([&] { return (page = shown<BrevetWallet>(home, "brevet_wallet")) && page->data(); }));
        QApplication::processEvents();
        auto* quota = shown<QLabel>(home, "wallet_quota");
        auto* divider = shown<QFrame>(home, "wallet_quota_divider");
        ASSERT_NE(quota, nullptr);
        ASSERT_NE(divider, nullptr);
        // The cards scroll up to the divider, never into the line's text.
        auto* scroll = shown<QScrollArea>(*page, "wallet_scroll");
        ASSERT_NE(scroll, nullptr);
        // Half of the scroll range puts cards partly above the visible area, which is where they
        // could run into the quota line.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() / 2);
        QApplication::processEvents();
        // The three edges belong to different parents, so each is mapped into the home screen's
        // coordinates before they are compared.
        const int textBottom = quota->mapTo(&home, quota->contentsRect().bottomLeft()).y();
        const int dividerTop = divider->mapTo(&home, QPoint(0, 0)).y();
        const int viewportTop = scroll->viewport()->mapTo(&home, QPoint(0, 0)).y();
        // At least 8 pixels lie between the text and the divider. The scrolled area begins below
        // the divider: with its top at 100 and a height of 1, the viewport may start at 101 or
        // lower.
        EXPECT_GE(dividerTop - textBottom, 8) << german;
        EXPECT_GE(viewportTop, dividerTop + divider->height()) << german;
        EXPECT_EQ(divider->height(), 1);
        thxtest::savePicture(home, german ? QStringLiteral("wallet_quota_de") : QStringLiteral("wallet_quota_en_dark"));
    }
}

// The type dialog is wide enough for a window manager to show its title whole beside its buttons.
TEST_F(WalletPageTest, TheTypeDialogLeavesItsTitleRoom) {
    const QString scan = dir.filePath(QStringLiteral("scan.png"));
    ASSERT_TRUE(writeFile(scan, cardPicture("PNG")));
    run("certificate", Json{{"organization", "PADI"}, {"title", "Open Water Diver"}});
    // Three of the four pairs of language and brightness: German and English in light, and German
    // in dark.
    for (const auto& [german, dark] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
        thxtest::useTheme(dark);
        auto page = open(true, german);
        // A file is added to the selected certification, so one has to be selected before the
        // button is used.
        page->select((*page->data())["certifications"][0]["id"].get<std::string>());
        nextFile = scan;
        click(*page, "wallet_add_file");
        QDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = shown<QDialog>(*page, "wallet_role_dialog")) != nullptr; }));
        QApplication::processEvents();
        // Window managers often draw titles in bold, so the width is measured with the bold form
        // of the dialog's font. The 160 pixels on top leave room for the title bar's buttons.
        QFont bold = dialog->font();
        bold.setBold(true);
        const QString title = german ? QStringLiteral("Art des Nachweises") : QStringLiteral("Attachment type");
        EXPECT_EQ(dialog->windowTitle(), title);
        EXPECT_GE(dialog->width(), QFontMetrics(bold).horizontalAdvance(title) + 160);
        thxtest::savePicture(
            *dialog, QStringLiteral("wallet_role_dialog_%1%2").arg(german ? "de" : "en").arg(dark ? "_dark" : ""));
        // Cancelling stores nothing, so each round starts with the same certification without
        // attachments.
        click(*dialog, "role_cancel");
        ASSERT_TRUE(waitUntil([&] { return shown<QDialog>(*page, "wallet_role_dialog") == nullptr; }));
    }
}

TEST_F(WalletPageTest, RefusedFilesStoreNothing) {
    run("certificate", Json{{"organization", "SSI"}, {"title", "Nitrox"}});
    auto page = open(true, true);
    page->select((*page->data())["certifications"][0]["id"].get<std::string>());
    // Both words have three letters, so the length and the offsets in the file stay as they were
    // while the object markers can no longer be read.
    QByteArray damaged = pdfDocument(2);
    damaged.replace("obj", "job");
    // One byte above 20 MiB: 20 x 1024 x 1024 is 20971520. The content is no picture at all, so
    // the message shows that the size is judged first.
    QByteArray tooLarge(20971521, 'x');
    // Three kinds of answer: a PDF that cannot be opened, damaged or locked, gives the general
    // message; a file that is refused for its content or its declared size gives the one about
    // valid formats; too many bytes give the size limit. The two huge pictures merely declare
    // their dimensions, so they must be refused without a buffer of that size.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* shown;
    } rows[] = {
        {"damaged.pdf", damaged,
         "Die Aktion konnte nicht abgeschlossen werden. Vorhandene Nachweise bleiben erhalten."},
        {"locked.pdf", pdfDocument(1, true),
         "Die Aktion konnte nicht abgeschlossen werden. Vorhandene Nachweise bleiben erhalten."},
        {"long.pdf", pdfDocument(501),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen."},
        {"huge.jpg", jpegDeclaring(65535, 65535),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen."},
        {"huge.png", pngWithBadData(100000, 100000, true),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen."},
        {"broken.png", pngWithBadData(64, 64, false),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen."},
        {"too-large.png", tooLarge, "Datei ist zu groß. Maximal 20 MiB pro Datei."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString file = dir.filePath(QLatin1String(row.name));
        ASSERT_TRUE(writeFile(file, row.bytes));
        nextFile = file;
        // Without this the message of the row before would end the wait at once and be compared
        // with the wrong text.
        messages.clear();
        click(*page, "wallet_add_file");
        ASSERT_TRUE(waitUntil([&] { return !messages.empty(); }, 30000));
        EXPECT_EQ(messages.front(), QString::fromUtf8(row.shown));
        // A file is checked before its type is asked for, so a refused one never gets as far as
        // the type dialog.
        EXPECT_EQ(shown<QDialog>(*page, "wallet_role_dialog"), nullptr);
    }
    // Cancelling the file dialog or the type dialog changes nothing and says nothing.
    messages.clear();
    // From here the file dialog answers as if it had been cancelled.
    nextFile.reset();
    click(*page, "wallet_add_file");
    const QString scan = dir.filePath(QStringLiteral("scan.png"));
    ASSERT_TRUE(writeFile(scan, cardPicture("PNG")));
    nextFile = scan;
    click(*page, "wallet_add_file");
    ASSERT_TRUE(waitUntil([&] { return shown<QDialog>(*page, "wallet_role_dialog") != nullptr; }, 30000));
    click(*shown<QDialog>(*page, "wallet_role_dialog"), "role_cancel");
    // Once the dialog has gone the page can finish the cancelled step, so the checks below look at
    // its final state.
    ASSERT_TRUE(waitUntil([&] { return shown<QDialog>(*page, "wallet_role_dialog") == nullptr; }));
    EXPECT_TRUE(messages.empty());
    // Asks the repository and not the page, so something stored but not shown would be found as
    // well.
    EXPECT_TRUE(run("read")["attachments"].empty());
    // The page did not even try to store an attachment: the refusals came before the repository
    // was called.
    EXPECT_EQ(std::count(operations->begin(), operations->end(), "attachment"), 0);
}

// The add flow takes only a regular file, opened and read off the window's thread: a FIFO without a
// writer (which would hold an open for ever), a device or a folder under the chosen name is refused
// with the file system's code, and the window keeps turning while it is looked at.
TEST_F(WalletPageTest, OnlyARegularFileIsTakenAndNeverOnTheWindowsThread) {
    run("certificate", Json{{"organization", "SSI"}, {"title", "Nitrox"}});
    auto page = open(true, false);
    page->select((*page->data())["certifications"][0]["id"].get<std::string>());
    // The FIFO and the folder carry the names of pictures, so the ending cannot be what gets them
    // refused.
    const QString fifo = dir.filePath(QStringLiteral("picked.jpg"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder.png"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // If the window's thread were stuck in an open, the limits of waitUntil could not take effect,
    // because that same thread runs them. The guard's 120 seconds lie above the three waits of 30
    // seconds each.
    const thxtest::HangGuard guard("a picked file that is no regular file", std::chrono::seconds(120));
    // Three different traps: the FIFO blocks on opening, /dev/zero can be read without end, and a
    // folder has no bytes to read.
    for (const QString& file : {fifo, QStringLiteral("/dev/zero"), folder}) {
        SCOPED_TRACE(file.toStdString());
        nextFile = file;
        messages.clear();
        click(*page, "wallet_add_file");
        // The wait turns the event loop on the window's thread, so it gets its message only if the
        // look at the file happens elsewhere or returns quickly.
        ASSERT_TRUE(waitUntil([&] { return !messages.empty(); }, 30000));
        EXPECT_EQ(messages.front(), QStringLiteral("Attachment is missing or damaged. Please add it again."));
        EXPECT_EQ(shown<QDialog>(*page, "wallet_role_dialog"), nullptr);
    }
    EXPECT_TRUE(run("read")["attachments"].empty());
}

TEST_F(WalletPageTest, ReadOnlyPageOffersPresentingOnly) {
    // Stored through the repository, since the page under test cannot add anything itself.
    const Json snapshot = run("certificate", Json{{"organization", "CMAS"}, {"title", "**"}, {"notes", "Club card"}});
    const std::string id = snapshot["certifications"][0]["id"];
    run("attachment", Json{{"certificate_id", id},
                           {"original_name", "front.jpg"},
                           {"bytes", jsonBytes(cardPicture("JPG"))},
                           {"role", "front"}});
    auto page = open(false, true);
    ASSERT_NE(shown<QPushButton>(*page, "wallet_add"), nullptr);
    // The buttons for adding and editing stay in view but disabled, while those for removing and
    // for changing an attachment are not shown at all.
    EXPECT_FALSE(shown<QPushButton>(*page, "wallet_add")->isEnabled());
    page->select(id);
    EXPECT_FALSE(shown<QPushButton>(*page, "wallet_add_file")->isEnabled());
    EXPECT_FALSE(shown<QPushButton>(*page, "wallet_edit")->isEnabled());
    EXPECT_EQ(shown<QPushButton>(*page, "wallet_remove"), nullptr);
    for (const char* control : {"attachment_cover", "attachment_role", "attachment_up", "attachment_remove"})
        EXPECT_EQ(shown<QToolButton>(*page, control), nullptr) << control;
    // Hiding the buttons is not the only barrier: mutate itself gives false on a read-only page,
    // and the count below shows that the repository was not asked.
    EXPECT_FALSE(thxtest::runTask(page->mutate("remove_certificate", Json{{"id", id}})));
    EXPECT_EQ(std::count(operations->begin(), operations->end(), "remove_certificate"), 0);
    // Presenting changes nothing in the wallet, so it works here as on an editable page.
    click(*page, "attachment_present");
    EXPECT_TRUE(waitUntil([&] { return page->presentation() && page->presentation()->presentation(); }));
    // One present file: no chip row.
    EXPECT_TRUE(allShown<QPushButton>(*page->presentation(), "gallery_chip").empty());
}

TEST_F(WalletPageTest, DamagedFilesColumnsAndIdentity) {
    const Json snapshot = run("certificate", Json{{"organization", "PADI"}, {"title", "Rescue Diver"}});
    const std::string id = snapshot["certifications"][0]["id"];
    const Json added = run("attachment", Json{{"certificate_id", id},
                                              {"original_name", "back.png"},
                                              {"bytes", jsonBytes(cardPicture("PNG"))},
                                              {"role", "back"}});
    // The stored file is damaged on this device.
    const QString owner = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(kWalletOwner.c_str()), QCryptographicHash::Sha256).toHex());
    // A stored file lies at attachments/<SHA-256 of the owner id>/<SHA-256 of the content>.blob,
    // both in hexadecimal. If that layout changes, this path has to change with it, or the damage
    // would hit a file that nobody reads.
    const QString blob = QFileInfo(path).absoluteDir().filePath(
        QStringLiteral("attachments/") + owner + QLatin1Char('/') +
        toQString(added["attachments"][0]["sha256"].get<std::string>()) + QStringLiteral(".blob"));
    // The file still exists but no longer matches its hash, so a test for mere existence would not
    // notice the damage. It is written before the page opens and looks at it.
    ASSERT_TRUE(writeFile(blob, QByteArray("scribbled over")));
    auto page = open(true, false);
    // One attachment is known and none can be used, hence 0/1.
    EXPECT_EQ(shown<QLabel>(*page, "brevet_card_availability")->text(),
              QStringLiteral("Available offline: 0/1\nNot backed up online yet"));
    page->select(id);
    EXPECT_EQ(shown<QLabel>(*page, "attachment_missing")->text(),
              QStringLiteral("File is missing or damaged. Please add it again."));
    EXPECT_FALSE(shown<QPushButton>(*page, "attachment_present")->isEnabled());

    // The rows fit one column for each full 340 pixels, with at least 1 and at most 4. 339 holds
    // no full column and still gets 1; 1019 is one short of three and stays at 2; 2000 would hold
    // 5 and is cut to 4.
    for (const auto& [width, columns] :
         std::vector<std::pair<int, int>>{{339, 1}, {680, 2}, {1019, 2}, {1360, 4}, {2000, 4}})
        EXPECT_EQ(BrevetWallet::columnsFor(width), columns) << width;

    // A new refresh value reloads in place; another owner starts afresh with the spinner.
    BrevetWalletConfig next = config();
    next.refreshValue = "2026-03-01T10:00:00Z";
    // Counted after the first load, so exactly one more read must follow from the new refresh
    // value.
    const std::size_t reads = std::count(operations->begin(), operations->end(), "read");
    page->setConfig(next);
    // The old data stays on show while the new is read, and the selection is kept as well.
    EXPECT_TRUE(page->data().has_value());
    EXPECT_TRUE(waitUntil(
        [&] { return std::size_t(std::count(operations->begin(), operations->end(), "read")) == reads + 1; }));
    EXPECT_TRUE(page->selected().has_value());
    next.ownerId = QStringLiteral("0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b");
    // With another owner, data and selection are dropped within the call. The checks follow
    // without a wait, because not even for a moment may the former owner's wallet stay in view.
    page->setConfig(next);
    EXPECT_FALSE(page->data().has_value());
    EXPECT_FALSE(page->selected().has_value());
    EXPECT_NE(shown<QWidget>(*page, "wallet_spinner"), nullptr);
}

// A picture is decoded when it comes into view, and once for as long as its attachment's content
// stays the same: cards scrolled out of sight are not decoded, and saving the certification
// unchanged decodes nothing again.
TEST_F(WalletPageTest, PicturesAreDecodedOnceAndOnlyWhenShown) {
    const Json snapshot = run("certificate", Json{{"organization", "PADI"}, {"title", "Rescue Diver"}});
    const std::string id = snapshot["certifications"][0]["id"];
    constexpr int kPictures = 6;
    // Each picture gets its own hue (0, 50, up to 250), so the six files differ in content and one
    // decoded picture cannot serve for another.
    for (int i = 0; i < kPictures; ++i)
        run("attachment",
            Json{{"certificate_id", id},
                 {"original_name", "scan" + std::to_string(i) + ".png"},
                 {"bytes", jsonBytes(cardPicture("PNG", QSize(856, 540), QColor::fromHsv(i * 50, 200, 160)))},
                 {"role", "other"}});
    // The budget belongs to the whole application and its counter has already moved in earlier
    // tests, so the start value is kept and only the difference is used. One reservation counts as
    // one decode.
    const auto decodes = [start = DecodeBudget::app().reservations()] {
        return int(DecodeBudget::app().reservations() - start);
    };
    // Every preview box in view shows its picture; how many are in view.
    const auto inView = [](QWidget& root) {
        // visibleRegion is empty for a box that is scrolled out of the area, although isVisible is
        // still true for it.
        int boxes = 0;
        for (QWidget* box : allShown<QWidget>(root, "brevet_preview"))
            if (!box->visibleRegion().isEmpty()) ++boxes;
        return boxes;
    };
    // True when no box in view is still waiting for its picture. It would also be true with no box
    // in view, which is why the number in view is checked separately.
    const auto allInViewShown = [](QWidget& root) {
        QApplication::processEvents();
        for (QWidget* box : allShown<QWidget>(root, "brevet_preview"))
            if (!box->visibleRegion().isEmpty() && !box->property("picture").toBool()) return false;
        return true;
    };
    auto page = open(true, false, QSize(1000, 700));
    page->select(id);
    ASSERT_TRUE(waitUntil([&] { return allInViewShown(*page); }, 30000));
    const int seen = inView(*page);
    // The case proves something only if some cards are in view and some are not, so a window that
    // shows none or all six ends the test here.
    ASSERT_GT(seen, 0);
    ASSERT_LT(seen, kPictures);
    EXPECT_EQ(decodes(), seen);

    // Edit details, save without a change: the page shows the saved data with the same pictures.
    click(*page, "wallet_edit");
    CertificateEditor* editor = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (editor = shown<CertificateEditor>(*page, "certificate_editor")) != nullptr; }));
    // Saving without a change still calls the operation, so the page gets new data. That is the
    // moment when pictures could be decoded again by mistake.
    const std::size_t saves = std::count(operations->begin(), operations->end(), "certificate");
    click(*editor, "editor_save");
    ASSERT_TRUE(waitUntil([&] {
        return shown<CertificateEditor>(*page, "certificate_editor") == nullptr &&
               std::size_t(std::count(operations->begin(), operations->end(), "certificate")) == saves + 1;
    }));
    ASSERT_TRUE(waitUntil([&] { return allInViewShown(*page); }, 30000));
    // The same number as before the save: the content of the attachments is unchanged, so the
    // pictures are taken over.
    EXPECT_EQ(decodes(), seen);

    // Scrolled to the end, the cards that come into view are decoded, each once.
    auto* scroll = shown<QScrollArea>(*page, "wallet_scroll");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    // Right after the scroll the condition on the boxes alone could hold before the new cards have
    // asked for their pictures, so a further decode is waited for too.
    ASSERT_TRUE(waitUntil([&] { return allInViewShown(*page) && decodes() > seen; }, 30000));
    // At most one decode for each picture. It may be fewer, as a jump to the end can pass over a
    // card that never came into view.
    EXPECT_LE(decodes(), kPictures);
    scroll->verticalScrollBar()->setValue(0);
    // Back at the top the first cards still have their pictures, and the limit of six holds after
    // the whole way down and up.
    ASSERT_TRUE(waitUntil([&] { return allInViewShown(*page); }, 30000));
    EXPECT_LE(decodes(), kPictures);
}

TEST_F(WalletPageTest, PicturesOfGridDetailsAndPresentation) {
    // The third row has no date of issue and gets no picture below, so the grid also shows a card
    // with little on it.
    const char* names[][3] = {{"PADI", "Open Water Diver", "2019-07-14"},
                              {"SSI", "Enriched Air Nitrox", "2021-05-02"},
                              {"CMAS", "** Taucher", ""}};
    QColor tints[] = {QColor(0x0b, 0x5c, 0x8a), QColor(0x1f, 0x7a, 0x4d), QColor(0x8a, 0x3b, 0x12)};
    std::string first;
    for (int i = 0; i < 3; ++i) {
        const Json snapshot = run("certificate", Json{{"organization", names[i][0]},
                                                      {"title", names[i][1]},
                                                      {"issued_on", names[i][2]},
                                                      {"valid_until", i == 1 ? "2031-05-02" : ""},
                                                      {"certificate_number", i == 0 ? "19071402" : ""},
                                                      {"issuer", i == 0 ? "M. Keller" : ""}});
        // The snapshot lists the certifications in the order they were added, so the one just
        // stored is at index i.
        const std::string id = snapshot["certifications"][std::size_t(i)]["id"];
        if (i == 0) first = id;
        if (i < 2)
            run("attachment", Json{{"certificate_id", id},
                                   {"original_name", "front.png"},
                                   {"bytes", jsonBytes(cardPicture("PNG", QSize(856, 540), tints[i],
                                                                   QString::fromUtf8(names[i][1]).toUpper()))},
                                   {"role", "front"}});
    }
    // Gives the first certification a second file after its picture; the gallery below reaches it
    // as chip 1.
    run("attachment", Json{{"certificate_id", first},
                           {"original_name", "certificate.pdf"},
                           {"bytes", jsonBytes(pdfDocument(2))},
                           {"role", "document"}});
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {false, true}) {
            const QString suffix =
                QString::fromLatin1(german ? "_de" : "_en") + (dark ? QStringLiteral("_dark") : QString());
            auto page = open(true, german, QSize(1100, 800));
            // The previews arrive from workers.
            ASSERT_TRUE(waitUntil(
                [&] {
                    // Counts the previews that have their picture. Two of the three certifications
                    // have one, so waiting for three would never end.
                    int pictures = 0;
                    for (QWidget* preview : allShown<QWidget>(*page, "brevet_preview"))
                        pictures += preview->property("picture").toBool() ? 1 : 0;
                    return pictures >= 2;
                },
                20000));
            QApplication::processEvents();
            thxtest::savePicture(*page, QStringLiteral("wallet_grid") + suffix);
            page->select(first);
            QApplication::processEvents();
            thxtest::savePicture(*page, QStringLiteral("wallet_details") + suffix);
            click(*page, "attachment_present");
            ASSERT_TRUE(waitUntil(
                [&] {
                    return page->presentation() && page->presentation()->presentation() &&
                           !page->presentation()->presentation()->zoomView()->image().isNull();
                },
                20000));
            // Sharp once the decode has caught up with the window's size.
            const auto sharp = [&] {
                // The presentation is asked for again on each try, so the check does not hold on
                // to a view that has been replaced.
                ZoomView* view = page->presentation()->presentation()->zoomView();
                const QRectF shown = view->pictureRect();
                // The picture must have at least 95 percent of the device pixels it is drawn with,
                // but not more than the source can give. Drawn 600 wide at ratio 2 it would need
                // 1200; the source has 856, so 814 are enough.
                return view->image().width() >= std::min<double>(shown.width() * view->devicePixelRatioF(), 856) * 0.95;
            };
            // A fixed size makes the pictures comparable between runs. The change asks for a new
            // decode, so sharpness is waited for after it.
            page->presentation()->resize(1000, 700);
            ASSERT_TRUE(waitUntil(sharp, 20000));
            thxtest::savePicture(*page->presentation(), QStringLiteral("wallet_presentation") + suffix);
            allShown<QPushButton>(*page->presentation(), "gallery_chip")[1]->click();
            ASSERT_TRUE(waitUntil(
                [&] {
                    // Null is allowed for while the gallery changes from the scan to the PDF. The
                    // height is compared here, again with 5 percent to spare.
                    auto* p = page->presentation()->presentation();
                    return p && p->isPdf() && !p->zoomView()->image().isNull() &&
                           p->zoomView()->image().height() >= p->zoomView()->pictureRect().height() * 0.95;
                },
                20000));
            thxtest::savePicture(*page->presentation(), QStringLiteral("wallet_presentation_pdf") + suffix);
            // Closing is waited for, so the page goes out of scope without an open presentation
            // before the next round starts.
            page->closePresentation();
            ASSERT_TRUE(waitUntil([&] { return page->presentation() == nullptr; }));
        }
    }
}

namespace {

// Plays a save that fails on the first call and works afterwards. The fields are noted before the
// exception, so the failed try is counted too. The parameters are taken by value, so the coroutine
// owns what it uses.
QCoro::Task<void> failOnce(std::shared_ptr<std::vector<Json>> saved, Json fields) {
    saved->push_back(fields);
    if (saved->size() == 1) throw DataValidationException(QStringLiteral("record_changed"));
    co_return;
}

}  // namespace

TEST(CertificateEditorForm, ChecksTrimsAndKeepsInputOnFailure) {
    auto saved = std::make_shared<std::vector<Json>>();
    // Three fields are left out on purpose: valid_until, certificate_number and issuer. The save
    // below has to send them as empty strings.
    const Json row{{"id", "c0ffee00-1111-4222-8333-444455556666"},
                   {"organization", "PADI"},
                   {"title", "Rescue Diver"},
                   {"issued_on", "2020-01-05"},
                   {"notes", "line one\nline two"}};
    CertificateEditor editor(true, row, [saved](Json fields) { return failOnce(saved, std::move(fields)); });
    // The messages are later judged by isVisible, which needs a window that is shown.
    editor.show();
    auto* organization = editor.findChild<QLineEdit*>(QStringLiteral("brevet-organization"));
    auto* issued = editor.findChild<QLineEdit*>(QStringLiteral("brevet-issued_on"));
    ASSERT_NE(organization, nullptr);
    EXPECT_EQ(editor.findChild<QPlainTextEdit*>(QStringLiteral("brevet-notes"))->toPlainText(),
              QStringLiteral("line one\nline two"));
    EXPECT_EQ(editor.windowTitle(), QStringLiteral("Brevet bearbeiten"));

    // Each row breaks one field and leaves the other valid, so a message at the wrong field is
    // noticed. Blanks count as empty. 2024 is a leap year and has a 29 February, 2023 does not;
    // "2024-2-9" is a real day but lacks the leading zeros.
    const struct {
        const char* organization;
        const char* issued;
        const char* organizationMessage;
        const char* issuedMessage;
    } rows[] = {
        {"   ", "2024-02-29", "Bitte ausfüllen", ""},
        {"PADI", "2023-02-29", "", "Gültiges Datum JJJJ-MM-TT eingeben"},
        {"PADI", "2024-2-9", "", "Gültiges Datum JJJJ-MM-TT eingeben"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.issued);
        organization->setText(QString::fromUtf8(r.organization));
        issued->setText(QString::fromUtf8(r.issued));
        EXPECT_FALSE(editor.validate());
        const auto message = [&](const char* key) {
            auto* label =
                editor.findChild<QLabel*>(QStringLiteral("brevet-") + QLatin1String(key) + QStringLiteral("-message"));
            // A hidden label may still hold the text of an earlier row, so it counts as no
            // message.
            return label->isVisible() ? label->text() : QString();
        };
        EXPECT_EQ(message("organization"), QString::fromUtf8(r.organizationMessage));
        EXPECT_EQ(message("issued_on"), QString::fromUtf8(r.issuedMessage));
    }
    // validate alone does not save, so none of the refused rows has reached the callback.
    EXPECT_TRUE(saved->empty());

    organization->setText(QStringLiteral(" SSI "));
    issued->setText(QStringLiteral(" 2024-03-01 "));
    // The callback throws here, yet runTask returns normally: the editor catches the exception and
    // turns it into its own message.
    thxtest::runTask(editor.save());
    ASSERT_EQ(saved->size(), 1u);
    // Both sides go through syncJson, so they are compared in the same written form. The id comes
    // from the row and not from a field of the form.
    EXPECT_EQ(syncJson((*saved)[0]), syncJson(Json{{"id", row["id"]},
                                                   {"organization", "SSI"},
                                                   {"title", "Rescue Diver"},
                                                   {"issued_on", "2024-03-01"},
                                                   {"valid_until", ""},
                                                   {"certificate_number", ""},
                                                   {"issuer", ""},
                                                   {"notes", "line one\nline two"}}));
    // The failure shows at the top; the input stays and both actions work again.
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(
        editor.error().value_or(QString()),
        QStringLiteral(
            "Der Eintrag wurde inzwischen geändert. Bitte erneut öffnen; die Eingaben wurden nicht gespeichert."));
    // Trimming applies to what is sent, not to the field: " SSI " stays as typed while "SSI" was
    // handed over.
    EXPECT_EQ(organization->text(), QStringLiteral(" SSI "));
    EXPECT_TRUE(editor.findChild<QPushButton*>(QStringLiteral("editor_save"))->isEnabled());
    thxtest::savePicture(editor, QStringLiteral("wallet_editor_de"));
    // The same input again, without typing anything. This time the callback succeeds, and that is
    // what closes the editor.
    thxtest::runTask(editor.save());
    EXPECT_EQ(saved->size(), 2u);
    EXPECT_FALSE(editor.isVisible());

    // A new certification sends no id.
    CertificateEditor adding(false, std::nullopt, [saved](Json fields) { return failOnce(saved, std::move(fields)); });
    EXPECT_EQ(adding.windowTitle(), QStringLiteral("Add certification"));
    // The id is absent and not empty, which tells a new certification from a changed one.
    EXPECT_FALSE(adding.fieldMap().contains("id"));
}
