// The wallet's texts and display check: codes to sentences and role labels as
// tables, the certificate editor's date rule, and the files the display check
// refuses before anything is stored.

#include "ui/wallet/certificate_editor.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/wallet_texts.h"

#include "account/service_transport.h"
#include "core/errors.h"
#include "test_support.h"
#include "ui_fixtures.h"
#include "wallet/attachment_checks.h"
#include "wallet_ui_fixtures.h"
#include "thread_watch.h"
#include "../wallet/hostile_files.h"
#include "../wallet/jpeg_photo.h"
#include "ui/wallet/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

using namespace thalassix;

namespace {

const char* const kGenericEn = "The action could not be completed. Existing certificates remain intact.";
const char* const kGenericDe = "Die Aktion konnte nicht abgeschlossen werden. Vorhandene Nachweise bleiben erhalten.";

QString displayFailure(const QByteArray& bytes) {
    try {
        const QString mime = toQString(detectBrevetMime(bytes));
        // A bound for a hung check only: a decode takes its own work, however long a busy machine
        // makes that in wall time.
        thxtest::runTask(validateBrevetDisplay(bytes, mime), 240000);
    } catch (const CodedError& error) {
        return error.code();
    } catch (const BrevetDisplayError&) {
        return QStringLiteral("engine");
    }
    return {};
}

}  // namespace

TEST(WalletTexts, CodesSelectTheirSentence) {
    struct Row {
        std::exception_ptr error;
        const char* de;
        const char* en;
    };
    const auto wallet = [](const char* code) { return std::make_exception_ptr(BrevetException(code)); };
    const auto rule = [](const char* code) {
        return std::make_exception_ptr(DataValidationException(QLatin1String(code)));
    };
    const Row rows[] = {
        {rule("record_changed"),
         "Der Eintrag wurde inzwischen geändert. Bitte erneut öffnen; die Eingaben wurden nicht gespeichert.",
         "The entry has changed. Reopen it; your input was not saved."},
        // A service answer is a rule error too.
        {std::make_exception_ptr(
             AccountHttpException(QStringLiteral("account_changed"), 409, QStringLiteral("/api/v1/sync/push"))),
         "Das Konto wurde gewechselt. Bitte die Ansicht erneut öffnen.",
         "The account has changed. Open this view again."},
        {rule("account_assignment_required"),
         "Dieses Logbuch gehört nicht zum angemeldeten Konto. Änderungen sind nur mit dem eigenen Konto möglich.",
         "This logbook does not belong to the signed-in account. Only its own account can change it."},
        {wallet("file_too_large"), "Datei ist zu groß. Maximal 20 MiB pro Datei.",
         "File is too large. Maximum 20 MiB per file."},
        {wallet("too_many_attachments"), "Maximal 20 Nachweise pro Brevet.",
         "Maximum 20 attachments per certification."},
        {wallet("file_missing"), "Nachweis fehlt oder ist beschädigt. Bitte erneut hinzufügen.",
         "Attachment is missing or damaged. Please add it again."},
        {wallet("file_corrupt"), "Nachweis fehlt oder ist beschädigt. Bitte erneut hinzufügen.",
         "Attachment is missing or damaged. Please add it again."},
        {rule("file_unavailable"), "Nachweis fehlt oder ist beschädigt. Bitte erneut hinzufügen.",
         "Attachment is missing or damaged. Please add it again."},
        {wallet("unsupported_file"),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen.",
         "Unable to use this file. Select a valid PDF, JPG or PNG."},
        {wallet("invalid_file"), "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen.",
         "Unable to use this file. Select a valid PDF, JPG or PNG."},
        {wallet("image_too_large"),
         "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen.",
         "Unable to use this file. Select a valid PDF, JPG or PNG."},
        // A good picture past what the screens decode is not called broken.
        {wallet("image_too_large_to_show"),
         "Das Bild ist zu groß, um es anzuzeigen. Bitte eine kleinere Fassung wählen.",
         "This image is too large to show. Select a smaller version."},
        {wallet("required_fields"), "Bitte Verband und Brevetbezeichnung ergänzen.",
         "Enter the organization and certification name."},
        {wallet("invalid_date"), "Bitte ein gültiges Datum im Format JJJJ-MM-TT eingeben.",
         "Enter a valid date in YYYY-MM-DD format."},
        {wallet("not_found"), "Der Eintrag ist nicht mehr verfügbar.", "This entry is no longer available."},
        {wallet("backup_too_large"), "Die Wallet-Sicherung überschreitet 100 MiB.",
         "The wallet backup exceeds 100 MiB."},
        // The bound a wallet change meets is the 75 MiB of files that the logbook's backup carries.
        {rule("logbook_full"),
         "Kein Platz mehr in der Sicherung des Logbuchs: Sie nimmt höchstens 75 MiB an Nachweisdateien auf (150 MiB "
         "insgesamt). Die Änderung wurde nicht gespeichert. Entferne Scans, die du nicht mehr brauchst, um Platz zu "
         "schaffen; Entfernen geht immer.",
         "No room left in the logbook's backup: it carries at most 75 MiB of attachment files (150 MiB in all). The "
         "change was not saved. Remove scans you no longer need to make room; removing always works."},
        // Codes without a row, format and file-system errors, the engine's errors and nothing at all.
        {wallet("text_too_long"), kGenericDe, kGenericEn},
        {rule("invalid_certificate"), kGenericDe, kGenericEn},
        {std::make_exception_ptr(FormatError(QStringLiteral("account_changed"))), kGenericDe, kGenericEn},
        {std::make_exception_ptr(std::runtime_error("disk full: record_changed")), kGenericDe, kGenericEn},
        {std::make_exception_ptr(BrevetDisplayError("pdf password")), kGenericDe, kGenericEn},
        {std::make_exception_ptr(42), kGenericDe, kGenericEn},
        {nullptr, kGenericDe, kGenericEn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.en);
        EXPECT_EQ(brevetErrorText(row.error, true), QString::fromUtf8(row.de));
        EXPECT_EQ(brevetErrorText(row.error, false), QString::fromUtf8(row.en));
    }
}

