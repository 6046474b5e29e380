// The review page's row list, laid out and painted as one widget.

#include "ui/import/import_rows.h"

#include "ui/shell/icons.h"
#include "ui/theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <climits>

namespace thalassix {
namespace {

// Lays out and paints a list of rows as one widget, in three stages. Each text is cut at its
// possible line breaks and the pieces are measured; the pieces are packed into lines for a given
// width; the lines of each row are then stacked below the row before. The measurements survive a
// change of width, while lines and positions are kept for one width at a time. Height queries and
// painting both go through that one cached placement, so they agree. New rows, a new font or a new
// style drop the caches, which are mutable because const methods fill them.
constexpr Glyph kErrorMark = static_cast<Glyph>(0xE000);
constexpr Glyph kRemoveCircle = static_cast<Glyph>(0xE15C);

// The room above the first row, around each row and between the mark and the texts.
constexpr int kListTop = 6;
constexpr int kRowPadding = 2;
constexpr int kRowSpacing = 2;
constexpr int kMarkGap = 10;

bool isBlank(QChar c) { return c.isSpace(); }

}  // namespace

ImportRowList::ImportRowList(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ImportRowList::setRows(std::vector<Row> rows) {
    rows_ = std::move(rows);
    // Cleared even when the new list is as long as the old one: placed() tells stale measurements
    // only by their count, so old texts would otherwise be painted for new rows.
    measured_.clear();
    textsShaped_ = 0;
    // No width a widget has equals -1, so the next call of placed() lays the rows out anew.
    placedWidth_ = -1;
    updateGeometry();
    update();
}

int ImportRowList::markSize() const { return QFontMetrics(font()).height(); }

// Walks the line-break opportunities and measures the text between two of them. "Blue Hole" gives
// the pieces "Blue " and "Hole"; the first has a larger width than visible width because of its
// blank. An empty text gives no pieces.
ImportRowList::Measured ImportRowList::measure(const QString& text) const {
    ++textsShaped_;
    Measured m;
    m.text = text;
    const QFontMetricsF metrics(font(), this);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = breaks.toNextBoundary();
        // The finder returns -1 when it has no further boundary; the rest of the text is then the
        // last piece. The check below ends the loop if a step makes no progress.
        if (end < 0 || end > text.size()) end = text.size();
        if (end <= start) break;
        Measured::Piece piece;
        piece.start = start;
        piece.end = end;
        piece.forcedBreak = breaks.boundaryReasons() & QTextBoundaryFinder::MandatoryBreak;
        qsizetype shown = end;
        while (shown > start && isBlank(text[shown - 1])) --shown;
        const QStringView view = QStringView(text).mid(start, end - start);
        piece.width = metrics.horizontalAdvance(view.toString());
        piece.visible = shown == end ? piece.width : metrics.horizontalAdvance(view.left(shown - start).toString());
        m.pieces.push_back(std::move(piece));
        start = end;
    }
    return m;
}

std::vector<ImportRowList::Line> ImportRowList::breakLines(Measured& text, qreal width) const {
    // Greedy: as many pieces on a line as fit; a piece wider than a whole line is cut between its
    // clusters, so nothing runs past the edge.
    std::vector<Line> lines;
    const QFontMetricsF metrics(font(), this);
    qsizetype lineStart = 0;
    qsizetype lineEnd = 0;  // past the last character shown on the line
    qreal x = 0;
    bool open = false;
    const auto close = [&] {
        lines.push_back({lineStart, lineEnd - lineStart});
        open = false;
        x = 0;
    };
    for (Measured::Piece& piece : text.pieces) {
        // Compares the visible width, so a trailing blank may hang past the edge. With "Blue " 45
        // wide and "Hole" 40, both share a line at width 85, and "Hole" moves to the next line at
        // 84.
        if (open && x + piece.visible > width) close();
        if (!open) {
            lineStart = piece.start;
            lineEnd = piece.start;
            open = true;
        }
        if (x == 0 && piece.visible > width) {
            if (piece.clusters.empty()) {
                QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.text);
                graphemes.setPosition(piece.start);
                for (qsizetype at = piece.start; at < piece.end;) {
                    qsizetype next = graphemes.toNextBoundary();
                    if (next < 0 || next > piece.end) next = piece.end;
                    // Stores the cluster's end, its start being the end of the one before. Cutting
                    // by grapheme keeps a letter and its combining marks together, and later
                    // widths reuse these measurements.
                    piece.clusters.emplace_back(next, metrics.horizontalAdvance(text.text.mid(at, next - at)));
                    at = next;
                }
            }
            for (const auto& [clusterEnd, clusterWidth] : piece.clusters) {
                // The test for x > 0 puts at least one cluster on a line, so even a width narrower
                // than a single character moves forward.
                if (x > 0 && x + clusterWidth > width && !isBlank(text.text[clusterEnd - 1])) {
                    close();
                    lineStart = lineEnd;
                    open = true;
                }
                x += clusterWidth;
                if (!isBlank(text.text[clusterEnd - 1])) lineEnd = clusterEnd;
            }
        } else {
            x += piece.width;
            // A piece of blanks alone leaves the line's end where it was; an empty line of the
            // text thus becomes a line of length 0 that still takes up height.
            if (piece.visible > 0) {
                qsizetype shown = piece.end;
                while (shown > piece.start && isBlank(text.text[shown - 1])) --shown;
                lineEnd = shown;
            }
        }
        if (piece.forcedBreak) close();
    }
    if (open) close();
    return lines;
}

