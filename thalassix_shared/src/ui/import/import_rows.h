#pragma once
// The review page's list of row states: one widget that lays out and paints the
// listed rows itself (a mark, the title and the message of each), so that a
// preview of many rows builds no widget per row and draws only the rows in view.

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Placed {
        int top = 0;
        int titleHeight = 0;
        int messageHeight = 0;
    };
    // Where each row stands at `width`, kept until the width, the font or the rows change.
    const std::vector<Placed>& placed(int width) const;
    int markSize() const;

    std::vector<Row> rows_;
    mutable int placedWidth_ = -1;
    mutable std::vector<Placed> placed_;
    mutable int height_ = 0;
};

}  // namespace thalassix
