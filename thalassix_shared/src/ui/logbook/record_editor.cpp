// The record editor's form, its initial state from the row and its save.

#include "ui/logbook/record_editor.h"
#include "ui/shell/widget_helpers.h"
#include "ui/toggle_switch.h"

#include "core/errors.h"
#include "core/fingerprint.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {
namespace {

// This is the order of the entries in the type list. "text" stands first because index 0 is what
// the list falls back to for a kind it does not know.
const char* const kFieldKinds[] = {"text", "decimal", "integer", "boolean", "date"};

// A missing or null member gives an empty string, so a new record starts with blank inputs. A
// string comes without JSON quotes and other values as their JSON text, so a stored 12 shows as
// 12.
QString memberText(const Json& row, const char* key) {
    const auto found = row.find(key);
    if (found == row.end() || found->is_null()) return QString();
    if (found->is_string()) return toQString(found->get<std::string>());
    return toQString(writeJson(*found));
}

// 1 when the row has no such column, as new records start.
bool flagOf(const Json& row, const char* key) {
    // Once a value is stored, only the number 1 counts as set: 0, 2, the string "1" and a JSON
    // true all give false.
    const auto found = row.find(key);
    if (found == row.end() || found->is_null()) return true;
    return found->is_number() && found->get<double>() == 1;
}

// A string id is what marks a row as stored. Without one the editor treats the record as new, in
// its title, in the type choice and in the payload.
std::optional<std::string> idOf(const Json& row) {
    const auto found = row.find("id");
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The record kind completes the text key of a new record, so "profile" looks up "add_profile".
QString titleOf(const QString& kind, const Json& row, const Strings& strings) {
    if (idOf(row)) return strings["edit"];
    return strings[QStringLiteral("add_") + kind];
}

}  // namespace

// The state members are read from the row first, then the widgets for the record kind are built,
// and refresh() at the end copies the state into them. A record that is none or not a JSON object
// becomes an empty row, which opens the form for a new one.
RecordEditor::RecordEditor(QString recordKind, SharedSnapshot snapshot, std::optional<Json> record,
                           const Strings& strings, SaveCallback onSave, QWidget* parent)
    : EditorFrame(QString(), strings, parent),
      recordKind_(std::move(recordKind)),
      snapshot_(std::move(snapshot)),
      row_(record && record->is_object() ? *record : Json::object()),
      onSave_(std::move(onSave)) {
    setObjectName(QStringLiteral("record_editor"));
    setTitle(titleOf(recordKind_, row_, strings));
    const std::optional<std::string> id = idOf(row_);
    // Taken once, from the snapshot the form was opened with, and sent back unchanged in the
    // payload as the state this edit started from.
    expectedBase_ = editFingerprint(snapshot_, recordKind_.toStdString(), id);
    kind_ = row_.contains("kind") && row_["kind"].is_string() ? toQString(row_["kind"].get<std::string>())
                                                              : QStringLiteral("text");
    all_ = flagOf(row_, "show_all");
    active_ = flagOf(row_, "active");
    if (id) {
        // Links whose field_id is not a string are skipped. The others keep their snapshot order
        // in fields_.
        for (const Json& link : records(snapshot_, "profile_fields")) {
            if (link.value("profile_id", Json()) == Json(*id) && link.contains("field_id") &&
                link["field_id"].is_string())
                fields_.push_back(link["field_id"].get<std::string>());
        }
    }

    addInput("name");
    if (recordKind_ == QLatin1String("equipment")) {
        addInput("category");
        addInput("serial");
        addInput("notes");
    } else if (recordKind_ == QLatin1String("field")) {
        auto* typeLabel = new QLabel(strings["type"], this);
        form()->addWidget(typeLabel);
        typeChoice_ = new QComboBox(this);
        typeChoice_->setObjectName(QStringLiteral("type"));
        for (const char* kind : kFieldKinds) {
            // Only the label of "date" has a different text key. The item data stays "date", and
            // that is what kind_ receives.
            const char* key = std::string_view(kind) == "date" ? "date_type" : kind;
            typeChoice_->addItem(strings[key], QString::fromLatin1(kind));
        }
        // findData gives -1 for an unknown kind, which max turns into 0. The signal is connected
        // only afterwards, so this first selection does not overwrite kind_.
        typeChoice_->setCurrentIndex(std::max(0, typeChoice_->findData(kind_)));
        // The type of a stored field cannot change.
        typeChoice_->setEnabled(!id);
        connect(typeChoice_, &QComboBox::currentIndexChanged, this, [this] {
            kind_ = typeChoice_->currentData().toString();
            refresh();
        });
        form()->addWidget(typeChoice_);
        addInput("unit");
        activeSwitch_ = new ToggleSwitch(strings["active"], this);
        activeSwitch_->setObjectName(QStringLiteral("active"));
        connect(activeSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
            active_ = on;
            refresh();
        });
        form()->addWidget(activeSwitch_);
    } else if (recordKind_ == QLatin1String("profile")) {
        allSwitch_ = new ToggleSwitch(strings["all_fields"], this);
        allSwitch_->setObjectName(QStringLiteral("all_fields"));
        connect(allSwitch_, &ToggleSwitch::toggled, this, [this](bool on) {
            all_ = on;
            refresh();
        });
        form()->addWidget(allSwitch_);
        fieldList_ = new QWidget(this);
        auto* list = new QVBoxLayout(fieldList_);
        list->setContentsMargins(12, 0, 0, 0);
        for (const Json& field : records(snapshot_, "fields")) {
            const std::optional<std::string> fieldId = idOf(field);
            if (!fieldId) continue;
            auto* box = new QCheckBox(literalText(memberText(field, "name")), fieldList_);
            box->setObjectName(QStringLiteral("field_") + toQString(*fieldId));
            // The id is captured by value because the lambda outlives the loop. A newly ticked
            // field goes to the end of fields_, and the lookup keeps it from being added twice.
            connect(box, &QCheckBox::toggled, this, [this, fieldId = *fieldId](bool on) {
                const auto at = std::find(fields_.begin(), fields_.end(), fieldId);
                if (on && at == fields_.end()) fields_.push_back(fieldId);
                if (!on && at != fields_.end()) fields_.erase(at);
                refresh();
            });
            list->addWidget(box);
            fieldBoxes_.emplace_back(*fieldId, box);
        }
        form()->addWidget(fieldList_);
    }
    form()->addStretch();
    connect(this, &EditorFrame::saveRequested, this, [this] { save(); });
    // Must follow the building of the boxes, since it sets their first check marks from fields_.
    refresh();
}

