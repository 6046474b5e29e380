/*
 * Turns the headers and cells of an imported table into one proposal per column: target, kind,
 * unit, group, samples and warnings. Constant word tables and regular expressions feed small
 * header readers and value tests, and the analyzer combines them: a meaning found in the header
 * outranks the kind inferred from the values, and disagreement becomes a warning rather than a
 * silent change. A column is first judged alone, then the finished list is searched for duplicates
 * and for cylinders without an oxygen share, so those two checks must run last. Nothing is shared
 * between calls except the static tables and patterns, which are built once and then read. The
 * coroutine at the end runs the same analysis in a worker on data it owns.
 */
#include "import/column_recognition.h"

#include "core/errors.h"
#include "core/worker.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <map>

namespace thalassix {

namespace {

// One unit code and the header words that stand for it. The words must be written as normalize()
// leaves them, in lower case and without signs, or they can never match.
struct UnitWords {
    const char* unit;
    std::vector<const char*> words;
};

// Row order decides when a header carries several units, because unit() returns the first row that
// matches: "Rate m/min" gives "m", since that row stands before "min". The "%" sign is not listed
// because normalize() drops it; unit() looks for it in the raw header instead.
const std::vector<UnitWords>& unitTable() {
    static const std::vector<UnitWords> table = {
        {"kg", {"kg", "kilogramm", "kilograms"}},
        {"lb", {"lb", "lbs", "pounds"}},
        {"ft", {"ft", "feet"}},
        {"m", {"m", "meter", "metres"}},
        {"min", {"min", "minutes", "minuten"}},
        {"s", {"s", "sec", "sek", "seconds", "sekunden"}},
        {"h", {"h", "hours", "stunden"}},
        {"bar", {"bar"}},
        {"psi", {"psi"}},
        {"l", {"l", "liter", "litres"}},
        {"C", {"c", "celsius"}},
        {"F", {"f", "fahrenheit"}},
        {"%", {"prozent", "percent"}},
    };
    return table;
}

using recognition::Meaning;
using K = ImportValueKind;

// One header meaning. With `contains` set, a text may occur anywhere in the normalized header;
// otherwise the header must equal it. An empty `units` list means the column's unit is not
// checked, and a list with "min" also marks the meaning as a duration.
struct MeaningRow {
    bool contains;
    std::vector<const char*> texts;
    const char* target;
    const char* group;
    K kind;
    std::vector<const char*> units;
};

// The first matching row wins, so exact rows must stay ahead of the `contains` rows they overlap:
// "blei" reaches context.ballast_kg, while "blei links" falls through to the custom ballast row.
// Texts are compared with normalized headers, hence "ausruestungskonfiguration" without an umlaut.
const std::vector<MeaningRow>& meaningTable() {
    static const std::vector<MeaningRow> table = {
        {false, {"datum", "date", "dive date", "tauchdatum"}, "date", "basic", K::date, {}},
        {false,
         {"beginn", "start", "startzeit", "start time", "entry time", "einstieg", "uhrzeit"},
         "start_time",
         "basic",
         K::time,
         {}},
        {false,
         {"dauer", "tauchzeit", "runtime", "duration", "total time", "dive time"},
         "duration_s",
         "basic",
         K::decimal,
         {"min", "s", "h"}},
        {false, {"grundzeit", "bottom time"}, "custom", "basic", K::decimal, {"min", "s", "h"}},
        {false,
         {"tiefe", "max tiefe", "maximale tiefe", "max depth", "maximum depth", "depth"},
         "max_depth_m",
         "basic",
         K::decimal,
         {"m", "ft"}},
        {false, {"titel", "title", "bezeichnung"}, "title", "basic", K::text, {}},
        {false, {"tauchplatz", "dive site", "site", "ort", "location"}, "site", "location", K::text, {}},
        {false, {"notiz", "notizen", "bemerkung", "bemerkungen", "notes", "comments"}, "notes", "basic", K::text, {}},
        {false, {"region", "zielregion"}, "context.region", "location", K::text, {}},
        {false, {"wasserart", "water type", "salz suesswasser"}, "context.water_type", "conditions", K::text, {}},
        {false,
         {"anzug", "suit", "suit configuration", "anzugkonfiguration"},
         "context.suit_configuration",
         "equipment",
         K::text,
         {}},
        {false,
         {"flaschenkonfiguration", "cylinder configuration"},
         "context.cylinder_configuration",
         "equipment",
         K::text,
         {}},
        {false,
         {"konfiguration", "ausruestungskonfiguration", "equipment configuration"},
         "context.equipment_configuration",
         "equipment",
         K::text,
         {}},
        {false,
         {"blei", "gesamtblei", "blei gesamt", "ballast", "total ballast", "total weight"},
         "context.ballast_kg",
         "ballast",
         K::decimal,
         {"kg", "lb"}},
        {true, {"blei"}, "custom", "ballast", K::decimal, {"kg", "lb"}},
        {true, {"weight"}, "custom", "ballast", K::decimal, {"kg", "lb"}},
        {true, {"temperatur"}, "custom", "conditions", K::decimal, {"C", "F"}},
        {false,
         {"unterzieher", "undersuit", "backplate", "jacket", "bcd", "regulator", "atemregler"},
         "custom",
         "equipment",
         K::text,
         {}},
        {false, {"buddy", "partner", "team"}, "custom", "people", K::text, {}},
    };
    return table;
}

// Reading the texts as Latin-1 is exact here because the table holds plain ASCII.
QStringList toList(const std::vector<const char*>& texts) {
    QStringList out;
    for (const char* t : texts) out << QString::fromLatin1(t);
    return out;
}

// Compares whole texts, not parts: "startdruck" does not match an entry "start".
bool inList(const QString& text, std::initializer_list<const char*> texts) {
    for (const char* t : texts)
        if (text == QLatin1String(t)) return true;
    return false;
}

// Maps the words after a cylinder number to a field of that slot. With `n` "2" and `rest` "o2" the
// target is "cylinder.2.oxygen_pct". Words it does not know still give a result, a custom text
// column, which keeps the slot's group so that it stays beside the other columns of that cylinder.
Meaning cylinderMeaning(const QString& n, const QString& rest) {
    const QString group = QStringLiteral("cylinders:") + n;
    const QString prefix = QStringLiteral("cylinder.") + n;
    if (inList(rest, {"o2", "sauerstoff", "oxygen"}))
        return {prefix + ".oxygen_pct", group, K::decimal, {QStringLiteral("%")}};
    if (inList(rest, {"he", "helium"})) return {prefix + ".helium_pct", group, K::decimal, {QStringLiteral("%")}};
    if (inList(rest, {"start", "startdruck", "druck start", "start pressure", "p start"}))
        return {prefix + ".start_bar", group, K::decimal, {QStringLiteral("bar"), QStringLiteral("psi")}};
    if (inList(rest, {"ende", "end", "enddruck", "druck ende", "end pressure", "p ende"}))
        return {prefix + ".end_bar", group, K::decimal, {QStringLiteral("bar"), QStringLiteral("psi")}};
    if (inList(rest, {"volumen", "volume", "groesse", "size"}))
        return {prefix + ".volume_l", group, K::decimal, {QStringLiteral("l")}};
    return {QStringLiteral("custom"), group, K::text, {}};
}

const ImportDateTime* dateTimeOf(const ImportValue& v) { return std::get_if<ImportDateTime>(&v); }
const QString* textOf(const ImportValue& v) { return std::get_if<QString>(&v); }

// Format hints such as "h:mm", "hh:mm:ss" or "[h]:mm" say how the cells are written,
// not which unit they carry (the cells' own format tells that): they are taken out
// of a header before its unit and meaning are read.
QString withoutFormatHints(const QString& header) {
    // At least one colon is required, so a lone "h" or "min" remains a unit. The look-arounds keep
    // letters inside a word from being taken for a format.
    static const QRegularExpression hint(
        QStringLiteral("(?<![a-z])\\[?(?:h+|m+|s+)\\]?(?::\\[?(?:h+|m+|s+)\\]?){1,2}(?![a-z])"),
        QRegularExpression::CaseInsensitiveOption);
    // The pattern cannot match without a colon, so headers without one skip the search.
    if (!header.contains(QLatin1Char(':'))) return header;
    // The blank keeps the neighbouring words apart. Were the hint left in, "Runtime (h:mm)" would
    // normalize to "runtime h mm" and be read as a column in hours.
    return QString(header).replace(hint, QStringLiteral(" "));
}

// An average ("Avg depth", "Mittlere Tiefe", "Durchschnittstiefe", "Ø Tiefe", and the
// abbreviations "Av.", "mittl.", "Durchschn.") is not a maximum. The abbreviations count
// as whole words only, so "avalanche" or "mittlung" name no average.
bool namesAverage(const QString& header) {
    // The signs must be looked for in the raw header, since normalize() turns them into gaps.
    for (const char16_t sign : {u'\u00D8', u'\u00F8', u'\u2300'})
        if (header.contains(QChar(sign))) return true;
    const QStringList words = recognition::normalize(header).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString& word : words) {
        // The prefix test catches compounds such as "durchschnittstiefe", which no whole-word
        // entry would match.
        if (inList(word, {"av", "avg", "average", "mean", "mittel", "mittelwert", "mittl", "mittlere", "mittlerer",
                          "mittleres", "durchschn"}) ||
            word.startsWith(QLatin1String("durchschnitt")))
            return true;
    }
    return false;
}

bool namesPressure(const QString& header) {
    const QString u = recognition::unit(header);
    return u == QLatin1String("bar") || u == QLatin1String("psi");
}

// Meanings that a whole header rules out, whichever of its words gave them: a header
// with a pressure unit never holds a time ("Start bar" is no start time), and one that
// names an average never the maximum depth. Each test reads the header once, when a
// meaning first needs it, however many meanings one header is asked about.
class HeaderRules {
public:
    // Keeps a reference, not a copy: the header must outlive this object.
    explicit HeaderRules(const QString& header) : header_(header) {}
    // Tells whether the full header forbids a meaning, even one found in just a part of it. Time
    // meanings are checked for a pressure unit and the maximum depth for an average; other
    // meanings pass without either test being run.
    bool rulesOut(const Meaning& m) {
        if (m.kind == K::time) {
            if (!pressure_) pressure_ = namesPressure(header_);
            if (*pressure_) return true;
        }
        if (m.target != QLatin1String("max_depth_m")) return false;
        if (!average_) average_ = namesAverage(header_);
        return *average_;
    }

private:
    const QString& header_;
    // Empty means not yet tested, which differs from a test that said no.
    std::optional<bool> pressure_;
    std::optional<bool> average_;
};

// Every part from a left `open` up to the next `close`, replaced by one blank, as a global
// replace of the pattern open, any run without `close`, close does it; in one pass: once no
// `close` follows, no later `open` has one either.
QString withoutEnclosed(const QString& text, QChar open, QChar close) {
    // The search for the end takes the nearest `close`, so nesting is not followed: "(a(b)c)"
    // becomes a blank and "c)".
    QString out;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype start = text.indexOf(open, at);
        if (start < 0) break;
        const qsizetype end = text.indexOf(close, start + 1);
        // An opening sign without a closing one stays in the text together with what follows it.
        if (end < 0) break;
        out += QStringView(text).mid(at, start - at);
        out += QLatin1Char(' ');
        at = end + 1;
    }
    // After a replacement `at` is past a closing sign and thus above zero, so zero means that
    // nothing was replaced.
    if (at == 0) return text;
    out += QStringView(text).mid(at);
    return out;
}

