// The buddies screens' sentences for failure and rejection codes, and the
// name under which a contact is shown.

#include "social/social_texts.h"

#include "core/errors.h"

#include <array>

namespace thalassix {

namespace {

// Turns failure and rejection codes into German or English sentences and picks the name shown for
// a contact. The exception overloads reduce an error to its code, or to an empty one when it
// carries none, and pass that to the lookup by code, which searches one table and falls back to a
// general sentence. An unknown code therefore still yields a text.
struct ErrorText {
    std::array<const char*, 3> codes;  // unused slots are null
    const char* german;
    const char* english;
};

// Codes in one row share a sentence. A new row needs a higher array size, and a row holds at most
// three codes. A code without a row, such as "invalid_operation", gets the general sentence.
const std::array<ErrorText, 10> kErrorTexts = {{
    {{"invalid_friend_code"}, "Bitte den vollständigen Freundescode eingeben.", "Enter the complete friend code."},
    {{"account_unavailable"},
     "Unter diesem Code ist kein Kontakt verfügbar.",
     "No contact is available for this code."},
    {{"relationship_changed", "invitation_not_pending", "relationship_unavailable"},
     "Die Beziehung hat sich geändert. Bitte den aktuellen Stand neu laden.",
     "The relationship changed. Refresh the current state."},
    {{"social_operation_pending"},
     "Ein früherer Vorgang ist noch nicht bestätigt. Diesen zuerst erneut prüfen.",
     "An earlier action is still unconfirmed. Check it again first."},
    {{"invitation_cooldown"},
     "Eine neue Anfrage ist erst nach der Wartezeit von 24 Stunden möglich.",
     "A new request is possible after the 24-hour waiting period."},
    {{"rate_limited", "invitation_limit"},
     "Das Anfragelimit ist erreicht. Bitte später erneut versuchen.",
     "The request limit was reached. Please try again later."},
    {{"unauthorized"},
     "Bitte erneut anmelden, um den aktuellen Stand zu laden.",
     "Sign in again to load the current state."},
    {{"dive_unavailable"},
     "Der abgeschlossene Tauchgang muss zuerst mit dem Konto synchronisiert sein.",
     "The completed dive must be synced to the account first."},
    {{"social_preview_changed", "source_changed"},
     "Der Tauchgang hat sich geändert. Vorschau erneut öffnen und prüfen.",
     "The dive changed. Open and review the preview again."},
    {{"account_changed"},
     "Das Konto hat sich geändert. Öffne den Bereich erneut.",
     "The account changed. Open this section again."},
}};

constexpr const char* kGeneralGerman =
    "Der aktuelle Stand konnte nicht bestätigt werden. Bitte Verbindung prüfen und erneut laden.";
constexpr const char* kGeneralEnglish = "The current state could not be confirmed. Check the connection and refresh.";

}  // namespace

QString socialErrorText(const QString& code, bool german) {
    if (!code.isEmpty()) {
        // A row with one code leaves two null slots, which are skipped before the comparison. The
        // first match ends the search, so a code repeated in a later row would have no effect
        // there.
        for (const ErrorText& entry : kErrorTexts)
            for (const char* known : entry.codes)
                if (known && code == QLatin1String(known))
                    return QString::fromUtf8(german ? entry.german : entry.english);
    }
    return QString::fromUtf8(german ? kGeneralGerman : kGeneralEnglish);
}

QString socialErrorText(const std::exception& error, bool german) {
    // The pointer form of the cast gives null for another exception type instead of throwing, and
    // the empty code then selects the general sentence.
    const auto* coded = dynamic_cast<const DataValidationException*>(&error);
    return socialErrorText(coded ? coded->code() : QString(), german);
}

QString socialErrorText(const std::exception_ptr& error, bool german) {
    // Rethrowing a null exception pointer is undefined behaviour, so it is handled first.
    if (!error) return socialErrorText(QString(), german);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return socialErrorText(e, german);
    } catch (...) {}
    // Reached when the thrown object does not derive from std::exception.
    return socialErrorText(QString(), german);
}

QString contactName(const Json& contact, bool german) {
    if (contact.is_object()) {
        const auto name = contact.find("display_name");
        if (name != contact.end() && name->is_string()) {
            const QString text = QString::fromStdString(name->get<std::string>());
            // Trimming only decides whether the name is blank; the name itself is returned
            // unchanged. A name of three spaces gives the fallback, while " Ana " keeps its
            // spaces.
            if (!text.trimmed().isEmpty()) return text;
        }
    }
    return german ? QStringLiteral("Thalassix-Kontakt") : QStringLiteral("Thalassix contact");
}

}  // namespace thalassix