TEST(WalletTexts, RolesHaveLabelsInBothLanguages) {
    const char* const table[][3] = {{"front", "Vorderseite", "Front"},
                                    {"back", "Rückseite", "Back"},
                                    {"portrait", "Portrait", "Portrait"},
                                    {"document", "Dokument", "Document"},
                                    {"other", "Weiterer Nachweis", "Other attachment"},
                                    {"", "Weiterer Nachweis", "Other attachment"},
                                    {"Front", "Weiterer Nachweis", "Other attachment"}};
    for (const auto& row : table) {
        EXPECT_EQ(brevetRoleText(QString::fromUtf8(row[0]), true), QString::fromUtf8(row[1])) << row[0];
        EXPECT_EQ(brevetRoleText(QString::fromUtf8(row[0]), false), QString::fromUtf8(row[2])) << row[0];
    }
    EXPECT_EQ(std::vector<std::string>(kBrevetRoles.begin(), kBrevetRoles.end()),
              (std::vector<std::string>{"front", "back", "portrait", "document", "other"}));
}

TEST(WalletTexts, EditorDatesAreRealCalendarDays) {
    for (const char* good : {"2024-02-29", "2023-12-31", "0001-01-01"})
        EXPECT_TRUE(isBrevetDate(QLatin1String(good))) << good;
    for (const char* bad :
         {"2023-02-29", "2024-2-9", "2024-02-30", "2024-13-01", "24-02-01", "2024-02-01\n", "2024-02-01T00"})
        EXPECT_FALSE(isBrevetDate(QLatin1String(bad))) << bad;
}

