// The record editor: initial state from the row, the payloads of the three
// kinds, the local name check, and a save that fails or runs.

#include "ui/logbook/dive_editor.h"
#include "ui/logbook/record_editor.h"
#include "map/gbif_search.h"
#include "ui/map/sighting_dialog.h"
#include "ui/map/site_editor.h"
#include "ui/shell/content_fit.h"
#include "ui/shell/editor_frame.h"
#include "ui/social/social_dialogs.h"
#include "ui/wallet/certificate_editor.h"
#include "ui/toggle_switch.h"

#include "core/fingerprint.h"
#include "ui_fixtures.h"

#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace thalassix;
using thxtest::snapshot;

namespace {

Json customSnapshot() {
    Json data = snapshot();
    data["fields"] = Json::array({
        Json{{"id", "f1"}, {"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}, {"active", 1}},
        Json{{"id", "f2"}, {"name", "Current"}, {"kind", "integer"}, {"unit", ""}, {"active", 0}},
        Json{{"id", "f3"}, {"name", "Night"}, {"kind", "boolean"}, {"unit", ""}, {"active", 1}},
    });
    data["profiles"] = Json::array({Json{{"id", "p1"}, {"name", "Tech"}, {"show_all", 0}}});
    data["profile_fields"] =
        Json::array({Json{{"profile_id", "p1"}, {"field_id", "f3"}}, Json{{"profile_id", "p1"}, {"field_id", "f1"}},
                     Json{{"profile_id", "p1"}, {"field_id", "f2"}}});
    data["equipment"] =
        Json::array({Json{{"id", "e1"}, {"name", "Fins"}, {"category", "Basics"}, {"serial", ""}, {"notes", ""}}});
    return data;
}

using thxtest::keysOf;
using thxtest::recording;

// The whole form is in view: the scroll area has nothing to scroll.
bool wholeFormShown(EditorFrame& frame) {
    return frame.findChild<QScrollArea*>("editor_scroll")->verticalScrollBar()->maximum() == 0;
}

}  // namespace

// An editing dialog opens as tall as its form, within its bounds and the window it opens over: a
// short form gives a short dialog, a long one the full height with the form scrolling.
TEST(EditorFrameSize, OpensAsTallAsItsFormWithinTheBounds) {
    QWidget window;
    window.resize(1100, 760);
    EditorFrame shortFrame(QStringLiteral("Short"), Strings(false), &window);
    shortFrame.form()->addWidget(new QLineEdit);
    shortFrame.show();
    EXPECT_LT(shortFrame.height(), 300);

    EditorFrame longFrame(QStringLiteral("Long"), Strings(false), &window);
    for (int i = 0; i < 40; ++i) longFrame.form()->addWidget(new QLineEdit);
    longFrame.show();
    EXPECT_EQ(longFrame.height(), 760 - 32);  // within the window it opens over
    window.resize(1100, 1400);
    EditorFrame tallWindow(QStringLiteral("Long"), Strings(false), &window);
    for (int i = 0; i < 40; ++i) tallWindow.form()->addWidget(new QLineEdit);
    tallWindow.show();
    // A window taller than the screen gives the dialog the screen's room, not its own.
    EXPECT_EQ(tallWindow.height(), std::min(tallWindow.maximumHeight(), dialogRoom(&tallWindow).height()));
}

// What shows up in an open editing dialog (an error line, the field list below the all-fields
// switch) makes the dialog grow to hold it, up to its bound; only beyond the bound does the form
// scroll. Hidden again, the dialog shrinks.
TEST(EditorFrameSize, GrowsWithItsContentUpToTheBound) {
    thxtest::useTheme(false);  // the interface font from the start: a font change would resize the form too
    QWidget window;
    window.resize(1100, 900);
    window.show();
    const auto settled = [](EditorFrame& frame, const std::function<bool()>& holds) {
        return thxtest::waitUntil([&] { return holds() && wholeFormShown(frame); }, 10000);
    };

    RecordEditor equipment(QStringLiteral("equipment"), customSnapshot(), std::nullopt, Strings(true),
                           recording(std::make_shared<std::vector<Json>>()), &window);
    equipment.show();
    ASSERT_TRUE(settled(equipment, [] { return true; }));
    const int opened = equipment.height();
    thxtest::runTask(equipment.save());  // a blank name: the error line shows
    ASSERT_TRUE(equipment.findChild<QLabel*>("editor_error")->isVisible());
    EXPECT_TRUE(settled(equipment, [&] { return equipment.height() > opened; }));
    for (const char* key : {"name", "notes"}) {
        auto* input = equipment.findChild<QLineEdit*>(key);
        const QWidget* viewport = equipment.findChild<QScrollArea*>("editor_scroll")->viewport();
        EXPECT_LE(input->mapTo(viewport, QPoint(0, input->height())).y(), viewport->height()) << key;
    }
    thxtest::savePicture(equipment, QStringLiteral("record_editor_error_de"));

    Json many = customSnapshot();
    for (int i = 0; i < 12; ++i)
        many["fields"].push_back(Json{{"id", "g" + std::to_string(i)},
                                      {"name", "Field " + std::to_string(i)},
                                      {"kind", "text"},
                                      {"unit", ""},
                                      {"active", 1}});
    RecordEditor profile(QStringLiteral("profile"), many, std::nullopt, Strings(true),
                         recording(std::make_shared<std::vector<Json>>()), &window);
    profile.show();
    ASSERT_TRUE(settled(profile, [] { return true; }));
    const int compact = profile.height();
    profile.findChild<ToggleSwitch*>("all_fields")->click();
    EXPECT_TRUE(settled(profile, [&] { return profile.height() > compact + 12 * 15; }));
    thxtest::useTheme(true);
    thxtest::savePicture(profile, QStringLiteral("record_editor_profile_de_dark"));
    thxtest::useTheme(false);
    ASSERT_TRUE(settled(profile, [] { return true; }));
    const int grown = profile.height();
    profile.findChild<ToggleSwitch*>("all_fields")->click();
    EXPECT_TRUE(settled(profile, [&] { return profile.height() < grown - 12 * 15; }));

    // Beyond the bound the dialog stops growing and the list scrolls.
    for (int i = 12; i < 60; ++i)
        many["fields"].push_back(Json{{"id", "g" + std::to_string(i)},
                                      {"name", "Field " + std::to_string(i)},
                                      {"kind", "text"},
                                      {"unit", ""},
                                      {"active", 1}});
    RecordEditor crowded(QStringLiteral("profile"), many, std::nullopt, Strings(false),
                         recording(std::make_shared<std::vector<Json>>()), &window);
    crowded.show();
    crowded.findChild<ToggleSwitch*>("all_fields")->click();
    EXPECT_TRUE(thxtest::waitUntil(
        [&] { return crowded.height() == std::min(crowded.maximumHeight(), dialogRoom(&crowded).height()); }, 10000));
    EXPECT_GT(crowded.findChild<QScrollArea*>("editor_scroll")->verticalScrollBar()->maximum(), 0);
}

// A name with an "&" shows as typed: the toolkit would take it as the mark of a shortcut letter.
TEST(RecordEditor, AFieldNameWithAnAmpersandShowsAsTyped) {
    Json data = customSnapshot();
    data["fields"][0]["name"] = "Tides & current";
    RecordEditor profile(QStringLiteral("profile"), data, std::nullopt, Strings(false),
                         recording(std::make_shared<std::vector<Json>>()));
    auto* box = profile.findChild<QCheckBox*>("field_f1");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->shortcut().isEmpty());
}

TEST(RecordEditor, PayloadsOfTheThreeKinds) {
    const Json data = customSnapshot();
    auto sent = std::make_shared<std::vector<Json>>();

    // A new equipment item: the name trimmed, the other texts as typed.
    RecordEditor equipment(QStringLiteral("equipment"), data, std::nullopt, Strings(false), recording(sent));
    EXPECT_EQ(equipment.findChild<QLabel*>("editor_title")->text(), QStringLiteral("Add equipment"));
    equipment.findChild<QLineEdit*>("name")->setText("  Torch  ");
    equipment.findChild<QLineEdit*>("serial")->setText(" 42 ");
    const Json e = equipment.payload();
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"name", "category", "serial", "notes", "_expected_base"}));
    EXPECT_EQ(e["name"], "Torch");
    EXPECT_EQ(e["serial"], " 42 ");
    EXPECT_EQ(e["category"], "");
    EXPECT_EQ(e["_expected_base"], editFingerprint(data, "equipment", std::nullopt));

    // A new field starts as an active text field; the unit is trimmed.
    RecordEditor field(QStringLiteral("field"), data, std::nullopt, Strings(false), recording(sent));
    EXPECT_TRUE(field.findChild<QComboBox*>("type")->isEnabled());
    EXPECT_EQ(field.findChild<QComboBox*>("type")->currentText(), QStringLiteral("Text"));
    EXPECT_TRUE(field.findChild<ToggleSwitch*>("active")->isChecked());
    field.findChild<QLineEdit*>("name")->setText("Gas");
    field.findChild<QLineEdit*>("unit")->setText(" bar ");
    const Json fd = field.payload();
    EXPECT_EQ(keysOf(fd), (std::vector<std::string>{"name", "kind", "unit", "active", "_expected_base"}));
    EXPECT_EQ(fd["kind"], "text");
    EXPECT_EQ(fd["unit"], "bar");
    EXPECT_EQ(fd["active"], 1);

    // A stored integer field: its type shows, locked, and still travels.
    RecordEditor stored(QStringLiteral("field"), data, data["fields"][1], Strings(false), recording(sent));
    EXPECT_EQ(stored.findChild<QLabel*>("editor_title")->text(), QStringLiteral("Edit"));
    EXPECT_FALSE(stored.findChild<QComboBox*>("type")->isEnabled());
    EXPECT_EQ(stored.findChild<QComboBox*>("type")->currentText(), QStringLiteral("Integer"));
    EXPECT_FALSE(stored.findChild<ToggleSwitch*>("active")->isChecked());
    const Json sd = stored.payload();
    EXPECT_EQ(sd["id"], "f2");
    EXPECT_EQ(sd["kind"], "integer");
    EXPECT_EQ(sd["active"], 0);
    EXPECT_EQ(sd["_expected_base"], editFingerprint(data, "field", std::string("f2")));

    // A new profile shows all fields and has no links; switched off, every field is listed unticked.
    RecordEditor fresh(QStringLiteral("profile"), data, std::nullopt, Strings(false), recording(sent));
    auto* all = fresh.findChild<ToggleSwitch*>("all_fields");
    EXPECT_TRUE(all->isChecked());
    all->setChecked(false);
    int unticked = 0;
    for (QCheckBox* box : fresh.findChildren<QCheckBox*>())
        if (box->objectName().startsWith("field_") && !box->isChecked()) ++unticked;
    EXPECT_EQ(unticked, 3);

    // A stored profile with three links: ticked while the switch is off, sent while it is on.
    RecordEditor profile(QStringLiteral("profile"), data, data["profiles"][0], Strings(false), recording(sent));
    EXPECT_TRUE(profile.findChild<QCheckBox*>("field_f1")->isChecked());
    profile.findChild<ToggleSwitch*>("all_fields")->setChecked(true);
    const Json pd = profile.payload();
    EXPECT_EQ(keysOf(pd), (std::vector<std::string>{"profile", "fields", "_expected_base"}));
    EXPECT_EQ(pd["profile"], (Json{{"id", "p1"}, {"name", "Tech"}, {"show_all", 1}}));
    EXPECT_EQ(pd["fields"], (Json::array({"f3", "f1", "f2"})));
    profile.findChild<ToggleSwitch*>("all_fields")->setChecked(false);
    profile.findChild<QCheckBox*>("field_f1")->setChecked(false);
    profile.findChild<QCheckBox*>("field_f1")->setChecked(true);
    EXPECT_EQ(profile.payload()["fields"], (Json::array({"f3", "f2", "f1"})));
}

