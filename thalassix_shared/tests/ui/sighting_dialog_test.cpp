// The sighting dialog: the local candidates, the accept rules (a table), an edited sighting, the
// debounced online lookup against the loopback stand-in for GBIF, and its pictures.

#include "ui/map/sighting_dialog.h"

#include "map/gbif_search.h"
#include "gbif_endpoints.h"
#include "local_service.h"
#include "test_support.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace thalassix;
using thxtest::waitUntil;

namespace {

// Gives 25 species, more than the 20 region rows the dialog is expected to show. The first one
// must stay rs-1, because the tests click the first visible region row and then look for its id
// and names.
std::vector<MapSpecies> regionSpecies() {
    std::vector<MapSpecies> list;
    // The one entry with vernacular names, so it covers the two-line row text: the name in the
    // dialog's language above the scientific one.
    list.emplace_back(Json{{"id", "rs-1"},
                           {"scientific_name", "Pterois miles"},
                           {"vernacular_names", Json::array({Json{{"language", "de"}, {"name", "Rotfeuerfisch"}},
                                                             Json{{"language", "en"}, {"name", "Devil firefish"}}})},
                           {"source_url", "https://www.gbif.org/species/2389734"},
                           {"basis", "regional_checklist"}});
    // Shares its id with two rows of history(), but has no vernacular name, so a search for
    // "turtle" finds the earlier sighting and not this entry.
    list.emplace_back(Json{{"id", "rs-2"}, {"scientific_name", "Chelonia mydas"}, {"basis", "regional_checklist"}});
    // Adds rs-3 to rs-25, 23 plain entries without vernacular names or a basis.
    for (int i = 3; i <= 25; ++i)
        list.emplace_back(Json{{"id", "rs-" + std::to_string(i)}, {"scientific_name", "Species " + std::to_string(i)}});
    return list;
}

// Four earlier sightings that should become three rows. The two with rs-2 merge and the first
// one's name stays, while the two with a null species id are kept apart by their names.
Json history() {
    // The count, notes and uncertain values are the same in each row and differ from a new
    // sighting's, so a test can tell whether they were carried over or left behind.
    const auto row = [](Json id, const char* scientific, const char* name) {
        return Json{{"id", "9c1e7b2a-0d4f-4e8a-9b6c-3f2e1d0c9b8a"},
                    {"species_id", std::move(id)},
                    {"scientific_name", scientific},
                    {"display_name", name},
                    {"source_url", ""},
                    {"basis", "own_unknown"},
                    {"count", 2},
                    {"notes", "old"},
                    {"uncertain", 0}};
    };
    // The turtle row comes first on purpose: one test clicks it as the first earlier sighting, and
    // another takes it as the sighting to edit.
    return Json::array({row("rs-2", "Chelonia mydas", "Turtle at the wall"),
                        row("rs-2", "Chelonia mydas", "Turtle again"), row(nullptr, "", "Blue blob"),
                        row(nullptr, "", "Green blob")});
}

class SightingDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running());
        thxtest::useTheme(false);
    }
    // The theme outlasts a dialog, and a failed ASSERT leaves a test early, so light is restored
    // here and not only at the end of a test body.
    void TearDown() override { thxtest::useTheme(false); }

    // Builds and shows a new dialog over the same species and history. With an initial sighting it
    // opens as an edit, otherwise with nothing selected.
    std::unique_ptr<SightingDialog> open(bool german, bool withRegion = true, std::optional<Json> initial = {}) {
        GbifSettings settings{service.baseUrl() + QStringLiteral("/api"), QStringLiteral("https://www.gbif.org"),
                              service.baseUrl()};
        // Without a region the dialog gets no list at all, which is different from an empty list.
        // The earlier sightings are passed in both cases.
        auto dialog = std::make_unique<SightingDialog>(
            german, withRegion ? std::optional(regionSpecies()) : std::nullopt, history(), std::move(initial),
            std::make_unique<GbifSpeciesSearch>(settings));
        dialog->show();
        return dialog;
    }

    // Collects the widgets of one name at any depth, leaving out those hidden within root. Many
    // rows share a name, so counts and first() depend on this filter and on the order findChildren
    // returns.
    template <typename W>
    static QList<W*> visible(const QWidget& root, const char* name) {
        QList<W*> found;
        for (W* widget : root.findChildren<W*>(QString::fromLatin1(name)))
            if (widget->isVisibleTo(&root)) found << widget;
        return found;
    }
    // Finds one widget by name whether or not it is hidden, and gives null if there is none.
    // Callers use the result directly, so the name must exist in the dialog.
    template <typename W>
    static W* child(const QWidget& root, const char* name) {
        return root.findChild<W*>(QString::fromLatin1(name));
    }
    static void type(SightingDialog& dialog, const char* widget, const QString& text) {
        auto* field = child<QLineEdit>(dialog, widget);
        field->clear();
        // Keys are sent one by one, so the dialog sees each intermediate text as it would from a
        // user. An empty text sends none and just leaves the field cleared.
        QTest::keyClicks(field, text);
    }

    thxservice::LocalService service;
    // Built on the service, so it must be declared after it: members are constructed in this order
    // and destroyed in reverse.
    thxservice::SpeciesEndpoints species{service};
};

