#pragma once
// The review page's list of row states: one widget that lays out and paints the
// listed rows itself (a mark, the title and the message of each), so that a
// preview of many rows builds no widget per row and draws only the rows in view.
// Each text is shaped once; a new width only breaks its lines again.

#include <QString>
#include <QWidget>

#include <vector>

namespace thalassix {

class ImportRowList : public QWidget {
public:
    struct Row {
        QString state;    // "ready", "invalid", "missing_date" or "duplicate"
        QString title;    // "Row 12 · 2024-06-01 Blue Hole"
        QString message;  // the message's text, or empty
    };

    explicit ImportRowList(QWidget* parent = nullptr);

    void setRows(std::vector<Row> rows);
    int rowCount() const { return int(rows_.size()); }
    const Row& row(int index) const { return rows_.at(std::size_t(index)); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // How many texts were shaped since the rows or the font were set: each text once, whatever
    // the widths the list is laid out at afterwards.
    int textsShaped() const { return textsShaped_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // A text cut where a line may break, each piece measured once: a width change breaks the
    // lines again by adding widths, without shaping the text anew.
    struct Measured {
        struct Piece {
            qsizetype start = 0;
            qsizetype end = 0;         // past the piece, its trailing blanks included
            qreal width = 0;           // with its trailing blanks
            qreal visible = 0;         // without them
            bool forcedBreak = false;  // a line break follows it
            // The piece's clusters (their ends and widths), measured when it is wider than a
            // line for the first time.
            std::vector<std::pair<qsizetype, qreal>> clusters;
        };
        QString text;
        std::vector<Piece> pieces;
    };
    struct Line {
        qsizetype start = 0;
        qsizetype length = 0;
    };
    struct Placed {
        int top = 0;
        int titleHeight = 0;
        int messageHeight = 0;
        std::vector<Line> titleLines;
        std::vector<Line> messageLines;
    };
    // Where each row stands at `width`, kept until the width, the font or the rows change.
    const std::vector<Placed>& placed(int width) const;
    Measured measure(const QString& text) const;
    std::vector<Line> breakLines(Measured& text, qreal width) const;
    int markSize() const;

    std::vector<Row> rows_;
    mutable std::vector<std::pair<Measured, Measured>> measured_;  // title and message of each row
    mutable int textsShaped_ = 0;
    mutable int placedWidth_ = -1;
    mutable std::vector<Placed> placed_;
    mutable int height_ = 0;
};

}  // namespace thalassix
