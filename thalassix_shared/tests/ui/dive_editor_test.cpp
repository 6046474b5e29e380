// The dive editor: the checks and conversions of a save in their order, a failed
// save that keeps every input, and the ballast evidence with its apply button.

#include "ui/logbook/dive_editor.h"

#include "core/errors.h"
#include "core/fingerprint.h"
#include "ui_fixtures.h"

#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace thalassix;
using thxtest::snapshot;

namespace {

// Builds one context row for a dive. The region, water, suit, cylinder and equipment values are
// fixed, so rows made here count as comparable with each other and with what typeContext() enters;
// callers vary the dive, the ballast in grams and the feedback.
Json context(const std::string& diveId, Json grams, const char* feedback = "balanced") {
    return Json{{"dive_id", diveId},
                {"region", "Lake Constance"},
                {"water_type", "fresh"},
                {"suit_configuration", "7mm wet"},
                {"cylinder_configuration", "12l steel"},
                {"equipment_configuration", "none"},
                {"ballast_grams", std::move(grams)},
                {"ballast_feedback", feedback}};
}

// A logbook with a stored dive of 31 s and three matching completed dives at 6 kg.
Json logbook() {
    // d0 gets no context row below, so it adds nothing to the ballast evidence. Its 31 s is not a
    // whole number of minutes, which makes any loss between the minutes shown and the seconds
    // stored visible.
    Json data = snapshot(Json::array({
        thxtest::dive("d0", "2024-05-01", "completed",
                      Json{{"duration_s", 31}, {"max_depth_m", 18}, {"source", "manual"}}),
        thxtest::dive("d1", "2024-05-02", "completed", Json{{"title", "Wall"}, {"site", "Überlingen"}}),
        thxtest::dive("d2", "2024-05-03", "completed", Json{{"title", "Harbour"}, {"site", "Lindau"}}),
        thxtest::dive("d3", "2024-05-04", "completed", Json{{"title", "Reef"}, {"site", "Bregenz"}}),
    }));
    data["profiles"] = Json::array({Json{{"id", "p1"}, {"name", "Standard"}, {"show_all", 1}}});
    // An active integer field that the tests reach as input "f1" and, in the tab order, as
    // "field_f1". The snapshot holds no value for it, so a dive starts with it empty.
    data["fields"] =
        Json::array({Json{{"id", "f1"}, {"name", "Gas · CNS"}, {"kind", "integer"}, {"unit", "%"}, {"active", 1}}});
    // d3 carries the feedback "unknown". It still counts as a usable dive in "3 of 3" and is still
    // listed among the matches, but there it reads "Not assessed" where the other two read
    // "Suitable".
    data["contexts"] = Json::array({context("d1", 6000), context("d2", 6000), context("d3", 6000, "unknown")});
    // The one cylinder of d0. Editors opened on the stored dive therefore have exactly one card,
    // so findChildren(...).front() finds its inputs; with 21 % oxygen, 80 % helium brings the sum
    // to 101 %.
    data["cylinders"] = Json::array({Json{{"id", "c1"},
                                          {"dive_id", "d0"},
                                          {"label", "Main"},
                                          {"role", "backgas"},
                                          {"volume_l", 12},
                                          {"oxygen_pct", 21},
                                          {"helium_pct", 0},
                                          {"start_bar", 200},
                                          {"end_bar", 50}}});
    return data;
}

// Returns a copy of d0, so the temporary logbook may go. Tests pass it together with a second
// logbook() of the same content, which makes it match the row in that snapshot.
Json storedDive() { return logbook()["dives"][0]; }

using thxtest::keysOf;
using thxtest::recording;

// As the user types: the text and its edit signal.
void type(QLineEdit* input, const QString& text) {
    // QLineEdit::setText() emits textChanged but not textEdited, which Qt keeps for the user's own
    // typing. The signal is sent by hand so that code listening for edits runs too.
    input->setText(text);
    emit input->textEdited(text);
}

// Fills in the context of the matching dives.
void typeContext(DiveContextEditor& block) {
    // Lower case with a trailing space, while the stored rows say "Lake Constance". The evidence
    // tests still expect three matches after this, so the comparison has to ignore case and outer
    // blanks.
    type(block.input("region"), QStringLiteral("lake constance "));
    type(block.input("suit_configuration"), QStringLiteral("7mm wet"));
    type(block.input("cylinder_configuration"), QStringLiteral("12l steel"));
    type(block.input("equipment_configuration"), QStringLiteral("none"));
    auto* water = block.findChild<QComboBox*>("water_type");
    // The entry is found by its data, not by its label, so this works in either language of the
    // window. setCurrentIndex() does not emit activated, which stands for a choice by the user,
    // hence the explicit signal after it.
    water->setCurrentIndex(water->findData(QStringLiteral("fresh")));
    emit water->activated(water->currentIndex());
}

}  // namespace

