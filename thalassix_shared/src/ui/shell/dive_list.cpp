// The logbook's dive list: the model with its sliced search filter, the view
// and the delegate that paints one dive tile.

#include "ui/shell/dive_list.h"

#include "core/util.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace thalassix {
namespace {

constexpr int kListTopSpace = 8;      // above the first tile
constexpr int kListBottomSpace = 96;  // after the last tile until the screen says what floats there
constexpr int kTileAvatar = 40;
constexpr int kTileAvatarGlyph = 22;
constexpr int kTileMenuGlyph = 22;
constexpr int kTilePaddingLeft = 16;
constexpr int kTilePaddingRight = 8;
constexpr int kTilePaddingVertical = 10;
constexpr int kTileSpacing = 14;  // between avatar, texts and menu button
constexpr int kTileLineGap = 1;   // between the text lines

std::optional<double> rowNumber(const Json& row, const char* key) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(key);
    if (found == row.end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
}

QFont tileTitleFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 1.05);
    font.setWeight(QFont::DemiBold);
    return font;
}

// The text the search looks in: title, site, date and notes, lower-cased.
QString diveSearchText(const Json& dive) {
    return (textMember(dive, "title") + QLatin1Char(' ') + textMember(dive, "site") + QLatin1Char(' ') +
            textMember(dive, "date") + QLatin1Char(' ') + textMember(dive, "notes"))
        .toLower();
}

}  // namespace

DiveTileTexts diveTileTexts(const Json& dive, const Strings& s) {
    DiveTileTexts texts;
    const QString status = textMember(dive, "status");
    texts.title = textMember(dive, "title");
    if (texts.title.isEmpty()) texts.title = textMember(dive, "site");
    if (texts.title.isEmpty()) texts.title = s["logbook"];
    const auto depth = rowNumber(dive, "max_depth_m");
    const auto duration = rowNumber(dive, "duration_s");
    texts.dateLine =
        textMember(dive, "date") + QStringLiteral(" · ") + (Strings::has(status.toStdString()) ? s[status] : status);
    texts.measureLine =
        (depth ? localDecimal(toQString(formatShortest(*depth)), s.german()) + QStringLiteral(" m")
               : QStringLiteral("—")) +
        QStringLiteral("  /  ") +
        (duration ? localDecimal(toQString(formatFixed(*duration / 60.0, 1)), s.german()) + QStringLiteral(" min")
                  : QStringLiteral("—"));
    texts.planned = status == QLatin1String("planned");
    return texts;
}

// ---- the model ----

struct DiveListModel::Pass {
    SharedSnapshot snapshot;
    std::vector<const Json*> dives;
    std::vector<QString> texts;
    QString needle;
    std::vector<int> candidates;
    std::size_t next = 0;
    std::vector<int> matches;
};

DiveListModel::DiveListModel(QObject* parent) : QAbstractListModel(parent), slice_(new QTimer(this)) {
    slice_->setSingleShot(true);
    slice_->setInterval(0);
    connect(slice_, &QTimer::timeout, this, &DiveListModel::runSlice);
    wanted_ = shown_;
}

DiveListModel::~DiveListModel() = default;

std::vector<const Json*> DiveListModel::divesOf(const SharedSnapshot& snapshot) {
    std::vector<const Json*> dives;
    const auto rows = snapshot.rows("dives");
    dives.reserve(rows.size());
    for (const Json& dive : rows)
        if (dive.is_object()) dives.push_back(&dive);
    return dives;
}

void DiveListModel::setSnapshot(const SharedSnapshot& snapshot) {
    if (snapshot.sameAs(wanted_)) return;
    wanted_ = snapshot;
    startPass();
}

