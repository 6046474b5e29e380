// The PDF helper program and the presentation over it: hostile PDFs and JPEGs fail with their text
// within the helper's deadline and memory, the window's thread turning all the while; a page is
// never rendered past the pixel budget of images; closing the presentation kills the helper
// without waiting for it.

#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/decode_limits.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/wallet_texts.h"
#include "ui/wallet/zoom_view.h"
#include "wallet/pdf_engine.h"

#include "test_support.h"
#include "ui_fixtures.h"
#include "thread_watch.h"
#include "wallet_ui_fixtures.h"
#include "../wallet/hostile_files.h"
#include "../wallet/jpeg_photo.h"
#include "../wallet/hostile_pdf_layouts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QThreadPool>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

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
const char* const kImageTooLarge = "This image is too large to show.";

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

// A program written as a shell script in `dir`, executable or not.
QString script(const QTemporaryDir& dir, const char* name, const char* text, bool executable = true) {
    const QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(text);
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                        (executable ? QFileDevice::ExeOwner : QFileDevice::Permissions()));
    return path;
}

// What the user is told when the helper program is the app's fault.
QString viewerMissingText(const QString& program, bool german) {
    const QString named = QDir::toNativeSeparators(program);
    return german ? QStringLiteral("Der PDF-Betrachter der App fehlt oder lässt sich nicht starten: ") + named +
                        QStringLiteral(". Bitte die App neu installieren.")
                  : QStringLiteral("The app's PDF viewer is missing or cannot be started: ") + named +
                        QStringLiteral(". Reinstall the app.");
}

// A helper that is not there, cannot run or fails before it reads the file is the app's broken
// installation: the screens name it and never blame the user's file.
TEST(PdfHelper, WithoutTheHelperAPdfFailsAndIsNeverOpenedHere) {
    QTemporaryDir dir;
    const QString plain = script(dir, "thalassix-pdf", "#!/bin/sh\n", false);
    // A helper whose libraries are missing: the system's loader ends it with 127 before it reads anything.
    const QString unloadable = script(dir, "thalassix-pdf-unloadable", "#!/bin/sh\nexit 127\n");
    // One that fails on its own before it reads anything.
    const QString failing = script(dir, "thalassix-pdf-failing", "#!/bin/sh\nexit 1\n");
    for (const QString& program : {QStringLiteral("/nonexistent/thalassix-pdf"), plain, unloadable, failing}) {
        SCOPED_TRACE(program.toStdString());
        PdfEngine::setProgram(program);
        const std::shared_ptr<void> restore(nullptr,
                                            [](void*) { PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER)); });
        std::exception_ptr failure;
        try {
            thxtest::runTask(validateBrevetDisplay(walletui::pdfDocument(1), QStringLiteral("application/pdf")), 30000);
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(brevetErrorText(failure, false), viewerMissingText(program, false));
        EXPECT_EQ(brevetErrorText(failure, true), viewerMissingText(program, true));
        auto presentation = present(walletui::pdfDocument(1), "application/pdf");
        ASSERT_TRUE(thxtest::waitUntil([&] { return !presentation->failureText().isEmpty(); }, 30000));
        EXPECT_EQ(presentation->failureText(), brevetErrorText(failure, false));
    }
}

// A helper that hangs before it is ready has seen nothing of the file: it is named at the short
// deadline of readiness, not at the request's (here ten minutes, past the wait).
TEST(PdfHelper, AHelperThatHangsBeforeItIsReadyIsNamedAtItsOwnDeadline) {
    QTemporaryDir dir;
    const QString hanging = script(dir, "thalassix-pdf-hanging", "#!/bin/sh\nexec sleep 600\n");
    PdfEngine::setProgram(hanging);
    const std::shared_ptr<void> restore(nullptr, [](void*) { PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER)); });
    PdfEngine engine;
    engine.setDeadline(std::chrono::minutes(10));
    QFuture<PdfOpened> opened = engine.open(walletui::pdfDocument(1));
    ASSERT_TRUE(thxtest::waitUntil([&] { return opened.isFinished(); }, 60000));
    std::exception_ptr failure;
    try {
        opened.result();
    } catch (...) {
        failure = std::current_exception();
    }
    EXPECT_EQ(brevetErrorText(failure, false), viewerMissingText(hanging, false));
}

