#pragma once
// The dive editor: the dive's fields, status and profile, the context block with
// the ballast assistant, custom fields, cylinders, equipment and notes, and its
// save through the core operation "dive".

#include "core/dive_context.h"
#include "core/json.h"
#include "ui/shell/editor_frame.h"

#include <QCoro/QCoroTask>

#include <QFrame>
#include <QMap>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace thalassix {

class NoteEdit;

// The collapsible block of the dive context and the ballast evidence. Keeps its
// own inputs and reports a draft map on every change.
class DiveContextEditor : public QFrame {
    Q_OBJECT
public:
    DiveContextEditor(const Json& context, const SharedSnapshot* snapshot, const Strings& strings, bool planned,
                      std::optional<QString> diveId, std::function<void(Json)> onChanged, QWidget* parent = nullptr);

    void setEditable(bool editable);
    void setPlanned(bool planned);
    // What the block's inputs hold (built first, where the block was never opened).
    Json draft();
    QLineEdit* input(const char* key) {
        build();
        return inputs_.value(QString::fromLatin1(key));
    }

private:
    void changed();
    void refresh();
    // The inputs of the block's body, made once.
    void build();
    // The evidence card for the current draft, not yet placed.
    QFrame* buildEvidence();
    QString fieldLabel(const char* key) const;

    const Json context_;  // the dive's context as stored, the inputs' first state
    const SharedSnapshot* snapshot_;
    const Strings strings_;
    const std::optional<QString> diveId_;
    const std::function<void(Json)> onChanged_;
    bool editable_ = true;
    bool planned_ = false;
    QMap<QString, QLineEdit*> inputs_;
    QComboBox* water_ = nullptr;
    QComboBox* feedback_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QWidget* body_ = nullptr;
    QFrame* evidence_ = nullptr;
    std::optional<std::vector<DiveExperience>> experiences_;  // of the other dives, made at the first card
    QString evidenceText_;                                    // what the shown card says
    bool insideCard_ = false;                                 // a redraw asked for by a button of the card
};

class DiveEditor : public EditorFrame {
    Q_OBJECT
public:
    // `dive` none for a new dive; `place` a map place (only a new dive uses it).
    DiveEditor(SharedSnapshot snapshot, std::optional<Json> dive, bool planned, std::optional<Json> place,
               const Strings& strings, SaveCallback onSave, QWidget* parent = nullptr);
    ~DiveEditor() override;

    const std::string& expectedBase() const { return expectedBase_; }
    // The payload that Save would hand over now, checked in the save's order; throws the first code.
    Json payload();

    QCoro::Task<void> save();

    QLineEdit* input(const QString& key) const { return inputs_.value(key); }
    DiveContextEditor* contextBlock() const { return contextBlock_; }
    QPushButton* addCylinderButton() const { return addCylinder_; }
    const Json& values() const { return values_; }

private:
    void busyChanged() override { refresh(); }

    struct Tank {
        Json row;
        QFrame* card = nullptr;
        QLabel* heading = nullptr;
        QMap<QString, QLineEdit*> inputs;
        QComboBox* role = nullptr;
    };

    void refresh();
    QLineEdit* addInput(const QString& key, const QString& label, QVBoxLayout* into, bool numeric = false);
    void addTank(Json row);
    // Names each number input as it parses it (the input of a failure).
    Json tankData(const Tank& tank);
    std::vector<Json> visibleFields() const;

    const SharedSnapshot snapshot_;
    const Json row_;
    const SaveCallback onSave_;
    std::optional<Json> place_;
    std::string expectedBase_;
    QString initialDuration_;

    QMap<QString, QLineEdit*> inputs_;
    NoteEdit* notes_ = nullptr;
    Json values_ = Json::object();
    std::vector<Tank*> tanks_;
    std::vector<std::string> equipment_;
    QString profile_;
    QString status_;
    std::optional<Json> contextDraft_;

    QComboBox* statusChoice_ = nullptr;
    QComboBox* profileChoice_ = nullptr;
    DiveContextEditor* contextBlock_ = nullptr;
    QWidget* fieldsBox_ = nullptr;
    QVBoxLayout* fieldsLayout_ = nullptr;
    QString fieldsShape_;  // the shown fields, groups and labels, to tell whether they changed
    struct BooleanBox {
        std::string field;
        QString name;
        QCheckBox* box = nullptr;
    };
    std::vector<BooleanBox> booleanBoxes_;
    QVBoxLayout* tankLayout_ = nullptr;
    QPushButton* addCylinder_ = nullptr;
};

}  // namespace thalassix
