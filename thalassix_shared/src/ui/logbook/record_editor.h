#pragma once
// The editor of one equipment item, custom field definition or profile: a new
// record or a row of the snapshot, saved through the core operation of the
// same name with the edit fingerprint taken when the editor opened.

#include "core/json.h"
#include "ui/shell/editor_frame.h"

#include <QCoro/QCoroTask>

#include <QMap>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace thalassix {

class ToggleSwitch;

class RecordEditor : public EditorFrame {
    Q_OBJECT
public:
    // `recordKind`: "equipment", "field" or "profile"; `record` none for a new record.
    RecordEditor(QString recordKind, SharedSnapshot snapshot, std::optional<Json> record, const Strings& strings,
                 SaveCallback onSave, QWidget* parent = nullptr);

    const std::string& expectedBase() const { return expectedBase_; }
    // The payload that Save would hand over now; DataValidationException("name_required") on a blank name.
    Json payload() const;

    QCoro::Task<void> save();

private:
    void refresh();
    QLineEdit* addInput(const char* key);

    const QString recordKind_;
    const SharedSnapshot snapshot_;
    const Json row_;
    const SaveCallback onSave_;

    QMap<QString, QLineEdit*> inputs_;
    std::vector<std::string> fields_;  // linked field ids, in the order they were linked
    QString kind_;
    bool all_ = true;
    bool active_ = true;
    std::string expectedBase_;

    QComboBox* typeChoice_ = nullptr;
    ToggleSwitch* activeSwitch_ = nullptr;
    ToggleSwitch* allSwitch_ = nullptr;
    QWidget* fieldList_ = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> fieldBoxes_;
};

}  // namespace thalassix