// A table of edits, each made on a fresh editor for d0. payload() either returns the record to
// save or throws, and a case names the error code it expects, or "" together with a check of the
// returned record.
TEST(DiveEditor, SubmissionOrderAndConversions) {
    struct Case {
        const char* name;
        std::function<void(DiveEditor&)> edit;
        const char* code;
        std::function<void(const Json&)> check;
    };
    // Makes an edit that sets one input by its key. The captured pointers refer to string
    // literals, so they outlive the returned lambda. setText() sends no textEdited here; payload()
    // must read the inputs' current text all the same.
    auto set = [](const char* key, const char* text) {
        return [key, text](DiveEditor& e) { e.input(QString::fromLatin1(key))->setText(QString::fromUtf8(text)); };
    };
    // The runtime is entered in minutes and saved in seconds: 45.5 * 60 = 2730, while 0.51 * 60 =
    // 30.6 is no whole second and is refused. 600479950316067 * 60 = 36028797018964020 lies above
    // 2^55, where doubles are 8 apart and skip this value, so whole minutes have to be multiplied
    // as integers.
    const Case cases[] = {
        {"an unchanged runtime keeps the stored seconds", [](DiveEditor&) {}, "",
         [](const Json& p) { EXPECT_EQ(p["dive"]["duration_s"], 31); }},
        {"a retyped runtime within 1e-6 s rounds", set("duration", "0,5166666666666667"), "",
         [](const Json& p) { EXPECT_EQ(p["dive"]["duration_s"], 31); }},
        {"minutes with a comma", set("duration", "45,5"), "",
         [](const Json& p) { EXPECT_EQ(p["dive"]["duration_s"], 2730); }},
        {"whole minutes give whole seconds exactly", set("duration", "600479950316067"), "",
         [](const Json& p) { EXPECT_EQ(p["dive"]["duration_s"], std::int64_t(36028797018964020)); }},
        {"an empty runtime", set("duration", " "), "",
         [](const Json& p) { EXPECT_TRUE(p["dive"]["duration_s"].is_null()); }},
        {"a runtime of no whole second", set("duration", "0.51"), "invalid_duration", nullptr},
        {"a non-number runtime comes before a bad date",
         [](DiveEditor& e) {
             // Both inputs are wrong at once, and the expected code is the number's. This pins the
             // order: the runtime is converted before the date is checked.
             e.input("duration")->setText("abc");
             e.input("date")->setText("2024-02-30");
         },
         "invalid_number", nullptr},
        {"a bad date", set("date", "2024-02-30"), "invalid_date", nullptr},
        {"a bad start time", set("start_time", "24:00"), "invalid_time", nullptr},
        {"a negative depth", set("max_depth_m", "-3"), "invalid_number", nullptr},
        {"a non-number depth", set("max_depth_m", "deep"), "invalid_number", nullptr},
        {"a negative runtime", set("duration", "-1"), "invalid_number", nullptr},
        {"a custom integer field", set("f1", "1.5"), "invalid_integer", nullptr},
        {"a custom field's value", set("f1", "12"), "", [](const Json& p) { EXPECT_EQ(p["values"]["f1"], 12); }},
        {"too much gas", [](DiveEditor& e) { e.findChildren<QLineEdit*>("helium_pct").front()->setText("80"); },
         "invalid_gas", nullptr},
        {"a nameless cylinder", [](DiveEditor& e) { e.findChildren<QLineEdit*>("label").front()->setText(" "); },
         "name_required", nullptr},
        {"kilograms with a comma",
         [](DiveEditor& e) {
             // The dive has no stored context, so the context is typed in full before the ballast;
             // 7.5 kg becomes 7500 g in the payload.
             typeContext(*e.contextBlock());
             type(e.contextBlock()->input("ballast_kg"), QStringLiteral("7,5"));
         },
         "", [](const Json& p) { EXPECT_EQ(p["context"]["ballast_grams"], 7500); }},
        {"a negative ballast", [](DiveEditor& e) { type(e.contextBlock()->input("ballast_kg"), QStringLiteral("-1")); },
         "invalid_ballast", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new editor per case keeps one edit from reaching the next. The error is compared by
        // its code, so the wording of the message in either language does not matter here.
        DiveEditor editor(logbook(), storedDive(), false, std::nullopt, Strings(false), recording({}));
        c.edit(editor);
        std::string code;
        Json payload;
        try {
            payload = editor.payload();
        } catch (...) {
            // Whatever payload() throws is turned into its code. Without an exception the code
            // stays empty, which is what the successful cases expect.
            code = errorCode(std::current_exception()).toStdString();
        }
        EXPECT_EQ(code, c.code);
        // Cases that expect an error have no check. The second condition matters when a case fails
        // unexpectedly: the payload is then still empty, and the check would look up keys that are
        // not there.
        if (c.check && code.empty()) c.check(payload);
    }
}

// A whole depth keeps its ".0", 100000 is not shortened to an exponent, and 1e21 is written as
// "1e+21". The text has to be the shortest that reads back as the same double.
TEST(DiveEditor, StoredNumbersShowInTheirShortestWritingForm) {
    // stored depth -> the input's text, as every other screen writes a real number
    const std::vector<std::pair<double, const char*>> cases = {
        {18, "18.0"}, {18.25, "18.25"}, {100000, "100000.0"}, {0.0001, "0.0001"}, {1e21, "1e+21"}};
    for (const auto& [depth, text] : cases) {
        Json dive = storedDive();
        // The changed depth goes into the dive handed to the editor, not into the snapshot beside
        // it, so the text must come from that dive.
        dive["max_depth_m"] = depth;
        DiveEditor editor(logbook(), dive, false, std::nullopt, Strings(false), recording({}));
        EXPECT_EQ(editor.input("max_depth_m")->text(), QString::fromLatin1(text)) << depth;
    }
}

// 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; a trip through one
// would return ...992. An untouched runtime must therefore be saved from the stored integer and
// not be computed back from the minutes shown.
TEST(DiveEditor, StoredSecondsPassThroughNoDouble) {
    Json data = logbook();
    data["dives"][0]["duration_s"] = std::int64_t(9007199254740993);
    DiveEditor editor(data, data["dives"][0], false, std::nullopt, Strings(false), recording({}));
    EXPECT_EQ(editor.payload()["dive"]["duration_s"], std::int64_t(9007199254740993));
}

TEST(DiveEditor, PayloadOfAnUnchangedDive) {
    const Json data = logbook();
    DiveEditor editor(data, storedDive(), false, std::nullopt, Strings(false), recording({}));
    // 31 s / 60 in its shortest exact form. Multiplied back it is only close to 31, which is why a
    // runtime that reads the same needs the rounding tested above.
    EXPECT_EQ(editor.input("duration")->text(), QStringLiteral("0.5166666666666667"));
    EXPECT_EQ(editor.input("max_depth_m")->text(), QStringLiteral("18.0"));
    const Json p = editor.payload();
    EXPECT_EQ(keysOf(p),
              (std::vector<std::string>{"_expected_base", "context", "dive", "cylinders", "values", "equipment"}));
    // The fingerprint of d0 as it stands in the snapshot the editor was opened with. It travels
    // with the save, so that the record can be compared with the state the user started from.
    EXPECT_EQ(p["_expected_base"], editFingerprint(data, "dive", std::string("d0")));
    // Null because d0 has no context row and nothing was entered in the block.
    EXPECT_TRUE(p["context"].is_null());
    EXPECT_EQ(keysOf(p["dive"]),
              (std::vector<std::string>{"id", "date", "title", "start_time", "timezone", "site", "notes", "profile_id",
                                        "status", "duration_s", "max_depth_m", "source"}));
    // An assertion that ends the test here, since the next lines index the first cylinder.
    ASSERT_EQ(p["cylinders"].size(), 1u);
    EXPECT_EQ(p["cylinders"][0]["id"], "c1");
    EXPECT_EQ(p["cylinders"][0]["start_bar"], 200.0);
}

TEST(DiveEditor, FailedSaveKeepsEveryInput) {
    // Stands in for a store that refuses the record. The co_return is not reached, but it makes
    // the lambda a coroutine: the exception is then kept in the task and thrown where it is
    // awaited, as from a real save, and not at the call itself.
    auto refused = [](Json) -> QCoro::Task<void> {
        throw DataValidationException("record_changed");
        co_return;
    };
    DiveEditor editor(logbook(), storedDive(), false, std::nullopt, Strings(false), refused);
    editor.input("title")->setText("Night dive");
    editor.input("duration")->setText("45,5");
    // A card that exists only in the editor, so nothing could restore it if the failure rebuilt
    // the form from the snapshot. The new card's name is the last "label", hence back().
    editor.addCylinderButton()->click();
    editor.findChildren<QLineEdit*>("label").back()->setText("Stage");
    thxtest::runTask(editor.save());
    EXPECT_EQ(editor.findChild<QLabel*>("editor_error")->text(),
              QStringLiteral("This entry has changed. Your input was not saved. Reopen the current entry."));
    EXPECT_EQ(editor.input("title")->text(), QStringLiteral("Night dive"));
    EXPECT_EQ(editor.input("duration")->text(), QStringLiteral("45,5"));
    EXPECT_EQ(editor.findChildren<QLineEdit*>("label").size(), 2);
    // The editor must be ready for another attempt; the second save below depends on it.
    EXPECT_FALSE(editor.busy());

    // This failure comes from the editor's own checks. The save function would answer
    // "record_changed" again, so the different message shows that it was not reached and that the
    // new error replaced the old one.
    editor.input("max_depth_m")->setText("-3");
    thxtest::runTask(editor.save());
    EXPECT_EQ(editor.findChild<QLabel*>("editor_error")->text(),
              QStringLiteral("Enter a valid number; measurements cannot be negative."));
    EXPECT_EQ(editor.input("max_depth_m")->text(), QStringLiteral("-3"));
}

// The third argument opens the editor for a new planned dive. The evidence card appears once the
// typed context matches stored dives; its button copies the suggestion into the ballast input, and
// payload() then reads it from there like typed text.
TEST(DiveEditor, PlannedDiveShowsTheSuggestionAndApplies) {
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {false, true}) {
            auto sent = std::make_shared<std::vector<Json>>();
            DiveEditor editor(logbook(), std::nullopt, true, std::nullopt, Strings(german), recording(sent));
            editor.resize(520, 1500);
            EXPECT_EQ(editor.findChild<QComboBox*>("status")->currentData().toString(), QStringLiteral("planned"));
            // Must come before the evidence is looked up, since the card's content depends on what
            // is typed here.
            typeContext(*editor.contextBlock());
            auto* reason = editor.findChild<QLabel*>("evidence_reason");
            ASSERT_TRUE(reason);
            EXPECT_EQ(reason->text(), german
                                          ? QStringLiteral("In 3 von 3 verwertbaren Tauchgängen wurden 6 kg verwendet.")
                                          : QStringLiteral("In 3 of 3 usable dives, 6 kg was used."));
            auto* apply = editor.findChild<QPushButton*>("apply-ballast");
            ASSERT_TRUE(apply);
            const QString suffix = QString::fromLatin1(german ? "de" : "en") + (dark ? "_dark" : "");
            editor.show();
            // The picture shows the visible part of the window only, so the card is scrolled into
            // view first.
            editor.findChild<QScrollArea*>("editor_scroll")->ensureWidgetVisible(editor.findChild<QFrame*>("evidence"));
            thxtest::savePicture(editor, QStringLiteral("dive_editor_evidence_") + suffix);
            apply->click();
            EXPECT_EQ(editor.contextBlock()->input("ballast_kg")->text(), QStringLiteral("6"));
            // The suggestion of 6000 g is written as "6" kg and has to become 6000 g again on the
            // way out.
            EXPECT_EQ(editor.payload()["context"]["ballast_grams"], 6000);
        }
    }
    // The loop ends with the dark theme on; tests that run later start from the light one.
    thxtest::useTheme(false);

    // A completed dive's block starts folded; opened, it shows the evidence without the button.
    DiveEditor completed(logbook(), std::nullopt, false, std::nullopt, Strings(false), recording({}));
    typeContext(*completed.contextBlock());
    completed.findChild<QPushButton*>("context_toggle")->click();
    EXPECT_TRUE(completed.findChild<QLabel*>("evidence_reason"));
    EXPECT_FALSE(completed.findChild<QPushButton*>("apply-ballast"));
}

