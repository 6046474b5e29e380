// The place details dialog's body and the removal question.

#include "ui/map/place_details.h"

#include "color_scheme/color_scheme.h"
#include "map/region.h"
#include "ui/map/flow_layout.h"
#include "ui/shell/confirm_dialog.h"
#include "ui/shell/widget_helpers.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace thalassix {

namespace {

// Reads a field without failing: a non-object, a missing key and JSON null all give an empty
// string, and other non-string values come in their JSON form, so a number 12 reads "12". The
// constructor relies on this when it passes a null `catalog` or `site`.
QString text(const Json& map, const char* key) {
    if (!map.is_object() || !map.contains(key)) return {};
    const Json& value = map[key];
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_null()) return {};
    return QString::fromStdString(writeJson(value));
}

// Exactly five decimals, halves away from zero.
QString fiveDecimals(double value) {
    // Works on a whole number of hundred-thousandths, so rounding happens once: 27.912345678 gives
    // 2791235, split into 27 and 91235 for "27.91235". The remainder is padded to five digits, so
    // 0.00042 gives 42 and then "0.00042".
    const double scaled = std::round(std::abs(value) * 100000.0);
    const auto whole = static_cast<long long>(scaled);
    QString out = QString::number(whole / 100000) + QLatin1Char('.') +
                  QStringLiteral("%1").arg(whole % 100000, 5, 10, QLatin1Char('0'));
    // The sign is added last and only for a nonzero result, so -0.000001 reads "0.00000" and not
    // "-0.00000".
    return (value < 0 && whole != 0 ? QStringLiteral("-") : QString()) + out;
}

// Plain text format is forced because most of these lines hold catalog or user data; with
// automatic detection, a QLabel would render text that looks like HTML as markup.
QLabel* line(const QString& content, QWidget* parent, bool selectable = false) {
    auto* label = new WrappedLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// Kinds without a translation are shown as they are stored. "wreck" has no case because the
// constructor writes that line itself.
QString featureLabel(const std::string& kind, bool german) {
    if (kind == "boat_entry") return pick(german, "Einstieg vom Boot", "Boat entry");
    if (kind == "shore_entry") return pick(german, "Einstieg vom Ufer", "Shore entry");
    if (kind == "reef") return pick(german, "Riff", "Reef");
    if (kind == "cave") return pick(german, "Höhle", "Cave");
    return QString::fromStdString(kind);
}

}  // namespace

