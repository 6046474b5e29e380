// The buddies screens' wording: the sentence per code and the contact-name fallback.

#include "social/social_texts.h"

#include "account/service_transport.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using thalassix::Json;
using thalassix::socialErrorText;

// Pins the wording shown for social failures and for contacts without a usable name, in English
// and German. Codes are turned into sentences by socialErrorText, either directly or through an
// exception that carries the code, and whatever it does not recognise ends in one general
// sentence. The tests compare exact strings where the wording matters and compare two results
// where only the shared sentence does. contactName is checked separately with contact objects of
// differing shape.
std::string text(const QString& code, bool german) { return socialErrorText(code, german).toStdString(); }

TEST(SocialErrorText, CodesThatShareASentenceGiveTheSameOneAndUnknownCodesTheGeneralOne) {
    // An empty code gives the general sentence, which then serves as the baseline for the unknown
    // codes at the end.
    const std::string general = text(QString(), false);
    EXPECT_EQ(general, "The current state could not be confirmed. Check the connection and refresh.");
    EXPECT_EQ(text(QString(), true),
              "Der aktuelle Stand konnte nicht bestätigt werden. Bitte Verbindung prüfen und erneut laden.");
    EXPECT_EQ(text("invitation_limit", false), text("rate_limited", false));
    EXPECT_EQ(text("invitation_limit", true), "Das Anfragelimit ist erreicht. Bitte später erneut versuchen.");
    EXPECT_EQ(text("relationship_unavailable", false), text("relationship_changed", false));
    EXPECT_EQ(text("invitation_not_pending", true),
              "Die Beziehung hat sich geändert. Bitte den aktuellen Stand neu laden.");
    EXPECT_EQ(text("source_changed", false), "The dive changed. Open and review the preview again.");
    EXPECT_EQ(text("social_preview_changed", true),
              "Der Tauchgang hat sich geändert. Vorschau erneut öffnen und prüfen.");
    EXPECT_EQ(text("account_unavailable", false), "No contact is available for this code.");
    EXPECT_EQ(text("invalid_friend_code", true), "Bitte den vollständigen Freundescode eingeben.");
    EXPECT_EQ(text("social_operation_pending", false), "An earlier action is still unconfirmed. Check it again first.");
    EXPECT_EQ(text("invitation_cooldown", false), "A new request is possible after the 24-hour waiting period.");
    EXPECT_EQ(text("unauthorized", true), "Bitte erneut anmelden, um den aktuellen Stand zu laden.");
    EXPECT_EQ(text("dive_unavailable", false), "The completed dive must be synced to the account first.");
    EXPECT_EQ(text("account_changed", true), "Das Konto hat sich geändert. Öffne den Bereich erneut.");
    // These codes have no sentence of their own here. Account_Changed differs from the known
    // account_changed only in case, so the lookup must be case-sensitive.
    for (const char* code :
         {"network_error", "social_response_invalid", "social_refresh_required", "social_no_pending_operation",
          "invalid_operation", "invalid_account_binding", "self_relationship", "Account_Changed"})
        EXPECT_EQ(text(code, false), general) << code;
}

TEST(SocialErrorText, FailureObjectsGiveTheirCodeOnlyWhenTheyCarryOne) {
    // Only the code decides the sentence; the 409 status and the path have no influence on it.
    const thalassix::AccountHttpException http(QStringLiteral("invitation_cooldown"), 409, QStringLiteral("/social/x"));
    EXPECT_EQ(socialErrorText(http, false), socialErrorText(QStringLiteral("invitation_cooldown"), false));
    EXPECT_EQ(socialErrorText(
                  std::make_exception_ptr(thalassix::DataValidationException(QStringLiteral("unauthorized"))), true),
              socialErrorText(QStringLiteral("unauthorized"), true));
    // The message equals a known code on purpose: the text of an ordinary exception must not be
    // read as one, so the general sentence is expected.
    const std::runtime_error unexpected("unauthorized");
    EXPECT_EQ(socialErrorText(unexpected, false), socialErrorText(QString(), false));
    // A thrown int is no std::exception, so the function needs a fallback for foreign types as
    // well.
    EXPECT_EQ(socialErrorText(std::make_exception_ptr(42), true), socialErrorText(QString(), true));
    // A null exception_ptr must be caught before rethrowing, since std::rethrow_exception has
    // undefined behaviour on null.
    EXPECT_EQ(socialErrorText(std::exception_ptr(), false), socialErrorText(QString(), false));
}

TEST(ContactName, BlankMissingOrNonTextNamesFallBackAndOthersAreShownUntrimmed) {
    // Blankness is judged on the content, but a usable name keeps its spaces, as the first row
    // shows. The later rows cover null, a number, an absent key and a contact that is itself null;
    // each must give the fallback rather than throw.
    struct Case {
        Json contact;
        const char* english;
    } cases[] = {
        {Json{{"display_name", "  Ana  "}}, "  Ana  "},
        {Json{{"display_name", "   "}}, "Thalassix contact"},
        {Json{{"display_name", ""}}, "Thalassix contact"},
        {Json{{"display_name", nullptr}}, "Thalassix contact"},
        {Json{{"display_name", 7}}, "Thalassix contact"},
        {Json{{"account_id", "x"}}, "Thalassix contact"},
        {Json(), "Thalassix contact"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thalassix::contactName(c.contact, false).toStdString(), c.english) << c.contact;
    // The fallback follows the language flag; a single space already counts as blank.
    EXPECT_EQ(thalassix::contactName(Json{{"display_name", " "}}, true), QStringLiteral("Thalassix-Kontakt"));
}

}  // namespace
