#pragma once
// A switch: a rounded track whose thumb sits at the start while off and at the end, on the filled
// track, while on, followed by its text. It is a checkable button, so Space and a click anywhere on
// it toggle it, and assistive technology reads it as a check box with its text as the name.

#include <QAbstractButton>

namespace thalassix {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& text = QString(), QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

}  // namespace thalassix
