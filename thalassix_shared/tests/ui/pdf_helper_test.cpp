// The PDF helper program and the presentation over it: hostile PDFs and JPEGs fail with their text
// within the helper's deadline and memory, the window's thread turning all the while; a page is
// never rendered past the pixel budget of images; closing the presentation kills the helper
// without waiting for it.

#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/zoom_view.h"
#include "wallet/pdf_engine.h"

#include "test_support.h"
#include "ui_fixtures.h"
#include "thread_watch.h"
#include "wallet_ui_fixtures.h"
#include "../wallet/hostile_files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <memory>

#ifdef Q_OS_UNIX
#include <signal.h>
#endif

using namespace thalassix;

namespace pdf_helper_test {
namespace {

// Every test of this program finds the helper where the build put it.
const bool kHelperSet = (PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER)), true);

const char* const kPdfFailure = "This PDF cannot be opened. Check the file and any password protection.";
const char* const kImageFailure = "Unable to open image.";

std::unique_ptr<BrevetPresentation> present(const QByteArray& bytes, const char* mime, QSize size = {1280, 800}) {
    auto presentation =
        std::make_unique<BrevetPresentation>(bytes, QLatin1String(mime), QStringLiteral("card"), false, nullptr);
    presentation->resize(size);
    presentation->show();
    return presentation;
}

TEST(PdfHelper, IsFoundBesideTheAppUnlessTestsNameIt) {
    ASSERT_TRUE(kHelperSet);
    EXPECT_EQ(PdfEngine::program(), QStringLiteral(THX_PDF_HELPER));
    PdfEngine::setProgram(QString());
    const QString beside = PdfEngine::program();
    PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER));
    EXPECT_EQ(QFileInfo(beside).absolutePath(), QCoreApplication::applicationDirPath());
    EXPECT_TRUE(QFileInfo(beside).fileName().startsWith(QLatin1String("thalassix-pdf")));
}

TEST(PdfHelper, WithoutTheHelperAPdfFailsAndIsNeverOpenedHere) {
    PdfEngine::setProgram(QStringLiteral("/nonexistent/thalassix-pdf"));
    bool engineFailure = false;
    try {
        thxtest::runTask(validateBrevetDisplay(walletui::pdfDocument(1), QStringLiteral("application/pdf")), 30000);
    } catch (const BrevetDisplayError&) {
        engineFailure = true;
    }
    auto presentation = present(walletui::pdfDocument(1), "application/pdf");
    PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER));
    EXPECT_TRUE(engineFailure);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !presentation->failureText().isEmpty(); }, 30000));
    EXPECT_EQ(presentation->failureText(), QLatin1String(kPdfFailure));
}

TEST(PdfHelper, HostileFilesFailInThePresentationWhileTheWindowTurns) {
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* mime;
        const char* failure;
    };
    const Row rows[] = {
        {"a page tree that lists itself", hostilefiles::selfListingPdf(), "application/pdf", kPdfFailure},
        {"form objects drawing each other 10^30 times", hostilefiles::chainedFormsPdf(), "application/pdf",
         kPdfFailure},
        {"a billion pages through shared nodes", hostilefiles::sharedNodesPdf(), "application/pdf", kPdfFailure},
        {"content that inflates to 1.5 GB", hostilefiles::inflatingContentPdf(), "application/pdf", kPdfFailure},
        // The presentation keeps the page bound of the display check.
        {"501 pages", walletui::pdfDocument(501), "application/pdf", kPdfFailure},
        // Stored before the file check refused such files: the presentation checks again.
        {"a progressive JPEG of 1,001 scans", hostilefiles::progressiveJpeg(800, 800, 1001), "image/jpeg",
         kImageFailure},
    };
    const thxtest::HangGuard guard("the presentation", std::chrono::seconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        thxtest::EventLoopWatch watch;
        auto presentation = present(row.bytes, row.mime);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !presentation->failureText().isEmpty(); }, 60000));
        EXPECT_EQ(presentation->failureText(), QLatin1String(row.failure));
        EXPECT_LT(watch.longestGapMs(), 2000);
    }
}

