/*
 * Turns a short key into user-facing text in German or English. A compile-time table holds one row
 * per key with both languages, and the build stops if a key occurs twice. Both subscript operators
 * and has() go through one linear search. The subscripts then pick the language by the object's
 * german_ flag, or hand back the key itself when no row has it. keys() lists what can be looked
 * up, and germanFor() decides between the two languages from a setting and the platform's
 * language. The table is constant, so lookups need no set-up call first.
 */
#include "core/strings.h"

#include <algorithm>
#include <array>

namespace thalassix {
namespace {

// A row owns nothing: its members point at string literals, which live as long as the program, so
// rows and views of their keys can be handed out freely. Rows are filled by position (key, German,
// English), and the two texts have the same type, so swapping them compiles without complaint.
struct Entry {
    // A view compares by length and content, also at compile time, which keysUnique() depends on;
    // a plain char pointer would compare addresses. Some keys are spelled exactly like the codes
    // the restore raises, such as "checksum_failed" or "unsupported_backup", so renaming one here
    // separates that code from its text.
    std::string_view key;
    // Zero-terminated UTF-16 with no stored length. Long texts are written as adjacent literals
    // that the compiler joins, so the space at a seam has to stand inside one of the pieces. A
    // comma forgotten between the German and the English text would join both into this member and
    // leave `english` null.
    const char16_t* german;
    // Must be filled even where both languages agree, as with "status": a lookup takes exactly one
    // of the two members and never falls back from one language to the other.
    const char16_t* english;
};

// Keys are unique; the table is searched once per lookup.
constexpr Entry kTable[] = {
    // Navigation and sections.
    {"overview", u"Übersicht", u"Overview"},
    {"logbook", u"Logbuch", u"Logbook"},
    {"map", u"Karte", u"Map"},
    {"brevets", u"Brevets", u"Certifications"},
    {"buddies", u"Buddys & Feed", u"Buddies & feed"},
    {"equipment", u"Equipment", u"Equipment"},
    {"customize", u"Anpassen", u"Customize"},
    {"settings", u"Einstellungen", u"Settings"},
    {"more", u"Mehr", u"More"},
    {"observations", u"Ort, Sichtungen & Buddys", u"Place, sightings & buddies"},

    // Dive form.
    {"add_dive", u"Tauchgang erfassen", u"Log a dive"},
    {"edit_dive", u"Tauchgang bearbeiten", u"Edit dive"},
    {"date", u"Datum (JJJJ-MM-TT)", u"Date (YYYY-MM-DD)"},
    {"time", u"Einstiegszeit (HH:MM, optional)", u"Start time (HH:MM, optional)"},
    {"timezone", u"Zeitzone (optional)", u"Time zone (optional)"},
    {"title", u"Bezeichnung", u"Title"},
    {"site", u"Tauchplatz", u"Dive site"},
    {"depth", u"Max. Tiefe (m)", u"Max depth (m)"},
    {"duration", u"Runtime (Minuten)", u"Runtime (minutes)"},
    {"notes", u"Notizen", u"Notes"},
    {"status", u"Status", u"Status"},
    {"profile", u"Profil", u"Profile"},
    {"completed", u"Abgeschlossen", u"Completed"},
    {"planned", u"Geplant", u"Planned"},
    {"draft", u"Entwurf", u"Draft"},
    {"archived", u"Archiviert", u"Archived"},
    {"cylinders", u"Flaschen & Gase", u"Cylinders & gases"},
    {"add_cylinder", u"Flasche hinzufügen", u"Add cylinder"},
    {"role", u"Rolle", u"Role"},
    {"volume", u"Volumen (Liter)", u"Volume (litres)"},
    {"oxygen", u"O₂ (%)", u"O₂ (%)"},
    {"helium", u"He (%)", u"He (%)"},
    {"start_pressure", u"Startdruck (bar)", u"Start pressure (bar)"},
    {"end_pressure", u"Enddruck (bar)", u"End pressure (bar)"},

    // Custom fields, profiles and equipment.
    {"fields", u"Eigene Felder", u"Custom fields"},
    {"profiles", u"Profile", u"Profiles"},
    {"add_field", u"Feld hinzufügen", u"Add field"},
    {"add_profile", u"Profil hinzufügen", u"Add profile"},
    {"name", u"Name", u"Name"},
    {"type", u"Datentyp", u"Data type"},
    {"unit", u"Einheit", u"Unit"},
    {"text", u"Text", u"Text"},
    {"decimal", u"Dezimalzahl", u"Decimal"},
    {"integer", u"Ganzzahl", u"Integer"},
    {"boolean", u"Ja/Nein", u"Yes/no"},
    {"date_type", u"Datum", u"Date"},
    {"all_fields", u"Alle aktiven Felder zeigen", u"Show all active fields"},
    {"active", u"Aktiv", u"Active"},
    {"category", u"Kategorie", u"Category"},
    {"serial", u"Seriennummer", u"Serial number"},
    {"add_equipment", u"Equipment hinzufügen", u"Add equipment"},

    // Common actions and answers.
    {"save", u"Speichern", u"Save"},
    {"cancel", u"Abbrechen", u"Cancel"},
    {"delete", u"Löschen", u"Delete"},
    {"edit", u"Bearbeiten", u"Edit"},
    {"retry", u"Erneut versuchen", u"Try again"},
    {"yes", u"Ja", u"Yes"},
    {"no", u"Nein", u"No"},
    {"unset", u"Nicht erfasst", u"Not recorded"},
    {"unknown", u"Unbekannt", u"Unknown"},

    // Logbook and overview.
    {"search", u"Tauchgänge suchen", u"Search dives"},
    {"no_dives", u"Dein Logbuch beginnt hier.", u"Your logbook starts here."},
    {"no_dives_body",
     u"Erfasse deinen ersten Tauchgang mit Ort und Konfiguration als Grundlage für deine nächsten Tauchgänge.",
     u"Log your first dive with its location and configuration to build experience for future dives."},
    {"no_results", u"Keine passenden Tauchgänge.", u"No matching dives."},
    {"local", u"Lokal", u"Local"},
    {"dives", u"Tauchgänge", u"Dives"},
    {"total_time", u"Tauchzeit", u"Dive time"},
    {"deepest", u"Größte Tiefe", u"Deepest dive"},
    {"recent", u"Letzte Tauchgänge", u"Recent dives"},

    // Settings, backup and removal.
    {"language", u"Sprache", u"Language"},
    {"theme", u"Darstellung", u"Appearance"},
    {"system", u"System", u"System"},
    {"light", u"Hell", u"Light"},
    {"dark", u"Dunkel", u"Dark"},
    {"backup", u"JSON-Sicherung exportieren", u"Export JSON backup"},
    {"restore", u"JSON-Sicherung wiederherstellen", u"Restore JSON backup"},
    {"restore_title", u"Lokalen Stand ersetzen?", u"Replace local data?"},
    {"restore_body",
     u"Eine vollständige Sicherung ersetzt Logbuch und Brevets dieses Kontos. Ältere Logbuchsicherungen ersetzen nur "
     u"das Logbuch. Vorher wird eine Wiederherstellungskopie erstellt.",
     u"A full backup replaces this account’s logbook and certifications. Older logbook backups replace only the "
     u"logbook. A recovery copy is saved first."},
    {"restore_action", u"Prüfen und wiederherstellen", u"Validate and restore"},
    {"remove_title", u"Eintrag löschen?", u"Delete entry?"},
    {"remove_body", u"Der Eintrag wird aus der aktiven Liste entfernt.",
     u"The entry will be removed from the active list."},
    {"saved", u"Gespeichert", u"Saved"},
    {"exported", u"Sicherung gespeichert", u"Backup saved"},
    {"restored", u"Sicherung wiederhergestellt", u"Backup restored"},
    {"open_error", u"Der lokale Speicher konnte nicht geöffnet werden.", u"Local storage could not be opened."},

    // Error and warning codes.
    {"record_changed",
     u"Dieser Eintrag wurde inzwischen geändert. Deine Eingaben wurden nicht gespeichert. Öffne den aktuellen Eintrag "
     u"erneut.",
     u"This entry has changed. Your input was not saved. Reopen the current entry."},
    {"backup_other_account", u"Diese vollständige Sicherung gehört zu einem anderen Konto.",
     u"This full backup belongs to another account."},
    {"invalid_ballast", u"Blei bitte in kg mit höchstens drei Nachkommastellen und ohne Minuszeichen angeben.",
     u"Enter ballast in kg with at most three decimal places and no minus sign."},
    {"invalid_context", u"Bitte Region, Wasserart und Konfiguration prüfen. Texte dürfen höchstens 500 Zeichen haben.",
     u"Check the region, water type and configuration. Texts may contain at most 500 characters."},
    {"storage_error", u"Speichern fehlgeschlagen. Deine Eingaben wurden nicht als gespeichert übernommen.",
     u"Saving failed. Your changes were not treated as saved."},
    {"invalid_date", u"Bitte ein gültiges Datum eingeben.", u"Please enter a valid date."},
    {"invalid_time", u"Bitte HH:MM eingeben oder das Feld leer lassen.", u"Enter HH:MM or leave this field empty."},
    {"invalid_number", u"Bitte eine gültige Zahl eingeben; Messwerte dürfen nicht negativ sein.",
     u"Enter a valid number; measurements cannot be negative."},
    {"invalid_duration", u"Runtime muss ganze Sekunden ergeben.", u"Runtime must resolve to whole seconds."},
    {"invalid_integer", u"Dieses Feld benötigt eine ganze Zahl.", u"This field requires a whole number."},
    {"invalid_boolean", u"Bitte Ja oder Nein wählen.", u"Choose yes or no."},
    {"invalid_gas", u"O₂ und He müssen zusammen zwischen 0 und 100 % liegen.",
     u"O₂ and He must sum to between 0 and 100%."},
    {"name_required", u"Bitte einen Namen eingeben.", u"Please enter a name."},
    {"invalid_text", u"Der Text ist ungültig oder zu lang.", u"The text is invalid or too long."},
    {"field_type_locked", u"Der Typ vorhandener Felder bleibt unverändert. Lege dafür ein neues Feld an.",
     u"Existing field types cannot be changed. Create a new field instead."},
    {"invalid_backup", u"Die Sicherung enthält ungültige Daten. Der bisherige Stand bleibt erhalten.",
     u"The backup contains invalid data. Existing data is preserved."},
    {"unsupported_backup", u"Dieses Sicherungsformat wird nicht unterstützt.", u"This backup format is not supported."},
    {"checksum_failed", u"Die Prüfsumme stimmt nicht. Die Sicherung wurde nicht übernommen.",
     u"Checksum mismatch. The backup was not restored."},
    {"backup_too_large", u"Die Sicherung ist zu groß und wurde nicht übernommen.",
     u"The backup is too large and was not restored."},
    {"logbook_full",
     u"Das Logbuch hat die Größe erreicht, die eine Sicherung aufnehmen kann (150 MiB). Die Änderung wurde nicht "
     u"gespeichert. Kürze Notizen oder entferne Scans von Nachweisen, um Platz zu schaffen; Entfernen geht immer.",
     u"The logbook has reached the size a backup can hold (150 MiB). The change was not saved. Shorten notes or "
     u"remove certification scans to make room; removing always works."},
    {"invalid_data_path",
     u"Ein Ordner der App-Daten ist eine Verknüpfung an einen anderen Ort. Es wurde nichts geändert.",
     u"A folder of the app's data is a link to another place. Nothing was changed."},
    {"newer_database", u"Diese Datenbank benötigt eine neuere App-Version.",
     u"This database requires a newer app version."},
    {"invalid_account_binding", u"Die Kontozuordnung konnte nicht gelesen werden. Deine Dateien bleiben erhalten.",
     u"The account binding could not be read. Your files are preserved."},
    {"already_bound", u"Dieses Logbuch wurde bereits einem Konto zugeordnet.",
     u"This logbook is already assigned to an account."},
    {"account_assignment_required",
     u"Ordne das vorhandene Logbuch zuerst deinem Konto zu oder beginne mit einem leeren Logbuch.",
     u"Assign the existing logbook to your account first, or start with an empty logbook."},
    {"account_changed", u"Das Konto wurde gewechselt. Bitte die Ansicht erneut öffnen.",
     u"The account has changed. Open this view again."},
    {"invalid_refresh_token", u"Die Anmeldung ist nicht mehr gültig. Bitte erneut anmelden.",
     u"Your session is no longer valid. Please sign in again."},
    {"unauthorized", u"Bitte erneut anmelden, um dein Konto zu aktualisieren.",
     u"Please sign in again to refresh your account."},
    {"invalid_credentials", u"E-Mail oder Passwort stimmt nicht.", u"Email or password is incorrect."},
    {"password_change_required", u"Bitte ersetze dein Initialpasswort durch ein eigenes Passwort.",
     u"Please replace your initial password with your own password."},
    {"rate_limited", u"Zu viele Versuche. Bitte später erneut anmelden.",
     u"Too many attempts. Please try again later."},
    {"network_error",
     u"Der Kontodienst ist gerade nicht erreichbar. Bitte erneut versuchen. Gespeicherte Daten bleiben erhalten.",
     u"The account service is unavailable. Please try again. Stored data is preserved."},
    {"account_response_invalid", u"Die Kontoantwort konnte nicht sicher geprüft werden.",
     u"The account response could not be safely verified."},
    {"account_unavailable", u"Die Kontoanmeldung ist noch nicht verbunden. Lokale Basisfunktionen bleiben nutzbar.",
     u"Account sign-in is not connected yet. Local basic features remain available."},
    {"password_mismatch", u"Die Passwörter stimmen nicht überein.", u"The passwords do not match."},
    {"invalid_input", u"Bitte eine gültige E-Mail-Adresse eingeben.", u"Enter a valid email address."},
    {"invalid_password", u"Bitte ein anderes Passwort mit mindestens 12 Zeichen wählen.",
     u"Choose another password with at least 12 characters."},
    {"password_too_short", u"Bitte mindestens 12 Zeichen verwenden.", u"Please use at least 12 characters."},
    {"password_too_long", u"Dieses Passwort ist zu lang. Bitte verwende ein kürzeres Passwort.",
     u"This password is too long. Please use a shorter password."},
    {"account_exists", u"Für diese E-Mail-Adresse besteht bereits ein Konto. Bitte anmelden.",
     u"An account already exists for this email address. Please sign in."},
    {"registration_unavailable", u"Die Kontoerstellung ist derzeit nicht erreichbar. Bitte erneut versuchen.",
     u"Account registration is currently unavailable. Please try again."},
    {"browser_unavailable", u"Der Browser konnte nicht geöffnet werden.", u"The browser could not be opened."},
    {"import_source_name_long", u"Datei- oder Blattname ist zu lang. Bitte eine Kopie kürzer benennen.",
     u"The file or sheet name is too long. Rename a copy."},
    {"import_date_mapping", u"Genau eine Spalte muss dem Tauchdatum zugeordnet sein.",
     u"Map exactly one column to the dive date."},
    {"invalid_import_mapping", u"Diese Spaltenzuordnung ist ungültig. Bitte prüfen.",
     u"This column mapping is invalid. Review it."},
    {"import_duplicate_target", u"Mehrere Spalten verwenden dasselbe Zielfeld.",
     u"Multiple columns use the same destination field."},
    {"import_duplicate_name", u"Neue Feldnamen müssen innerhalb einer Gruppe eindeutig sein.",
     u"New field names must be unique within a group."},
    {"import_existing_incompatible", u"Typ und Einheit müssen zum vorhandenen Feld passen.",
     u"Type and unit must match the existing field."},
    {"import_formula_missing", u"Formel ohne gespeichertes Ergebnis; Zeile wird übersprungen.",
     u"Formula has no cached result; row is skipped."},
    {"import_cell_unit_mismatch", u"Zelle und Zuordnung verwenden unterschiedliche Quelleinheiten.",
     u"Cell and mapping use different source units."},
    {"import_ballast_unit", u"Gesamtblei benötigt kg oder g. Andere Einheiten als eigenes Feld bewahren.",
     u"Total ballast requires kg or g. Preserve other units in a custom field."},
    {"import_water_type", u"Wasserart bitte ausdrücklich als Süß-, Salz- oder Brackwasser angeben.",
     u"Explicitly specify fresh, salt or brackish water."},
    {"import_unit_required", u"Für Messwerte ist eine passende Quelleinheit erforderlich.",
     u"Measurements require a supported source unit."},
    {"import_duration_ambiguous",
     u"Dauer wie 1:05 kann h:mm oder mm:ss sein; in der Zuordnung die Quelleinheit h oder min angeben.",
     u"A duration such as 1:05 can be h:mm or mm:ss; give the source unit h or min in the mapping."},
    {"import_preview_stale", u"Das Logbuch wurde inzwischen geändert. Bitte die Vorschau neu erstellen.",
     u"The logbook has changed. Generate a new preview."},
    {"import_no_rows", u"Keine gültigen Tauchgänge zur Übernahme vorhanden.", u"No valid dives are ready to import."},
    {"import_missing_date", u"Ohne Tauchdatum; vorbereitete Zeile wird übersprungen.",
     u"No dive date; prepared row is skipped."},
    {"import_possible_duplicate", u"Mögliche Dublette anhand von Datum, Uhrzeit, Ort, Dauer und Tiefe.",
     u"Possible duplicate based on date, time, site, duration and depth."},
    {"import_helium_assumed", u"Für Flaschen ohne Helium-Spalte wurde 0 % Helium angenommen.",
     u"Cylinders without a helium column were taken as 0 % helium."},
    {"cylinder_oxygen_required", u"Diese Flasche braucht eine O₂-Spalte, sonst kann ihr Gas nicht übernommen werden.",
     u"This cylinder needs an O₂ column, otherwise its gas cannot be imported."},
    {"import_invalid_file", u"Die Datei konnte nicht als gültige XLSX-Datei gelesen werden.",
     u"The file could not be read as a valid XLSX workbook."},
    {"import_header_selection", u"Erste Kopfzeile und Anzahl der Kopfzeilen prüfen.",
     u"Check the first header row and header depth."},
    {"sync_conflict_changed", u"Eine Fassung wurde inzwischen geändert. Bitte den Vergleich neu öffnen.",
     u"A version has changed. Open the comparison again."},
    {"sync_response_invalid",
     u"Die Serverantwort konnte nicht sicher übernommen werden. Der lokale Stand bleibt erhalten.",
     u"The server response could not be safely applied. Local data is preserved."},
};

// Compares each pair of rows once, so n rows take n(n-1)/2 comparisons: 4 rows take 6, 200 rows
// take 19,900. The work is done while compiling, and compilers limit how many steps such an
// evaluation may take, so a much larger table could need a cheaper check.
constexpr bool keysUnique() {
    // Taken from the array's type, so it follows the table when rows are added or removed.
    constexpr size_t count = std::size(kTable);
    // `j` starts one past `i`; starting at 0 would compare a row with itself and report a
    // duplicate for every table. For the last row the inner loop has nothing left to do, as that
    // row was already compared with all the earlier ones.
    for (size_t i = 0; i < count; ++i)
        for (size_t j = i + 1; j < count; ++j)
            if (kTable[i].key == kTable[j].key) return false;
    // Reached only when no pair matched; a table with a single row gets here without one
    // comparison.
    return true;
}
// Without this a second row with the same key would compile and never be shown, because find()
// stops at the first match. Only identical spellings count as duplicates: "title" and "Title"
// would pass as two keys.
static_assert(keysUnique(), "every key of the text table appears once");

// Gives the address of the matching row, or null, which callers must check before reading a text.
// The match is exact, including case, and a key that is not there costs a comparison with every
// row. The row belongs to the constant table, so the pointer stays valid after the call.
const Entry* find(std::string_view key) {
    // The reference matters: the address of `e` is returned, and with a copy it would point at a
    // loop variable that is gone once the function returns.
    for (const Entry& e : kTable)
        if (e.key == key) return &e;
    // Null leaves the answer to the caller: operator[] falls back to the key, has() reports false.
    return nullptr;
}

}  // namespace

// With german_ set, "save" gives "Speichern", otherwise "Save"; a key without a row, say
// "foo_bar", gives "foo_bar". The result therefore doesn't show whether a text was found; has()
// does.
QString Strings::operator[](std::string_view key) const {
    // No length is passed, so the text is read up to its terminating zero; a zero character inside
    // a table text would cut it off there.
    if (const Entry* e = find(key)) return QString::fromUtf16(german_ ? e->german : e->english);
    // The size goes along because a view need not end in a zero: "title" cut out of a longer
    // string has size 5, and without the size the reading would run on into what follows.
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Converts the key and leaves search, language choice and fallback to the other overload, so both
// forms answer alike.
QString Strings::operator[](const QString& key) const {
    // Has to be a named variable: the view below points into its bytes, which must live until the
    // lookup is done. The returned QString holds its own copy, so nothing refers to these bytes
    // afterwards.
    const QByteArray utf8 = key.toUtf8();
    // The explicit string_view selects the other overload; passing `key` on would call this one
    // again without end.
    return (*this)[std::string_view(utf8.constData(), size_t(utf8.size()))];
}

// Independent of the language, since a row carries both texts. This is how to tell a real text
// from the key that operator[] returns when it finds none.
bool Strings::has(std::string_view key) { return find(key) != nullptr; }

// The keys in table order, not sorted, and without duplicates thanks to the static_assert. The
// views point at the table's literals and stay valid after the vector is gone.
std::vector<std::string_view> Strings::keys() {
    std::vector<std::string_view> result;
    // The final size is known, so the vector allocates once.
    result.reserve(std::size(kTable));
    // Copies the view, a pointer and a length, not the characters.
    for (const Entry& e : kTable) result.push_back(e.key);
    return result;
}

// True means German. "system" hands the decision to the platform's language, while another setting
// decides alone: ("system", "en") gives false, ("system", "fr") true, ("de", "en") true and ("en",
// "de") false.
bool Strings::germanFor(const QString& languageSetting, const QString& platformLanguage) {
    // The comparison is exact: "System" would not defer to the platform but be taken as a language
    // itself, and so end up as German.
    const QString language = languageSetting == QLatin1String("system") ? platformLanguage : languageSetting;
    // German is the default, and only the bare code "en" selects English. A caller has to pass the
    // language without a region, because "en_US" counts as not English here.
    return language != QLatin1String("en");
}

}  // namespace thalassix