// A folded block makes its inputs when it first opens: then they hold the stored context and follow
// the block's button in the tab order, before what comes after the block; never opened, the save
// leaves the stored context as it is.
TEST(DiveEditor, AFoldedContextBlockIsMadeWhenItOpens) {
    // d1, unlike d0, has a stored context: 6000 g of ballast at Lake Constance. The opened block
    // can therefore be checked for content.
    Json dive = logbook()["dives"][1];
    DiveEditor editor(logbook(), dive, false, std::nullopt, Strings(false), recording({}));
    editor.show();
    // Qt gives the keyboard focus to widgets of the active window only, so the tab walks below
    // need this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    auto* toggle = editor.findChild<QPushButton*>("context_toggle");
    ASSERT_TRUE(toggle);
    // The input is searched with findChild and not through contextBlock()->input(): other tests
    // use that accessor to get at the inputs of a block that is still folded, so it would spoil
    // this check.
    EXPECT_FALSE(editor.findChild<QLineEdit*>("region"));
    EXPECT_TRUE(editor.payload()["context"].is_null());
    // What Tab reaches after the block's button while it is folded.
    toggle->setFocus(Qt::OtherFocusReason);
    // One step of Tab, by the name of the widget reached. It is kept so that the walk through the
    // opened block can be shown to end at the same place, whatever that widget is.
    const QStringList after = thxtest::tabWalk(1);
    ASSERT_EQ(after.size(), 1);

    toggle->click();
    QApplication::processEvents();
    auto* region = editor.findChild<QLineEdit*>("region");
    ASSERT_TRUE(region);
    EXPECT_TRUE(region->isVisible());
    EXPECT_EQ(region->text(), QStringLiteral("Lake Constance"));
    EXPECT_EQ(editor.findChild<QComboBox*>("water_type")->currentData().toString(), QStringLiteral("fresh"));
    EXPECT_EQ(editor.contextBlock()->input("ballast_kg")->text(), QStringLiteral("6"));
    // Back to the starting point of the first walk. The nine steps are the seven inputs of the
    // block, the button of the matching dives, and the widget that followed before.
    toggle->setFocus(Qt::OtherFocusReason);
    // The block's inputs, the evidence card's button, then what followed the folded block.
    EXPECT_EQ(thxtest::tabWalk(9), (QStringList{"region", "water_type", "suit_configuration", "cylinder_configuration",
                                                "equipment_configuration", "ballast_kg", "ballast_feedback",
                                                "matching_dives", after.front()}));
}