TEST(RecordEditor, FailedSavesKeepTheInputAndShowTheirText) {
    const Json data = customSnapshot();
    auto sent = std::make_shared<std::vector<Json>>();
    RecordEditor blank(QStringLiteral("equipment"), data, std::nullopt, Strings(false), recording(sent));
    blank.show();
    thxtest::runTask(blank.save());
    EXPECT_TRUE(sent->empty());
    EXPECT_EQ(blank.findChild<QLabel*>("editor_error")->text(), QStringLiteral("Please enter a name."));
    EXPECT_TRUE(blank.isVisible());

    // A stale save: the coded text in the error line, every input kept; while it runs the dialog cannot be left.
    thxtest::Gate gate;
    auto stale = [&gate](Json) -> QCoro::Task<void> {
        co_await gate.wait();
        throw DataValidationException(QStringLiteral("record_changed"));
    };
    RecordEditor editor(QStringLiteral("equipment"), data, data["equipment"][0], Strings(true), stale);
    editor.show();
    editor.findChild<QLineEdit*>("name")->setText("Long fins");
    auto saving = editor.save();
    EXPECT_FALSE(editor.findChild<QPushButton*>("editor_save")->isEnabled());
    EXPECT_FALSE(editor.findChild<QPushButton*>("editor_cancel")->isEnabled());
    QTest::keyClick(&editor, Qt::Key_Escape);
    editor.reject();
    EXPECT_TRUE(editor.isVisible());
    gate.open();
    thxtest::runTask(std::move(saving));
    EXPECT_TRUE(editor.isVisible());
    EXPECT_TRUE(editor.findChild<QPushButton*>("editor_save")->isEnabled());
    EXPECT_EQ(editor.findChild<QLineEdit*>("name")->text(), QStringLiteral("Long fins"));
    EXPECT_EQ(editor.findChild<QLabel*>("editor_error")->text(),
              QStringLiteral("Dieser Eintrag wurde inzwischen geändert. Deine Eingaben wurden nicht gespeichert. "
                             "Öffne den aktuellen Eintrag erneut."));

    // A save that succeeds closes the dialog.
    RecordEditor good(QStringLiteral("equipment"), data, std::nullopt, Strings(false), recording(sent));
    good.show();
    good.findChild<QLineEdit*>("name")->setText("Mask");
    good.findChild<QPushButton*>("editor_save")->click();
    EXPECT_TRUE(thxtest::waitUntil([&] { return !good.isVisible(); }));
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(good.result(), QDialog::Accepted);
}