TEST_F(SightingDialogTest, ListsRegionSpeciesAndEarlierSightingsOncePerSpecies) {
    auto dialog = open(false);
    EXPECT_EQ(visible<QPushButton>(*dialog, "region_species").size(), 20);
    EXPECT_EQ(visible<QPushButton>(*dialog, "region_species").first()->text(),
              QStringLiteral("Devil firefish\nPterois miles"));
    QStringList earlier;
    for (const auto* row : visible<QPushButton>(*dialog, "earlier_sighting")) earlier << row->text();
    EXPECT_EQ(earlier, (QStringList{"Turtle at the wall", "Blue blob", "Green blob"}));
    EXPECT_EQ(visible<QLabel>(*dialog, "regional_note").size(), 1);

    // The capitals and the trailing blank must not matter: "TURTLE " still finds "Turtle at the
    // wall". One row remains, as the second turtle was merged into it.
    type(*dialog, "search", QStringLiteral("TURTLE "));
    EXPECT_EQ(visible<QPushButton>(*dialog, "region_species").size(), 0);
    EXPECT_EQ(visible<QPushButton>(*dialog, "earlier_sighting").size(), 1);
    type(*dialog, "search", QStringLiteral("nothing like it"));
    EXPECT_EQ(visible<QLabel>(*dialog, "no_local_entries").size(), 1);

    // Without a region only earlier sightings, and no regional note.
    auto plain = open(true, false);
    EXPECT_EQ(visible<QPushButton>(*plain, "region_species").size(), 0);
    EXPECT_EQ(visible<QPushButton>(*plain, "earlier_sighting").size(), 3);
    EXPECT_TRUE(visible<QLabel>(*plain, "regional_note").isEmpty());

    // An earlier sighting contributes its five members only.
    visible<QPushButton>(*plain, "earlier_sighting").first()->click();
    // Comparing the written text also checks the member order and that nothing extra is there. The
    // row's id, count and notes are gone, and uncertain is 1 although the row holds 0.
    EXPECT_EQ(writeJson(*plain->selected()),
              R"({"species_id":"rs-2","scientific_name":"Chelonia mydas","display_name":"Turtle at the wall",)"
              R"("source_url":"","basis":"own_unknown","uncertain":1})");
}

TEST_F(SightingDialogTest, AcceptRules) {
    const struct {
        const char* what;
        bool choose;
        QString label;
        QString count;
        // Json() is a null and means accepted without a number, which is not the same as
        // std::nullopt. Whole counts from 1 to 100000 are accepted, with blanks around them
        // ignored.
        std::optional<Json> countWanted;  // none: refused
    } cases[] = {
        {"nothing selected", false, {}, {}, std::nullopt},
        {"label of blanks", true, QStringLiteral("   "), {}, std::nullopt},
        {"count 0", true, QStringLiteral("Lionfish"), QStringLiteral("0"), std::nullopt},
        {"count 100001", true, QStringLiteral("Lionfish"), QStringLiteral("100001"), std::nullopt},
        {"count of letters", true, QStringLiteral("Lionfish"), QStringLiteral("many"), std::nullopt},
        {"count 1.5", true, QStringLiteral("Lionfish"), QStringLiteral("1.5"), std::nullopt},
        {"empty count", true, QStringLiteral(" Lionfish "), QStringLiteral("  "), Json()},
        {"count 100000", true, QStringLiteral("Lionfish"), QStringLiteral(" 100000 "), Json(100000)},
        {"count 1", true, QStringLiteral("Lionfish"), QStringLiteral("1"), Json(1)},
    };
    for (const auto& c : cases) {
        // A new dialog for each case, so that no selection, text or refusal carries over from the
        // one before.
        auto dialog = open(false);
        // The choice comes before the typing because choosing can rewrite the label, as the next
        // test shows for an unknown sighting.
        if (c.choose) visible<QPushButton>(*dialog, "region_species").first()->click();
        if (c.choose) {
            type(*dialog, "label", c.label);
            type(*dialog, "count", c.count);
        }
        child<QPushButton>(*dialog, "use")->click();
        if (!c.countWanted) {
            EXPECT_FALSE(dialog->sighting()) << c.what;
            EXPECT_EQ(dialog->acceptError(),
                      QStringLiteral("Choose a species or unknown sighting, then check the label and count."))
                << c.what;
            EXPECT_TRUE(dialog->isVisible()) << c.what;
            // A refused case has no sighting, so the checks below would read an empty optional.
            continue;
        }
        ASSERT_TRUE(dialog->sighting()) << c.what;
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        const Json& s = *dialog->sighting();
        // Holds for " Lionfish " too, so the label is stored without its outer blanks.
        EXPECT_EQ(s["display_name"], "Lionfish") << c.what;
        EXPECT_EQ(s["count"], *c.countWanted) << c.what;
        EXPECT_EQ(s["notes"], "") << c.what;
        EXPECT_EQ(s["uncertain"], 1) << c.what;
        EXPECT_EQ(s["species_id"], "rs-1") << c.what;
        EXPECT_EQ(s["basis"], "regional_checklist") << c.what;
    }
}