PlaceDetailsDialog::PlaceDetailsDialog(const Json& place, const Json& visits, const MapRegion* region, bool canEdit,
                                       bool german, QWidget* parent)
    : MapDialog(text(place, "name"), nullptr, true, parent) {
    setObjectName(QStringLiteral("place_details"));
    // Both become JSON null unless the place holds a real object under that key. The is_object()
    // tests below therefore decide whether the catalog block and the personal site's actions
    // appear.
    const Json catalog = place.contains("catalog") && place["catalog"].is_object() ? place["catalog"] : Json();
    const Json site = place.contains("site") && place["site"].is_object() ? place["site"] : Json();

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // A value the place lacks takes no line: an empty label would show as a gap.
    const QString area = text(place, "region").trimmed();
    // Trimming serves only the test for a blank value; the line shows the text as stored.
    if (!area.isEmpty()) column->addWidget(line(text(place, "region"), body));

    // Both values must be JSON numbers, otherwise the place counts as having no position. A
    // coordinate of 0 is valid and is shown.
    const bool located = place.contains("latitude") && place["latitude"].is_number() && place.contains("longitude") &&
                         place["longitude"].is_number();
    if (!located) {
        column->addWidget(line(pick(german, "Keine Koordinaten hinterlegt.", "No coordinates recorded."), body));
    } else {
        const double latitude = place["latitude"].get<double>();
        const double longitude = place["longitude"].get<double>();
        // Selectable, so that the coordinates can be copied.
        auto* where = line(fiveDecimals(latitude) + QStringLiteral(", ") + fiveDecimals(longitude), body, true);
        where->setObjectName(QStringLiteral("place_coordinates"));
        column->addWidget(where);
        // The null test comes first because `region` is null when no region is open; that case and
        // a point outside the open region give the same notice.
        if (!region || !region->contains(latitude, longitude))
            column->addWidget(line(pick(german, "Für diesen Ort ist noch keine Kartenbasis gespeichert.",
                                        "No basemap is saved for this location yet."),
                                   body));
    }
    // The personal site's description takes precedence, and the catalog's is used only when that
    // one is empty. If the chosen text is blank, the fixed sentence takes its place.
    QString description = text(site, "description");
    if (description.isEmpty()) description = text(catalog, "description");
    column->addWidget(line(description.trimmed().isEmpty() ? pick(german, "Keine Beschreibung in der Quelle vorhanden.",
                                                                  "No description available in the source.")
                                                           : description,
                           body));

    if (catalog.is_object()) {
        // The online catalog's sites come from OpenStreetMap; the region package's own are a
        // selection of well-known sites.
        const bool osm = text(catalog, "id").startsWith(QLatin1String("osm:"));
        column->addWidget(
            line(osm ? pick(german,
                            "Öffentlicher Katalog · OpenStreetMap · ODbL. Angaben können fehlen oder "
                            "veraltet sein.",
                            "Public catalog · OpenStreetMap · ODbL. Information may be missing or outdated.")
                     : pick(german,
                            "Öffentlicher Katalog des Gebietspakets. Angaben können fehlen oder veraltet "
                            "sein.",
                            "Public catalog of the region package. Information may be missing or outdated."),
                 body));
        // The address belongs to the place itself, not to its catalog entry. It is shown as
        // selectable plain text and does not open anything when clicked.
        const QString source = text(place, "source_url");
        if (!source.trimmed().isEmpty()) {
            auto* link = line(source, body, true);
            link->setObjectName(QStringLiteral("place_source_url"));
            column->addWidget(link);
        }
        // Entries that are not strings are skipped, so the lines below can compare and print the
        // kinds directly.
        std::vector<std::string> kinds;
        if (catalog.contains("features") && catalog["features"].is_array())
            for (const Json& kind : catalog["features"])
                if (kind.is_string()) kinds.push_back(kind.get<std::string>());
        // The wreck line comes first wherever it stands in the list and appears once; the loop
        // after it skips that kind. In English, ["reef", "wreck", "tunnel"] gives "Feature:
        // wreck", "Feature: Reef" and "Feature: tunnel".
        if (std::find(kinds.begin(), kinds.end(), "wreck") != kinds.end())
            column->addWidget(line(pick(german, "Merkmal: Wrack", "Feature: wreck"), body));
        for (const std::string& kind : kinds)
            if (kind != "wreck")
                column->addWidget(
                    line(pick(german, "Merkmal", "Feature") + QStringLiteral(": ") + featureLabel(kind, german), body));
        if (!text(catalog, "source_note").isEmpty()) column->addWidget(line(text(catalog, "source_note"), body));
        // A warning that is not a string is shown in its JSON form rather than dropped.
        if (catalog.contains("warnings") && catalog["warnings"].is_array())
            for (const Json& warning : catalog["warnings"])
                column->addWidget(line(warning.is_string() ? QString::fromStdString(warning.get<std::string>())
                                                           : QString::fromStdString(writeJson(warning)),
                                       body));
        if (text(catalog, "coordinate_kind") == QLatin1String("object_center"))
            column->addWidget(line(pick(german, "Koordinaten bezeichnen den Objektmittelpunkt.",
                                        "Coordinates represent the object centre."),
                                   body));
    }

    auto* heading = line(pick(german, "Meine Besuche", "My visits"), body);
    QFont headingFont = heading->font();
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    column->addWidget(heading);
    // A value that is not an array is treated like an empty list, so the loop and the row
    // measurement below have at least one visit.
    if (!visits.is_array() || visits.empty()) {
        column->addWidget(line(
            pick(german, "Noch kein abgeschlossener Tauchgang zugeordnet.", "No completed dive assigned yet."), body));
    } else {
        auto* list = new QListWidget(body);
        list->setObjectName(QStringLiteral("place_visits"));
        for (const Json& visit : visits) {
            // A missing or non-array field counts as 0, so a visit without sightings still gets a
            // complete second line, such as "0 sightings · 2 buddies".
            const auto count = [&](const char* key) {
                return visit.contains(key) && visit[key].is_array() ? visit[key].size() : std::size_t(0);
            };
            auto* item = new QListWidgetItem(
                text(visit, "dive_date") + QStringLiteral(" · ") + text(visit, "dive_title") + QLatin1Char('\n') +
                QString::number(count("sightings")) + QLatin1Char(' ') + pick(german, "Sichtungen", "sightings") +
                QStringLiteral(" · ") + QString::number(count("buddies")) + QLatin1Char(' ') +
                pick(german, "Buddys", "buddies"));
            // The dive id travels with the row and is read back when the row is chosen, so the
            // answer does not depend on the row's position.
            item->setData(Qt::UserRole, text(visit, "dive_id"));
            list->addItem(item);
        }
        // Takes the first row's height for all rows, adds 8 pixels and stops at 240, after which
        // the list scrolls. With rows of 30 pixels, 3 visits give 98, while 8 would need 248 and
        // get 240.
        list->setFixedHeight(std::min<int>(240, list->sizeHintForRow(0) * int(visits.size()) + 8));
        connect(list, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
            answerWith(QStringLiteral("dive:") + item->data(Qt::UserRole).toString());
        });
        // itemActivated covers choosing a row with the keyboard, which itemClicked does not
        // report.
        connect(list, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
            answerWith(QStringLiteral("dive:") + item->data(Qt::UserRole).toString());
        });
        column->addWidget(list);
    }

    auto* actions = new QWidget(body);
    auto* flow = new FlowLayout(actions);
    // Creates one button whose object name and answer come from the same word: "plan" gives
    // "place_plan" and the answer "plan". The click handler stores the bare pointer, so `answer`
    // has to be a string literal or otherwise outlive the button. Styles other than "filled" and
    // "text" leave the button's default look.
    const auto action = [&](const QString& label, const char* answer, const char* style) {
        auto* button = new QPushButton(label, actions);
        button->setObjectName(QStringLiteral("place_") + QString::fromLatin1(answer));
        if (QLatin1String(style) == QLatin1String("filled")) button->setProperty(platform::kFilledProperty, true);
        if (QLatin1String(style) == QLatin1String("text")) button->setFlat(true);
        connect(button, &QPushButton::clicked, this, [this, answer] { answerWith(QString::fromLatin1(answer)); });
        flow->addWidget(button);
    };
    if (canEdit) {
        action(pick(german, "Für Planung wählen", "Use for planning"), "plan", "filled");
        action(pick(german, "Tauchgang zuordnen", "Assign to dive"), "assign", "outlined");
        // Editing and removing are offered only when the place carries a personal site; a pure
        // catalog entry can be planned with or assigned, but not changed.
        if (site.is_object()) {
            action(pick(german, "Bearbeiten", "Edit"), "edit", "text");
            action(pick(german, "Platz entfernen", "Remove site"), "remove", "text");
        }
    }
    column->addWidget(actions);
    setBody(body);
}

// The answer is stored before accept(), so code that reacts to the dialog's closing already finds
// it. Closing by other ways does not pass here and leaves answer_ empty.
void PlaceDetailsDialog::answerWith(const QString& answer) {
    answer_ = answer;
    accept();
}

// Only builds the question; the caller shows it, reads the result and carries out the removal.
QDialog* makeRemoveSiteQuestion(bool german, QWidget* parent) {
    QDialog* question =
        makeConfirmDialog(pick(german, "Eigenen Platz entfernen?", "Remove personal site?"),
                          pick(german, "Bestehende Tauchgänge und ihre historischen Ortsangaben bleiben erhalten.",
                               "Existing dives and their historical site details are retained."),
                          pick(german, "Abbrechen", "Cancel"), pick(german, "Entfernen", "Remove"), parent);
    question->setObjectName(QStringLiteral("remove_site_question"));
    return question;
}

}  // namespace thalassix