void DiveListModel::setStrings(const Strings& strings) {
    const bool changed = strings.german() != strings_.german();
    strings_ = strings;
    if (changed && !rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
}

void DiveListModel::setSearch(const QString& search) {
    if (search == wantedNeedle_) return;
    wantedNeedle_ = search;
    startPass();
}

bool DiveListModel::filtering() const { return pass_ != nullptr; }

void DiveListModel::startPass() {
    // The newest text and snapshot win: a pass that still runs is dropped.
    pass_.reset();
    slice_->stop();
    const bool sameSnapshot = wanted_.sameAs(shown_);
    if (sameSnapshot && wantedNeedle_ == shownNeedle_) return;

    auto pass = std::make_unique<Pass>();
    pass->snapshot = wanted_;
    pass->needle = wantedNeedle_.toLower();
    if (sameSnapshot) {
        pass->dives = shownDives_;
        pass->texts = shownTexts_;
    } else {
        pass->dives = divesOf(wanted_);
        pass->texts.resize(pass->dives.size());
        // The rows a new snapshot shares with the shown one keep their prepared texts.
        std::unordered_map<const Json*, const QString*> prepared;
        for (std::size_t i = 0; i < shownDives_.size(); ++i)
            if (!shownTexts_[i].isNull()) prepared.emplace(shownDives_[i], &shownTexts_[i]);
        if (!prepared.empty())
            for (std::size_t i = 0; i < pass->dives.size(); ++i)
                if (const auto found = prepared.find(pass->dives[i]); found != prepared.end())
                    pass->texts[i] = *found->second;
    }
    const int count = static_cast<int>(pass->dives.size());
    if (pass->needle.isEmpty()) {
        pass->matches.resize(static_cast<std::size_t>(count));
        std::iota(pass->matches.begin(), pass->matches.end(), 0);
        pass_ = std::move(pass);
        finishPass();
        return;
    }
    // A longer text matches only where the shorter one did: typing on looks among the shown rows only.
    const QString shownLower = shownNeedle_.toLower();
    if (sameSnapshot && !shownLower.isEmpty() && pass->needle.contains(shownLower)) {
        pass->candidates = rows_;
    } else {
        pass->candidates.resize(static_cast<std::size_t>(count));
        std::iota(pass->candidates.begin(), pass->candidates.end(), 0);
    }
    pass_ = std::move(pass);
    // The first slice runs at once: a short logbook is filtered before the keystroke returns.
    runSlice();
}

void DiveListModel::runSlice() {
    if (!pass_) return;
    Pass& pass = *pass_;
    QElapsedTimer clock;
    clock.start();
    while (pass.next < pass.candidates.size()) {
        const int i = pass.candidates[pass.next++];
        QString& text = pass.texts[static_cast<std::size_t>(i)];
        if (text.isNull()) text = diveSearchText(*pass.dives[static_cast<std::size_t>(i)]);
        if (text.contains(pass.needle)) pass.matches.push_back(i);
        if ((pass.next & 63) == 0 && clock.elapsed() >= kSliceMs) {
            slice_->start();
            return;
        }
    }
    finishPass();
}

void DiveListModel::finishPass() {
    std::unique_ptr<Pass> pass = std::move(pass_);
    std::vector<const Json*> next;
    next.reserve(pass->matches.size());
    for (const int i : pass->matches) next.push_back(pass->dives[static_cast<std::size_t>(i)]);
    // The old rows stay alive until the views have let go of them.
    const SharedSnapshot before = shown_;
    auto adopt = [&] {
        shown_ = pass->snapshot;
        shownDives_ = std::move(pass->dives);
        shownTexts_ = std::move(pass->texts);
        shownNeedle_ = wantedNeedle_;
        rows_ = std::move(pass->matches);
        visible_ = std::move(next);
    };
    // Rows shared with the shown snapshot are the same rows: only the run between the
    // common start and the common end changed, so the view keeps its current row,
    // selection and scroll position.
    const std::vector<const Json*>& old = visible_;
    std::size_t head = 0;
    while (head < old.size() && head < next.size() && old[head] == next[head]) ++head;
    std::size_t tail = 0;
    while (tail < old.size() - head && tail < next.size() - head &&
           old[old.size() - 1 - tail] == next[next.size() - 1 - tail])
        ++tail;
    const int first = static_cast<int>(head);
    const int oldMiddle = static_cast<int>(old.size() - head - tail);
    const int newMiddle = static_cast<int>(next.size() - head - tail);
    if (oldMiddle == newMiddle) {
        adopt();
        if (newMiddle > 0) emit dataChanged(index(first), index(first + newMiddle - 1));
    } else {
        if (oldMiddle > 0) {
            beginRemoveRows(QModelIndex(), first, first + oldMiddle - 1);
            visible_.erase(visible_.begin() + first, visible_.begin() + first + oldMiddle);
            endRemoveRows();
        }
        if (newMiddle > 0) {
            beginInsertRows(QModelIndex(), first, first + newMiddle - 1);
            adopt();
            endInsertRows();
        } else {
            adopt();
        }
    }
    emit rowsReplaced();
}

int DiveListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

const Json& DiveListModel::dive(int row) const { return *visible_.at(static_cast<std::size_t>(row)); }

QVariant DiveListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Json& row = dive(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return diveTileTexts(row, strings_).title;
    case DateLineRole:
        return diveTileTexts(row, strings_).dateLine;
    case MeasureLineRole:
        return diveTileTexts(row, strings_).measureLine;
    case PlannedRole:
        return textMember(row, "status") == QLatin1String("planned");
    case IdRole:
        return textMember(row, "id");
    case Qt::AccessibleTextRole: {
        const DiveTileTexts texts = diveTileTexts(row, strings_);
        return texts.title + QStringLiteral(", ") + texts.dateLine + QStringLiteral(", ") + texts.measureLine;
    }
    default:
        return {};
    }
}

