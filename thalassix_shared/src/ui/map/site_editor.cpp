// The personal site editor: inputs to the "site" operation's field map, its save and its failures.

#include "ui/map/site_editor.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "map/map_store.h"
#include "ui/map/flow_layout.h"
#include "ui/map/map_error_text.h"
#include "ui/shell/widget_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {

namespace {

// A coordinate that does not read as a number.
class NumberFormatFailure : public std::runtime_error {
public:
    NumberFormatFailure() : std::runtime_error("number format") {}
};

// Integers are tested before the general number case, because is_number() is true for them too and
// they should not pass through the double writer. Null, booleans, arrays and objects give an empty
// string, so a site stored without a latitude opens with a blank input.
QString textOf(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    if (value.is_number_integer()) return QString::number(value.get<std::int64_t>());
    if (value.is_number()) return QString::fromStdString(writeDouble(value.get<double>()));
    return {};
}

Json coordinate(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return nullptr;
    QString number = trimmed;
    number.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (!ok) throw NumberFormatFailure();
    return value;
}

QLineEdit* field(const QString& label, const QString& text, QVBoxLayout* column, QWidget* parent) {
    auto* caption = new QLabel(label, parent);
    column->addWidget(caption);
    auto* edit = new QLineEdit(text, parent);
    edit->setAccessibleName(label);
    caption->setBuddy(edit);
    column->addWidget(edit);
    return edit;
}

}  // namespace

// The order matters: the constructor pairs these keys with its labels by index, and refresh()
// pairs them with chips_ the same way. A new key needs a label at the same position, or the loop
// would read past the labels.
const std::vector<std::string>& SiteEditor::featureKeys() {
    static const std::vector<std::string> keys{"wreck", "reef", "cave", "shore", "boat", "other"};
    return keys;
}

SiteEditor::SiteEditor(bool german, std::optional<Json> site, Save onSave, QWidget* parent)
    : MapDialog(pick(german, "Eigener Tauchplatz", "Personal dive site"), nullptr, true, parent),
      german_(german),
      site_(std::move(site)),
      onSave_(std::move(onSave)) {
    setObjectName(QStringLiteral("site_editor"));
    const Json row = site_.value_or(Json::object());
    const auto value = [&](const char* key) { return row.contains(key) ? textOf(row[key]) : QString(); };
    // Entries that are not strings are dropped. A string key outside featureKeys() gets no chip
    // but stays in features_, so saving hands it back unchanged.
    if (row.contains("features") && row["features"].is_array())
        for (const Json& key : row["features"])
            if (key.is_string()) features_.push_back(key.get<std::string>());

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    name_ = field(QStringLiteral("Name"), value("name"), column, body);
    name_->setObjectName(QStringLiteral("site_name"));
    region_ = field(QStringLiteral("Region"), value("region"), column, body);
    region_->setObjectName(QStringLiteral("site_region"));
    auto* caption = new QLabel(pick(german, "Beschreibung", "Description"), body);
    column->addWidget(caption);
    description_ = new QPlainTextEdit(value("description"), body);
    description_->setObjectName(QStringLiteral("site_description"));
    description_->setAccessibleName(caption->text());
    description_->setTabChangesFocus(true);
    description_->setFixedHeight(description_->fontMetrics().lineSpacing() * 3 + 16);
    column->addWidget(description_);
    latitude_ = field(pick(german, "Breitengrad (optional)", "Latitude (optional)"), value("latitude"), column, body);
    latitude_->setObjectName(QStringLiteral("site_latitude"));
    latitude_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    longitude_ = field(pick(german, "Längengrad (optional)", "Longitude (optional)"), value("longitude"), column, body);
    longitude_->setObjectName(QStringLiteral("site_longitude"));
    longitude_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    auto* note = new WrappedLabel(pick(german, "Ohne Koordinaten erscheint der Platz nur in der Liste.",
                                       "Without coordinates the site appears only in the list."),
                                  body);
    note->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(note);

    auto* chips = new QWidget(body);
    auto* flow = new FlowLayout(chips);
    const std::vector<std::pair<const char*, const char*>> labels{{"Wrack", "Wreck"}, {"Riff", "Reef"},
                                                                  {"Höhle", "Cave"},  {"Ufer", "Shore"},
                                                                  {"Boot", "Boat"},   {"Sonstiges", "Other"}};
    for (std::size_t i = 0; i < featureKeys().size(); ++i) {
        auto* chip = new QPushButton(pick(german, labels[i].first, labels[i].second), chips);
        chip->setObjectName(QStringLiteral("site_feature_") + QString::fromStdString(featureKeys()[i]));
        chip->setCheckable(true);
        const std::string key = featureKeys()[i];
        // clicked() comes from the user's press and not from setChecked(), so a checked state set
        // by code cannot call toggleFeature() again.
        connect(chip, &QPushButton::clicked, this, [this, key] { toggleFeature(key); });
        flow->addWidget(chip);
        chips_.push_back(chip);
    }
    column->addWidget(chips);

    errorLine_ = new WrappedLabel(QString(), body);
    errorLine_->setObjectName(QStringLiteral("site_error"));
    errorLine_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    column->addWidget(errorLine_);
    saveButton_ = new QPushButton(pick(german, "Speichern", "Save"), body);
    saveButton_->setObjectName(QStringLiteral("site_save"));
    saveButton_->setProperty(platform::kFilledProperty, true);
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    column->addWidget(saveButton_, 0, Qt::AlignRight);
    setBody(body);
    // Runs last because it touches every input, the chips, the error line and the save button,
    // whose pointers have no value before they are created above.
    refresh();
}