// The matching dives: folded under their button, one entry per comparable dive in id order, with the
// dive's date, title and site from the snapshot and its ballast and assessment.
// The evidence writes its kilograms as the window's language does: 6,5 kg in German, 6.5 kg in
// English, in the sentence, the range, the apply button and the matching dives, and the ballast
// input takes them so too, from the button and from the stored dive.
TEST(DiveEditor, TheEvidenceWritesItsKilogramsInTheWindowsLanguage) {
    Json data = logbook();
    // Equal ballast in all three rows, so the range has the same number at both ends, and a
    // fraction, so the decimal separator shows. All have the default feedback "balanced", which
    // the list writes as "Suitable" or "Passend".
    data["contexts"] = Json::array({context("d1", 6500), context("d2", 6500), context("d3", 6500)});
    struct Case {
        bool german;
        const char* reason;
        const char* range;
        const char* apply;
        const char* entry;
        const char* input;
    };
    const Case cases[] = {
        {true, "In 3 von 3 verwertbaren Tauchgängen wurden 6,5 kg verwendet.", "6,5\u20136,5 kg",
         "6,5 kg in Planung übernehmen", "6,5 kg · Passend", "6,5"},
        {false, "In 3 of 3 usable dives, 6.5 kg was used.", "6.5\u20136.5 kg", "Use 6.5 kg in plan",
         "6.5 kg · Suitable", "6.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.german ? "de" : "en");
        DiveEditor editor(data, std::nullopt, true, std::nullopt, Strings(c.german), recording({}));
        typeContext(*editor.contextBlock());
        auto* reason = editor.findChild<QLabel*>("evidence_reason");
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->text(), QString::fromUtf8(c.reason));
        QStringList lines;
        // The range has no label name to look up, so the texts of all labels beside the reason are
        // joined and searched. On failure the joined text is printed.
        for (const QLabel* line : reason->parentWidget()->findChildren<QLabel*>()) lines << line->text();
        EXPECT_TRUE(lines.join(u'\n').contains(QString::fromUtf8(c.range))) << lines.join(u'\n').toStdString();
        auto* apply = editor.findChild<QPushButton*>("apply-ballast");
        ASSERT_TRUE(apply);
        EXPECT_EQ(apply->text(), QString::fromUtf8(c.apply));
        auto* list = editor.findChild<QListView*>("matching_dives_list");
        ASSERT_TRUE(list);
        ASSERT_EQ(list->model()->rowCount(), 3);
        // Only the end of the entry is compared, as its last line holds the ballast and the
        // assessment; date, title and site are covered by the next test.
        EXPECT_TRUE(list->model()->index(0, 0).data().toString().endsWith(QString::fromUtf8(c.entry)))
            << list->model()->index(0, 0).data().toString().toStdString();
        apply->click();
        // The button must write the separator of the window's language. The payload line then
        // shows that the editor reads its own text back: "6,5" gives 6500 g and not an error or 65
        // kg.
        EXPECT_EQ(editor.contextBlock()->input("ballast_kg")->text(), QString::fromUtf8(c.input));
        EXPECT_EQ(editor.payload()["context"]["ballast_grams"], 6500);

        // The second way into the input: d1 with its stored 6500 g, in an editor of its own. The
        // block of a completed dive is folded, so it is opened as the user would.
        DiveEditor stored(data, data["dives"][1], false, std::nullopt, Strings(c.german), recording({}));
        stored.findChild<QPushButton*>("context_toggle")->click();
        EXPECT_EQ(stored.contextBlock()->input("ballast_kg")->text(), QString::fromUtf8(c.input));
    }
}

