#pragma once
// The logbook's list of dives as Qt builds long lists: a model over the shared
// snapshot's dive rows, filtered by the search inside the model, and a view
// that paints only the tiles in sight with one delegate. The filter runs once
// per change of the search text over lower-cased texts made once per snapshot
// (on a worker, unless they are short), in slices bounded by the text they look
// through, so that the window keeps answering whatever the notes hold; a newer
// text or snapshot ends the pass that runs and starts its own.

#include "core/json.h"
#include "core/strings.h"
#include "ui/shell/home_context.h"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <memory>
#include <vector>

class QTimer;
template <typename T>
class QFutureWatcher;

namespace thalassix {

// What a dive tile shows: the title and the two subtitle lines.
struct DiveTileTexts {
    QString title;
    QString dateLine;     // date · status
    QString measureLine;  // depth  /  duration
    bool planned = false;
};

DiveTileTexts diveTileTexts(const Json& dive, const Strings& strings);

class DiveListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { DateLineRole = Qt::UserRole + 1, MeasureLineRole, PlannedRole, IdRole };

    explicit DiveListModel(QObject* parent = nullptr);
    ~DiveListModel() override;

    // The snapshot whose dives the list shows; the same snapshot again changes nothing.
    void setSnapshot(const SharedSnapshot& snapshot);
    void setStrings(const Strings& strings);
    // The search text; the rows follow once its pass has run.
    void setSearch(const QString& search);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The dive row of a shown row, as the snapshot holds it.
    const Json& dive(int row) const;
    // The number of dives of the shown snapshot, filtered or not.
    int diveCount() const { return static_cast<int>(shownDives_.size()); }
    // A filter pass is still running: the rows are those of the previous text or snapshot.
    bool filtering() const;

    // The longest a slice of a filter pass holds the event loop.
    static constexpr int kSliceMs = 8;
    // The most text (characters) one slice looks through, however fast the clock says it went.
    static constexpr qsizetype kSliceCharacters = qsizetype(1) << 20;
    // Search texts are made on the window's thread only while the rows that need them hold
    // at most this much text (bytes); more is made on a worker.
    static constexpr std::size_t kInlineTextBytes = 64 * 1024;

signals:
    // The shown rows changed (a new snapshot or a finished filter pass).
    void rowsReplaced();

private:
    struct Pass;
    struct Texts;

    void startPass();
    void runSlice();
    void finishPass();
    // The search texts of the wanted snapshot: those of rows the former one shared, the rest made.
    void prepareTexts();
    void makeMissingTexts();
    void takeMadeTexts();

    Strings strings_;
    SharedSnapshot shown_;
    std::vector<const Json*> shownDives_;
    QString shownNeedle_;
    std::vector<int> rows_;  // indices into shownDives_
    // The shown rows' dives, in row order.
    std::vector<const Json*> visible_;

    SharedSnapshot wanted_;
    QString wantedNeedle_;
    // The lower-cased search texts of the wanted snapshot's dives.
    std::shared_ptr<Texts> texts_;
    // The worker that makes texts, and the rows it makes them for (kept alive until they are taken).
    QFutureWatcher<std::vector<QString>>* making_;
    std::vector<std::shared_ptr<const Json>> makingRows_;
    std::unique_ptr<Pass> pass_;
    QTimer* slice_;
};

// The view: one row per shown dive, painted by `DiveTileDelegate` within the
// home screen's body column. A click on a tile or Return, Enter or Space on the
// current one opens the dive; its menu button, a right click, the menu key or
// Shift+F10 open its menu. Tab and Shift+Tab walk the tiles, and leave the list
// at its ends.
class DiveListView : public QListView {
    Q_OBJECT
public:
    explicit DiveListView(QWidget* parent = nullptr);

    // Where the tile of `row` and its menu button lie in the viewport.
    QRect tileRect(int row) const;
    // The free room below the last tile: the screen keeps it as high as what floats over the list's end.
    void setBottomRoom(int pixels);
    int bottomRoom() const { return bottomRoom_; }
    // The keyboard's scrolling (arrows, Page Down, End, Tab) keeps the current tile clear of what
    // floats over the list's end, as the wheel does.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QRect menuButtonRect(int row) const;

signals:
    void openRequested(int row);
    void menuRequested(int row, QPoint globalPosition);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void updateGeometries() override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void requestMenu(int row);
    void setHovered(int row, bool onButton);

    int pressedRow_ = -1;
    int bottomRoom_;
};

class DiveTileDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Room of the body column: at most this wide, centred, with this margin at each side.
    static constexpr int kColumnMaxWidth = 1180;
    static constexpr int kColumnMargin = 20;
    static constexpr int kGap = 6;  // between two tiles
    static constexpr int kMenuButtonSize = 30;

    explicit DiveTileDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // The card of one row within its item rectangle; the menu button within the card.
    static QRect cardRect(const QRect& itemRect);
    static QRect menuButtonRect(const QRect& card);
    // The height of one card for a view's font.
    static int cardHeight(const QFont& font);

    // The row under the pointer and whether it is over the menu button, for the hover look.
    void setHovered(int row, bool onButton) {
        hoveredRow_ = row;
        hoveredButton_ = onButton;
    }

private:
    int hoveredRow_ = -1;
    bool hoveredButton_ = false;
};

}  // namespace thalassix
