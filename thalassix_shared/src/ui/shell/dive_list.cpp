// The logbook's dive list: the model with its sliced search filter, the view
// and the delegate that paints one dive tile.

#include "ui/shell/dive_list.h"

#include "core/util.h"
#include "core/worker.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QFutureWatcher>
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

// The search texts of one snapshot's dives, in the order of its rows; null where not made yet.
struct DiveListModel::Texts {
    std::vector<const Json*> dives;
    std::vector<CoreSnapshot::Row> rows;
    std::vector<QString> texts;
    std::size_t missing = 0;
};

struct DiveListModel::Pass {
    SharedSnapshot snapshot;
    std::shared_ptr<Texts> texts;
    QString needle;
    std::vector<int> candidates;
    std::size_t next = 0;
    qsizetype offset = 0;  // where the look into the text of candidates[next] goes on
    std::vector<int> matches;
};

namespace {

// How much text a dive's search text is made of, in bytes of its fields.
std::size_t searchTextBytes(const Json& dive) {
    std::size_t bytes = 0;
    for (const char* key : {"title", "site", "date", "notes"}) {
        const Json& value = jsonMember(dive, key);
        if (value.is_string()) bytes += value.get_ref<const std::string&>().size();
    }
    return bytes;
}

// A long text is looked through in pieces of this many characters, each overlapping the next by
// the needle's length, so that a slice looks at the clock between them.
constexpr qsizetype kSearchPiece = 64 * 1024;
// What a dive costs a slice besides its text.
constexpr qsizetype kDiveCost = 256;

}  // namespace

DiveListModel::DiveListModel(QObject* parent)
    : QAbstractListModel(parent),
      texts_(std::make_shared<Texts>()),
      making_(new QFutureWatcher<std::vector<QString>>(this)),
      slice_(new QTimer(this)) {
    slice_->setSingleShot(true);
    slice_->setInterval(0);
    connect(slice_, &QTimer::timeout, this, &DiveListModel::runSlice);
    connect(making_, &QFutureWatcherBase::finished, this, &DiveListModel::takeMadeTexts);
    wanted_ = shown_;
}

DiveListModel::~DiveListModel() = default;

void DiveListModel::setSnapshot(const SharedSnapshot& snapshot) {
    if (snapshot.sameAs(wanted_)) return;
    wanted_ = snapshot;
    prepareTexts();
    startPass();
}

void DiveListModel::prepareTexts() {
    auto next = std::make_shared<Texts>();
    const auto rows = wanted_.rows("dives");
    next->dives.reserve(rows.size());
    next->rows.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].is_object()) continue;
        next->dives.push_back(&rows[i]);
        next->rows.push_back(rows.shared(i));
    }
    next->texts.resize(next->dives.size());
    // The rows a new snapshot shares with the former one keep their texts.
    std::unordered_map<const Json*, const QString*> made;
    for (std::size_t i = 0; i < texts_->dives.size(); ++i)
        if (!texts_->texts[i].isNull()) made.emplace(texts_->dives[i], &texts_->texts[i]);
    for (std::size_t i = 0; i < next->dives.size(); ++i) {
        if (const auto found = made.find(next->dives[i]); found != made.end())
            next->texts[i] = *found->second;
        else
            ++next->missing;
    }
    texts_ = std::move(next);
    // A worker that still makes texts for a former snapshot hands them in when it ends; the rest follow then.
    if (makingRows_.empty()) makeMissingTexts();
}

void DiveListModel::makeMissingTexts() {
    Texts& texts = *texts_;
    if (texts.missing == 0) return;
    std::vector<std::size_t> missing;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < texts.texts.size(); ++i) {
        if (!texts.texts[i].isNull()) continue;
        missing.push_back(i);
        bytes += searchTextBytes(*texts.dives[i]);
    }
    if (bytes <= kInlineTextBytes) {
        // A few short rows (a save's, a small logbook's) cost less than a worker's round trip.
        for (const std::size_t i : missing) texts.texts[i] = diveSearchText(*texts.dives[i]);
        texts.missing = 0;
        return;
    }
    makingRows_.clear();
    makingRows_.reserve(missing.size());
    for (const std::size_t i : missing) makingRows_.push_back(texts.rows[i]);
    // The worker holds the rows it reads; the snapshot may be gone before it ends.
    making_->setFuture(QtConcurrent::run(dataPool(), [rows = makingRows_] {
        std::vector<QString> made;
        made.reserve(rows.size());
        for (const auto& row : rows) made.push_back(diveSearchText(*row));
        return made;
    }));
}