TEST(DiveEditor, MatchingDivesListEveryComparableDive) {
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {false, true}) {
            DiveEditor editor(logbook(), std::nullopt, true, std::nullopt, Strings(german), recording({}));
            editor.resize(520, 1500);
            typeContext(*editor.contextBlock());
            auto* more = editor.findChild<QPushButton*>("matching_dives");
            auto* list = editor.findChild<QListView*>("matching_dives_list");
            ASSERT_TRUE(more && list);
            EXPECT_EQ(more->text(), german ? QStringLiteral("3 passende Tauchgänge ansehen")
                                           : QStringLiteral("View 3 matching dives"));
            editor.show();
            // The list widget already exists with its rows while folded; the button merely shows
            // it.
            EXPECT_FALSE(list->isVisible());
            more->click();
            EXPECT_TRUE(list->isVisible());
            QStringList entries;
            for (int row = 0; row < list->model()->rowCount(); ++row)
                entries << list->model()->index(row, 0).data().toString();
            // The feedback of d1 and d2 is "balanced", that of d3 is "unknown", so the last entry
            // is the one with the other word.
            const QString suitable = german ? QStringLiteral("Passend") : QStringLiteral("Suitable");
            const QString unrated = german ? QStringLiteral("Nicht beurteilt") : QStringLiteral("Not assessed");
            EXPECT_EQ(entries, (QStringList{QStringLiteral("2024-05-02 · Wall\nÜberlingen\n6 kg · ") + suitable,
                                            QStringLiteral("2024-05-03 · Harbour\nLindau\n6 kg · ") + suitable,
                                            QStringLiteral("2024-05-04 · Reef\nBregenz\n6 kg · ") + unrated}));
            // Typing on leaves the opened list as it is while the card says the same.
            type(editor.contextBlock()->input("ballast_kg"), QStringLiteral("5"));
            // The ballast is not one of the values the dives are compared by, so typing it leaves
            // the matches unchanged. The same pointer shows that the list was not replaced, which
            // would fold it and lose its scroll position.
            EXPECT_EQ(editor.findChild<QListView*>("matching_dives_list"), list);
            EXPECT_TRUE(list->isVisible());
            editor.findChild<QScrollArea*>("editor_scroll")->ensureWidgetVisible(list);
            thxtest::savePicture(
                editor, QStringLiteral("dive_editor_matching_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

// A failed save gives the focus to the input that failed, or leaves it where it was (on Save for a
// refusal of the store); no input takes it with its whole text selected, where the next key would
// replace that text.
TEST(DiveEditor, AFailedSaveFocusesTheFailedInputAndSelectsNothing) {
    struct Case {
        const char* name;
        std::function<void(DiveEditor&)> edit;
        // A function and not a widget, because the editor is made anew for each case and the
        // widget can be looked up only then.
        std::function<QWidget*(DiveEditor&)> focused;
    };
    auto set = [](const char* key, const char* text) {
        return [key, text](DiveEditor& e) { e.input(QString::fromLatin1(key))->setText(QString::fromUtf8(text)); };
    };
    auto input = [](const char* key) {
        return [key](DiveEditor& e) -> QWidget* { return e.input(QString::fromLatin1(key)); };
    };
    // With too much gas the helium is edited, but the focus is expected on the oxygen: 21 + 80 =
    // 101 concerns the sum, and oxygen is the first input of the mix. "7:30" fails as a start time
    // for want of its leading zero.
    const Case cases[] = {
        {"refused by the store", [](DiveEditor&) {},
         [](DiveEditor& e) -> QWidget* { return e.findChild<QPushButton*>("editor_save"); }},
        {"a bad date", set("date", "2024-02-30"), input("date")},
        {"a bad start time", set("start_time", "7:30"), input("start_time")},
        {"a negative depth", set("max_depth_m", "-3"), input("max_depth_m")},
        {"a negative runtime", set("duration", "-1"), input("duration")},
        {"a non-number runtime", set("duration", "abc"), input("duration")},
        {"a custom integer field", set("f1", "1.5"), input("f1")},
        {"too much gas", [](DiveEditor& e) { e.findChildren<QLineEdit*>("helium_pct").front()->setText("80"); },
         [](DiveEditor& e) -> QWidget* { return e.findChildren<QLineEdit*>("oxygen_pct").front(); }},
        {"a negative start pressure",
         [](DiveEditor& e) { e.findChildren<QLineEdit*>("start_bar").front()->setText("-5"); },
         [](DiveEditor& e) -> QWidget* { return e.findChildren<QLineEdit*>("start_bar").front(); }},
        {"a bad ballast",
         [](DiveEditor& e) {
             // Opened first, so that the ballast input is visible and can take the focus. 7.1234
             // kg is 7123.4 g, not a whole number of grams, and is refused.
             e.findChild<QPushButton*>("context_toggle")->click();
             type(e.contextBlock()->input("ballast_kg"), QStringLiteral("7.1234"));
         },
         [](DiveEditor& e) -> QWidget* { return e.contextBlock()->input("ballast_kg"); }},
    };
    // Reached in the first case only; the edits of the others fail in the editor's own checks
    // before the record is handed over.
    auto refused = [](Json) -> QCoro::Task<void> {
        throw DataValidationException("record_changed");
        co_return;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiveEditor editor(logbook(), storedDive(), false, std::nullopt, Strings(true), refused);
        editor.input("title")->setText("Night dive");
        editor.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
        c.edit(editor);
        // A real click, which moves the focus to Save first. From there the editor has to carry it
        // to the failed input, or leave it for a refusal by the store.
        QTest::mouseClick(editor.findChild<QPushButton*>("editor_save"), Qt::LeftButton);
        // The save runs through the event loop. Both conditions are needed: the editor is not busy
        // before the save starts either, and only the error shows that it has ended.
        ASSERT_TRUE(thxtest::waitUntil([&] { return !editor.busy() && editor.error().has_value(); }, 10000));
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::focusWidget(), c.focused(editor));
        // QLineEdit selects its whole text when it gets the focus with a tab or shortcut reason,
        // so the focus has to be given in another way. The title, which had text before the save,
        // is covered by this loop as well.
        for (QLineEdit* in : editor.findChildren<QLineEdit*>())
            EXPECT_FALSE(in->hasSelectedText()) << in->objectName().toStdString();
        EXPECT_EQ(editor.input("title")->text(), QStringLiteral("Night dive"));
    }
}

// Nothing below moves while the user types into the ballast or a custom field: not the form, not its
// scroll position, so the next click lands where the user aims.
TEST(DiveEditor, TypingMovesNothingBelow) {
    Json data = logbook();
    data["profiles"][0]["show_all"] = 1;
    // With f1 this gives an integer, a decimal and a yes/no field, which stand between the context
    // block and the cylinders.
    data["fields"].push_back(Json{{"id", "f2"}, {"name", "Sicht"}, {"kind", "decimal"}, {"unit", "m"}, {"active", 1}});
    data["fields"].push_back(Json{{"id", "f3"}, {"name", "Nacht"}, {"kind", "boolean"}, {"unit", ""}, {"active", 1}});
    QWidget window;
    window.resize(1100, 900);
    window.show();
    DiveEditor editor(data, storedDive(), false, std::nullopt, Strings(true), recording({}), &window);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    editor.findChild<QPushButton*>("context_toggle")->click();
    auto* bar = editor.findChild<QScrollArea*>("editor_scroll")->verticalScrollBar();
    // The form is longer than the dialog; scrolled to its end, where a shrinking form would pull it up.
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            // The scroll range grows while the layout settles, so the bar is pushed to its end
            // again on every round. A maximum of 0 means there is nothing to scroll yet and does
            // not count.
            QCoreApplication::processEvents();
            bar->setValue(bar->maximum());
            return bar->maximum() > 0 && bar->value() == bar->maximum();
        },
        10000));
    // Lets layout work that is still queued finish before the positions are noted; it would
    // otherwise look like a movement caused by typing.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QWidget* below = editor.addCylinderButton();
    // Measured against the editor and not the scrolled form, so the point changes both when the
    // form above grows or shrinks and when the form is scrolled.
    const QPoint before = below->mapTo(&editor, QPoint());
    const int scrolled = bar->value();
    // "12,5" is no valid value for the integer field f1, so a hint about wrong input must not
    // shift the form either.
    for (QLineEdit* input : {editor.contextBlock()->input("ballast_kg"), editor.input("f1"), editor.input("f2")}) {
        SCOPED_TRACE(input->objectName().toStdString());
        input->setFocus(Qt::MouseFocusReason);
        for (const QChar key : QStringLiteral("12,5")) {
            QTest::keyClick(input, key.toLatin1());
            // Checked after each key, since the unfinished text passes through states of its own:
            // "1", "12", "12,", "12,5". The rounds of events let delayed layouts take effect
            // before the comparison.
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
            EXPECT_EQ(bar->value(), scrolled);
            EXPECT_EQ(below->mapTo(&editor, QPoint()), before);
        }
    }
    // A yes/no field takes its new value in place.
    const QPointer<QCheckBox> night = editor.findChild<QCheckBox*>("field_f3");
    ASSERT_NE(night, nullptr);
    night->click();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    ASSERT_EQ(editor.findChild<QCheckBox*>("field_f3"), night.data());
    EXPECT_EQ(night->checkState(), Qt::Unchecked);
    // The dive has no stored value for f3. The first click records an explicit false, which
    // differs from having no value.
    EXPECT_EQ(editor.values()["f3"], Json(false));
    EXPECT_EQ(below->mapTo(&editor, QPoint()), before);
}

