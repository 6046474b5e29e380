// The map screens' error sentences, German and English, by code; network failures and the rest.

#include "ui/map/map_error_text.h"

#include "account/service_transport.h"
#include "core/errors.h"
#include "http_client/http_client.h"

#include <array>

namespace thalassix {

namespace {

// One row ties an error code to its German and English sentence. mapErrorText() reads the code of
// a failure, searches the rows of the table for it, then tries the network sentence and ends at
// the generic one, so each path picks from one of these structs. The pointers refer to string
// literals, which last as long as the program, so nobody owns or frees them.
struct CodeText {
    const char* code;
    const char* german;
    const char* english;
};

// First match wins; the minus signs of the coordinates row are U+2212.
constexpr std::array kCodeTexts{
    CodeText{"map_cancelled", "Vorgang abgebrochen. Bereits geladene Teile bleiben zum Fortsetzen erhalten.",
             "Cancelled. Downloaded parts are retained for resuming."},
    CodeText{"invalid_coordinates", "Breite und Länge gemeinsam eingeben: −90 bis 90 und −180 bis 180.",
             "Enter both latitude (−90 to 90) and longitude (−180 to 180)."},
    CodeText{"invalid_sighting_count", "Die Anzahl muss eine ganze Zahl von 1 bis 100000 sein.",
             "Count must be a whole number from 1 to 100000."},
    CodeText{"duplicate_buddy", "Jeden Buddy nur einmal eintragen.", "Enter each buddy once."},
    CodeText{"too_many_buddies", "Höchstens 20 Buddy-Namen pro Tauchgang.", "At most 20 buddy names per dive."},
    CodeText{"too_many_sightings", "Höchstens 50 Sichtungen pro Tauchgang.", "At most 50 sightings per dive."},
    CodeText{"map_dive_missing", "Der zugehörige Tauchgang ist nicht mehr verfügbar.",
             "The associated dive is no longer available."},
    // The bound a map change meets first is the 20 MiB that the backup carries of places, sightings and buddies.
    CodeText{"logbook_full",
             "Kein Platz mehr in der Sicherung des Logbuchs: Sie nimmt höchstens 20 MiB an Orten, Sichtungen und "
             "Buddys auf (150 MiB insgesamt). Die Änderung wurde nicht gespeichert. Entferne Orte oder Sichtungen "
             "oder kürze ihre Notizen, um Platz zu schaffen; Entfernen geht immer.",
             "No room left in the logbook's backup: it carries at most 20 MiB of places, sightings and buddies (150 "
             "MiB in all). The change was not saved. Remove places or sightings, or shorten their notes, to make "
             "room; removing always works."},
    CodeText{"record_changed",
             "Dieser Tauchgang wurde inzwischen geändert. Den aktuellen Stand neu laden und die Angaben erneut prüfen.",
             "This dive changed in the meantime. Reload the current state and review your entries."},
    CodeText{"invalid_account_binding", "Die Kontozuordnung hat sich geändert. Öffne die Ansicht erneut.",
             "The account binding changed. Open this view again."},
    CodeText{"account_changed", "Die Kontozuordnung hat sich geändert. Öffne die Ansicht erneut.",
             "The account binding changed. Open this view again."},
    CodeText{
        "map_package_checksum",
        "Das Gebietspaket ist unvollständig oder beschädigt. Erneut laden oder das enthaltene Startpaket aktivieren.",
        "The region package is incomplete or damaged. Download again or activate the included starter package."},
    CodeText{
        "map_package_incomplete",
        "Das Gebietspaket ist unvollständig oder beschädigt. Erneut laden oder das enthaltene Startpaket aktivieren.",
        "The region package is incomplete or damaged. Download again or activate the included starter package."},
    CodeText{
        "invalid_map_package",
        "Das Gebietspaket ist unvollständig oder beschädigt. Erneut laden oder das enthaltene Startpaket aktivieren.",
        "The region package is incomplete or damaged. Download again or activate the included starter package."},
    CodeText{"map_package_busy", "Ein Paketvorgang läuft bereits.", "A package operation is already running."},
    CodeText{"invalid_map_text", "Bitte die erforderlichen Angaben prüfen.", "Please check the required fields."},
};

// The two fallbacks stand outside the table and leave the code empty, because they are picked
// directly and never found by comparing codes.
constexpr CodeText kNetwork{"", "Die Onlinequelle ist gerade nicht erreichbar. Gespeicherte Daten bleiben verfügbar.",
                            "The online source is currently unavailable. Saved data remains available."};
constexpr CodeText kGeneric{"", "Der Vorgang konnte nicht abgeschlossen werden. Angaben und Kontozuordnung prüfen.",
                            "The operation could not be completed. Check the fields and account binding."};

// The sentences hold umlauts and the U+2212 minus sign, so they must be decoded as UTF-8. Reading
// them as Latin-1, as the lookup does with the plain ASCII codes, would garble them.
QString pick(const CodeText& text, bool german) { return QString::fromUtf8(german ? text.german : text.english); }

// Failures of the network layer: the HTTP clients' transport failures (connection, socket,
// time-out, abort) and the account transport's.
bool isNetworkFailure(const std::exception& error) {
    // For this type the class alone decides, whatever the exception holds. A TransportFailure must
    // also carry a real network error: with NoError it does not count as a network failure and
    // ends at the generic sentence unless its code says otherwise.
    if (dynamic_cast<const platform::HttpClientException*>(&error)) return true;
    const auto* transport = dynamic_cast<const TransportFailure*>(&error);
    return transport && transport->error() != QNetworkReply::NoError;
}

}  // namespace

QString mapErrorText(const std::exception& error, bool german) {
    QString code;
    // Only a DataValidationException supplies a code. For other exceptions the code stays empty,
    // the table is skipped and the type alone chooses between the two fallbacks; what() is not
    // consulted.
    if (const auto* coded = dynamic_cast<const DataValidationException*>(&error)) code = coded->code();
    // The table comes before the network test, so a listed code keeps its own sentence even if the
    // exception would also count as a network failure.
    if (!code.isEmpty())
        for (const CodeText& row : kCodeTexts)
            if (code == QLatin1String(row.code)) return pick(row, german);
    // These codes report a source that could not be used, so they share the network sentence
    // though their exception type says nothing of a network. The first must match exactly, the
    // second is a prefix and covers each code that begins with it.
    if (isNetworkFailure(error) || code == QLatin1String("map_download_failed") ||
        code.startsWith(QLatin1String("species_source")))
        return pick(kNetwork, german);
    return pick(kGeneric, german);
}

QString mapErrorText(const std::exception_ptr& error, bool german) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this check has to come before the
    // try block.
    if (!error) return pick(kGeneric, german);
    try {
        // An exception_ptr cannot be inspected directly; rethrowing it is the way to get the
        // object back. Catching by reference keeps the dynamic type, which the casts in the other
        // overload depend on.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return mapErrorText(e, german);
    } catch (...) {}
    // Reached when the thrown object does not derive from std::exception, such as a thrown int or
    // string.
    return pick(kGeneric, german);
}

}  // namespace thalassix