void DiveListModel::takeMadeTexts() {
    QFuture<std::vector<QString>> future = making_->future();
    std::vector<QString> made = future.resultCount() > 0 ? future.takeResult() : std::vector<QString>();
    std::unordered_map<const Json*, QString*> byRow;
    for (std::size_t i = 0; i < makingRows_.size() && i < made.size(); ++i)
        byRow.emplace(makingRows_[i].get(), &made[i]);
    Texts& texts = *texts_;
    for (std::size_t i = 0; i < texts.texts.size() && texts.missing > 0; ++i) {
        if (!texts.texts[i].isNull()) continue;
        if (const auto found = byRow.find(texts.dives[i]); found != byRow.end()) {
            texts.texts[i] = std::move(*found->second);
            --texts.missing;
        }
    }
    makingRows_.clear();
    // Rows that came with a newer snapshot meanwhile are made now; a pass that waited goes on.
    makeMissingTexts();
    if (pass_ && texts_->missing == 0) runSlice();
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
    pass->texts = texts_;
    pass->needle = wantedNeedle_.toLower();
    const int count = static_cast<int>(texts_->dives.size());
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
    // The first slice runs at once: a short logbook is filtered before the keystroke returns. Texts
    // still being made let the pass wait for them.
    runSlice();
}

void DiveListModel::runSlice() {
    if (!pass_) return;
    Pass& pass = *pass_;
    if (pass.texts->missing > 0) return;  // takeMadeTexts goes on
    QElapsedTimer clock;
    clock.start();
    const qsizetype overlap = pass.needle.size() - 1;
    qsizetype looked = 0;
    while (pass.next < pass.candidates.size()) {
        const int i = pass.candidates[pass.next];
        const QString& text = pass.texts->texts[static_cast<std::size_t>(i)];
        const qsizetype end = std::min(text.size(), pass.offset + kSearchPiece);
        const QStringView piece =
            QStringView(text).sliced(pass.offset, std::min(text.size(), end + overlap) - pass.offset);
        looked += piece.size() + (pass.offset == 0 ? kDiveCost : 0);
        if (piece.contains(pass.needle)) {
            pass.matches.push_back(i);
            pass.offset = text.size();
        } else {
            pass.offset = end;
        }
        if (pass.offset >= text.size()) {
            ++pass.next;
            pass.offset = 0;
        }
        if (looked >= kSliceCharacters || clock.elapsed() >= kSliceMs) {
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
    for (const int i : pass->matches) next.push_back(pass->texts->dives[static_cast<std::size_t>(i)]);
    // The old rows stay alive until the views have let go of them.
    const SharedSnapshot before = shown_;
    auto adopt = [&] {
        shown_ = pass->snapshot;
        shownDives_ = pass->texts->dives;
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
    // The tiles and the room below them scroll together. Whether the bar shows is decided here, from
    // the viewport's height, which the bar does not change: left to the list, it would hide the bar
    // where the tiles alone fit, this would show it again for the room, and each would resize the
    // viewport for the other without end.
    const int rows = model() ? model()->rowCount() : 0;
    const int rowHeight = rows > 0 ? sizeHintForRow(0) : 0;
    const int range = std::max(0, rows * rowHeight + bottomRoom_ - viewport()->height());
    const Qt::ScrollBarPolicy policy = range > 0 ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff;
    if (verticalScrollBarPolicy() != policy) setVerticalScrollBarPolicy(policy);
    QListView::updateGeometries();
    verticalScrollBar()->setRange(0, range);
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
