#pragma once
// The dialog in which the diver chooses or records one sighting of a dive: a species of the
// region, an earlier sighting, a species of the optional online name lookup, or an unknown
// sighting in the diver's own words; then the label, an optional count, a note and the
// uncertainty mark. It closes with the completed sighting map, or with nothing.

#include "core/json.h"
#include "map/catalog_records.h"
#include "ui/shell/guarded_dialog.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace thalassix {

class GbifSpeciesSearch;

class SightingDialog : public GuardedDialog {
    Q_OBJECT
public:
    // `regionSpecies`: the species of the opened region the dive's place lies in, or none;
    // `history`: the diver's saved sightings; `initial`: the sighting being edited, or none.
    // Without `lookup` the dialog makes its own online lookup from the configured settings.
    SightingDialog(bool german, std::optional<std::vector<MapSpecies>> regionSpecies, Json history,
                   std::optional<Json> initial, std::unique_ptr<GbifSpeciesSearch> lookup = nullptr,
                   QWidget* parent = nullptr);
    ~SightingDialog() override;

    bool leavingBlocked() const override { return false; }

    // The completed sighting once the dialog closed accepted.
    const std::optional<Json>& sighting() const { return sighting_; }
    const std::optional<Json>& selected() const { return selected_; }
    const std::vector<MapSpecies>& onlineResults() const { return onlineResults_; }
    bool lookupRunning() const { return loading_; }
    const std::optional<QString>& onlineError() const { return onlineError_; }
    const std::optional<QString>& acceptError() const { return acceptError_; }

    void select(Json candidate);
    // Reaction to a change of the search text or of the online lookup box.
    void changed();
    // Checks the input and closes with the sighting, or shows why not.
    void acceptSighting();

    // The candidate of an unknown sighting for the current search text.
    Json unknownCandidate() const;

private:
    void build();
    void refresh();
    void rebuildLocal();
    void rebuildOnline();
    QCoro::Task<void> runLookup(int generation);
    QString pick(const char* de, const char* en) const;

    bool german_;
    std::optional<std::vector<MapSpecies>> regionSpecies_;
    Json history_;
    std::unique_ptr<GbifSpeciesSearch> lookup_;
    std::optional<Json> selected_;
    std::optional<Json> sighting_;
    bool onlineLookup_ = false;
    std::vector<MapSpecies> onlineResults_;
    bool loading_ = false;
    bool uncertain_ = true;
    std::optional<QString> onlineError_;
    std::optional<QString> acceptError_;
    int generation_ = 0;
    QString listedFor_ = QStringLiteral("\n");  // what the candidate lists were built for

    QTimer* debounce_ = nullptr;
    QLineEdit* search_ = nullptr;
    QVBoxLayout* localList_ = nullptr;
    QCheckBox* online_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* onlineErrorLabel_ = nullptr;
    QWidget* onlineRows_ = nullptr;
    QVBoxLayout* onlineList_ = nullptr;
    QWidget* editor_ = nullptr;
    QLineEdit* label_ = nullptr;
    QLabel* scientific_ = nullptr;
    QLineEdit* count_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QCheckBox* uncertainBox_ = nullptr;
    QLabel* acceptErrorLabel_ = nullptr;
};

}  // namespace thalassix
