#pragma once
// The details of one place of the map screen: where it is, what its source says, the completed
// dives at it, and the actions (plan, assign, open a visit, edit or remove a personal site),
// answered as one text; and the question before a personal site is removed.

#include "core/json.h"
#include "ui/map/map_dialog.h"

#include <QCoro/QCoroTask>

#include <optional>

class QDialog;

namespace thalassix {

class MapRegion;

class PlaceDetailsDialog : public MapDialog {
    Q_OBJECT
public:
    // `visits`: the visit rows of the place; `region`: the open region or none.
    PlaceDetailsDialog(const Json& place, const Json& visits, const MapRegion* region, bool canEdit, bool german,
                       QWidget* parent = nullptr);

    // "plan", "assign", "edit", "remove" or "dive:" and a dive id; none when closed otherwise.
    const std::optional<QString>& answer() const { return answer_; }
    void answerWith(const QString& answer);

private:
    std::optional<QString> answer_;
};

// The removal question: true only for "Entfernen" / "Remove".
QDialog* makeRemoveSiteQuestion(bool german, QWidget* parent);

}  // namespace thalassix