TEST(WalletDisplayCheck, RefusesWhatCannotBeShown) {
    using namespace walletui;
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* outcome;  // a code, "engine" for the PDF engine's or decoder's own error, "" when shown
    };
    QByteArray damaged = pdfDocument(2);
    damaged.replace("/Type /Catalog", "/Type /Broken!");
    damaged.replace("xref", "xfer");
    damaged.replace("obj", "job");
    const Row rows[] = {
        {"a PNG scan", cardPicture("PNG"), ""},
        {"a JPEG photograph", cardPicture("JPG"), ""},
        {"a one-page PDF", pdfDocument(1), ""},
        {"a PDF of 500 pages", pdfDocument(500), ""},
        {"a PDF of 501 pages", pdfDocument(501), "invalid_file"},
        {"a PDF without pages", pdfDocument(0), "engine_or_invalid"},
        {"a damaged PDF", damaged, "engine"},
        {"a password-protected PDF", pdfDocument(1, true), "engine"},
        {"a JPEG declaring 65,535 x 65,535", jpegDeclaring(65535, 65535), "image_too_large"},
        {"a JPEG one pixel row over the bound", jpegDeclaring(10000, 8001), "image_too_large"},
        // Exactly the bound passes the header check (what its empty scan decodes to is the decoder's affair).
        {"a JPEG of exactly 80,000,000 pixels", jpegDeclaring(10000, 8000), "within_bound"},
        {"a PNG declaring 100,000 x 100,000", pngWithBadData(100000, 100000, true), "image_too_large"},
        {"a PNG with a broken chunk checksum", pngWithBadData(64, 64, false), "invalid_file"},
        {"a PNG whose image data is no stream", pngWithBadData(64, 64, true), "engine"},
        // Files that would hold the PDF engine or the decoder for minutes or take gigabytes.
        {"a PDF whose page tree lists itself", hostilefiles::selfListingPdf(), "invalid_file"},
        {"a PDF of form objects drawing each other 10^30 times", hostilefiles::chainedFormsPdf(), "invalid_file"},
        {"a PDF claiming a billion pages through shared nodes", hostilefiles::sharedNodesPdf(), "invalid_file"},
        {"a PDF whose content inflates to 1.5 GB", hostilefiles::inflatingContentPdf(), "invalid_file"},
        {"a PDF page of 14,400 x 14,400 inches", hostilefiles::hugePagePdf(), ""},
        {"a progressive JPEG of 1,001 scans", hostilefiles::progressiveJpeg(800, 800, 1001), "invalid_file"},
    };
    // Nothing here may hold the window's thread: a held thread ends the program instead of hanging.
    const thxtest::HangGuard guard("the display check", std::chrono::seconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        thxtest::EventLoopWatch watch;
        const QString outcome = displayFailure(row.bytes);
        EXPECT_LT(watch.longestGapMs(), 2000);
        if (QLatin1String(row.outcome) == QLatin1String("within_bound"))
            EXPECT_NE(outcome, QLatin1String("image_too_large"));
        else if (QLatin1String(row.outcome) == QLatin1String("engine_or_invalid"))
            EXPECT_TRUE(outcome == QLatin1String("engine") || outcome == QLatin1String("invalid_file"))
                << outcome.toStdString();
        else
            EXPECT_EQ(outcome, QLatin1String(row.outcome));
    }
}

