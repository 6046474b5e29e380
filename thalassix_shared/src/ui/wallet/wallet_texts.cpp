// The wallet's code-to-text table and role labels. Several codes share a row;
// a code without a row reads as the generic sentence, never as raw error text.

#include "ui/wallet/wallet_texts.h"

#include "core/errors.h"
#include "wallet/pdf_engine.h"

#include <QDir>

#include <initializer_list>

namespace thalassix {
namespace {

struct TextRow {
    std::initializer_list<const char*> codes;
    const char* de;
    const char* en;
};

const TextRow kWalletTextRows[] = {
    {{"record_changed"},
     "Der Eintrag wurde inzwischen geändert. Bitte erneut öffnen; die Eingaben wurden nicht gespeichert.",
     "The entry has changed. Reopen it; your input was not saved."},
    {{"account_changed"},
     "Das Konto wurde gewechselt. Bitte die Ansicht erneut öffnen.",
     "The account has changed. Open this view again."},
    // The shell refuses changes to a logbook that the signed-in account does not own.
    {{"account_assignment_required"},
     "Dieses Logbuch gehört nicht zum angemeldeten Konto. Änderungen sind nur mit dem eigenen Konto möglich.",
     "This logbook does not belong to the signed-in account. Only its own account can change it."},
    {{"file_too_large"}, "Datei ist zu groß. Maximal 20 MiB pro Datei.", "File is too large. Maximum 20 MiB per file."},
    {{"too_many_attachments"}, "Maximal 20 Nachweise pro Brevet.", "Maximum 20 attachments per certification."},
    {{"file_missing", "file_corrupt", "file_unavailable"},
     "Nachweis fehlt oder ist beschädigt. Bitte erneut hinzufügen.",
     "Attachment is missing or damaged. Please add it again."},
    {{"unsupported_file", "invalid_file", "image_too_large"},
     "Die Datei kann nicht verwendet werden. Bitte ein gültiges PDF, JPG oder PNG wählen.",
     "Unable to use this file. Select a valid PDF, JPG or PNG."},
    // A picture within the pixel bound whose decode would cost more than the screens give one.
    {{"image_too_large_to_show"},
     "Das Bild ist zu groß, um es anzuzeigen. Bitte eine kleinere Fassung wählen.",
     "This image is too large to show. Select a smaller version."},
    // The app's own installation is broken, not the user's file; %1 is the helper program.
    {{"pdf_viewer_missing"},
     "Der PDF-Betrachter der App fehlt oder lässt sich nicht starten: %1. Bitte die App neu installieren.",
     "The app's PDF viewer is missing or cannot be started: %1. Reinstall the app."},
    {{"required_fields"},
     "Bitte Verband und Brevetbezeichnung ergänzen.",
     "Enter the organization and certification name."},
    {{"invalid_date"},
     "Bitte ein gültiges Datum im Format JJJJ-MM-TT eingeben.",
     "Enter a valid date in YYYY-MM-DD format."},
    {{"not_found"}, "Der Eintrag ist nicht mehr verfügbar.", "This entry is no longer available."},
    {{"backup_too_large"}, "Die Wallet-Sicherung überschreitet 100 MiB.", "The wallet backup exceeds 100 MiB."},
    // The bound a wallet change meets first is the files its logbook's backup carries.
    {{"logbook_full"},
     "Kein Platz mehr in der Sicherung des Logbuchs: Sie nimmt höchstens 75 MiB an Nachweisdateien auf "
     "(150 MiB insgesamt). Die Änderung wurde nicht gespeichert. Entferne Scans, die du nicht mehr brauchst, um "
     "Platz zu schaffen; Entfernen geht immer.",
     "No room left in the logbook's backup: it carries at most 75 MiB of attachment files (150 MiB in all). The "
     "change was not saved. Remove scans you no longer need to make room; removing always works."},
};

const char* const kGenericDe = "Die Aktion konnte nicht abgeschlossen werden. Vorhandene Nachweise bleiben erhalten.";
const char* const kGenericEn = "The action could not be completed. Existing certificates remain intact.";

}  // namespace

QString brevetCodeText(const QString& code, bool german) {
    for (const TextRow& row : kWalletTextRows)
        for (const char* c : row.codes)
            if (code == QLatin1String(c)) {
                const QString text = QString::fromUtf8(german ? row.de : row.en);
                return code == QLatin1String("pdf_viewer_missing")
                           ? text.arg(QDir::toNativeSeparators(PdfEngine::program()))
                           : text;
            }
    return QString::fromUtf8(german ? kGenericDe : kGenericEn);
}

QString brevetErrorText(const std::exception& error, bool german) {
    // Only the wallet's and the rule errors carry a code for this table.
    const auto* coded = dynamic_cast<const CodedError*>(&error);
    return brevetCodeText(coded ? coded->code() : QString(), german);
}

QString brevetErrorText(const std::exception_ptr& error, bool german) {
    if (!error) return brevetCodeText(QString(), german);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return brevetErrorText(e, german);
    } catch (...) {}
    return brevetCodeText(QString(), german);
}

QString brevetRoleText(const QString& role, bool german) {
    if (role == QLatin1String("front")) return german ? QStringLiteral("Vorderseite") : QStringLiteral("Front");
    if (role == QLatin1String("back")) return german ? QStringLiteral("Rückseite") : QStringLiteral("Back");
    if (role == QLatin1String("portrait")) return QStringLiteral("Portrait");
    if (role == QLatin1String("document")) return german ? QStringLiteral("Dokument") : QStringLiteral("Document");
    return german ? QStringLiteral("Weiterer Nachweis") : QStringLiteral("Other attachment");
}

}  // namespace thalassix