// ---- the delegate ----

DiveTileDelegate::DiveTileDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

int DiveTileDelegate::cardHeight(const QFont& font) {
    // A subtitle line is as high as a wrapping label's line: its line spacing.
    const int texts =
        QFontMetrics(tileTitleFont(font)).height() + 2 * (kTileLineGap + QFontMetrics(font).lineSpacing());
    return std::max({kTileAvatar, texts, kMenuButtonSize}) + 2 * kTilePaddingVertical;
}

QSize DiveTileDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {2 * kColumnMargin + 200, cardHeight(option.font) + kGap};
}

QRect DiveTileDelegate::cardRect(const QRect& itemRect) {
    const int available = std::max(0, itemRect.width() - 2 * kColumnMargin);
    const int width = std::min(kColumnMaxWidth, available);
    return {itemRect.left() + kColumnMargin + (available - width) / 2, itemRect.top(), width,
            std::max(0, itemRect.height() - kGap)};
}

QRect DiveTileDelegate::menuButtonRect(const QRect& card) {
    return {card.right() + 1 - kTilePaddingRight - kMenuButtonSize, card.center().y() - kMenuButtonSize / 2 + 1,
            kMenuButtonSize, kMenuButtonSize};
}

void DiveTileDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QPalette& palette = option.palette;
    const QRect card = cardRect(option.rect);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The card, with a ring while it has the keyboard focus.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(card), 12, 12);
    painter->fillPath(shape, palette.color(QPalette::AlternateBase));
    if (option.state & QStyle::State_HasFocus) {
        painter->setPen(QPen(palette.color(QPalette::Highlight), 2));
        painter->drawRoundedRect(QRectF(card).adjusted(1, 1, -1, -1), 11, 11);
    }

    // The avatar: a filled circle with the planned or the completed glyph.
    const QRect avatar(card.left() + kTilePaddingLeft, card.center().y() - kTileAvatar / 2 + 1, kTileAvatar,
                       kTileAvatar);
    painter->setPen(Qt::NoPen);
    painter->setBrush(palette.color(QPalette::Highlight));
    painter->drawEllipse(avatar);
    const bool planned = index.data(DiveListModel::PlannedRole).toBool();
    const QRect glyph(avatar.center().x() - kTileAvatarGlyph / 2 + 1, avatar.center().y() - kTileAvatarGlyph / 2 + 1,
                      kTileAvatarGlyph, kTileAvatarGlyph);
    glyphIcon(planned ? Glyph::Event : Glyph::Waves, palette.color(QPalette::HighlightedText)).paint(painter, glyph);

    // The menu button: the glyph, on a light disc while the pointer is over it.
    const QRect button = menuButtonRect(card);
    if (index.row() == hoveredRow_ && hoveredButton_) {
        QColor hover = palette.color(QPalette::WindowText);
        hover.setAlphaF(0.08);
        painter->setBrush(hover);
        painter->drawEllipse(button);
    }
    const QRect menuGlyph(button.center().x() - kTileMenuGlyph / 2 + 1, button.center().y() - kTileMenuGlyph / 2 + 1,
                          kTileMenuGlyph, kTileMenuGlyph);
    glyphIcon(Glyph::MoreVert, palette.color(QPalette::WindowText)).paint(painter, menuGlyph);

    // The three lines of text, each cut with an ellipsis where the card is too narrow.
    const int left = avatar.right() + 1 + kTileSpacing;
    const int width = std::max(0, button.left() - kTileSpacing - left);
    const QFont title = tileTitleFont(option.font);
    const QFontMetrics titleMetrics(title);
    const QFontMetrics lineMetrics(option.font);
    int y = card.top() + kTilePaddingVertical;
    painter->setFont(title);
    painter->setPen(palette.color(QPalette::WindowText));
    painter->drawText(QRect(left, y, width, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                      titleMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, width));
    y += titleMetrics.height() + kTileLineGap;
    painter->setFont(option.font);
    painter->setPen(palette.color(QPalette::PlaceholderText));
    for (int role : {int(DiveListModel::DateLineRole), int(DiveListModel::MeasureLineRole)}) {
        painter->drawText(QRect(left, y, width, lineMetrics.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter,
                          lineMetrics.elidedText(index.data(role).toString(), Qt::ElideRight, width));
        y += lineMetrics.lineSpacing() + kTileLineGap;
    }
    painter->restore();
}