// The decode's memory and work are known from the lengths in the file before any decoder runs:
// past them the picture is too large to show, within them it is decoded.
TEST(WalletDisplayCheck, AJpegPastTheDecodeBudgetsIsTooLargeToShow) {
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* code;  // "" when its size is answered
    };
    const Row rows[] = {
        {"a progressive grey JPEG of 8944 x 8944 and 10 scans", hostilefiles::progressiveJpeg(8944, 8944, 10), ""},
        {"a progressive grey JPEG of 8944 x 8944 and 80 scans", hostilefiles::progressiveJpeg(8944, 8944, 80), ""},
        {"a progressive grey JPEG of 8944 x 8944 and 81 scans", hostilefiles::progressiveJpeg(8944, 8944, 81),
         "image_too_large_to_show"},
        {"a progressive grey JPEG of 8944 x 8944 and 999 scans", hostilefiles::progressiveJpeg(8944, 8944, 999),
         "image_too_large_to_show"},
        // The coefficients a progressive decode keeps (8 bytes a pixel in CMYK) are bounded by the
        // pixel bound alone.
        {"a progressive CMYK JPEG of 8944 x 8944", hostilefiles::progressiveJpeg(8944, 8944, 5, {}, 4), ""},
        {"a progressive CMYK JPEG of 8200 x 4096", hostilefiles::progressiveJpeg(8200, 4096, 5, {}, 4), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QString code;
        try {
            brevetImageSize(row.bytes);
        } catch (const CodedError& e) {
            code = e.code();
        }
        EXPECT_EQ(code, QLatin1String(row.code));
    }
    // The budget holds for the decode itself, whatever size is asked for.
    EXPECT_THROW(decodeBrevetImage(hostilefiles::progressiveJpeg(8944, 8944, 999), QSize(10, 10)), BrevetException);
}

QString codeOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const CodedError& e) {
        return e.code();
    } catch (const BrevetDisplayError&) {
        return QStringLiteral("engine");
    }
    return {};
}

// The decoder keeps the bound on scans itself, whatever a walk of the file made of it: it stops
// at the first scan past 1,000, and once its own work is used up.
TEST(WalletDisplayCheck, TheDecoderItselfStopsPastAThousandScans) {
    struct Row {
        const char* name;
        QByteArray bytes;
        const char* code;
    };
    const Row rows[] = {
        {"1,000 scans", hostilefiles::progressiveJpeg(64, 64, 1000), ""},
        {"1,001 scans", hostilefiles::progressiveJpeg(64, 64, 1001), "invalid_file"},
        {"1,196 scans behind a restart marker", hostilefiles::jpegHidingScans("\xFF\xD0"), "invalid_file"},
        {"1,196 scans behind TEM", hostilefiles::jpegHidingScans("\xFF\x01"), "invalid_file"},
        {"100,000 scans behind stuffed zeros", hostilefiles::jpegHidingScans(QByteArray("\xFF\x00", 2), 100000, 5000),
         "invalid_file"},
        {"1,001 scans of 8000 x 8000", hostilefiles::progressiveJpeg(8000, 8000, 1001), "invalid_file"},
    };
    const thxtest::HangGuard guard("the decoder", std::chrono::seconds(300));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(codeOf([&] { decodeJpegScaled(row.bytes, QSize(16, 16), kBrevetDecodeWork); }),
                  QLatin1String(row.code));
    }
    EXPECT_EQ(decodeJpegScaled(rows[0].bytes, QSize(), kBrevetDecodeWork).size(), QSize(64, 64));
    EXPECT_EQ(codeOf([&] { decodeJpegScaled(rows[0].bytes, QSize(), std::chrono::milliseconds(0)); }),
              QLatin1String("image_too_large_to_show"));
}

