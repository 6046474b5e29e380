#pragma once
// An indeterminate circular progress indicator in the palette's highlight colour.

#include <QTimer>
#include <QWidget>

namespace thalassix {

class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int diameter = 40, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int diameter_;
    int angle_ = 0;
    QTimer timer_;  // runs only while the spinner is shown
};

}  // namespace thalassix
