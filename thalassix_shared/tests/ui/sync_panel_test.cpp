// The sync status card and the conflict dialog.

#include "ui/sync/sync_panel.h"
#include "ui/shell/wrapped_label.h"

#include "ui_fixtures.h"

#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace thalassix;
using thxtest::snapshot;

namespace {

// Feeds hand-built status and record JSON to the sync card and the conflict dialog and reads the
// result back through child widgets found by object name, so renaming a widget breaks these tests.
// The base conflict is one dive whose two versions differ in depth, in the oxygen of one cylinder
// and in the revision; later tests lengthen its fields or add cylinders to it. Free functions such
// as the one that flattens a version or cuts a long value are also checked directly, without a
// widget. The picture loops run through both themes and both languages, and each test that
// switches the theme sets it back at its end.
Json diveConflict() {
    const Json local{{"row",
                      {{"id", "d1"},
                       {"title", "Reef"},
                       {"site", "North"},
                       {"date", "2024-05-01"},
                       {"profile_id", "p1"},
                       {"max_depth_m", 18.5},
                       {"revision", 3},
                       {"updated_at", "2024-05-02T00:00:00.000Z"}}},
                     {"cylinders", Json::array({{{"label", "Main"}, {"oxygen_pct", 32.0}}})}};
    // The service's version starts as a copy, so just the values changed below can differ: depth
    // 18.5 to 21.0, revision 3 to 4, oxygen 32.0 to 21.0. Tests that count differing lines depend
    // on this; one more change here alters their numbers.
    Json remote = local;
    remote["row"]["max_depth_m"] = 21.0;
    remote["row"]["revision"] = 4;
    remote["cylinders"][0]["oxygen_pct"] = 21.0;
    return Json{{"entity_type", "dive"},
                {"object_id", "d1"},
                {"local", local},
                {"server", {{"revision", 4}, {"deleted", false}, {"payload", remote}}},
                {"expected", "token"}};
}

// The profile's id is the one the conflict's dive refers to, so the comparison can print
// "Standard" in place of "p1". It replaces the whole profile list of the shared snapshot.
Json snapshotWithProfile() {
    Json data = snapshot();
    data["profiles"] = Json::array({{{"id", "p1"}, {"name", "Standard"}, {"show_all", 1}}});
    return data;
}

}  // namespace

