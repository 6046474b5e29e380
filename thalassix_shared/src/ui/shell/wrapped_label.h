#pragma once
// A word-wrapped label that remembers the height its text takes at each width it was asked
// about. While a form opens, its layouts ask every label for its height again and again, at
// the same few widths, and each answer would lay the text out and shape it anew.

#include <QLabel>

#include <array>
#include <limits>

namespace thalassix {

// Texts from outside the app (a workbook's cell, a synced record) can be megabytes long, and a label
// lays out and shapes all of its text on every size question. A label that shows such a text takes
// only its start: what its lines can show, never more than this many UTF-16 units.
inline constexpr qsizetype kShownTextLimit = 1000;

// The start of `text` of at most `limit` UTF-16 units, with an ellipsis after it when it was cut;
// a surrogate pair is never split. A text within the limit comes back as it is.
QString shownPrefix(const QString& text, qsizetype limit = kShownTextLimit);

class WrappedLabel : public QLabel {
public:
    explicit WrappedLabel(const QString& text = QString(), QWidget* parent = nullptr);

    int heightForWidth(int width) const override;

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Height {
        int width = std::numeric_limits<int>::min();
        int height = 0;
    };
    void forget() const;

    // What the remembered heights were laid out for.
    mutable QString text_;
    mutable Qt::TextFormat format_ = Qt::AutoText;
    mutable QMargins margins_;
    mutable int margin_ = 0;
    mutable int indent_ = 0;
    mutable std::array<Height, 8> heights_{};
    mutable std::size_t next_ = 0;
};

}  // namespace thalassix