const std::vector<ImportRowList::Placed>& ImportRowList::placed(int width) const {
    if (width == placedWidth_) return placed_;
    placedWidth_ = width;
    if (measured_.size() != rows_.size()) {
        measured_.clear();
        measured_.reserve(rows_.size());
        for (const Row& row : rows_) measured_.emplace_back(measure(row.title), measure(row.message));
    }
    placed_.clear();
    placed_.reserve(rows_.size());
    const int lineHeight = QFontMetrics(font(), this).lineSpacing();
    // A widget narrower than the mark and its gap would give a negative width; 1 is the least that
    // lines are broken for.
    const qreal textWidth = std::max(1, width - markSize() - kMarkGap);
    int top = kListTop;
    for (auto& [title, message] : measured_) {
        Placed p;
        p.top = top;
        p.titleLines = breakLines(title, textWidth);
        p.messageLines = breakLines(message, textWidth);
        // A title takes one line's height even when empty, while an empty message takes none. With
        // lines of 16, a mark of 16, one title line and two message lines, the row advances by 2 +
        // 48 + 2 + 2 = 54, so the first row stands at 6 and the second at 60.
        p.titleHeight = lineHeight * std::max<int>(1, int(p.titleLines.size()));
        p.messageHeight = lineHeight * int(p.messageLines.size());
        top += kRowPadding + std::max(p.titleHeight + p.messageHeight, markSize()) + kRowPadding + kRowSpacing;
        placed_.push_back(std::move(p));
    }
    height_ = rows_.empty() ? 0 : top - kRowSpacing;
    return placed_;
}

int ImportRowList::heightForWidth(int width) const {
    placed(width);
    return height_;
}

QSize ImportRowList::sizeHint() const {
    const int width = std::max(this->width(), 400);
    return {width, heightForWidth(width)};
}

QSize ImportRowList::minimumSizeHint() const { return {120, 0}; }

void ImportRowList::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setFont(font());
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor error = themeScheme(dark ? platform::Brightness::Dark : platform::Brightness::Light).error;
    const QColor muted = palette().color(QPalette::PlaceholderText);
    const QColor text = palette().color(QPalette::WindowText);
    const int mark = markSize();
    const int textX = mark + kMarkGap;
    const int textWidth = width() - textX;
    const int lineHeight = QFontMetrics(font(), this).lineSpacing();
    const std::vector<Placed>& rows = placed(width());
    // Only the rows in the painted band: the first whose end is below its top, up to its bottom.
    const QRect band = event->rect();
    // The rows' ends ascend with their index, which the binary search needs. A row at 60 with 48
    // of text ends at 112: it is skipped for a band that starts at 113 and painted for one at 112.
    auto first = std::lower_bound(rows.begin(), rows.end(), band.top(), [&](const Placed& p, int y) {
        return p.top + kRowPadding * 2 + std::max(p.titleHeight + p.messageHeight, mark) < y;
    });
    for (auto it = first; it != rows.end() && it->top <= band.bottom(); ++it) {
        const Row& row = rows_[std::size_t(it - rows.begin())];
        const int y = it->top + kRowPadding;
        // Any state other than "ready" and "invalid" gets the third mark, so a new state name
        // needs a case here if it should look different.
        const Glyph glyph = row.state == QLatin1String("ready")     ? Glyph::CheckCircle
                            : row.state == QLatin1String("invalid") ? kErrorMark
                                                                    : kRemoveCircle;
        glyphIcon(glyph).paint(&painter, QRect(0, y, mark, mark), Qt::AlignCenter,
                               isEnabled() ? QIcon::Normal : QIcon::Disabled);
        const std::size_t index = std::size_t(it - rows.begin());
        const auto drawLines = [&](const QString& shown, const std::vector<Line>& lines, int lineTop) {
            for (const Line& line : lines) {
                painter.drawText(QRect(textX, lineTop, textWidth, lineHeight),
                                 Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                                 shown.mid(line.start, line.length));
                lineTop += lineHeight;
            }
        };
        painter.setPen(text);
        drawLines(measured_[index].first.text, it->titleLines, y);
        if (it->messageHeight > 0) {
            painter.setPen(row.state == QLatin1String("invalid") ? error : muted);
            drawLines(measured_[index].second.text, it->messageLines, y + it->titleHeight);
        }
    }
}

void ImportRowList::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        // The measured widths belong to the old font, so they go together with the placement, and
        // the layout is asked for a new height.
        measured_.clear();
        textsShaped_ = 0;
        placedWidth_ = -1;
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

}  // namespace thalassix