// The longest trailing part of a header whose words are tried one suffix after another.
// Every name the recognition knows, with its unit, cylinder number and remarks, is far
// shorter, so any header up to this length is tried word by word as ever; of a longer one
// its whole text is tried once and then the suffixes within this tail, which keeps the cost
// of a header of any length linear in it.
constexpr qsizetype kTriedTail = 256;

// Adds `code` unless it is there already: warnings are an ordered set.
void addWarning(QStringList& warnings, const QString& code) {
    if (!warnings.contains(code)) warnings << code;
}

}  // namespace

// These names go into the saved mapping and are read back by importValueKindFromName(), so
// changing one makes stored mappings unreadable for that kind.
QString importValueKindName(ImportValueKind kind) {
    switch (kind) {
    case K::text:
        return QStringLiteral("text");
    case K::integer:
        return QStringLiteral("integer");
    case K::decimal:
        return QStringLiteral("decimal");
    case K::boolean:
        return QStringLiteral("boolean");
    case K::date:
        return QStringLiteral("date");
    case K::time:
        return QStringLiteral("time");
    }
    // Reached just for a value outside the enumeration; text is the kind that takes any value
    // present.
    return QStringLiteral("text");
}

// Searches through importValueKindName(), so both directions share one set of names. The
// comparison is exact, including case, and an unknown name gives no kind. A new kind must be added
// to this list as well as to the switch.
std::optional<ImportValueKind> importValueKindFromName(const QString& name) {
    for (K k : {K::text, K::integer, K::decimal, K::boolean, K::date, K::time})
        if (importValueKindName(k) == name) return k;
    return std::nullopt;
}