// The refusal as the user sees it: in the presentation's window, on black.
TEST(PdfHelper, PicturesOfARefusedPdf) {
    const Json attachment{{"id", "4f1e2d3c-5b6a-4789-8abc-def012345678"},
                          {"mime_type", "application/pdf"},
                          {"original_name", "loop.pdf"},
                          {"role", "document"}};
    const QByteArray bytes = hostilefiles::selfListingPdf();
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {true, false}) {
            BrevetGallery gallery(
                attachment, bytes, Json::array({attachment}),
                [bytes](const Json&) { return QtFuture::makeReadyFuture(bytes); }, german);
            gallery.resize(1000, 700);
            gallery.show();
            ASSERT_TRUE(thxtest::waitUntil(
                [&] { return gallery.presentation() && !gallery.presentation()->failureText().isEmpty(); }, 30000));
            thxtest::savePicture(gallery, QStringLiteral("presentation_refused_pdf_") +
                                              (german ? QStringLiteral("de") : QStringLiteral("en")) +
                                              (dark ? QStringLiteral("_dark") : QString()));
        }
    }
    thxtest::useTheme(false);
}

TEST(PdfHelper, APageIsNeverRenderedPastThePixelBudget) {
    const thxtest::HangGuard guard("the zoomed presentation", std::chrono::seconds(420));
    thxtest::EventLoopWatch watch;
    // A 4K window and a page of 14,400 × 14,400 inches: at eight times, 17,000 pixels square were asked for.
    auto presentation = present(hostilefiles::hugePagePdf(), "application/pdf", QSize(3840, 2160));
    ZoomView* view = presentation->zoomView();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !view->image().isNull(); }, 60000));
    const QSize fitted = view->image().size();
    // What is tested is the size asked for, not the machine's speed: on a loaded machine the sharp
    // page of 80 MP may take longer than its deadline, and would then keep the fitted page.
    presentation->pdfEngine()->setDeadline(std::chrono::seconds(200));
    view->setZoom(ZoomView::kMaxZoom);
    ASSERT_TRUE(thxtest::waitUntil([&] { return view->image().width() > fitted.width(); }, 240000))
        << presentation->failureText().toStdString();
    const QImage sharp = view->image();
    EXPECT_LE(std::uint64_t(sharp.width()) * std::uint64_t(sharp.height()), kBrevetDisplayPixels);
    EXPECT_GT(std::uint64_t(sharp.width()) * std::uint64_t(sharp.height()), kBrevetDisplayPixels * 9 / 10);
    EXPECT_EQ(sharp.pixel(sharp.width() / 4, sharp.height() * 3 / 4), qRgb(0, 0, 255));
    EXPECT_EQ(sharp.pixel(sharp.width() * 3 / 4, sharp.height() / 4), qRgb(255, 255, 255));
    EXPECT_LT(watch.longestGapMs(), 2000);
}

TEST(PdfHelper, ClosingThePresentationKillsTheHelperWithoutWaiting) {
    auto presentation = present(hostilefiles::chainedFormsPdf(), "application/pdf");
    // Opened, and the first page's render under way (it would run to the deadline).
    ASSERT_TRUE(
        thxtest::waitUntil([&] { return presentation->pageCount() == 1 && presentation->pdfEngine()->busy(); }, 30000));
    const qint64 helper = presentation->pdfEngine()->helperProcessId();
    ASSERT_GT(helper, 0);
    presentation.reset();
#ifdef Q_OS_UNIX
    // Not yet taken back by the system: nothing waited for the helper to end...
    EXPECT_EQ(::kill(pid_t(helper), 0), 0);
    // ...and it was killed: it goes long before its render's deadline.
    EXPECT_TRUE(thxtest::waitUntil([&] { return ::kill(pid_t(helper), 0) != 0; }, 10000));
#endif
}

}  // namespace
}  // namespace pdf_helper_test