// Every editor opens with the keyboard in its first input: typed text lands there, and Enter on the
// blank form names the field that failed and leaves the focus in it.
TEST(EditorFocus, EditorsOpenWithTheKeyboardInTheirFirstInput) {
    const Json data = customSnapshot();
    auto sent = std::make_shared<std::vector<Json>>();
    auto noSite = [](Json) -> QCoro::Task<void> { co_return; };
    auto noBrevet = [](Json) -> QCoro::Task<void> { co_return; };
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QDialog>()> make;
        const char* first;
    };
    const std::vector<Case> cases = {
        {"add equipment",
         [&] {
             return std::make_unique<RecordEditor>(QStringLiteral("equipment"), data, std::nullopt, Strings(true),
                                                   recording(sent));
         },
         "name"},
        {"edit a profile",
         [&] {
             return std::make_unique<RecordEditor>(QStringLiteral("profile"), data, data["profiles"][0], Strings(false),
                                                   recording(sent));
         },
         "name"},
        {"log a dive",
         [&] {
             return std::make_unique<DiveEditor>(data, std::nullopt, false, std::nullopt, Strings(true),
                                                 recording(sent));
         },
         "title"},
        {"add a brevet", [&] { return std::make_unique<CertificateEditor>(true, std::nullopt, noBrevet); },
         "brevet-organization"},
        {"add a personal site", [&] { return std::make_unique<SiteEditor>(true, std::nullopt, noSite); }, "site_name"},
        {"record a sighting",
         [] { return std::make_unique<SightingDialog>(true, std::nullopt, Json::array(), std::nullopt, nullptr); },
         "search"},
        {"my display name", [] { return std::make_unique<ProfileDialog>(QStringLiteral("Ana"), true); },
         "display_name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QDialog> dialog = c.make();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName(), QLatin1String(c.first));
        EXPECT_EQ(focused->window(), dialog.get());
    }

    // Typed into at once, and Enter saves what was typed; Enter on a blank name keeps the focus there.
    for (const bool german : {true, false}) {
        thxtest::useTheme(!german);
        sent->clear();
        RecordEditor editor(QStringLiteral("equipment"), data, std::nullopt, Strings(german), recording(sent));
        editor.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&editor));
        auto* name = editor.findChild<QLineEdit*>("name");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !editor.busy() && editor.error().has_value(); }));
        EXPECT_EQ(*editor.error(),
                  german ? QStringLiteral("Bitte einen Namen eingeben.") : QStringLiteral("Please enter a name."));
        EXPECT_EQ(QApplication::focusWidget(), name);
        EXPECT_TRUE(sent->empty());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Fins"));
        EXPECT_EQ(name->text(), QStringLiteral("Fins"));
        QApplication::processEvents();
        thxtest::savePicture(editor,
                             german ? QStringLiteral("editor_focus_de") : QStringLiteral("editor_focus_en_dark"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !editor.isVisible(); }));
        ASSERT_EQ(sent->size(), 1u);
        EXPECT_EQ((*sent)[0]["name"], "Fins");
    }
    thxtest::useTheme(false);
}