// ---- the view ----

DiveListView::DiveListView(QWidget* parent) : QListView(parent), bottomRoom_(kListBottomSpace) {
    setObjectName(QStringLiteral("dive_list"));
    setItemDelegate(new DiveTileDelegate(this));
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    setViewportMargins(0, kListTopSpace, 0, 0);
    // The page's own colour, as around the other sections' cards.
    viewport()->setBackgroundRole(QPalette::Window);
    setBackgroundRole(QPalette::Window);
    viewport()->setCursor(Qt::PointingHandCursor);
}

QRect DiveListView::tileRect(int row) const {
    if (!model() || row < 0 || row >= model()->rowCount()) return {};
    return DiveTileDelegate::cardRect(visualRect(model()->index(row, 0)));
}

QRect DiveListView::menuButtonRect(int row) const {
    const QRect tile = tileRect(row);
    return tile.isNull() ? QRect() : DiveTileDelegate::menuButtonRect(tile);
}

void DiveListView::updateGeometries() {
    QListView::updateGeometries();
    const int rows = model() ? model()->rowCount() : 0;
    const int rowHeight = rows > 0 ? sizeHintForRow(0) : 0;
    verticalScrollBar()->setRange(0, std::max(0, rows * rowHeight + bottomRoom_ - viewport()->height()));
    verticalScrollBar()->setSingleStep(20);
    verticalScrollBar()->setPageStep(viewport()->height());
}

void DiveListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || (hint != EnsureVisible && hint != PositionAtBottom)) {
        QListView::scrollTo(index, hint);
        return;
    }
    const QRect item = visualRect(index);
    const QRect area = viewport()->rect();
    // The room at the bottom is covered; a viewport too low for a tile above it keeps none.
    const int bottom = std::max(area.top() + item.height(), area.bottom() - bottomRoom_);
    QScrollBar* bar = verticalScrollBar();
    int value = bar->value();
    if (hint == PositionAtBottom || item.bottom() > bottom)
        value += item.bottom() - bottom;
    else if (item.top() < area.top())
        value += item.top() - area.top();
    bar->setValue(value);
}

