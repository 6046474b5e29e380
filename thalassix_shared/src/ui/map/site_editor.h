#pragma once
// The personal site editor: name, region, description, optional coordinates and the site's
// features; the save hands the field map (with the edit fingerprint of an existing site) to
// the map screen's save function and shows failures in its own error line.

#include "core/json.h"
#include "ui/map/map_dialog.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace thalassix {

class SiteEditor : public MapDialog {
    Q_OBJECT
public:
    using Save = std::function<QCoro::Task<void>(Json fields)>;

    static const std::vector<std::string>& featureKeys();

    // `site`: the personal site row of the map snapshot (with decoded `features`); none for a new site.
    SiteEditor(bool german, std::optional<Json> site, Save onSave, QWidget* parent = nullptr);

    bool saving() const { return saving_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<std::string>& features() const { return features_; }
    void toggleFeature(const std::string& key);

    // The field map of the inputs; throws a number-format failure for a coordinate that is no number.
    Json fields() const;
    QCoro::Task<void> save();

    bool leavingBlocked() const override { return saving_; }

private:
    void refresh();

    bool german_;
    std::optional<Json> site_;
    Save onSave_;
    std::vector<std::string> features_;
    bool saving_ = false;
    std::optional<QString> error_;

    QLineEdit* name_;
    QLineEdit* region_;
    QPlainTextEdit* description_;
    QLineEdit* latitude_;
    QLineEdit* longitude_;
    std::vector<QPushButton*> chips_;
    QLabel* errorLine_;
    QPushButton* saveButton_;
};

}  // namespace thalassix