TEST_F(SightingDialogTest, UnknownSightingsAndAnEditedSighting) {
    auto dialog = open(true);
    child<QPushButton>(*dialog, "record_unknown")->click();
    // An unknown sighting has a null species id and an empty scientific name. With no search text
    // its name is the standard phrase in the dialog's language.
    EXPECT_EQ(writeJson(*dialog->selected()),
              R"({"species_id":null,"scientific_name":"","display_name":"Unbekannte Sichtung","source_url":"",)"
              R"("basis":"own_unknown","uncertain":1})");
    EXPECT_EQ(child<QLineEdit>(*dialog, "label")->text(), QStringLiteral("Unbekannte Sichtung"));
    // A refused accept keeps its text until the next choice.
    type(*dialog, "count", QStringLiteral("x"));
    // The count "x" is not a number, so this is refused even though a sighting is selected.
    child<QPushButton>(*dialog, "use")->click();
    EXPECT_TRUE(dialog->acceptError());
    type(*dialog, "search", QStringLiteral(" Gelber Fleck "));
    // This time the search text, without its blanks, becomes the name. The new choice clears the
    // refusal and replaces the label, but leaves the count alone.
    child<QPushButton>(*dialog, "record_unknown")->click();
    EXPECT_FALSE(dialog->acceptError());
    EXPECT_EQ(child<QLineEdit>(*dialog, "label")->text(), QStringLiteral("Gelber Fleck"));
    EXPECT_EQ(child<QLineEdit>(*dialog, "count")->text(), QStringLiteral("x"));  // kept

    Json initial = history()[0];
    auto edited = open(false, true, initial);
    EXPECT_FALSE(child<QCheckBox>(*edited, "uncertain")->isChecked());
    EXPECT_EQ(child<QLineEdit>(*edited, "count")->text(), QStringLiteral("2"));
    EXPECT_EQ(child<QPlainTextEdit>(*edited, "note")->toPlainText(), QStringLiteral("old"));
    // No row is clicked first: the initial sighting already counts as the selection.
    child<QPushButton>(*edited, "use")->click();
    ASSERT_TRUE(edited->sighting());
    initial["notes"] = "old";
    EXPECT_EQ(writeJson(*edited->sighting()), writeJson(initial));  // all members kept, its id among them
}

