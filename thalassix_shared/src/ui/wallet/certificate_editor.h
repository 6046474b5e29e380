#pragma once
// The modal dialog that adds a certification or edits its fields: it checks
// the form, hands the trimmed values to the wallet page's save function and
// closes once they are stored; a failed save keeps the input and shows why.

#include "core/json.h"
#include "ui/shell/editor_frame.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QWidget;

namespace thalassix {

class CertificateEditor : public EditorFrame {
    Q_OBJECT
public:
    // Stores the field map; fails with the error the dialog shows.
    using SaveFunction = std::function<QCoro::Task<void>(Json fields)>;

    // The certification's field keys in the order the form shows them.
    static const std::vector<const char*>& fieldKeys();

    CertificateEditor(bool german, std::optional<Json> certification, SaveFunction save, QWidget* parent = nullptr);

    // The map the save function gets: `id` when editing, then the seven trimmed fields.
    Json fieldMap() const;
    // Checks every field and shows the messages below them; true when all pass.
    bool validate();
    // The Save action: validate, then store.
    QCoro::Task<void> save();

protected:
    void busyChanged() override;

private:
    struct Field {
        const char* key;
        QWidget* input;
        QLabel* message;
    };

    QString valueOf(const Field& field) const;

    const bool german_;
    const std::optional<Json> certification_;
    const SaveFunction save_;
    std::vector<Field> fields_;
};

// True for a YYYY-MM-DD text that names a real calendar day.
bool isBrevetDate(const QString& text);

}  // namespace thalassix