// Encrypted files as writers make them, which the engine opens with the empty password, pass the
// display check; files that need another password fail with the engine's own error, the same with
// object streams as without.
TEST(PdfHelper, EncryptedFilesOpenAsTheEngineOpensThem) {
    const thxtest::HangGuard guard("the display checks", std::chrono::seconds(300));
    for (const auto& [name, file] : hostilepdfs::encryptedVariantPdfs()) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(thxtest::runTask(validateBrevetDisplay(file, QStringLiteral("application/pdf")), 60000));
    }
    QStringList errors;
    for (const auto& [name, file] : hostilepdfs::passwordPdfs()) {
        SCOPED_TRACE(name);
        try {
            thxtest::runTask(validateBrevetDisplay(file, QStringLiteral("application/pdf")), 60000);
            ADD_FAILURE() << "opened without its password";
        } catch (const BrevetDisplayError& e) {
            errors << QString::fromUtf8(e.what());
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not the engine's error: " << e.what();
        }
    }
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0], errors[1]);
}

// What a decoder would read, inflate or gather before the first pixel is found by its length and
// left out: the picture shows, and the window's thread turns all the while.
TEST(PdfHelper, PicturesBehindTextsAndCommentsShowWhileTheWindowTurns) {
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* mime;
        QSize size;
    };
    const Row rows[] = {
        {"a PNG behind 50 texts inflating to 8 MB each", hostilefiles::pngBehindTexts(50), "image/png", {100, 100}},
        {"a JPEG behind 20 MB of comments", hostilefiles::jpegBehindComments(20000000), "image/jpeg", {64, 64}},
    };
    const thxtest::HangGuard guard("the presentation", std::chrono::seconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(brevetImageSize(row.bytes), row.size);
        thxtest::EventLoopWatch watch;
        auto presentation = present(row.bytes, row.mime);
        // The fitted picture comes first, then as sharp as the view asks for: the whole picture.
        ASSERT_TRUE(thxtest::waitUntil(
            [&] {
                return !presentation->failureText().isEmpty() || presentation->zoomView()->image().size() == row.size;
            },
            60000));
        EXPECT_EQ(presentation->failureText(), QString());
        EXPECT_LT(watch.longestGapMs(), 2000);
    }
}

// A large photograph is decoded once, at the size the view is laid out to: its first picture is
// already as sharp as the view shows it, and the window's thread turns all the while.
TEST(PdfHelper, ALargePhotographShowsSharpFromItsFirstDecode) {
    struct Row {
        const char* name;
        QByteArray bytes;
        QSize natural;
    };
    const Row rows[] = {
        {"a progressive 4:4:4 photograph of 8000 x 6000", jpegphoto::progressivePhoto(8000, 6000), {8000, 6000}},
        {"a progressive CMYK JPEG of 8944 x 8944", hostilefiles::progressiveJpeg(8944, 8944, 5, {}, 4), {8944, 8944}},
    };
    const thxtest::HangGuard guard("the presentation", std::chrono::seconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        thxtest::EventLoopWatch watch;
        auto presentation = present(row.bytes, "image/jpeg", QSize(1000, 700));
        ZoomView* view = presentation->zoomView();
        ASSERT_TRUE(thxtest::waitUntil(
            [&] { return !presentation->failureText().isEmpty() || !view->image().isNull(); }, 120000));
        ASSERT_EQ(presentation->failureText(), QString());
        const double ratio = view->devicePixelRatioF();
        const QSize laidOut(int(std::ceil(view->width() * ratio)), int(std::ceil(view->height() * ratio)));
        const QSize fitted = row.natural.scaled(laidOut, Qt::KeepAspectRatio);
        EXPECT_NEAR(view->image().width(), fitted.width(), 1);
        EXPECT_NEAR(view->image().height(), fitted.height(), 1);
        EXPECT_LT(watch.longestGapMs(), 2000);
    }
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
        {"a gibibyte of content behind a stray word", hostilepdfs::strayWordContentPdf(), "application/pdf",
         kPdfFailure},
        {"two images of 60000 x 60000", hostilepdfs::twoHugeImagesPdf(), "application/pdf", kPdfFailure},
        // The presentation keeps the page bound of the display check.
        {"501 pages", walletui::pdfDocument(501), "application/pdf", kPdfFailure},
        // Stored before the file check refused such files: the presentation checks again.
        {"a progressive JPEG of 1,001 scans", hostilefiles::progressiveJpeg(800, 800, 1001), "image/jpeg",
         kImageFailure},
        // A good picture whose decode would cost more than the screens give one is not called broken.
        {"a progressive JPEG of 8944 x 8944 and 999 scans", hostilefiles::progressiveJpeg(8944, 8944, 999),
         "image/jpeg", kImageTooLarge},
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

// The presentation of `attachment`, whose file holds `bytes`, once it has refused to show it: a
// picture named `name`, then the language and the theme, in both languages, light and dark.
void savePicturesOfARefusal(const Json& attachment, const QByteArray& bytes, const QString& name) {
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
            thxtest::savePicture(gallery, name + (german ? QStringLiteral("_de") : QStringLiteral("_en")) +
                                              (dark ? QStringLiteral("_dark") : QString()));
        }
    }
}