TEST(SyncPanel, TitlesPendingLineAndCompactForm) {
    struct Case {
        const char* state;
        const char* en;
        const char* de;
    };
    const Case cases[] = {
        {"current", "Synced with the server", "Mit dem Server abgeglichen"},
        {"syncing", "Syncing data …", "Daten werden abgeglichen …"},
        {"offline", "Offline · changes remain on this device", "Offline · Änderungen bleiben auf diesem Gerät"},
        {"conflict", "Conflict · review both versions", "Konflikt · beide Fassungen prüfen"},
        {"rejected", "Some changes need your attention", "Einige Änderungen benötigen deine Aufmerksamkeit"},
        {"signed_out", "Sign in to this account to sync", "Zum Abgleichen bei diesem Konto anmelden"},
        {"error", "Sync is currently unavailable", "Abgleich derzeit nicht möglich"},
        {"pending", "Changes queued for sync", "Änderungen zum Abgleichen vorgemerkt"},
    };
    // One counter for all the panels of the loop, so that the total after it tells which clicks
    // got through.
    int retries = 0;
    for (const Case& c : cases) {
        // The last argument asks for the compact card; the full one further down passes false. A
        // new panel per state keeps one state's widgets from answering for the next.
        SyncPanel panel(
            Strings(false), [&] { ++retries; }, nullptr, true);
        panel.setStatus(Json{{"state", c.state}}, snapshot());
        EXPECT_EQ(panel.findChild<QLabel*>("sync_title")->text(), QString::fromUtf8(c.en));
        // The German titles are checked through the free function alone, so the panel itself is
        // built in English only.
        EXPECT_EQ(syncStateTitle(QString::fromLatin1(c.state), Strings(true)), QString::fromUtf8(c.de));
        // The status given here holds nothing but the state: a status without a count has to read
        // as no changes pending.
        EXPECT_EQ(panel.findChild<QLabel*>("sync_pending")->text(), QStringLiteral("0 changes pending"));
        auto* retry = panel.findChild<QToolButton*>("sync_retry");
        EXPECT_EQ(retry->isEnabled(), std::string_view(c.state) != "syncing");
        // A click on a disabled button does nothing, so during "syncing" the callback must not
        // run.
        retry->click();
    }
    // Eight states, less the disabled button of "syncing", make seven calls.
    EXPECT_EQ(retries, 7);

    // The compact card leaves out errors and conflicts; the full one lists them.
    const Json status{
        {"state", "conflict"},
        {"pending", 3},
        {"last_success", "2024-05-01T10:00:00.000Z"},
        {"errors", Json::array({{{"entity_type", "dive"}, {"object_id", "x"}, {"error", "sync_object_too_large"}},
                                {{"entity_type", "dive"}, {"object_id", "y"}, {"error", "invalid_reference"}}})},
        {"conflicts", Json::array({diveConflict()})}};
    SyncPanel compact(Strings(false), nullptr, nullptr, true);
    compact.setStatus(status, snapshot());
    EXPECT_EQ(compact.findChild<QLabel*>("sync_pending")->text(), QStringLiteral("3 changes pending"));
    EXPECT_EQ(compact.findChildren<QLabel*>("sync_error_line").size(), 0);
    EXPECT_EQ(compact.findChildren<QFrame*>("conflict_row").size(), 0);
    SyncPanel full(Strings(false), nullptr, nullptr, false);
    full.setStatus(status, snapshot());
    QStringList errors;
    for (QLabel* l : full.findChildren<QLabel*>("sync_error_line")) errors << l->text();
    EXPECT_EQ(errors, (QStringList{"An entry exceeds the sync size limit. Shorten or split it.",
                                   "An entry was not confirmed (invalid_reference). Preserved locally; retry."}));
    EXPECT_EQ(full.findChild<QLabel*>("sync_last_success")->text(),
              QStringLiteral("Last confirmed sync: 2024-05-01T10:00:00.000Z"));
    ASSERT_EQ(full.findChildren<QFrame*>("conflict_row").size(), 1);
    EXPECT_EQ(full.findChild<QLabel*>("conflict_name")->text(), QStringLiteral("Reef 2024-05-01 North"));

    // A new count changes the count; refused changes that went away leave the card with it.
    Json fewer = status;
    fewer["pending"] = 2;
    full.setStatus(fewer, snapshot());
    EXPECT_EQ(full.findChild<QLabel*>("sync_pending")->text(), QStringLiteral("2 changes pending"));
    // Still two: the second status repeats the same errors, and updating the card must neither
    // drop their lines nor add them again.
    EXPECT_EQ(full.findChildren<QLabel*>("sync_error_line").size(), 2u);
    fewer["errors"] = Json::array();
    fewer["conflicts"] = Json::array();
    full.setStatus(fewer, snapshot());
    // The search also finds hidden children, and no events are processed after the update. The old
    // lines must therefore have left the panel's children by the time setStatus returns; hiding
    // them or deleting them later would fail here.
    EXPECT_EQ(full.findChildren<QLabel*>("sync_error_line").size(), 0u);
    EXPECT_EQ(full.findChildren<QFrame*>("conflict_row").size(), 0u);
    EXPECT_EQ(full.findChild<QLabel*>("sync_last_success")->text(),
              QStringLiteral("Last confirmed sync: 2024-05-01T10:00:00.000Z"));
}