// A whole dive typed with the keyboard only: Tab follows the form from top to bottom, through the
// parts made after the dialog opened (the context block's inputs once it opens, a yes/no field, a
// cylinder card added on the way), and Space answers where Tab stopped.
TEST(DiveEditor, TabFollowsTheFormThroughPartsMadeLater) {
    Json data = logbook();
    data["fields"].push_back(Json{{"id", "f2"}, {"name", "Sicht"}, {"kind", "decimal"}, {"unit", "m"}, {"active", 1}});
    data["fields"].push_back(
        Json{{"id", "f3"}, {"name", "Nachttauchgang"}, {"kind", "boolean"}, {"unit", ""}, {"active", 1}});
    data["equipment"] = Json::array({Json{{"id", "e1"}, {"name", "Lampe"}}});
    auto sent = std::make_shared<std::vector<Json>>();
    // A new completed dive: its context block starts folded and it has no cylinder card, so both
    // are made during the walk.
    DiveEditor editor(data, std::nullopt, false, std::nullopt, Strings(true), recording(sent));
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
    ASSERT_EQ(QApplication::focusWidget(), editor.input("title"));
    // Keys go to whatever holds the focus, not to a named widget. If Tab stopped in the wrong
    // place, the text and the presses would land there and the later checks would fail.
    auto press = [](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
    auto typeHere = [](const char* text) { QTest::keyClicks(QApplication::focusWidget(), QString::fromUtf8(text)); };

    typeHere("Nacht am Riff");
    EXPECT_EQ(thxtest::tabWalk(9), (QStringList{"date", "start_time", "timezone", "site", "max_depth_m", "duration",
                                                "status", "profile", "context_toggle"}));
    press(Qt::Key_Space);  // opens the block: its inputs are made now
    EXPECT_EQ(thxtest::tabWalk(7), (QStringList{"region", "water_type", "suit_configuration", "cylinder_configuration",
                                                "equipment_configuration", "ballast_kg", "ballast_feedback"}));
    // The walk goes straight from the ballast feedback to the custom fields: no context was typed,
    // so there are no matching dives and no button for them in between.
    EXPECT_EQ(thxtest::tabWalk(2), (QStringList{"field_f1", "field_f2"}));
    typeHere("12,5");
    EXPECT_EQ(thxtest::tabWalk(1), QStringList{"field_f3"});
    press(Qt::Key_Space);  // the yes/no field: not recorded -> no
    QCoreApplication::processEvents();
    EXPECT_EQ(thxtest::tabWalk(1), QStringList{"add_cylinder"});
    press(Qt::Key_Space);  // a new card, whose name takes the keyboard
    // An assertion, because the typing and the walks that follow start from this input.
    ASSERT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("label"));
    typeHere("Doppel 12");
    EXPECT_EQ(thxtest::tabWalk(6),
              (QStringList{"volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar", "role"}));
    // The add button comes after the cards, so the walk passes it a second time on its way to the
    // equipment, the notes and the dialog's buttons.
    EXPECT_EQ(thxtest::tabWalk(5),
              (QStringList{"add_cylinder", "equipment_e1", "notes", "editor_cancel", "editor_save"}));
    // Back up from the card's name: the card's delete button stands above it, the yes/no field before the card.
    editor.findChildren<QLineEdit*>("label").front()->setFocus(Qt::OtherFocusReason);
    // The second argument walks backwards. The card's delete button was not met on the way down,
    // since adding the card had put the focus on the name behind it.
    EXPECT_EQ(thxtest::tabWalk(2, true), (QStringList{"remove_cylinder", "field_f3"}));

    editor.findChild<QPushButton*>("editor_save")->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Return);
    // The save is asynchronous; the recorded payload appears only once the event loop has run it.
    ASSERT_TRUE(thxtest::waitUntil([&] { return !sent->empty(); }, 10000));
    const Json& payload = sent->front();
    ASSERT_EQ(payload["cylinders"].size(), 1u);
    EXPECT_EQ(payload["cylinders"][0]["label"], Json("Doppel 12"));
    // What the keyboard entered has to arrive with its type: a false for the answered yes/no
    // field, and the number 12.5 for "12,5".
    EXPECT_EQ(payload["values"]["f3"], Json(false));
    EXPECT_EQ(payload["values"]["f2"], Json(12.5));
    EXPECT_EQ(payload["dive"]["title"], Json("Nacht am Riff"));

    // Pictures: the keyboard on the yes/no field, below it a card added on the way.
    for (const auto& [german, dark] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
        thxtest::useTheme(dark);
        DiveEditor shown(data, std::nullopt, false, std::nullopt, Strings(german), recording({}));
        shown.resize(620, 820);
        shown.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&shown));
        shown.addCylinderButton()->click();
        auto* night = shown.findChild<QCheckBox*>("field_f3");
        ASSERT_NE(night, nullptr);
        // Set after the card is added, because a new card takes the focus to its name. The tab
        // reason presents the focus as one reached by keyboard.
        night->setFocus(Qt::TabFocusReason);
        // The vertical margin of 200 pixels brings some of the form around the checkbox into view,
        // so the card below can be seen too.
        shown.findChild<QScrollArea*>("editor_scroll")->ensureWidgetVisible(night, 0, 200);
        thxtest::savePicture(
            shown, QStringLiteral("dive_editor_keyboard_%1%2").arg(german ? "de" : "en").arg(dark ? "_dark" : ""));
    }
    // The last of the three pictures is a dark one, so the theme is set back for the tests that
    // follow.
    thxtest::useTheme(false);
}

