/*
 * Checks how the columns of an imported table are recognized, from single words up to a whole
 * proposal. The first tests call the recognition functions directly: a header gives normalized
 * words, a unit and a meaning, and a list of values gives a kind. The Analyze tests then feed
 * headers and cells to ImportAnalyzer, mostly one column at a time through analyzeColumn, and
 * compare the target, kind, unit, confidence and warnings that come out of both sources together.
 * The last tests turn a proposal into its JSON mapping and run the same analysis as a task.
 */
#include "import/column_recognition.h"

#include "core/errors.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace thalassix;
namespace rc = thalassix::recognition;

namespace {

using K = ImportValueKind;

ImportValue text(const char* t) { return QString::fromUtf8(t); }

// Builds cells from a value alone. Tests that need a cell with its own unit or warning, or a
// formula without a value, construct the ImportCell themselves.
std::vector<ImportCell> cellsOf(std::initializer_list<ImportValue> values) {
    std::vector<ImportCell> out;
    for (const auto& v : values) out.emplace_back(v);
    return out;
}

// One column under `header` holding `values`, one per row.
ImportColumnProposal analyzeColumn(const char* header, std::vector<ImportCell> cells,
                                   const std::vector<ExistingImportField>& existing = {}) {
    std::vector<std::vector<ImportCell>> rows;
    // The cells arrive by value, so they can be moved into rows of one cell each while callers go
    // on using their own list, as the tests with existing fields do.
    for (auto& c : cells) rows.push_back({std::move(c)});
    return ImportAnalyzer().analyze(existing, {QString::fromUtf8(header)}, rows).columns.at(0);
}

QString formatCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const FormatError& e) {
        return e.code();
    }
    return QStringLiteral("<none>");
}

}  // namespace