// One key serves as text key, row member, object name and index in inputs_, where payload() later
// finds the input.
QLineEdit* RecordEditor::addInput(const char* key) {
    auto* label = new QLabel(strings()[key], this);
    form()->addWidget(label);
    auto* input = new QLineEdit(memberText(row_, key), this);
    input->setObjectName(QString::fromLatin1(key));
    label->setBuddy(input);
    form()->addWidget(input);
    inputs_.insert(QString::fromLatin1(key), input);
    return input;
}

// Copies the state into whichever switches this record kind has. The signal blockers are needed
// because the toggled handlers call refresh() themselves.
void RecordEditor::refresh() {
    if (activeSwitch_) {
        const QSignalBlocker block(activeSwitch_);
        activeSwitch_->setChecked(active_);
    }
    if (allSwitch_) {
        const QSignalBlocker block(allSwitch_);
        allSwitch_->setChecked(all_);
        // Hiding the list leaves fields_ untouched, so switching back shows the same selection.
        fieldList_->setVisible(!all_);
        for (auto& [id, box] : fieldBoxes_) {
            const QSignalBlocker blockBox(box);
            box->setChecked(std::find(fields_.begin(), fields_.end(), id) != fields_.end());
        }
    }
}

// Built from the inputs and the state members, not from row_, of which only the id is carried
// over.
Json RecordEditor::payload() const {
    Json record = Json::object();
    if (const auto id = idOf(row_)) record["id"] = *id;
    const QString name = inputs_.value(QStringLiteral("name"))->text().trimmed();
    // The name is trimmed before the check, so one made of spaces fails like an empty one.
    require(!name.isEmpty(), "name_required");
    record["name"] = toStd(name);
    if (recordKind_ == QLatin1String("equipment")) {
        // These texts are sent as typed, untrimmed, unlike the name and the unit.
        for (const char* key : {"category", "serial", "notes"})
            record[key] = toStd(inputs_.value(QString::fromLatin1(key))->text());
    } else if (recordKind_ == QLatin1String("field")) {
        record["kind"] = toStd(kind_);
        record["unit"] = toStd(inputs_.value(QStringLiteral("unit"))->text().trimmed());
        record["active"] = active_ ? 1 : 0;
    } else if (recordKind_ == QLatin1String("profile")) {
        record["show_all"] = all_ ? 1 : 0;
        Json fields = Json::array();
        // Sends the ids from fields_ rather than from the boxes, so a linked id that has no box in
        // the list is kept as well.
        for (const std::string& id : fields_) fields.push_back(id);
        // The links are sent while all fields are shown too, so they stay stored.
        return Json{{"profile", record}, {"fields", fields}, {"_expected_base", expectedBase_}};
    }
    // Equipment and field records carry the base among their own members, whereas a profile has it
    // beside the record.
    record["_expected_base"] = expectedBase_;
    return record;
}

QCoro::Task<void> RecordEditor::save() {
    // A blank name hands the focus to the name input.
    auto saving = submit(
        [this] {
            // Set before payload() runs, because a throw there skips the lines below. The name is
            // the only input it checks, and the reset afterwards keeps a later failure from
            // pointing at it.
            setFailedInput(inputs_.value(QStringLiteral("name")));
            Json body = payload();
            setFailedInput(nullptr);
            return body;
        },
        onSave_);
    co_await saving;
}

}  // namespace thalassix