void DiveListView::setBottomRoom(int pixels) {
    if (pixels == bottomRoom_) return;
    bottomRoom_ = pixels;
    updateGeometries();
}

void DiveListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    updateGeometries();
    // A lower window would leave the tile that has the keyboard under what floats over the list's end.
    if (hasFocus() && currentIndex().isValid()) scrollTo(currentIndex());
}

void DiveListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    pressedRow_ = -1;
    if (event->button() == Qt::LeftButton && index.isValid() &&
        tileRect(index.row()).contains(event->position().toPoint()))
        pressedRow_ = index.row();
    QListView::mousePressEvent(event);
}

void DiveListView::mouseReleaseEvent(QMouseEvent* event) {
    QListView::mouseReleaseEvent(event);
    const int pressed = std::exchange(pressedRow_, -1);
    if (event->button() != Qt::LeftButton || pressed < 0) return;
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    if (!index.isValid() || index.row() != pressed || !tileRect(pressed).contains(at)) return;
    if (menuButtonRect(pressed).contains(at))
        requestMenu(pressed);
    else
        emit openRequested(pressed);
}

void DiveListView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A second click is a click of its own, as on any card.
    mousePressEvent(event);
}

void DiveListView::mouseMoveEvent(QMouseEvent* event) {
    QListView::mouseMoveEvent(event);
    const QPoint at = event->position().toPoint();
    const QModelIndex index = indexAt(at);
    const int row = index.isValid() && tileRect(index.row()).contains(at) ? index.row() : -1;
    setHovered(row, row >= 0 && menuButtonRect(row).contains(at));
}

void DiveListView::leaveEvent(QEvent* event) {
    QListView::leaveEvent(event);
    setHovered(-1, false);
}

void DiveListView::setHovered(int row, bool onButton) {
    auto* delegate = static_cast<DiveTileDelegate*>(itemDelegate());
    delegate->setHovered(row, onButton);
    viewport()->setCursor(row >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
    viewport()->update();
}

void DiveListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    const int key = event->key();
    if (current.isValid() && (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)) {
        emit openRequested(current.row());
        return;
    }
    if (current.isValid() && (key == Qt::Key_Menu || (key == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier))) {
        requestMenu(current.row());
        return;
    }
    QListView::keyPressEvent(event);
}

void DiveListView::contextMenuEvent(QContextMenuEvent* event) {
    int row = -1;
    if (event->reason() == QContextMenuEvent::Mouse) {
        const QModelIndex index = indexAt(event->pos());
        if (index.isValid() && tileRect(index.row()).contains(event->pos())) row = index.row();
    } else if (currentIndex().isValid() && !QApplication::activePopupWidget()) {
        // The menu key may arrive both as a key and as this event: one menu opens.
        row = currentIndex().row();
    }
    if (row < 0) return;
    setCurrentIndex(model()->index(row, 0));
    requestMenu(row);
}

void DiveListView::requestMenu(int row) {
    const QRect button = menuButtonRect(row);
    emit menuRequested(row, viewport()->mapToGlobal(button.bottomLeft()));
}

bool DiveListView::focusNextPrevChild(bool next) {
    // Tab steps from tile to tile as it did from card to card, and leaves the list at its ends.
    if (hasFocus() && model()) {
        const int rows = model()->rowCount();
        const int row = currentIndex().isValid() ? currentIndex().row() : -1;
        const int target = next ? row + 1 : row - 1;
        if (row >= 0 && target >= 0 && target < rows) {
            setCurrentIndex(model()->index(target, 0));
            return true;
        }
    }
    return QListView::focusNextPrevChild(next);
}

}  // namespace thalassix