TEST(HeaderWords, Normalize) {
    // Umlauts and ß are spelled out and the subscript two becomes a plain 2. The é has no such
    // spelling and splits its word like punctuation, hence "temp rature". Runs of separators
    // shrink to one space and none stay at the ends, so a header of signs alone becomes empty.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Süßwasser / Salzwasser", "suesswasser salzwasser"},
        {"Salz-/Süßwasser", "salz suesswasser"},
        {"  ÄÖÜ  Flasche 1 O₂ (%) ", "aeoeue flasche 1 o2"},
        {"Température", "temp rature"},
        {"%%% ---", ""},
        {"Max\tDepth\n[ft]", "max depth ft"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(rc::normalize(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(HeaderWords, UnitsAndMeanings) {
    struct Case {
        const char* header;
        const char* target;  // nullptr: no meaning
        const char* group;
        K kind;
        const char* unit;
    };
    // The unit is the one the header states, not the one in the target's name: "Cylinder 03
    // Enddruck psi" gives cylinder.3.end_bar with psi, and its 03 becomes 3. Bottom gas,
    // "Grundgas" in German, is cylinder 0. Spellings are unified, so "lbs" gives lb and "°C" gives
    // C. Small differences decide some rows: "Flasche 1 O₂ (%)" is an oxygen share, but with O2 in
    // brackets only the cylinder group remains; "Runtime s" is a duration, while "Runtime seconds"
    // has a unit but no meaning.
    const std::vector<Case> cases = {
        {"Tiefe (m)", "max_depth_m", "basic", K::decimal, "m"},
        {"Max Depth [ft]", "max_depth_m", "basic", K::decimal, "ft"},
        {"Dauer in min", nullptr, "", K::text, "min"},
        {"Flasche 1 O₂ (%)", "cylinder.1.oxygen_pct", "cylinders:1", K::decimal, "%"},
        {"Flasche 1 (O2)", "custom", "cylinders:1", K::text, ""},
        {"Grundgas Helium", "cylinder.0.helium_pct", "cylinders:0", K::decimal, ""},
        {"Stage2 Start bar", "cylinder.2.start_bar", "cylinders:2", K::decimal, "bar"},
        {"Cylinder 03 Enddruck psi", "cylinder.3.end_bar", "cylinders:3", K::decimal, "psi"},
        {"Bottom Gas Volume l", "cylinder.0.volume_l", "cylinders:0", K::decimal, "l"},
        {"Gesamtblei kg", "context.ballast_kg", "ballast", K::decimal, "kg"},
        {"Blei am Gurt", "custom", "ballast", K::decimal, ""},
        {"Belt weight lbs", "custom", "ballast", K::decimal, "lb"},
        {"Wassertemperatur °C", "custom", "conditions", K::decimal, "C"},
        {"Water temperature F", "custom", "conditions", K::decimal, "F"},
        {"Süßwasser / Salzwasser", nullptr, "", K::text, ""},
        {"Salz-/Süßwasser", "context.water_type", "conditions", K::text, ""},
        {"%", nullptr, "", K::text, "%"},
        {"#!", nullptr, "", K::text, ""},
        {"Start Time", "start_time", "basic", K::time, ""},
        {"Start", "start_time", "basic", K::time, ""},
        {"Geplante max. Tiefe", "max_depth_m", "basic", K::decimal, ""},
        {"Tauchdatum", "date", "basic", K::date, ""},
        {"Bottom time (min)", "custom", "basic", K::decimal, "min"},
        {"Tauchplatz", "site", "location", K::text, ""},
        {"Bemerkungen", "notes", "basic", K::text, ""},
        {"Zielregion", "context.region", "location", K::text, ""},
        {"Anzug", "context.suit_configuration", "equipment", K::text, ""},
        {"Flaschenkonfiguration", "context.cylinder_configuration", "equipment", K::text, ""},
        {"Ausrüstungskonfiguration", "context.equipment_configuration", "equipment", K::text, ""},
        {"Atemregler", "custom", "equipment", K::text, ""},
        {"Buddy", "custom", "people", K::text, ""},
        {"Dauer (h)", "duration_s", "basic", K::decimal, "h"},
        {"Runtime s", "duration_s", "basic", K::decimal, "s"},
        {"Runtime seconds", nullptr, "", K::text, "s"},
        {"Tauchtiefe", nullptr, "", K::text, ""},
        // Format hints are no units; pressure units are never times; averages are never the maximum depth.
        {"Dive time (h:mm)", "duration_s", "basic", K::decimal, ""},
        {"Dauer [h]:mm", "duration_s", "basic", K::decimal, ""},
        {"Tauchzeit MM:SS", "duration_s", "basic", K::decimal, ""},
        {"Startzeit hh:mm", "start_time", "basic", K::time, ""},
        {"Start bar", nullptr, "", K::text, "bar"},
        {"Start (psi)", nullptr, "", K::text, "psi"},
        {"Start time bar", nullptr, "", K::text, "bar"},
        {"Avg depth (m)", nullptr, "", K::text, "m"},
        {"Average depth (m)", nullptr, "", K::text, "m"},
        {"Mean depth ft", nullptr, "", K::text, "ft"},
        {"Mittlere Tiefe (m)", nullptr, "", K::text, "m"},
        {"Durchschnittstiefe", nullptr, "", K::text, ""},
        {"Durchschnittliche Tiefe m", nullptr, "", K::text, "m"},
        {"Ø Tiefe (m)", nullptr, "", K::text, "m"},
        // Abbreviated averages, with or without the full stop; as words only.
        {"mittl. Tiefe (m)", nullptr, "", K::text, "m"},
        {"Mittl Tiefe", nullptr, "", K::text, ""},
        {"Durchschn. Tiefe (m)", nullptr, "", K::text, "m"},
        {"durchschn tiefe ft", nullptr, "", K::text, "ft"},
        {"Av. depth (m)", nullptr, "", K::text, "m"},
        {"AV depth", nullptr, "", K::text, ""},
        {"Max. Tiefe (m)", "max_depth_m", "basic", K::decimal, "m"},
        {"Avalanche depth (m)", "max_depth_m", "basic", K::decimal, "m"},
    };
    for (const auto& c : cases) {
        const QString header = QString::fromUtf8(c.header);
        // The unit is compared before the branch on the meaning because the two are independent:
        // "Start bar" has no meaning but still yields bar.
        EXPECT_EQ(rc::unit(header), QString::fromUtf8(c.unit)) << c.header;
        const auto m = rc::meaning(header);
        if (!c.target) {
            // GoogleTest evaluates the streamed message only when the expectation fails. Here that
            // means a meaning exists, so the access through m is valid.
            EXPECT_FALSE(m.has_value()) << c.header << " -> " << m->target.toStdString();
            continue;
        }
        // The fatal form leaves the test at this point, since the lines below dereference m.
        ASSERT_TRUE(m.has_value()) << c.header;
        EXPECT_EQ(m->target, QString::fromUtf8(c.target)) << c.header;
        EXPECT_EQ(m->group, QString::fromUtf8(c.group)) << c.header;
        EXPECT_EQ(m->kind, c.kind) << c.header;
    }
    // These are the units a meaning accepts, apart from the unit a header states. A depth takes
    // two; a site takes none.
    EXPECT_EQ(rc::meaning("Tiefe")->units, QStringList({"m", "ft"}));
    EXPECT_TRUE(rc::meaning("Tauchplatz")->units.isEmpty());
}

TEST(HeaderWords, AHeaderOfAnyLengthIsRecognisedInTimeLinearInIt) {
    // Headers of a MiB, shaped so that every way of reading them meets its worst case: many
    // words without a meaning, a name after them, a name with a long remark, unclosed parts
    // and format hints. The recognition of each reads it a bounded number of times, where
    // trying every word's suffix anew took minutes of processor time for one of them; the bound,
    // on the processor time of this thread (not the clock of a busy machine), is far above that.
    const auto repeated = [](const char* piece) {
        // The size counts UTF-16 units, so each header ends up with about a million of them.
        // Trimming drops the last blank, which is why the cases below add their own separators.
        QString out;
        while (out.size() < (1 << 20)) out += QString::fromUtf8(piece);
        return out.trimmed();
    };
    struct Case {
        QString header;
        const char* target;  // nullptr: no meaning
        const char* unit;
    };
    const std::vector<Case> cases = {
        {repeated("Spalten werden erkannt "), nullptr, ""},
        {repeated("Spalten werden erkannt ") + QStringLiteral(" Tiefe (m)"), "max_depth_m", "m"},
        {QStringLiteral("Tiefe (") + repeated("Bemerkung ") + QStringLiteral(") ft"), "max_depth_m", "ft"},
        {repeated("( [ Tiefe "), "max_depth_m", ""},
        {repeated("h:mm ") + QStringLiteral(" Dauer"), "duration_s", ""},
        {repeated("Flasche 1 O2 "), "custom", ""},
    };
    const auto cpuSeconds = [] {
        // This clock counts only the calling thread. The analysis is therefore called directly
        // further down; work done on another thread would be missing from the sum.
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    const double start = cpuSeconds();
    QStringList headers;
    for (const Case& c : cases) {
        const auto m = rc::meaning(c.header);
        // A missing meaning and a null target both become an empty string, so one comparison
        // covers both kinds of case. Only 40 characters of the header go into a failure message.
        EXPECT_EQ(m ? m->target : QString(), QString::fromUtf8(c.target ? c.target : ""))
            << c.header.left(40).toStdString();
        EXPECT_EQ(rc::unit(c.header), QString::fromUtf8(c.unit)) << c.header.left(40).toStdString();
        headers << c.header;
    }
    // The same headers pass through the analyzer once more, without rows, so that its own handling
    // of a long header falls under the time limit too.
    const auto proposal = ImportAnalyzer().analyze({}, headers, {});
    ASSERT_EQ(proposal.columns.size(), cases.size());
    EXPECT_EQ(proposal.columns[1].target, "max_depth_m");
    // The limit covers the sum for all headers: the direct calls for meaning and unit as well as
    // the analysis.
    EXPECT_LT(cpuSeconds() - start, 60.0);
}

TEST(ValueKinds, Infer) {
    // One kind must fit all values, otherwise the result is text. Ones and zeros are integers, not
    // booleans. Leading zeros as in "0049" make text, because a number would lose them. An integer
    // beside "1,5" gives decimal, yet 3.0 and " 3,0 " are whole and give integer. "24:00" is no
    // time of day, and "1.234,5" with both separators is not read as a number. An empty list is
    // text.
    const std::vector<std::pair<std::vector<ImportValue>, K>> cases = {
        {{text("ja"), text("Nein")}, K::boolean},
        {{std::int64_t(1), text("0")}, K::integer},
        {{text("0049"), text("0171")}, K::text},
        {{text("1,5"), std::int64_t(2)}, K::decimal},
        {{text("2024-05-01"), text("01.05.2024")}, K::date},
        {{text("9:30"), text("14:05:10")}, K::time},
        {{text("24:00")}, K::text},
        {{std::int64_t(12), text("abc")}, K::text},
        {{text("1.234,5")}, K::text},
        {{true, false}, K::boolean},
        {{3.0, text(" 3,0 ")}, K::integer},
        {{}, K::text},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(rc::infer(cases[i].first), cases[i].second) << i;
    // Plain digits are required: neither an exponent nor a missing leading digit is accepted, and
    // an infinite double does not count as a number either.
    EXPECT_FALSE(rc::numeric(text("1e5")));
    EXPECT_FALSE(rc::numeric(text(".5")));
    EXPECT_FALSE(rc::numeric(std::numeric_limits<double>::infinity()));
    // Matches the integer row above: a numeric 1 must not turn a column of counts into yes and no.
    EXPECT_FALSE(rc::boolean(std::int64_t(1)));
    // The value counts microseconds since 1970, and the flag adds the Z. Fractions take three
    // digits when whole milliseconds suffice and six otherwise, so 5 microseconds show as .000005.
    EXPECT_EQ(rc::display(ImportDateTime{1714557600'000'000, true}), "2024-05-01T10:00:00.000Z");
    EXPECT_EQ(rc::display(ImportDateTime{1714557600'000'005, false}), "2024-05-01T10:00:00.000005");
    // A long text is cut to 120 characters including the dots: 117 of the 130 remain, followed by
    // three dots.
    EXPECT_EQ(rc::display(QString(130, QLatin1Char('x'))), QString(117, QLatin1Char('x')) + "...");
}

TEST(Analyze, KindsUnitsAndWarnings) {
    struct Case {
        const char* header;
        std::vector<ImportCell> cells;
        const char* target;
        K kind;
        const char* unit;
        ImportConfidence confidence;
        // Compared as a list, so the order of the warnings matters as well as their presence.
        QStringList warnings;
    };
    // These cells carry a unit of their own. With a plain "Dauer" header it becomes the column's
    // unit; against "Dauer (h)" it is a conflict, and the header's h stays with a warning.
    const ImportCell elapsed1(std::int64_t(45), false, {}, QStringLiteral("min"));
    const ImportCell elapsed2(std::int64_t(50), false, {}, QStringLiteral("min"));
    // In this table a case with warnings always ends in review; without them it is recognized, or
    // inferred when only the values speak. "12,5" beside "1.234" is ambiguous because the point
    // may group thousands or mark decimals. "45:30" is 45 minutes and 30 seconds and needs no
    // unit, but a plain 50 beside it does. "45:75", "123:00" and "1:5:00" are not accepted as
    // elapsed times. A notes column takes mixed values as they are, while an unknown "Kommentar"
    // is flagged for them. In the last case two cells bring the same warning, which is listed
    // once.
    const std::vector<Case> cases = {
        {"Tauchtiefe",
         cellsOf({text("12,5"), text("1.234")}),
         "custom",
         K::decimal,
         "",
         ImportConfidence::review,
         {"ambiguous_number_format"}},
        {"Tiefe (ft)",
         cellsOf({std::int64_t(60), 18.5}),
         "max_depth_m",
         K::decimal,
         "ft",
         ImportConfidence::recognized,
         {}},
        {"Tiefe",
         cellsOf({std::int64_t(18)}),
         "max_depth_m",
         K::decimal,
         "",
         ImportConfidence::review,
         {"unit_required"}},
        {"Tiefe (bar)",
         cellsOf({std::int64_t(18)}),
         "max_depth_m",
         K::decimal,
         "bar",
         ImportConfidence::review,
         {"unexpected_unit"}},
        {"Tiefe m",
         cellsOf({text("tief")}),
         "max_depth_m",
         K::decimal,
         "m",
         ImportConfidence::review,
         {"values_do_not_match_type"}},
        {"Dauer", {elapsed1, elapsed2}, "duration_s", K::decimal, "min", ImportConfidence::recognized, {}},
        {"Dauer (h)",
         {elapsed1},
         "duration_s",
         K::decimal,
         "h",
         ImportConfidence::review,
         {"inconsistent_source_units"}},
        // A duration column reads elapsed times (typed, or a time-of-day cell's text) and
        // needs no unit for them; the unit becomes minutes, as for elapsed-time cells.
        {"Dauer",
         cellsOf({text("45:30"), text("00:45:30"), text(" 1:05:00 ")}),
         "duration_s",
         K::decimal,
         "min",
         ImportConfidence::recognized,
         {}},
        {"Tauchzeit (s)",
         cellsOf({text("5:07"), std::int64_t(300)}),
         "duration_s",
         K::decimal,
         "s",
         ImportConfidence::recognized,
         {}},
        {"Dauer",
         cellsOf({text("45:30"), std::int64_t(50)}),
         "duration_s",
         K::decimal,
         "",
         ImportConfidence::review,
         {"unit_required"}},
        {"Dauer",
         cellsOf({text("45:75"), text("123:00"), text("1:5:00")}),
         "duration_s",
         K::decimal,
         "",
         ImportConfidence::review,
         {"values_do_not_match_type", "unit_required"}},
        {"Grundzeit", cellsOf({text("00:38:00")}), "custom", K::decimal, "min", ImportConfidence::recognized, {}},
        {"Startzeit", cellsOf({text("09:00:00")}), "start_time", K::time, "", ImportConfidence::recognized, {}},
        {"Startzeit",
         cellsOf({text("45:30")}),
         "start_time",
         K::time,
         "",
         ImportConfidence::review,
         {"values_do_not_match_type"}},
        {"Notiz", cellsOf({std::int64_t(12), text("abc")}), "notes", K::text, "", ImportConfidence::recognized, {}},
        {"Kommentar",
         cellsOf({std::int64_t(12), text("abc")}),
         "custom",
         K::text,
         "",
         ImportConfidence::review,
         {"mixed_value_types"}},
        {"Sichtweite",
         cellsOf({std::int64_t(12), std::int64_t(8)}),
         "custom",
         K::integer,
         "",
         ImportConfidence::inferred,
         {}},
        {"Summe Tauchzeit",
         cellsOf({std::int64_t(1)}),
         "duration_s",
         K::decimal,
         "",
         ImportConfidence::review,
         {"summary_not_individual_dive", "unit_required"}},
        {"Σ Tiefe",
         cellsOf({std::int64_t(1)}),
         "max_depth_m",
         K::decimal,
         "",
         ImportConfidence::review,
         {"summary_not_individual_dive", "unit_required"}},
        {"Time SUM OF dives",
         cellsOf({std::int64_t(1)}),
         "custom",
         K::integer,
         "",
         ImportConfidence::review,
         {"summary_not_individual_dive"}},
        {"", cellsOf({text("x")}), "custom", K::text, "", ImportConfidence::review, {"missing_header"}},
        {"Formel",
         {ImportCell::formulaOnly(), ImportCell::formulaOnly()},
         "custom",
         K::text,
         "",
         ImportConfidence::review,
         {"formula_without_cached_value", "no_sample_values"}},
        {"Datum",
         {ImportCell(text("01.05.2024"), false, QStringLiteral("cached_formula_result")),
          ImportCell(text("x"), false, QStringLiteral("invalid_date_cell")),
          ImportCell(text("y"), false, QStringLiteral("cached_formula_result"))},
         "date",
         K::date,
         "",
         ImportConfidence::review,
         {"cached_formula_result", "invalid_date_cell", "values_do_not_match_type"}},
    };
    for (const auto& c : cases) {
        const auto p = analyzeColumn(c.header, c.cells);
        EXPECT_EQ(p.target, QString::fromUtf8(c.target)) << c.header;
        EXPECT_EQ(p.kind, c.kind) << c.header;
        EXPECT_EQ(p.unit, QString::fromUtf8(c.unit)) << c.header;
        EXPECT_EQ(p.confidence, c.confidence) << c.header;
        EXPECT_EQ(p.warnings, c.warnings) << c.header;
    }

    // A total over several dives is no value of a single dive, so the column keeps its target but
    // starts out excluded.
    const auto summary = analyzeColumn("Summe Tauchzeit", cellsOf({std::int64_t(1)}));
    EXPECT_FALSE(summary.included);
    const auto blank = analyzeColumn("", cellsOf({text("x")}));
    // A blank header gets a name from its position, counted from 1. With no header to go by, the
    // values are the only reason given for the type.
    EXPECT_EQ(blank.name, "Column 1");
    EXPECT_EQ(blank.reasons, QStringList({"type_from_values"}));
    const auto formulas = analyzeColumn("Formel", {ImportCell::formulaOnly()});
    // Formulas without a stored result give no samples, but the column is still offered; compare
    // the column of empty cells in the duplicates test, which is left out.
    EXPECT_TRUE(formulas.included);
    EXPECT_TRUE(formulas.samples.isEmpty());
    // Blank cells are skipped and three samples are enough, so the space between A and B is
    // missing and D is dropped.
    const auto samples = analyzeColumn("Ort", cellsOf({text("A"), text(" "), text("B"), text("C"), text("D")}));
    EXPECT_EQ(samples.samples, QStringList({"A", "B", "C"}));
    EXPECT_EQ(samples.reasons, QStringList({"recognized_header"}));
}

TEST(Analyze, ExistingFields) {
    // This field and the next share name and kind and differ only in id and unit, so the tests can
    // tell a match by name from a match by unit.
    const ExistingImportField celsius{"f-c", QString::fromUtf8("Wassertemperatur °C"), QStringLiteral("C"), "custom",
                                      K::decimal};
    const ExistingImportField fahrenheit{"f-f", QString::fromUtf8("Wassertemperatur °C"), QStringLiteral("F"), "custom",
                                         K::decimal};
    // The 19.5 makes the column decimal, which is the kind both fields expect.
    const auto numbers = cellsOf({std::int64_t(21), 19.5});

    auto matched = analyzeColumn("Wassertemperatur °C", numbers, {celsius});
    EXPECT_EQ(matched.target, "existing:f-c");
    EXPECT_EQ(matched.reasons, QStringList({"recognized_header", "existing_field_name_and_type"}));
    // The group comes from the matched field. The header alone would have put the column under
    // conditions.
    EXPECT_EQ(matched.group, "custom");
    EXPECT_EQ(matched.confidence, ImportConfidence::recognized);

    // Two ways to miss a field of the same name: text for a decimal field, and a header in C for a
    // field in F. Both fall back to a new custom field with a warning, so values never enter the
    // existing field unnoticed.
    for (const auto& [cells, field] : std::vector<std::pair<std::vector<ImportCell>, ExistingImportField>>{
             {cellsOf({text("warm")}), celsius}, {numbers, fahrenheit}}) {
        const auto p = analyzeColumn("Wassertemperatur °C", cells, {field});
        EXPECT_EQ(p.target, "custom");
        EXPECT_TRUE(p.warnings.contains("existing_field_incompatible")) << p.warnings.join(',').toStdString();
        EXPECT_EQ(p.confidence, ImportConfidence::review);
    }

    ExistingImportField plain = celsius;
    plain.name = QStringLiteral("Wassertemperatur");
    // Neither header nor cells state a unit here. The field's C is proposed, but the match stays
    // under review because the source might have meant another unit.
    const auto noUnit = analyzeColumn("Wassertemperatur", numbers, {plain});
    EXPECT_EQ(noUnit.target, "existing:f-c");
    EXPECT_EQ(noUnit.unit, "C");
    EXPECT_EQ(noUnit.warnings, QStringList({"unit_required"}));
    EXPECT_EQ(noUnit.confidence, ImportConfidence::review);

    // A field in a unit of time takes elapsed times; an integer one only those it holds whole.
    const ExistingImportField decoSeconds{"f-s", QStringLiteral("Deko"), QStringLiteral("s"), "custom", K::decimal};
    const ExistingImportField decoMinutes{"f-m", QStringLiteral("Deko"), QStringLiteral("min"), "custom", K::integer};
    // Two parts are read as minutes and seconds, three as hours, minutes and seconds. A field in
    // seconds can hold both values, 330 and 180.
    const auto deco = analyzeColumn("Deko", cellsOf({text("00:05:30"), text("3:00")}), {decoSeconds});
    EXPECT_EQ(deco.target, "existing:f-s");
    EXPECT_EQ(deco.kind, K::decimal);
    EXPECT_EQ(deco.unit, "s");
    // "5:00" is exactly 5 minutes and fits the integer field. "5:30" in the next check would be
    // 5.5 and does not.
    EXPECT_EQ(analyzeColumn("Deko", cellsOf({text("5:00")}), {decoMinutes}).target, "existing:f-m");
    EXPECT_TRUE(
        analyzeColumn("Deko", cellsOf({text("5:30")}), {decoMinutes}).warnings.contains("existing_field_incompatible"));
    // The same kind of text is refused by a field in C, as that is no unit of time.
    EXPECT_TRUE(analyzeColumn("Wassertemperatur", cellsOf({text("5:00")}), {plain})
                    .warnings.contains("existing_field_incompatible"));

    // Only the field in C would fit, yet the unit does not settle it: with two fields of one name
    // nothing is chosen, and the column becomes a new custom field.
    const auto several = analyzeColumn("Wassertemperatur °C", numbers, {celsius, fahrenheit});
    EXPECT_EQ(several.target, "custom");
    EXPECT_EQ(several.warnings, QStringList({"multiple_existing_fields"}));

    // A field that an earlier import of the column made carries the column's group in its name, and
    // is matched by that name as by the header: with the same checks of unit and kind.
    struct Imported {
        const char* header;
        std::vector<ImportCell> cells;
        ExistingImportField field;
        const char* target;
        QStringList warnings;
    };
    // Every field built here has the same id, so a match always reads existing:f-i and the rows
    // below differ only in name, unit and kind.
    const auto imported = [](const char* name, const char* unit, K kind) {
        return ExistingImportField{"f-i", QString::fromUtf8(name), QString::fromUtf8(unit), "custom", kind};
    };
    // The name is the column's group, a separator and its header. For a blank header the generated
    // "Column 1" takes that place. The last row has the right header under the wrong group: Buddy
    // belongs to people, so "equipment · Buddy" counts as an unrelated field, and the column
    // becomes custom without a warning.
    const std::vector<Imported> again = {
        {"Wassertemperatur °C",
         numbers,
         imported("conditions · Wassertemperatur °C", "C", K::decimal),
         "existing:f-i",
         {}},
        {"Sichtweite",
         cellsOf({std::int64_t(12)}),
         imported("custom · Sichtweite", "", K::integer),
         "existing:f-i",
         {}},
        {"Buddy", cellsOf({text("Ann")}), imported("people · Buddy", "", K::text), "existing:f-i", {}},
        {"", cellsOf({text("x")}), imported("custom · Column 1", "", K::text), "existing:f-i", {"missing_header"}},
        {"Wassertemperatur °C",
         numbers,
         imported("conditions · Wassertemperatur °C", "F", K::decimal),
         "custom",
         {"existing_field_incompatible"}},
        {"Sichtweite",
         cellsOf({text("gut")}),
         imported("custom · Sichtweite", "", K::integer),
         "custom",
         {"existing_field_incompatible"}},
        {"Buddy", cellsOf({text("Ann")}), imported("equipment · Buddy", "", K::text), "custom", {}},
    };
    for (const Imported& c : again) {
        const auto p = analyzeColumn(c.header, c.cells, {c.field});
        EXPECT_EQ(p.target, QString::fromUtf8(c.target)) << c.field.name.toStdString();
        EXPECT_EQ(p.warnings, c.warnings) << c.field.name.toStdString();
    }
    // The first field matches by the plain header and the second by the name with the group. Both
    // ways count together, so this is as undecided as two fields with the same name.
    EXPECT_EQ(analyzeColumn("Wassertemperatur °C", numbers,
                            {celsius, imported("conditions · Wassertemperatur °C", "C", K::decimal)})
                  .warnings,
              QStringList({"multiple_existing_fields"}));
}

TEST(Analyze, DuplicatesAmongIncludedColumns) {
    // "Buddy" and "buddy!" are different strings but the same normalized words, and names are
    // compared in that form.
    const QStringList headers = {"Datum", "Datum", "Buddy", "buddy!"};
    auto row = [](bool secondDate) {
        return std::vector<ImportCell>{ImportCell(text("2024-05-01")),
                                       secondDate ? ImportCell(text("2024-05-02")) : ImportCell(),
                                       ImportCell(text("Ann")), ImportCell(text("Bo"))};
    };
    const auto both = ImportAnalyzer().analyze({}, headers, {row(true)});
    for (int i : {0, 1}) {
        // Both date columns aim at the same target and bear the same name, so each gets both
        // warnings, not just the later one.
        EXPECT_EQ(both.columns[i].warnings, QStringList({"duplicate_target", "duplicate_name"}));
        EXPECT_EQ(both.columns[i].confidence, ImportConfidence::review);
    }
    // Custom is no shared target, because each such column stands for a field of its own. Only the
    // equal names are reported.
    for (int i : {2, 3}) EXPECT_EQ(both.columns[i].warnings, QStringList({"duplicate_name"}));

    const auto one = ImportAnalyzer().analyze({}, headers, {row(false)});
    // A column without values is excluded, and an excluded column does not compete: the remaining
    // date column loses both warnings and is recognized again.
    EXPECT_FALSE(one.columns[1].included);
    EXPECT_TRUE(one.columns[0].warnings.isEmpty());
    EXPECT_EQ(one.columns[0].confidence, ImportConfidence::recognized);
}

TEST(Analyze, Limits) {
    const ImportAnalyzer analyzer;
    // One header more than the 256 allowed. Each limit is tested on both sides, with the largest
    // accepted size and the first refused one.
    QStringList many;
    for (int i = 0; i < 257; ++i) many << QStringLiteral("C%1").arg(i);
    // The rows hold no cells, so the 100,001 of them cost little and nothing but their number can
    // be the reason for the error.
    const std::vector<std::vector<ImportCell>> bigRows(100'001);
    // A table without a single column is refused with the same code as one that is too large.
    EXPECT_EQ(formatCode([&] { analyzer.analyze({}, {}, {}); }), "import_limits");
    EXPECT_EQ(formatCode([&] { analyzer.analyze({}, many, {}); }), "import_limits");
    EXPECT_EQ(formatCode([&] { analyzer.analyze({}, {"A"}, bigRows); }), "import_limits");
    EXPECT_EQ(formatCode([&] { analyzer.analyze({}, many.mid(0, 256), {}); }), "<none>");
    EXPECT_EQ(formatCode([&] {
                  // Leaving out the first row gives exactly 100,000, the largest number accepted.
                  analyzer.analyze({}, {"A"}, std::vector<std::vector<ImportCell>>(bigRows.begin() + 1, bigRows.end()));
              }),
              "<none>");
    // A filled cell beyond the last header would be lost without notice, so it is an error. If the
    // extra cell holds only blanks, as in the next check, the row passes.
    EXPECT_EQ(formatCode([&] {
                  analyzer.analyze({}, {"A"}, {{ImportCell(text("x")), ImportCell(text("y"))}});
              }),
              "unmapped_extra_columns");
    EXPECT_EQ(formatCode([&] {
                  analyzer.analyze({}, {"A"}, {{ImportCell(text("x")), ImportCell(text("  "))}});
              }),
              "<none>");
}

TEST(Proposal, CopyMappingAndTemplate) {
    const auto p = analyzeColumn("Tiefe (m)", cellsOf({std::int64_t(18)}));
    // Only the members named here are replaced; the rest, such as target and samples, comes from
    // p, which itself stays as it was.
    const auto changed = p.copyWith({.included = false, .kind = K::integer, .name = QStringLiteral("Depth")});
    EXPECT_EQ(changed.name, "Depth");
    EXPECT_EQ(changed.kind, K::integer);
    EXPECT_FALSE(changed.included);
    EXPECT_EQ(changed.target, p.target);
    EXPECT_EQ(changed.samples, p.samples);
    // The text is compared exactly, so the order of the keys is fixed too. Name and kind show the
    // changes while source_header keeps the original heading, and neither samples nor confidence
    // are part of the mapping.
    EXPECT_EQ(writeJson(changed.toMapping()),
              R"x({"index":0,"source_header":"Tiefe (m)","name":"Depth","target":"max_depth_m","group":"basic",)x"
              R"x("kind":"integer","unit":"m","included":false})x");
    const ImportProposal proposal{{p, changed}};
    const Json t = proposal.toTemplate();
    // Only the beginning is compared: format name, version and the start of the first column. The
    // number of columns is checked separately.
    EXPECT_TRUE(writeJson(t).starts_with(R"({"format":"Thalassix-import-mapping","version":1,"columns":[{"index":0,)"));
    EXPECT_EQ(t.at("columns").size(), 2u);
}

TEST(Proposal, AnalyzeTableRunsInAWorker) {
    ImportTable table;
    table.sheetName = "Dives";
    table.headers = {"Datum", "Tiefe m"};
    table.rows = {{ImportCell(text("2024-05-01")), ImportCell(std::int64_t(12))}};
    table.rowNumbers = {2};
    const auto proposal = thxtest::runTask(analyzeTable(table, {}));
    ASSERT_EQ(proposal.columns.size(), 2u);
    EXPECT_EQ(proposal.columns[1].target, "max_depth_m");

    table.headers = {};
    // No headers is the case that the Limits test expects to fail. Here the error arises within
    // the task and has to reach the caller of runTask with its type intact.
    EXPECT_THROW(thxtest::runTask(analyzeTable(table, {})), FormatError);
}