// Photographs as 45 to 48 megapixel cameras write them, and the largest a screen shows: decoded
// scaled to the width of the proof, whatever their colour layout.
TEST(WalletDisplayCheck, EveryPhotographWithinThePixelBoundIsShown) {
    struct Row {
        const char* name;
        QByteArray bytes;
        QSize size;
    };
    const Row rows[] = {
        {"a progressive 4:4:4 photograph of 8000 x 6000", jpegphoto::progressivePhoto(8000, 6000), {8000, 6000}},
        {"a progressive CMYK JPEG of 8944 x 8944", hostilefiles::progressiveJpeg(8944, 8944, 5, {}, 4), {8944, 8944}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_LE(row.bytes.size(), kBrevetMaxFileBytes);
        EXPECT_EQ(brevetImageSize(row.bytes), row.size);
        EXPECT_EQ(displayFailure(row.bytes), QString());
        const QImage proof = decodeBrevetImage(row.bytes, QSize(600, 0));
        EXPECT_EQ(proof.size(), QSize(600, 600 * row.size.height() / row.size.width()));
    }
}

// Exif data is left out of what the decoder reads, however much of it a file carries; only its
// orientation is taken, and the picture shows the way up it says.
TEST(WalletDisplayCheck, ExifDataNeverReachesTheDecoder) {
    // Big-endian TIFF: one directory of one entry, orientation 6 (turned a quarter clockwise).
    const QByteArray tiff(
        "MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
        "\x00\x00\x00\x00",
        26);
    QByteArray exif = wallettest::segment(0xE1, QByteArray("Exif\0\0", 6) + tiff);
    const QByteArray filler = wallettest::segment(0xE1, QByteArray("Exif\0\0", 6) + QByteArray(65527, 'x'));
    for (int i = 0; i < 300; ++i) exif += filler;
    const QByteArray plain = walletui::cardPicture("JPG", QSize(64, 32));
    const QByteArray bytes = QByteArray(plain).insert(2, exif);
    ASSERT_GT(bytes.size(), 19000000);
    ASSERT_EQ(toQString(detectBrevetMime(bytes)), QLatin1String("image/jpeg"));
    int orientation = 0;
    EXPECT_LE(brevetDecoderBytes(bytes, &orientation).size(), plain.size());
    EXPECT_EQ(orientation, 6);
    QSize natural;
    EXPECT_EQ(decodeBrevetImage(bytes, QSize(), kBrevetDecodeWork, &natural).size(), QSize(32, 64));
    EXPECT_EQ(natural, QSize(32, 64));
    // Comments go the same way.
    QByteArray comments;
    for (int i = 0; i < 300; ++i) comments += wallettest::segment(0xFE, QByteArray(65533, 'c'));
    EXPECT_LE(brevetDecoderBytes(QByteArray(plain).insert(2, comments)).size(), plain.size());
}

TEST(WalletDisplayCheck, DecodesOnlyAsLargeAsAsked) {
    using namespace walletui;
    // Large, within the 20 MiB of an attachment (decoding runs the file check first).
    const QByteArray large = cardPicture("PNG", QSize(2400, 1500));
    EXPECT_EQ(brevetImageSize(large), QSize(2400, 1500));
    const QImage preview = decodeBrevetImage(large, QSize(700, 0));
    EXPECT_EQ(preview.size(), QSize(700, 437));
    const QImage fitted = decodeBrevetImage(large, QSize(800, 300));
    EXPECT_EQ(fitted.size(), QSize(480, 300));
    // A small picture is never blown up.
    EXPECT_EQ(decodeBrevetImage(cardPicture("JPG", QSize(320, 200)), QSize(700, 0)).size(), QSize(320, 200));
    // The header check comes before any decode, whatever size is asked for.
    EXPECT_THROW(decodeBrevetImage(jpegDeclaring(65535, 65535), QSize(10, 10)), BrevetException);
    // So does the file check, for files that reached the store past the add: a JPEG of more scans
    // than any camera writes is never decoded.
    EXPECT_EQ(codeOf([] { decodeBrevetImage(hostilefiles::progressiveJpeg(64, 64, 1001), QSize(700, 0)); }),
              QLatin1String("invalid_file"));
    // A decode past its work gets no more data; the picture is too large to show, not broken.
    const QByteArray slow = hostilefiles::progressiveJpeg(64, 64, 1000);
    EXPECT_EQ(codeOf([&] { decodeBrevetImage(slow, QSize(700, 0)); }), QString());
    EXPECT_EQ(codeOf([&] { decodeBrevetImage(slow, QSize(700, 0), std::chrono::milliseconds(0)); }),
              QLatin1String("image_too_large_to_show"));
}