QString importConfidenceName(ImportConfidence confidence) {
    switch (confidence) {
    case ImportConfidence::recognized:
        return QStringLiteral("recognized");
    case ImportConfidence::inferred:
        return QStringLiteral("inferred");
    case ImportConfidence::review:
        return QStringLiteral("review");
    }
    // A value outside the enumeration falls back to the level that asks the user to look.
    return QStringLiteral("review");
}

namespace recognition {

// Reduces a text to lower-case ASCII words and digits with single blanks between them, so that
// headers and table words can be compared directly: "Max. Tiefe (m)" becomes "max tiefe m". A text
// without any such letter or digit becomes empty.
QString normalize(const QString& text) {
    QString s = text.toLower();
    // These replacements must come before the filter below, which would treat the letters as gaps:
    // "Größe" has to become "groesse", not "gr e".
    s.replace(QChar(0x2082), QLatin1String("2"));
    s.replace(QChar(0x00E4), QLatin1String("ae"));
    s.replace(QChar(0x00F6), QLatin1String("oe"));
    s.replace(QChar(0x00FC), QLatin1String("ue"));
    s.replace(QChar(0x00DF), QLatin1String("ss"));
    QString out;
    out.reserve(s.size());
    bool gap = false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
            // A gap is written when the next kept character arrives, so a run of signs gives one
            // blank and none is left at either end.
            if (gap && !out.isEmpty()) out += QLatin1Char(' ');
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out;
}

// Finds a unit as a whole word anywhere in the header and returns its code, or an empty string.
// The blanks added at both ends let the first and last word match like those between, so "m" is
// found in "tiefe m" but not in "max".
QString unit(const QString& header) {
    const QString padded = QLatin1Char(' ') + normalize(withoutFormatHints(header)) + QLatin1Char(' ');
    for (const auto& row : unitTable())
        for (const char* word : row.words)
            if (padded.contains(QLatin1Char(' ') + QLatin1String(word) + QLatin1Char(' ')))
                return QString::fromLatin1(row.unit);
    // Tried last, so a unit word in the header takes precedence over a percent sign.
    return header.contains(QLatin1Char('%')) ? QStringLiteral("%") : QString();
}

// Reads the given text as one whole, without dropping leading words; meaning() does that. Remarks
// in brackets and one trailing unit are removed first: "Max. Tiefe (m)" is looked up as "max
// tiefe". Numbered cylinders come before bottom gas, and both before the table.
std::optional<Meaning> meaningBare(const QString& header) {
    // The blank in front is required, so a header that is nothing but a unit word, such as "m", is
    // not emptied.
    static const QRegularExpression trailingUnit(
        QStringLiteral(" (?:kg|lb|lbs|ft|m|min|s|sec|sek|bar|psi|c|f|l|percent|prozent)\\z"));
    // The space before the number is optional: "Stage2" and "Stage 2" name the same slot.
    static const QRegularExpression cylinder(QStringLiteral("\\b(stage|flasche|cylinder)\\s*(\\d+)\\b"));
    static const QRegularExpression bottomGas(QStringLiteral("\\b(grundgas|bottom gas)\\b"));

    // Format hints go first because they can contain square brackets themselves. If the brackets
    // went first, "Dauer [h]:mm" would leave "dauer mm", which no longer equals "dauer".
    const QString raw = withoutEnclosed(withoutEnclosed(withoutFormatHints(header), QLatin1Char('('), QLatin1Char(')')),
                                        QLatin1Char('['), QLatin1Char(']'));
    QString text = normalize(raw);
    const auto unitMatch = trailingUnit.match(text);
    if (unitMatch.hasMatch()) text.truncate(unitMatch.capturedStart());

    // Words ahead of the cylinder word are ignored and those behind its number choose the field.
    // "Stage 02 O2" and "Stage 2 O2" end in the same slot because leading zeros are dropped; a
    // plain "0" stays.
    auto match = cylinder.match(text);
    if (match.hasMatch()) {
        // Read as a whole number without leading zeros; no width limit, so no overflow.
        QString n = match.captured(2);
        while (n.size() > 1 && n.startsWith(QLatin1Char('0'))) n.remove(0, 1);
        return cylinderMeaning(n, text.mid(match.capturedEnd()).trimmed());
    }
    // Bottom gas has no number and uses slot 0. A header that also names a numbered cylinder was
    // already handled above.
    match = bottomGas.match(text);
    if (match.hasMatch()) return cylinderMeaning(QStringLiteral("0"), text.mid(match.capturedEnd()).trimmed());

    for (const auto& row : meaningTable()) {
        bool hit = false;
        for (const char* t : row.texts)
            if (row.contains ? text.contains(QLatin1String(t)) : text == QLatin1String(t)) hit = true;
        if (!hit) continue;
        Meaning m{QString::fromLatin1(row.target), QString::fromLatin1(row.group), row.kind, toList(row.units)};
        // A forbidden meaning ends the lookup instead of trying later rows: "Ø Tiefe" normalizes
        // to "tiefe" and hits the maximum depth, but must remain without a meaning.
        if (HeaderRules(header).rulesOut(m)) return std::nullopt;
        return m;
    }
    return std::nullopt;
}

// Tries the whole header, then drops leading words one at a time, so "Mein Tauchplatz" is
// recognized by its last word. The rules are asked about the full header, since a suffix may have
// lost the deciding word: "Avg depth" yields "depth", which alone would pass as the maximum.
std::optional<Meaning> meaning(const QString& header) {
    if (auto m = meaningBare(header)) return m;
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words = header.trimmed().split(blanks, Qt::SkipEmptyParts);
    // The first word whose suffix, joined by blanks, fits in the tried tail.
    qsizetype first = words.size();
    // `joined` starts at -1 so that the last word adds no blank: words of 4 and 5 letters count 4,
    // then 10. The loop stops before the first word, because the suffix starting there is the
    // whole header, tried already.
    for (qsizetype joined = -1; first > 1 && joined + 1 + words[first - 1].size() <= kTriedTail; --first)
        joined += 1 + words[first - 1].size();
    HeaderRules rules(header);
    // Longer suffixes come first, so the more specific wording wins. If even the last word exceeds
    // the tail, `first` still equals the word count and no suffix is tried.
    for (qsizetype k = std::max<qsizetype>(first, 1); k < words.size(); ++k)
        if (auto m = meaningBare(words.mid(k).join(QLatin1Char(' '))); m && !rules.rulesOut(*m)) return m;
    return std::nullopt;
}

// The number in a value, or nothing. Text must be a plain number as a whole, with at most one
// comma or point: "1,5" gives 1.5, while "12 m" and "1.234,5" give nothing. Booleans and dates are
// not numbers, and infinite or undefined ones are refused.
std::optional<double> numeric(const ImportValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return double(*i);
    if (const auto* d = std::get_if<double>(&value))
        return std::isfinite(*d) ? std::optional<double>(*d) : std::nullopt;
    if (const auto* t = textOf(value)) {
        static const QRegularExpression number(QStringLiteral("\\A[-+]?\\d+(?:[,.]\\d+)?\\z"));
        QString s = t->trimmed();
        if (!number.match(s).hasMatch()) return std::nullopt;
        s.replace(QLatin1Char(','), QLatin1Char('.'));
        bool ok = false;
        const double n = s.toDouble(&ok);
        // The pattern sets no limit on the digits, so a very long text can still exceed the range
        // of a double.
        if (ok && std::isfinite(n)) return n;
    }
    return std::nullopt;
}

// Goes by the number, not by how it is stored: 12.0 and the text "12,0" are whole numbers too.
bool integer(const ImportValue& value) {
    const auto n = numeric(value);
    return n && *n == std::trunc(*n);
}

// Accepts real booleans and a few German and English words. The numbers 0 and 1 are not taken, so
// such a column stays a number column.
bool boolean(const ImportValue& value) {
    if (std::holds_alternative<bool>(value)) return true;
    const auto* t = textOf(value);
    if (!t) return false;
    const QString s = t->trimmed().toLower();
    for (const char* w : {"true", "false", "ja", "nein", "yes", "no", "wahr", "falsch"})
        if (s == QLatin1String(w)) return true;
    return false;
}

// A time of day, given as text: "9:05" and "23:59:59" pass, "24:00" and "45:30" do not. The latter
// can still be an elapsed time, which elapsedText() matches.
bool time(const ImportValue& value) {
    const auto* t = textOf(value);
    if (!t) return false;
    static const QRegularExpression clock(QStringLiteral("\\A(\\d{1,2}):(\\d{2})(?::(\\d{2}))?\\z"));
    const auto m = clock.match(t->trimmed());
    if (!m.hasMatch()) return false;
    // The seconds part is optional and counts as zero when absent.
    const int seconds = m.captured(3).isEmpty() ? 0 : m.captured(3).toInt();
    return m.captured(1).toInt() < 24 && m.captured(2).toInt() < 60 && seconds < 60;
}

namespace {

// Unlike a clock time, the first part may go up to 99, as in "45:30"; the later parts stay below
// 60. The first part can mean hours or minutes, which the caller has to settle.
const QRegularExpression& elapsedText() {
    static const QRegularExpression span(QStringLiteral("\\A(\\d{1,2}):([0-5]\\d)(?::([0-5]\\d))?\\z"));
    return span;
}

// A two-part text whose first part is below four reads both ways (0:45 as h:mm or as mm:ss).
bool firstPartBelowFour(const ImportValue& value) {
    // Needs a text that matched elapsedText(): the pointer is not checked. Callers test
    // twoPartElapsed() first.
    return textOf(value)->trimmed().section(QLatin1Char(':'), 0, 0).toInt() < 4;
}

}  // namespace

// Three parts such as 1:02:03 leave no doubt about hours, minutes and seconds, so they are not
// counted here.
bool twoPartElapsed(const ImportValue& value) {
    const auto* t = textOf(value);
    if (!t) return false;
    const auto m = elapsedText().match(t->trimmed());
    return m.hasMatch() && m.captured(3).isEmpty();
}

bool eitherWayElapsed(const ImportValue& value) { return twoPartElapsed(value) && firstPartBelowFour(value); }

// The unit of the whole value names its leading part: hours give h:mm, minutes mm:ss. Seconds also
// read as mm:ss, and a unit that is not a time decides nothing.
std::optional<ElapsedReading> elapsedReadingOfUnit(const QString& unit) {
    if (unit == QLatin1String("h")) return ElapsedReading::hoursMinutes;
    if (unit == QLatin1String("min") || unit == QLatin1String("s")) return ElapsedReading::minutesSeconds;
    return std::nullopt;
}

// Decides how two-part texts of a column read, from the strongest hint to the weakest: a format
// written in the header, the header's unit, the field's unit, then the values. Values 0:45 and
// 1:10 give h:mm, 38:00 and 45:30 give mm:ss, and 0:45 beside 45:30 gives no reading.
std::optional<ElapsedReading> elapsedReading(const QString& header, const QString& fieldUnit,
                                             const std::vector<ImportValue>& values) {
    // A written format names its first part: "h:mm", "[h]:mm" or "hh:mm:ss" start with hours,
    // "mm:ss" and "m:ss" with minutes.
    static const QRegularExpression format(QStringLiteral("(?<![a-z])\\[?(h+|m+)\\]?:"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (const auto m = format.match(header); m.hasMatch())
        return m.captured(1).startsWith(QLatin1Char('h'), Qt::CaseInsensitive) ? ElapsedReading::hoursMinutes
                                                                               : ElapsedReading::minutesSeconds;
    const QStringList words = normalize(header).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // "std" is tested separately because unitTable() does not list it; elsewhere the word gives no
    // unit.
    const QString named = words.contains(QLatin1String("std")) ? QStringLiteral("h") : unit(header);
    // The header describes this very column, so it goes before the unit of the field it may be
    // stored in.
    for (const QString& u : {named, fieldUnit})
        if (const auto reading = elapsedReadingOfUnit(u)) return reading;
    bool belowFour = false;
    bool fromFour = false;
    for (const auto& v : values) {
        if (!twoPartElapsed(v)) continue;
        (firstPartBelowFour(v) ? belowFour : fromFour) = true;
    }
    if (belowFour && fromFour) return std::nullopt;
    // Without any two-part text neither flag is set and the result is mm:ss, so an empty column is
    // never in doubt.
    return belowFour ? ElapsedReading::hoursMinutes : ElapsedReading::minutesSeconds;
}

// The reading matters for two parts only: "1:30" is 5400 seconds as h:mm and 90 as mm:ss, whereas
// "1:02:03" is 3723 either way.
std::optional<std::int64_t> elapsedSeconds(const ImportValue& value, ElapsedReading reading) {
    const auto* t = textOf(value);
    if (!t) return std::nullopt;
    const auto m = elapsedText().match(t->trimmed());
    if (!m.hasMatch()) return std::nullopt;
    const std::int64_t first = m.captured(1).toInt();
    const std::int64_t second = m.captured(2).toInt();
    if (!m.captured(3).isEmpty()) return (first * 60 + second) * 60 + m.captured(3).toInt();
    return reading == ElapsedReading::hoursMinutes ? (first * 60 + second) * 60 : first * 60 + second;
}

// No result means that the unit is not one of time; callers use this as the test.
std::optional<int> secondsPerUnit(const QString& unit) {
    if (unit == QLatin1String("s")) return 1;
    if (unit == QLatin1String("min")) return 60;
    if (unit == QLatin1String("h")) return 3600;
    return std::nullopt;
}

bool durationColumn(ImportValueKind kind, const QString& unit) {
    return (kind == K::decimal || kind == K::integer) && secondsPerUnit(unit).has_value();
}

// An elapsed text as a count of the field's unit: 45:30 read as mm:ss is 2730 seconds, so 45.5 in
// a decimal field in "min". It gives nothing for units other than times, for texts that are no
// elapsed time and for kinds that hold no number.
std::optional<double> elapsedIn(ImportValueKind kind, const QString& unit, const ImportValue& value,
                                ElapsedReading reading) {
    const auto per = secondsPerUnit(unit);
    const auto seconds = elapsedSeconds(value, reading);
    if (!per || !seconds || (kind != K::decimal && kind != K::integer)) return std::nullopt;
    // A whole-number field takes no rounded value: 45:30 leaves 30 seconds over and is refused,
    // 45:00 becomes 45.
    if (kind == K::integer && *seconds % *per != 0) return std::nullopt;
    return static_cast<double>(*seconds) / *per;
}

// Tests whether a value could be read as the kind, not whether it is stored as such. Text takes
// anything but a missing value, so it serves as the kind of last resort.
bool accepts(ImportValueKind kind, const ImportValue& value) {
    switch (kind) {
    case K::text:
        return !std::holds_alternative<std::monostate>(value);
    case K::integer:
        return integer(value);
    case K::decimal:
        return numeric(value).has_value();
    case K::boolean:
        return boolean(value);
    case K::date:
        return parseImportDate(value).has_value();
    case K::time:
        return time(value);
    }
    return false;
}

// Picks the first kind that accepts every value. The order matters: whatever passes as an integer
// also passes as a decimal, so the narrower kind is asked first.
ImportValueKind infer(const std::vector<ImportValue>& values) {
    // Needed because an empty list would satisfy the first kind tried and turn a blank column into
    // a boolean one.
    if (values.empty()) return K::text;
    static const QRegularExpression leadingZero(QStringLiteral("\\A0\\d+\\z"));
    // One text such as "007" makes the whole column text, as a number would lose the zeros. "0"
    // and "0.5" are not affected.
    for (const auto& v : values)
        if (const auto* t = textOf(v); t && leadingZero.match(t->trimmed()).hasMatch()) return K::text;
    for (K k : {K::boolean, K::date, K::time, K::integer, K::decimal}) {
        bool all = true;
        for (const auto& v : values)
            if (!accepts(k, v)) {
                all = false;
                break;
            }
        if (all) return k;
    }
    return K::text;
}

// A formula without a stored value counts as filled, so its row is kept and the column can warn
// about it. This test must come first, before the one for a missing value.
bool empty(const ImportCell& cell) {
    if (cell.formulaWithoutValue()) return false;
    if (!cell.hasValue()) return true;
    const auto* t = textOf(cell.value());
    return t && t->trimmed().isEmpty();
}

QString display(const ImportValue& value) {
    QString text;
    if (const auto* dt = dateTimeOf(value)) {
        std::int64_t seconds = dt->micros / 1'000'000;
        std::int64_t micros = dt->micros % 1'000'000;
        // Integer division rounds towards zero, so times before 1970 leave a negative remainder.
        // For -1 microsecond the parts 0 and -1 become -1 second and 999999, which is
        // 23:59:59.999999 on the last day of 1969.
        if (micros < 0) {
            micros += 1'000'000;
            seconds -= 1;
        }
        const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds, QTimeZone::utc());
        text = at.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
        // Whole milliseconds are shown with three digits, anything finer with six; the padding
        // keeps 5 ms as ".005".
        if (micros % 1000 == 0)
            text += QStringLiteral(".%1").arg(micros / 1000, 3, 10, QLatin1Char('0'));
        else
            text += QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0'));
        if (dt->utc) text += QLatin1Char('Z');
    } else {
        text = importValueText(value);
    }
    // 117 characters and three dots make exactly the limit of 120.
    if (text.size() > 120) text = text.left(117) + QStringLiteral("...");
    return text;
}

}  // namespace recognition

// The name an import gives to a field it creates. The analyzer builds it again to find that field
// on a later import, so a change here would break that match.
QString importFieldName(const QString& group, const QString& name) {
    const QString g = group.trimmed();
    const QString n = name.trimmed();
    return g.isEmpty() ? n : g + QStringLiteral(" · ") + n;
}

// A change left unset keeps the old value, while a set but empty one, such as an empty unit,
// clears it. Index, source header, reasons and samples are carried over as they are. Confidence is
// not derived anew from changed warnings.
ImportColumnProposal ImportColumnProposal::copyWith(const ImportColumnChanges& c) const {
    ImportColumnProposal copy = *this;
    if (c.confidence) copy.confidence = *c.confidence;
    if (c.group) copy.group = *c.group;
    if (c.included) copy.included = *c.included;
    if (c.kind) copy.kind = *c.kind;
    if (c.name) copy.name = *c.name;
    if (c.target) copy.target = *c.target;
    if (c.unit) copy.unit = *c.unit;
    if (c.warnings) copy.warnings = *c.warnings;
    return copy;
}

// Holds what is needed to apply the column again. Confidence, warnings, reasons and samples belong
// to one analysis and are left out. The index counts from zero.
Json ImportColumnProposal::toMapping() const {
    Json m = Json::object();
    m["index"] = index;
    m["source_header"] = toStd(sourceHeader);
    m["name"] = toStd(name);
    m["target"] = toStd(target);
    m["group"] = toStd(group);
    m["kind"] = toStd(importValueKindName(kind));
    m["unit"] = toStd(unit);
    m["included"] = included;
    return m;
}

// Excluded columns are written too, with `included` false, so the list keeps the full layout of
// the table.
Json ImportProposal::toTemplate() const {
    Json list = Json::array();
    for (const auto& c : columns) list.push_back(c.toMapping());
    Json t = Json::object();
    t["format"] = "Thalassix-import-mapping";
    t["version"] = 1;
    t["columns"] = std::move(list);
    return t;
}

// Runs in three stages: rows are checked and blank ones dropped, each column is judged by itself,
// then the columns are compared with each other. It throws when the table breaks a limit or has
// filled cells beyond the headers; other doubts become warnings that set the column to review.
ImportProposal ImportAnalyzer::analyze(const std::vector<ExistingImportField>& existingFields,
                                       const QStringList& headers,
                                       const std::vector<std::vector<ImportCell>>& rows) const {
    using namespace recognition;
    if (headers.isEmpty() || headers.size() > 256 || rows.size() > 100'000) throw FormatError("import_limits");
    const auto width = std::size_t(headers.size());
    // Points into the caller's rows instead of copying them, so `rows` must stay unchanged during
    // the analysis.
    std::vector<const std::vector<ImportCell>*> used;
    used.reserve(rows.size());
    for (const auto& row : rows) {
        bool any = false;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Blank cells are skipped before the width test, so trailing empty cells beyond the
            // last header do no harm; a filled one there has no column to go to and stops the
            // import.
            if (empty(row[c])) continue;
            if (c >= width) throw FormatError("unmapped_extra_columns");
            any = true;
        }
        if (any) used.push_back(&row);
    }

    static const QRegularExpression summary(QStringLiteral("\\b(summe|gesamtzeit|cumulative|sum of)\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    // One to three digits, a separator and exactly three digits: "1.234" may be a decimal or a
    // thousand and more. numeric() reads it as 1.234, so the user is warned.
    static const QRegularExpression ambiguous(QStringLiteral("\\A[-+]?\\d{1,3}[,.]\\d{3}\\z"));

    ImportProposal proposal;
    proposal.columns.reserve(width);
    for (int i = 0; i < headers.size(); ++i) {
        const QString header = headers[i].trimmed();
        // `cells` holds all filled cells and feeds the warnings, source units and `included`;
        // `values` holds those usable as samples and for type tests. A formula without a value is
        // in the first list but not in the second.
        std::vector<const ImportCell*> cells;
        std::vector<ImportValue> values;
        bool infinite = false;
        for (const auto* row : used) {
            // Rows may be shorter than the header; the absent cells count as empty.
            if (std::size_t(i) >= row->size()) continue;
            const ImportCell& cell = (*row)[i];
            if (empty(cell)) continue;
            cells.push_back(&cell);
            // An infinite number is no value of any kind (its row is refused): it only warns, and the
            // column's kind, its match with an existing field and its samples come from the others.
            if (!importValueFinite(cell.value()))
                infinite = true;
            else if (!cell.formulaWithoutValue() && !importValueText(cell.value()).trimmed().isEmpty())
                values.push_back(cell.value());
        }

        ImportColumnProposal p;
        p.index = i;
        p.sourceHeader = header;
        p.name = header.isEmpty() ? QStringLiteral("Column %1").arg(i + 1) : header;
        QStringList& warnings = p.warnings;

        // Totals are marked by a sum sign or a word such as "Summe". They describe many dives, so
        // the column is warned about and left out by default below.
        const bool isSummary =
            header.contains(QChar(0x2211)) || header.contains(QChar(0x03A3)) || summary.match(header).hasMatch();
        if (isSummary) addWarning(warnings, QStringLiteral("summary_not_individual_dive"));
        for (const auto* cell : cells)
            if (cell->formulaWithoutValue()) addWarning(warnings, QStringLiteral("formula_without_cached_value"));
        for (const auto* cell : cells)
            if (cell->issue()) addWarning(warnings, *cell->issue());

        // The inferred kind is used just when the header has no meaning. Otherwise the header's
        // kind stands, and values that do not fit it are reported further down.
        const ImportValueKind fromValues = infer(values);
        const auto meant = meaning(header);
        p.kind = meant ? meant->kind : fromValues;
        p.unit = unit(header);

        QStringList sourceUnits;
        for (const auto* cell : cells)
            if (cell->unit() && !sourceUnits.contains(*cell->unit())) sourceUnits << *cell->unit();
        // Warns when the cells carry different units or their single unit contradicts the header:
        // "Tiefe (ft)" above cells in "m". The header's unit is kept then; the cells' unit fills
        // in when the header names none.
        if (sourceUnits.size() > 1 || (sourceUnits.size() == 1 && !p.unit.isEmpty() && p.unit != sourceUnits[0]))
            addWarning(warnings, QStringLiteral("inconsistent_source_units"));
        if (p.unit.isEmpty() && sourceUnits.size() == 1) p.unit = sourceUnits[0];

        p.target = meant ? meant->target : QStringLiteral("custom");
        p.group = meant ? meant->group : QStringLiteral("custom");
        p.reasons << (meant ? QStringLiteral("recognized_header") : QStringLiteral("type_from_values"));

        // Runtime and bottom time read elapsed times such as 45:30 (or a time-of-day cell)
        // beside plain numbers; a column of nothing else needs no unit.
        const bool durationMeaning = meant && meant->units.contains(QStringLiteral("min"));
        // The reading passed here has no effect on the result, since the question is just whether
        // the text is an elapsed time at all.
        const auto elapsed = [](const ImportValue& v) {
            return elapsedSeconds(v, ElapsedReading::minutesSeconds).has_value();
        };
        // The test for an empty list is needed, because all_of is true for one and a column
        // without values would pass as elapsed times.
        const bool allElapsed =
            durationMeaning && !values.empty() && std::all_of(values.begin(), values.end(), elapsed);

        // The existing field a new custom column goes into, found before the warnings are listed:
        // the unit of a field in a unit of time says how the column's elapsed texts read. A field
        // matches by the header, or by the name an import gives the field it creates.
        const ExistingImportField* matched = nullptr;
        // Held back so that it is listed after the column's own warnings.
        QString existingWarning;
        // Recognized targets keep their fixed field; existing fields are considered for custom
        // columns only, including those whose header gave a custom meaning.
        if (p.target == QLatin1String("custom")) {
            // Two keys are compared: a header "Puls" matches a field named "Puls" and also "custom
            // · Puls", the name an earlier import would have given it.
            const QString byHeader = normalize(header);
            const QString byImport = normalize(importFieldName(p.group, p.name));
            std::vector<const ExistingImportField*> candidates;
            for (const auto& f : existingFields)
                if (const QString key = normalize(f.name); key == byHeader || key == byImport) candidates.push_back(&f);
            // A single candidate is required; with several the column stays custom and the choice
            // is left to the user.
            if (candidates.size() == 1) {
                const auto& f = *candidates.front();
                const QString fieldUnit = f.unit.value_or(QString());
                // Units must be equal, as nothing is converted between them here. A column without
                // a unit is taken to be in the field's unit.
                bool fits = p.unit.isEmpty() || (f.unit && *f.unit == p.unit);
                const ElapsedReading reading =
                    elapsedReading(header, fieldUnit, values).value_or(ElapsedReading::minutesSeconds);
                // Each value must fit the field's kind directly or as an elapsed time: "45:30"
                // fits a decimal field in "min" although it is no plain number.
                if (fits)
                    for (const auto& v : values)
                        if (!accepts(f.kind, v) && !elapsedIn(f.kind, fieldUnit, v, reading)) fits = false;
                if (fits)
                    matched = &f;
                else
                    existingWarning = QStringLiteral("existing_field_incompatible");
            } else if (candidates.size() > 1) {
                existingWarning = QStringLiteral("multiple_existing_fields");
            }
        }
        // Two-part texts that cannot all be read one way (0:45 beside 45:30) leave the column to
        // the user: its values do not match unambiguously, and its source unit must say how.
        const bool inDoubt = durationMeaning && !matched && !elapsedReading(header, QString(), values);

        if (header.isEmpty()) addWarning(warnings, QStringLiteral("missing_header"));
        if (values.empty()) addWarning(warnings, QStringLiteral("no_sample_values"));
        if (meant) {
            // In a duration column both 45 and "45:30" are fine, so elapsed texts are let through
            // even though the decimal kind alone refuses them.
            for (const auto& v : values)
                if (!accepts(p.kind, v) && !(durationMeaning && elapsed(v))) {
                    addWarning(warnings, QStringLiteral("values_do_not_match_type"));
                    break;
                }
            if (inDoubt) addWarning(warnings, QStringLiteral("values_do_not_match_type"));
        } else if (p.kind == K::text) {
            // The values had no common kind other than text, so a number among them points to
            // mixed content. Texts with leading zeros count as numbers here too, which sends such
            // a column to review.
            for (const auto& v : values)
                if (numeric(v)) {
                    addWarning(warnings, QStringLiteral("mixed_value_types"));
                    break;
                }
        }
        if (infinite) addWarning(warnings, QStringLiteral("values_do_not_match_type"));
        for (const auto& v : values)
            if (const auto* t = textOf(v); t && ambiguous.match(t->trimmed()).hasMatch()) {
                addWarning(warnings, QStringLiteral("ambiguous_number_format"));
                break;
            }
        if (meant && !meant->units.isEmpty()) {
            if (p.unit.isEmpty()) {
                // Elapsed texts bring their own scale and need no unit, unless it is unclear
                // whether they start with hours or minutes.
                if (!allElapsed || inDoubt) addWarning(warnings, QStringLiteral("unit_required"));
            } else if (!meant->units.contains(p.unit)) {
                addWarning(warnings, QStringLiteral("unexpected_unit"));
            }
        }

        // The field's own kind replaces the guessed one, and its unit fills a gap. The earlier
        // warnings were judged by the column's meaning and stay.
        if (matched) {
            p.target = QStringLiteral("existing:") + matched->id;
            p.kind = matched->kind;
            if (p.unit.isEmpty()) p.unit = matched->unit.value_or(QString());
            p.reasons << QStringLiteral("existing_field_name_and_type");
            p.group = QStringLiteral("custom");
        } else if (!existingWarning.isEmpty()) {
            addWarning(warnings, existingWarning);
        }

        // Elapsed times count in minutes, as elapsed-time cells do.
        if (p.unit.isEmpty() && allElapsed && !inDoubt) p.unit = QStringLiteral("min");

        // Any warning, however small, means review, so this must follow the last per-column
        // warning. The later stages add warnings and therefore set the level themselves.
        p.confidence = !warnings.isEmpty() ? ImportConfidence::review
                       : meant             ? ImportConfidence::recognized
                                           : ImportConfidence::inferred;
        // Goes by cells, not values: a column of formulas without results is still offered, along
        // with its warning.
        p.included = !cells.empty() && !isSummary;
        for (std::size_t s = 0; s < values.size() && s < 3; ++s) p.samples << display(values[s]);
        proposal.columns.push_back(std::move(p));
    }

    // Duplicates among the included columns: by target first, then by name.
    auto markDuplicates = [&](const std::map<QString, std::vector<int>>& groups, const QString& code) {
        // The indexes can address `proposal.columns` directly because columns were appended in
        // header order and `index` is that position.
        for (const auto& [key, members] : groups) {
            if (members.size() < 2) continue;
            for (int i : members) {
                addWarning(proposal.columns[i].warnings, code);
                proposal.columns[i].confidence = ImportConfidence::review;
            }
        }
    };
    std::map<QString, std::vector<int>> byTarget;
    std::map<QString, std::vector<int>> byName;
    for (const auto& p : proposal.columns) {
        // Excluded columns are not imported, so they cannot clash with anything.
        if (!p.included) continue;
        // Many columns may share the target "custom", each becoming its own field, so it is no
        // duplicate. Their names are compared on the next line.
        if (p.target != QLatin1String("custom")) byTarget[p.target].push_back(p.index);
        // Normalized names make "Max Tiefe" and "max. tiefe" count as the same.
        byName[normalize(p.name)].push_back(p.index);
    }
    markDuplicates(byTarget, QStringLiteral("duplicate_target"));
    markDuplicates(byName, QStringLiteral("duplicate_name"));

    // A cylinder is kept only with its oxygen share (helium may be left out, it then
    // counts as none): the columns of a slot without an included O2 column say so.
    static const QRegularExpression cylinderTarget(QStringLiteral("\\Acylinder\\.(\\d+)\\.(\\w+)\\z"));
    // Slots are collected in a pass of their own because the oxygen column may stand after the
    // other columns of its cylinder.
    QSet<QString> slotsWithOxygen;
    for (const auto& p : proposal.columns) {
        const auto m = cylinderTarget.match(p.target);
        if (p.included && m.hasMatch() && m.captured(2) == QLatin1String("oxygen_pct"))
            slotsWithOxygen << m.captured(1);
    }
    // With "Stage 1 Start bar" included but no oxygen column for slot 1, the start pressure column
    // gets the warning. An excluded oxygen column does not count.
    for (auto& p : proposal.columns) {
        const auto m = cylinderTarget.match(p.target);
        if (!p.included || !m.hasMatch() || slotsWithOxygen.contains(m.captured(1))) continue;
        addWarning(p.warnings, QStringLiteral("cylinder_oxygen_required"));
        p.confidence = ImportConfidence::review;
    }
    return proposal;
}

// Takes both arguments by value, since a coroutine may outlive the caller's objects while it is
// suspended. They are moved into the work item, which then owns all the data the analysis reads.
QCoro::Task<ImportProposal> analyzeTable(ImportTable table, std::vector<ExistingImportField> existingFields) {
    auto work = [table = std::move(table), fields = std::move(existingFields)] {
        return ImportAnalyzer().analyze(fields, table.headers, table.rows);
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