// New keys go to the end, so features_ keeps the order of the clicks: from reef, a click on wreck
// gives reef, wreck, and a second click on reef leaves wreck. During a save the click is dropped,
// since the payload has already been gathered.
void SiteEditor::toggleFeature(const std::string& key) {
    if (saving_) return;
    const auto found = std::find(features_.begin(), features_.end(), key);
    if (found == features_.end())
        features_.push_back(key);
    else
        features_.erase(found);
    refresh();
}

Json SiteEditor::fields() const {
    Json fields = Json::object();
    if (site_) {
        fields["id"] = site_->value("id", std::string());
        // The token comes from the row the editor was opened with, not from the inputs, so typing
        // does not change it.
        fields["_expected_base"] = mapSiteToken(*site_);
    }
    fields["name"] = name_->text().toStdString();
    fields["region"] = region_->text().toStdString();
    fields["description"] = description_->toPlainText().toStdString();
    fields["features"] = Json(features_);
    fields["latitude"] = coordinate(latitude_->text());
    fields["longitude"] = coordinate(longitude_->text());
    return fields;
}

// Gathers the fields, waits for onSave_ and closes the dialog on success. A failed save ends in
// error_ and not in the returned task, which is why the button's handler can drop that task.
QCoro::Task<void> SiteEditor::save() {
    if (saving_) co_return;
    // The dialog can be destroyed during the wait; the coroutine then goes on, and members may be
    // touched after it only once this pointer has been checked.
    const QPointer<SiteEditor> self(this);
    // Set before the wait, so a second click during it returns at the top and onSave_ is not
    // called twice.
    saving_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    bool numberFormat = false;
    try {
        // Called inside the try so that a bad coordinate lands in the handler below and onSave_ is
        // not reached.
        Json payload = fields();
        auto saving = onSave_(std::move(payload));
        co_await saving;
    } catch (const NumberFormatFailure&) {
        numberFormat = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Lowered before accept(), so leavingBlocked() no longer answers true when the dialog closes.
    saving_ = false;
    if (!failure && !numberFormat) {
        refresh();
        accept();
        co_return;
    }
    error_ = numberFormat
                 ? pick(german_, "Koordinaten als Dezimalzahlen eingeben.", "Enter coordinates as decimal numbers.")
                 : mapErrorText(failure, german_);
    refresh();
}

void SiteEditor::refresh() {
    setClosable(!saving_);
    for (QLineEdit* edit : {name_, region_, latitude_, longitude_}) edit->setReadOnly(saving_);
    description_->setReadOnly(saving_);
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        chips_[i]->setEnabled(!saving_);
        setChipSelected(chips_[i], std::find(features_.begin(), features_.end(), featureKeys()[i]) != features_.end());
    }
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    saveButton_->setEnabled(!saving_);
}

}  // namespace thalassix