TEST_F(SightingDialogTest, OnlineLookupIsDebouncedAndGuardedAndLooksRight) {
    auto dialog = open(false);
    // Takes the first timer found under the dialog, so a second one added there could be picked up
    // instead.
    auto* timer = dialog->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    child<QCheckBox>(*dialog, "online_lookup")->click();
    // One letter is too short for a lookup. The second, making "Pt", starts the timer; it is sent
    // with keyClicks because type() would clear the field first.
    type(*dialog, "search", QStringLiteral("P"));
    EXPECT_FALSE(timer->isActive());
    QTest::keyClicks(child<QLineEdit>(*dialog, "search"), QStringLiteral("t"));
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(waitUntil([&] { return !dialog->onlineResults().empty(); }, 20000));
    // Ticking the box and typing "P" sent nothing, so the lookup for "Pt" is the only request.
    EXPECT_EQ(species.requests(), 1);
    EXPECT_EQ(visible<QPushButton>(*dialog, "online_species").size(), 1);
    EXPECT_EQ(visible<QPushButton>(*dialog, "online_species").first()->text(),
              QStringLiteral("Devil firefish\nPterois miles"));
    visible<QPushButton>(*dialog, "online_species").first()->click();
    // An online species gets its GBIF key behind a "gbif:" prefix, which sets it apart from the
    // region's own ids.
    EXPECT_EQ((*dialog->selected())["species_id"], "gbif:2389734");
    EXPECT_EQ((*dialog->selected())["basis"], "global_name_search");
    child<QLineEdit>(*dialog, "label")->setText(QStringLiteral("Lionfish under the arch"));
    child<QPlainTextEdit>(*dialog, "note")->setPlainText(QStringLiteral("Hovering in the shade."));
    QApplication::processEvents();  // the layout settles as it would before the next frame
    thxtest::savePicture(*dialog, QStringLiteral("sighting_dialog_en"));

    // A failure shows the online-source sentence; switching the box off clears everything.
    species.breakNext(thxservice::SpeciesEndpoints::Fault::Unavailable);
    QTest::keyClicks(child<QLineEdit>(*dialog, "search"), QStringLiteral("e"));
    ASSERT_TRUE(waitUntil([&] { return dialog->onlineError().has_value(); }, 20000));
    EXPECT_EQ(*dialog->onlineError(),
              QStringLiteral("The online source is currently unavailable. Saved data remains available."));
    child<QCheckBox>(*dialog, "online_lookup")->click();
    EXPECT_FALSE(dialog->onlineError());
    EXPECT_TRUE(visible<QPushButton>(*dialog, "online_species").isEmpty());
    EXPECT_FALSE(timer->isActive());

    // A lookup overtaken by a new text stops showing progress at once; its answer is not applied
    // while a later lookup shares its request.
    child<QCheckBox>(*dialog, "online_lookup")->click();
    // The delay keeps the first lookup running long enough for the text to change under it.
    species.delayNext(400);
    type(*dialog, "search", QStringLiteral("Chelonia"));
    ASSERT_TRUE(waitUntil([&] { return dialog->lookupRunning(); }, 20000));
    // A single letter ends the running lookup without starting another, so progress and results
    // must both be empty here.
    type(*dialog, "search", QStringLiteral("C"));
    EXPECT_FALSE(dialog->lookupRunning());
    EXPECT_TRUE(dialog->onlineResults().empty());
    // Differs from the first text only in its capital, which is how the later lookup comes to
    // share that request.
    type(*dialog, "search", QStringLiteral("chelonia"));
    ASSERT_TRUE(waitUntil([&] { return dialog->onlineResults().size() == 1; }, 20000));
    EXPECT_EQ(dialog->onlineResults().front().id(), "gbif:2415046");
}

TEST_F(SightingDialogTest, ARefusedAcceptSaysWhyRightAboveTheButtonsWithoutScrolling) {
    // The editor section fills the body, so the end of the scrolling body lies out of sight.
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {true, false}) {
            auto dialog = open(german);
            visible<QPushButton>(*dialog, "region_species").first()->click();
            child<QPlainTextEdit>(*dialog, "note")->setPlainText(QStringLiteral("Under the arch"));
            // A species is chosen and only the count is out of range, so the refusal comes from
            // the count alone.
            type(*dialog, "count", QStringLiteral("0"));
            auto* use = child<QPushButton>(*dialog, "use");
            use->click();
            // Showing the refusal only posts a layout request. Handling it now gives the label its
            // final place before the geometry is measured.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            auto* refusal = child<QLabel>(*dialog, "accept_error");
            ASSERT_TRUE(refusal->isVisible());
            EXPECT_EQ(refusal->text(), german ? QStringLiteral("Art oder unbekannte Sichtung bewusst auswählen, "
                                                               "Bezeichnung und Anzahl prüfen.")
                                              : QStringLiteral("Choose a species or unknown sighting, then check "
                                                               "the label and count."));
            // Wholly in sight, not clipped by the scrolling body, and just above the buttons.
            EXPECT_EQ(refusal->visibleRegion().boundingRect(), refusal->rect());
            // Label and button may have different parents, so both are mapped to the dialog's
            // coordinates before they are compared.
            const QRect shown(refusal->mapTo(dialog.get(), QPoint(0, 0)), refusal->size());
            EXPECT_TRUE(dialog->rect().contains(shown));
            EXPECT_LE(shown.bottom(), use->mapTo(dialog.get(), QPoint(0, 0)).y());
            // With the line above, this leaves a band of 40 pixels: for a button top at 400, the
            // label's bottom must lie between 361 and 400.
            EXPECT_GT(shown.bottom() + 40, use->mapTo(dialog.get(), QPoint(0, 0)).y());
            thxtest::savePicture(*dialog, QStringLiteral("sighting_dialog_refused_") +
                                              (german ? QStringLiteral("de") : QStringLiteral("en")) +
                                              (dark ? QStringLiteral("_dark") : QString()));
        }
    }
}

TEST_F(SightingDialogTest, PicturesInGermanAndDark) {
    auto german = open(true);
    visible<QPushButton>(*german, "region_species").first()->click();
    type(*german, "count", QStringLiteral("3"));
    thxtest::savePicture(*german, QStringLiteral("sighting_dialog_de"));

    thxtest::useTheme(true);
    auto dark = open(false);
    // Nothing is chosen, so this is refused and the dark picture shows the message.
    child<QPushButton>(*dark, "use")->click();
    thxtest::savePicture(*dark, QStringLiteral("sighting_dialog_en_dark"));
}

}  // namespace