TEST(SyncPanel, Pictures) {
    // Not const, because the loop lowers the count for the second update and puts it back for the
    // next panel.
    Json status{
        {"state", "syncing"},
        {"pending", 4200},
        {"last_success", "2024-05-01T10:00:00.000Z"},
        {"errors", Json::array({{{"entity_type", "dive"}, {"object_id", "y"}, {"error", "invalid_reference"}}})},
        {"conflicts", Json::array({diveConflict()})}};
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            SyncPanel panel(Strings(german), nullptr, nullptr, false);
            panel.setStatus(status, snapshot());
            // As a drain shows it: the count falls batch by batch.
            status["pending"] = 4150;
            // The second update goes to the same panel, so the picture shows a card that was
            // changed in place and not one freshly built.
            panel.setStatus(status, snapshot());
            status["pending"] = 4200;
            // heightForWidth gives -1 when a widget's height does not depend on its width; the
            // size hint's height is used then.
            panel.resize(560, panel.heightForWidth(560) > 0 ? panel.heightForWidth(560) : panel.sizeHint().height());
            panel.show();
            QApplication::processEvents();
            thxtest::savePicture(panel, QStringLiteral("sync_panel_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    // The theme outlasts this test, so it is set back for the tests that run after it in the same
    // process.
    thxtest::useTheme(false);
}

TEST(SyncPanel, ConflictNames) {
    const Strings en(false);
    struct Case {
        Json conflict;
        const char* name;
    };
    // A dive's name is title, date and site in that order. Without a date its place stays empty
    // between the other two, hence the double space in "Reef  North", while a site alone comes
    // without spaces around it. Equipment goes by its name even if it has a title, and a map entry
    // whose place is null falls back to a general label.
    const Case cases[] = {
        {Json{{"entity_type", "dive"}, {"local", {{"row", {{"title", "Reef"}, {"site", "North"}}}}}}, "Reef  North"},
        {Json{{"entity_type", "equipment"}, {"local", {{"row", {{"name", "Fins"}, {"title", "x"}}}}}}, "Fins"},
        {Json{{"entity_type", "dive"}, {"local", {{"row", {{"site", "North"}}}}}}, "North"},
        {Json{{"entity_type", "dive_map"}, {"local", {{"place", {{"name", "Jackson Reef"}}}}}}, "Jackson Reef"},
        {Json{{"entity_type", "dive_map"}, {"local", {{"place", nullptr}}}}, "Place, sightings & buddies"},
    };
    for (const Case& c : cases) EXPECT_EQ(conflictObjectName(c.conflict, en), QString::fromUtf8(c.name));
}

TEST(ConflictDialog, FlattenedLinesLabelsAndChoice) {
    const Json data = snapshotWithProfile();
    const FlatVersion flat = flattenVersion(diveConflict()["local"], data, Strings(false));
    // The profile id is replaced by the profile's name, and list entries are numbered from 1. The
    // row's id, revision and update time have no line, which leaves seven lines: five of the row
    // and two of the cylinder.
    const FlatVersion expected = {{"Title", "Reef"},
                                  {"Dive site", "North"},
                                  {"Date (YYYY-MM-DD)", "2024-05-01"},
                                  {"Profile", "Standard"},
                                  {"Depth (m)", "18.5"},
                                  {"Cylinders & gases 1 · Name", "Main"},
                                  {"Cylinders & gases 1 · O₂ (%)", "32.0"}};
    EXPECT_EQ(flat, expected);

    // Only differing values until matching ones are asked for; ids, revisions and times never.
    auto calls = std::make_shared<std::vector<Json>>();
    // Holds the callback in the middle of its work, so that the busy dialog can be examined. It is
    // declared before the dialog and so outlives it, as the callback keeps a reference to it.
    thxtest::Gate gate;
    ResolveCallback resolve = [calls, &gate](Json choice) -> QCoro::Task<void> {
        calls->push_back(choice);
        co_await gate.wait();
        throw DataValidationException(QStringLiteral("sync_conflict_changed"));
    };
    ConflictDialog dialog(diveConflict(), data, Strings(false), resolve);
    dialog.show();
    // Depth and oxygen. The revisions differ too, 3 against 4, but are not compared on screen.
    ASSERT_EQ(dialog.lines().size(), 2u);
    EXPECT_EQ(dialog.lines()[0], std::make_tuple(QString("Depth (m)"), QString("18.5"), QString("21.0")));
    dialog.findChild<QCheckBox*>("show_matching")->setChecked(true);
    // With matching values included, there are as many lines as the flattened local version has:
    // seven.
    EXPECT_EQ(dialog.lines().size(), expected.size());

    // The task starts to run at the call and comes back at the closed gate, so the checks that
    // follow see the dialog while a choice is under way: its button is disabled and reject() must
    // not close it.
    auto choosing = dialog.choose(true);
    EXPECT_FALSE(dialog.findChild<QPushButton*>("use_local")->isEnabled());
    dialog.reject();
    EXPECT_TRUE(dialog.isVisible());
    gate.open();
    // Runs the task to its end after the gate has opened. The exception thrown by the callback
    // must end up as text in the dialog, which stays open with its button enabled again, so that
    // the user can read the reason.
    thxtest::runTask(std::move(choosing));
    ASSERT_EQ(calls->size(), 1u);
    // choose(true) reaches the callback as keep_local, together with the id of the object in
    // conflict.
    EXPECT_EQ(calls->at(0)["keep_local"], true);
    EXPECT_EQ(calls->at(0)["object_id"], "d1");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(dialog.findChild<QPushButton*>("use_local")->isEnabled());
    EXPECT_EQ(dialog.findChild<QLabel*>("conflict_error")->text(),
              QStringLiteral("A version has changed. Open the comparison again."));

    // A service deletion without payload: "Deleted", and a dash in every service column.
    Json deletion = diveConflict();
    deletion["server"] = Json{{"revision", 5}, {"deleted", true}, {"payload", nullptr}};
    ConflictDialog gone(deletion, data, Strings(true), nullptr);
    EXPECT_EQ(gone.findChild<QLabel*>("server_state")->text(), QStringLiteral("Gelöscht"));
    EXPECT_EQ(gone.findChild<QLabel*>("local_state")->text(), QStringLiteral("Vorhanden"));
    for (const auto& [path, local, server] : gone.lines()) EXPECT_EQ(server, QStringLiteral("—"));

    // An unknown reference shows its id.
    const FlatVersion unknown = flattenVersion(
        Json{{"field_values", Json::array({{{"field_id", "f9"}, {"number_value", 3}}})}}, data, Strings(false));
    // The field id is not in the snapshot, so the id itself stands in for the name. The whole
    // number 3 prints without a decimal part, unlike the 32.0 of the cylinder above.
    EXPECT_EQ(unknown, (FlatVersion{{"Custom fields 1 · Custom fields", "f9"}, {"Custom fields 1 · Value", "3"}}));
}

TEST(ConflictDialog, Pictures) {
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            ConflictDialog dialog(diveConflict(), snapshotWithProfile(), Strings(german), nullptr);
            dialog.resize(720, 520);
            dialog.show();
            QApplication::processEvents();
            thxtest::savePicture(dialog,
                                 QStringLiteral("conflict_dialog_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

// At twice the scale a screen of 1400 × 900 pixels gives a window of 700 × 450, one of 800 × 600 a
// window of 400 × 300: the dialog stays inside it, its buttons in view and the comparison scrolling above them, and a long text of a
// record (up to the sync's size) shows its start.
TEST(ConflictDialog, FitsASmallWindowAndScrollsAboveItsButtons) {
    Json conflict = diveConflict();
    // The loop below counts bytes, and the "ö" takes two of them: 18 bytes a round, so 6667 rounds
    // give 120006 bytes, or 113339 characters once converted.
    std::string notes;
    while (notes.size() < 120000) notes += "Strömung am Riff ";
    conflict["local"]["row"]["notes"] = notes;
    conflict["local"]["row"]["site"] = std::string(3000, 'l');  // one word wider than the dialog
    conflict["server"]["payload"]["row"]["notes"] = "Short";
    // Seven cylinders join the first, each with oxygen 50.0 against 80.0. Together with depth,
    // notes, site and the first cylinder's oxygen that makes eleven differing lines, enough to
    // need scrolling in both window sizes.
    for (int i = 1; i < 8; ++i) {
        conflict["local"]["cylinders"].push_back(Json{{"label", "Stage " + std::to_string(i)}, {"oxygen_pct", 50.0}});
        conflict["server"]["payload"]["cylinders"].push_back(
            Json{{"label", "Stage " + std::to_string(i)}, {"oxygen_pct", 80.0}});
    }
    // 700 × 450: a screen of 1400 × 900 at twice the scale; 400 × 300: one of 800 × 600, where the
    // buttons wrap onto lines of their own.
    for (const QSize size : {QSize(700, 450), QSize(400, 300)})
        for (bool dark : {false, true}) {
            thxtest::useTheme(dark);
            for (bool german : {false, true}) {
                QWidget window;
                window.resize(size);
                window.show();
                // On the heap because closing deletes it. That deletion is only scheduled by
                // close(); should the window go out of scope first, it deletes the dialog as its
                // child, so the dialog goes exactly once either way.
                auto* dialog = new ConflictDialog(conflict, snapshotWithProfile(), Strings(german), nullptr, &window);
                dialog->setAttribute(Qt::WA_DeleteOnClose);
                dialog->show();
                QApplication::processEvents();
                EXPECT_LE(dialog->width(), size.width());
                EXPECT_LE(dialog->height(), size.height());
                for (const char* name : {"conflict_cancel", "use_server", "use_local"}) {
                    auto* button = dialog->findChild<QPushButton*>(name);
                    // The button's position is relative to its own parent, so it is mapped into
                    // the dialog's coordinates before the two rectangles are compared. The whole
                    // button has to lie inside, not just its corner.
                    const QRect at(button->mapTo(dialog, QPoint()), button->size());
                    EXPECT_TRUE(dialog->rect().contains(at)) << name;
                }
                auto* scroll = dialog->findChild<QScrollArea*>("conflict_scroll");
                ASSERT_NE(scroll, nullptr);
                // A maximum above 0 means the content is taller than the visible area, so the
                // buttons were in view while there was something to scroll.
                EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
                for (const QLabel* label : dialog->findChildren<QLabel*>())
                    EXPECT_LE(label->text().size(), kShownTextLimit);
                for (const QTextEdit* value : dialog->findChildren<QTextEdit*>("conflict_value"))
                    EXPECT_LE(value->toPlainText().size(), kShownTextLimit);
                // The width in the name keeps the pictures of the two window sizes from
                // overwriting each other.
                thxtest::savePicture(*dialog, QStringLiteral("conflict_dialog_small_%1_").arg(size.width()) +
                                                  (german ? "de" : "en") + (dark ? "_dark" : ""));
                dialog->close();
            }
        }
    thxtest::useTheme(false);
}

// A value longer than what a line of the comparison shows is shown where the two versions differ,
// each cut marked; values that fit, or that are the same, show as they are.
TEST(ConflictDialog, ALongValueShowsWhereTheVersionsDiffer) {
    const QString body = QString(5000, QLatin1Char('x'));
    const QString cut(QChar(0x2026));
    const QString pair = QString::fromUtf8("\xF0\x9F\x90\xA0");  // one character of two UTF-16 units
    struct Case {
        const char* what;
        QString a, b;
        QString shownA, shownB;
    };
    // A long pair starts 200 units before the first difference. With 5000 "x" and a space in
    // common, that leaves 199 "x" and the space before the "A". A difference within the first 200
    // units, or none, shows from the start: 999 units and the mark make 1000. In the last case
    // 4000 + 2 + 199 = 4201 units are common, so the start would be 4001, the second half of the
    // pair; it moves back to 4000 and keeps the character whole.
    const Case cases[] = {
        {"short values whole", QStringLiteral("18.5"), QStringLiteral("21.0"), QStringLiteral("18.5"),
         QStringLiteral("21.0")},
        {"a difference at the end", body + QStringLiteral(" A-ENDE"), body + QStringLiteral(" B-ENDE"),
         cut + QString(199, QLatin1Char('x')) + QStringLiteral(" A-ENDE"),
         cut + QString(199, QLatin1Char('x')) + QStringLiteral(" B-ENDE")},
        {"a difference near the start", QStringLiteral("A") + body, QStringLiteral("B") + body,
         QStringLiteral("A") + QString(998, QLatin1Char('x')) + cut,
         QStringLiteral("B") + QString(998, QLatin1Char('x')) + cut},
        {"one missing", body, QStringLiteral("—"), QString(999, QLatin1Char('x')) + cut, QStringLiteral("—")},
        {"the same long value", body, body, QString(999, QLatin1Char('x')) + cut, QString(999, QLatin1Char('x')) + cut},
        {"a pair before the difference",
         QString(4000, QLatin1Char('y')) + pair + QString(199, QLatin1Char('y')) + QStringLiteral("A"),
         QString(4000, QLatin1Char('y')) + pair + QString(199, QLatin1Char('y')) + QStringLiteral("B"),
         cut + pair + QString(199, QLatin1Char('y')) + QStringLiteral("A"),
         cut + pair + QString(199, QLatin1Char('y')) + QStringLiteral("B")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [a, b] = shownDifference(c.a, c.b);
        EXPECT_EQ(a, c.shownA);
        EXPECT_EQ(b, c.shownB);
        // The limit includes the marks of the cuts, not just the text kept between them.
        EXPECT_LE(a.size(), kShownTextLimit);
        EXPECT_LE(b.size(), kShownTextLimit);
    }

    // In the dialog: the two ends side by side, and a word longer than its column wrapped inside it.
    Json conflict = diveConflict();
    conflict["local"]["row"]["notes"] = (body + QStringLiteral(" A-ENDE")).toStdString();
    conflict["server"]["payload"]["row"]["notes"] = (body + QStringLiteral(" B-ENDE")).toStdString();
    // A single word of 300 letters, below the cutting length, so it is shown whole and has to
    // break inside the word.
    conflict["local"]["row"]["site"] = std::string(300, 'l');
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            ConflictDialog dialog(conflict, snapshotWithProfile(), Strings(german), nullptr);
            dialog.resize(720, 560);
            dialog.show();
            QApplication::processEvents();
            QStringList shown;
            for (const QTextEdit* value : dialog.findChildren<QTextEdit*>("conflict_value")) {
                shown << value->toPlainText();
                const QRect at(value->mapTo(&dialog, QPoint()), value->size());
                EXPECT_LE(at.right(), dialog.width()) << value->toPlainText().left(20).toStdString();
                // The text's own width must fit the visible area, or part of a line would be
                // hidden at the side. The extra pixel allows for rounding, as the document
                // measures in fractions.
                EXPECT_LE(value->document()->idealWidth(), value->viewport()->width() + 1);
                // Each value is at least as tall as its text, so nothing needs scrolling inside a
                // value; the scrolling belongs to the comparison as a whole.
                EXPECT_GE(value->height(), int(value->document()->size().height()));
            }
            EXPECT_TRUE(shown.contains(cut + QString(199, QLatin1Char('x')) + QStringLiteral(" A-ENDE")));
            EXPECT_TRUE(shown.contains(cut + QString(199, QLatin1Char('x')) + QStringLiteral(" B-ENDE")));
            const auto site = std::find(shown.begin(), shown.end(), QString(300, QLatin1Char('l')));
            ASSERT_NE(site, shown.end());
            // The list of texts was filled in the order of this same search and no widget has
            // changed since, so a position in one is the position in the other. The check before
            // it keeps the end position from being used as an index.
            const QTextEdit* siteValue = dialog.findChildren<QTextEdit*>("conflict_value")[site - shown.begin()];
            // More than two line heights, which a word left on one line would not reach.
            EXPECT_GT(siteValue->height(), 2 * siteValue->fontMetrics().lineSpacing());
            thxtest::savePicture(
                dialog, QStringLiteral("conflict_dialog_long_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

// A conflict row's title stands on one line, cut with "…" at the row's width: a record of a very long
// site does not widen the card (nor the settings page with it).
TEST(SyncPanel, ALongConflictTitleIsCutToItsLine) {
    Json conflict = diveConflict();
    conflict["local"]["row"]["site"] = std::string(32767, 's');
    // This status has no error list at all; the card has to cope without one.
    const Json status{{"state", "conflict"}, {"pending", 1}, {"conflicts", Json::array({conflict})}};
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            SyncPanel panel(Strings(german), nullptr, nullptr, false);
            panel.setStatus(status, snapshot());
            // Measured before any resize: the layout's own minimum must stay small, since a
            // minimum that followed 32767 letters would push the surrounding page wider.
            EXPECT_LT(panel.minimumSizeHint().width(), 400);
            panel.resize(420, panel.heightForWidth(420) > 0 ? panel.heightForWidth(420) : panel.sizeHint().height());
            panel.show();
            QApplication::processEvents();
            auto* name = panel.findChild<QLabel*>("conflict_name");
            ASSERT_NE(name, nullptr);
            EXPECT_LE(name->geometry().right(), panel.width());
            // Two line heights leave room for margins around one line, yet rule out a title
            // wrapped over the card's width.
            EXPECT_LE(name->height(), 2 * name->fontMetrics().lineSpacing());
            thxtest::savePicture(
                panel, QStringLiteral("sync_panel_long_conflict_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

// A code that holds many records back stands once on the card, with the records it names: the
// dives the snapshot holds by title, date and site (each cut to a line), the rest counted.
TEST(SyncPanel, ARefusedCodeStandsOnceAndNamesItsRecords) {
    Json data = snapshot();
    Json errors = Json::array();
    // The size code gets 145 dives here and "long" below, 146 in all. The snapshot knows d0, d1
    // and "long", so three are named and 146 - 3 = 143 are counted.
    for (int i = 0; i < 145; ++i) {
        const std::string id = "d" + std::to_string(i);
        if (i < 2)
            data["dives"].push_back(Json{
                {"id", id}, {"title", "Reef " + std::to_string(i)}, {"date", "2024-05-0" + std::to_string(i + 1)}});
        errors.push_back(Json{{"entity_type", "dive"}, {"object_id", id}, {"error", "sync_object_too_large"}});
    }
    data["dives"].push_back(Json{{"id", "long"}, {"title", std::string(40000, 't')}, {"date", "2024-05-09"}});
    errors.push_back(Json{{"entity_type", "dive"}, {"object_id", "long"}, {"error", "sync_object_too_large"}});
    // d0 is refused a second time under another code. The records are grouped by code, so it
    // appears in both groups, and this one names it alone.
    errors.push_back(Json{{"entity_type", "dive"}, {"object_id", "d0"}, {"error", "invalid_reference"}});
    const Json status{{"state", "rejected"}, {"pending", 146}, {"errors", errors}};
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            SyncPanel panel(Strings(german), nullptr, nullptr, false);
            panel.setStatus(status, data);
            QStringList lines, objects;
            for (QLabel* l : panel.findChildren<QLabel*>("sync_error_line")) lines << l->text();
            for (QLabel* l : panel.findChildren<QLabel*>("sync_error_objects")) objects << l->text();
            // 147 errors but two codes: one line for each code and one line of records under it,
            // in the order in which the codes first occur.
            ASSERT_EQ(lines.size(), 2);
            ASSERT_EQ(objects.size(), 2);
            EXPECT_EQ(objects[1], german ? QStringLiteral("Betrifft: Reef 0 2024-05-01")
                                         : QStringLiteral("Concerns: Reef 0 2024-05-01"));
            if (!german) {
                EXPECT_EQ(lines[0], QStringLiteral("An entry exceeds the sync size limit. Shorten or split it."));
                EXPECT_TRUE(objects[0].startsWith(QStringLiteral("Concerns: Reef 0 2024-05-01, Reef 1 2024-05-02, ")));
                EXPECT_TRUE(objects[0].endsWith(QStringLiteral(" and 143 more entries"))) << objects[0].toStdString();
            } else {
                EXPECT_TRUE(objects[0].endsWith(QStringLiteral(" und 143 weitere Einträge")));
            }
            // The title of "long" has 40000 letters, so this bound holds only if a name is cut
            // before it joins the line.
            EXPECT_LT(objects[0].size(), 400);
            panel.resize(560, panel.heightForWidth(560) > 0 ? panel.heightForWidth(560) : panel.sizeHint().height());
            panel.show();
            QApplication::processEvents();
            thxtest::savePicture(
                panel, QStringLiteral("sync_panel_refused_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
    // The number is the total, names included. With no names the line gives just the total,
    // without a colon; with one name out of two, 2 - 1 = 1 remains and takes the singular "entry".
    EXPECT_EQ(refusedObjectsLine({}, 3, Strings(false)), QStringLiteral("Concerns 3 entries"));
    EXPECT_EQ(refusedObjectsLine({"Reef"}, 2, Strings(false)), QStringLiteral("Concerns: Reef and 1 more entry"));
}
