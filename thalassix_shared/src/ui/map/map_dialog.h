#pragma once
// The one frame of the map dialogs: a title row with a close button, the body in a vertical
// scroll area, 12 units from the window's edges, at most 680 wide and 740 high and otherwise as
// tall as its content. While not closable, the cross is disabled and the dialog cannot be left.

#include "ui/shell/guarded_dialog.h"

#include <QSize>
#include <QString>

class QLabel;
class QScrollArea;
class QToolButton;

namespace thalassix {

class ContentFit;

class MapDialog : public GuardedDialog {
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 680;
    static constexpr int kMaxHeight = 740;
    static constexpr int kInset = 12;

    MapDialog(const QString& title, QWidget* body, bool closable, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    // The body, owned by the frame; a new one replaces (and deletes) the former.
    void setBody(QWidget* body);
    QWidget* body() const;
    bool closable() const { return closable_; }
    void setClosable(bool closable);
    bool leavingBlocked() const override { return !closable_; }
    // A fixed size in place of the content's height (still within the window).
    void setPreferredSize(QSize size) { preferred_ = size; }

    // Sizes the dialog to its content within its limits and the window's; while shown it follows
    // its content by itself (a new error line grows it, only content beyond the limits scrolls).
    void fitToContent();
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // The size for `width` (0: the widest the limits allow), as tall as the content needs.
    QSize fittedSize(int width) const;

    QLabel* title_;
    QToolButton* close_;
    QScrollArea* scroll_;
    bool closable_ = true;
    QSize preferred_;
    ContentFit* fit_;
};

}  // namespace thalassix