namespace {

// Counts the layouts of a long text in a plain-text editor that a change of its width starts (a
// paragraph of tens of thousands of characters costs the window's thread a frame each time).
class WidthLayouts : public QObject {
public:
    // The filter sits on the viewport, whose width is what the text wraps at. The edit is not
    // owned, and it is used only in answer to events of that viewport.
    explicit WidthLayouts(QPlainTextEdit* edit) : edit_(edit) { edit->viewport()->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            // A change of height alone does not wrap the text anew and is not counted. Nor is a
            // resize while the document is still short or empty, which costs next to nothing.
            if (resize->oldSize().width() != resize->size().width() && edit_->document()->characterCount() > 1000)
                ++count;
        }
        // The event is only watched; returning true would keep the resize from the viewport.
        return false;
    }

private:
    QPlainTextEdit* edit_;
};

}  // namespace

// A note of a synced record's size (32,767 characters in one paragraph) is laid out once as the
// editor opens, at the width it shows at, and stays whole and editable.
TEST(DiveEditor, ALongNoteIsLaidOutOnceAsTheEditorOpens) {
    Json data = logbook();
    QString words;
    while (words.size() < 32767) words += QStringLiteral("Strömung am Riff, Sicht gut. ");
    // The loop overshoots, so the text is cut to exactly 32,767 UTF-16 units. With its umlauts it
    // is longer than that in UTF-8 bytes.
    const QString note = words.left(32767);
    data["dives"][0]["notes"] = note.toStdString();
    QWidget window;
    window.resize(1100, 760);
    window.show();
    auto sent = std::make_shared<std::vector<Json>>();
    auto* editor =
        new DiveEditor(data, data["dives"][0], false, std::nullopt, Strings(false), recording(sent), &window);
    // The dialog deletes itself after closing, so it has to live on the heap and not on the stack
    // as in the other tests.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    auto* notes = editor->findChild<QPlainTextEdit*>("notes");
    ASSERT_NE(notes, nullptr);
    // Installed once the editor is built, so resizes during construction are not counted. It is
    // declared after the window and so goes before it.
    WidthLayouts layouts(notes);
    // The payload must hold the whole note even if the text has not been laid out yet; a save at
    // this moment would otherwise cut or lose it.
    EXPECT_EQ(editor->payload()["dive"]["notes"], note.toStdString());  // before it shows, too
    editor->open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    QApplication::processEvents();
    // Layout requests are posted and can themselves bring new resizes. Sending them explicitly and
    // running the events again makes sure a late second layout would be counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
    // Once where it shows, once more at most as the editor's scroll bar takes its room.
    EXPECT_LE(layouts.count, 1);
    EXPECT_EQ(notes->toPlainText(), note);
    EXPECT_FALSE(notes->isReadOnly());
    // Its shaped glyphs are kept for the paints and the typing, also of a paragraph typed later.
    EXPECT_TRUE(notes->document()->firstBlock().layout()->cacheEnabled());
    notes->moveCursor(QTextCursor::End);
    QTest::keyClicks(notes, QStringLiteral(" Ende"));
    // Return starts a second paragraph, a new text block with a layout of its own, so the caching
    // has to be switched on for it as well.
    QTest::keyClick(notes, Qt::Key_Return);
    QTest::keyClicks(notes, QStringLiteral("Zweite"));
    EXPECT_TRUE(notes->document()->lastBlock().layout()->cacheEnabled());
    // The paragraphs are joined by "\n" in the payload, and the original 32,767 characters are
    // still in front of what was typed.
    EXPECT_EQ(editor->payload()["dive"]["notes"], (note + QStringLiteral(" Ende\nZweite")).toStdString());
    editor->close();
}