// The refusal as the user sees it: in the presentation's window, on black.
TEST(PdfHelper, PicturesOfARefusedPdf) {
    const Json attachment{{"id", "4f1e2d3c-5b6a-4789-8abc-def012345678"},
                          {"mime_type", "application/pdf"},
                          {"original_name", "loop.pdf"},
                          {"role", "document"}};
    ASSERT_NO_FATAL_FAILURE(
        savePicturesOfARefusal(attachment, hostilefiles::selfListingPdf(), QStringLiteral("presentation_refused_pdf")));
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

// Nothing of a picture is read on the window's thread: while every worker is held the presentation
// can say nothing about the file, not even that its header declares too many pixels; once the
// workers go on, it answers.
TEST(PdfHelper, APictureIsReadOnlyInAWorker) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int holding = 0;
        bool released = false;
        void release() {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };
    const auto hold = std::make_shared<Hold>();
    const std::shared_ptr<void> releaseAtEnd(nullptr, [hold](void*) { hold->release(); });
    // Every worker: the shared pool's and the decodes' own.
    int threads = 0;
    for (QThreadPool* pool : {QThreadPool::globalInstance(), decodePool()}) {
        threads += pool->maxThreadCount();
        for (int i = 0; i < pool->maxThreadCount(); ++i)
            pool->start([hold] {
                std::unique_lock<std::mutex> lock(hold->mutex);
                ++hold->holding;
                hold->changed.notify_all();
                hold->changed.wait_for(lock, std::chrono::seconds(120), [&] { return hold->released; });
            });
    }
    {
        std::unique_lock<std::mutex> lock(hold->mutex);
        ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->holding == threads; }));
    }
    auto presentation = present(walletui::jpegDeclaring(65535, 65535), "image/jpeg");
    // The presentation starts on the first turns of the event loop after it is shown.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    const QString whileHeld = presentation->failureText();
    const bool shownWhileHeld = !presentation->zoomView()->image().isNull();
    hold->release();
    EXPECT_EQ(whileHeld, QString());
    EXPECT_FALSE(shownWhileHeld);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !presentation->failureText().isEmpty(); }, 60000));
    EXPECT_EQ(presentation->failureText(), QLatin1String(kImageTooLarge));
}

// A good picture too large to show and a missing PDF viewer, as the user sees them: on black, in
// the presentation's window.
TEST(PdfHelper, PicturesOfAPictureTooLargeAndAMissingViewer) {
    struct Row {
        const char* name;
        const char* mime;
        QByteArray bytes;
        QString program;
    };
    const Row rows[] = {
        {"too_large_jpeg", "image/jpeg", hostilefiles::progressiveJpeg(8944, 8944, 999),
         QStringLiteral(THX_PDF_HELPER)},
        {"missing_viewer", "application/pdf", walletui::pdfDocument(1),
         QStringLiteral("/opt/thalassix/bin/thalassix-pdf")},
    };
    const std::shared_ptr<void> restore(nullptr, [](void*) {
        PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER));
        thxtest::useTheme(false);
    });
    for (const Row& row : rows) {
        PdfEngine::setProgram(row.program);
        const Json attachment{{"id", "4f1e2d3c-5b6a-4789-8abc-def012345678"},
                              {"mime_type", row.mime},
                              {"original_name", "card"},
                              {"role", "front"}};
        ASSERT_NO_FATAL_FAILURE(
            savePicturesOfARefusal(attachment, row.bytes, QStringLiteral("presentation_") + QLatin1String(row.name)));
    }
}

}  // namespace
}  // namespace pdf_helper_test
