#pragma once
// The full-screen presentation of a certification's attachments: the gallery
// keeps which attachment is shown and offers the others as a row of chips;
// the presentation shows one file on black, an image zoomable and decoded
// only as large as it is shown, a PDF page by page at no more than 180 dpi and
// 80 megapixels, rendered by the PDF helper.

#include "core/json.h"

#include <QByteArray>
#include <QFuture>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QStackedWidget;
class QToolButton;
class QHBoxLayout;
class QVBoxLayout;

namespace thalassix {

class BusySpinner;
class PdfEngine;
struct PdfOpened;
class ZoomView;

// Resolution limit of a rendered PDF page.
inline constexpr double kBrevetPdfMaxDpi = 180.0;

class BrevetPresentation : public QWidget {
    Q_OBJECT
public:
    // `navigation` (the chip row or none) is placed at the bottom and reparented.
    BrevetPresentation(QByteArray bytes, QString mimeType, QString name, bool german, QWidget* navigation,
                       QWidget* parent = nullptr);
    ~BrevetPresentation() override;

    bool isPdf() const { return pdf_; }
    // PDFs: the page shown (from 1) and the count (0 until the document is open).
    int page() const { return page_; }
    int pageCount() const { return pageCount_; }
    void setPage(int page);
    ZoomView* zoomView() const { return view_; }
    // The PDF helper of a PDF's presentation (none for an image).
    PdfEngine* pdfEngine() const { return engine_; }
    // The text shown instead of the file, empty while the file shows.
    QString failureText() const;

signals:
    void backRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void start();
    void openPdf();
    void pdfOpened(const PdfOpened& opened);
    void requestPage(QSize devicePixels);
    QSize pageNatural(int page) const;
    void decodeImage(QSize devicePixels);
    void showFailure(const QString& text);
    void refreshPageRow();
    QSize viewDevicePixels() const;
    QSize fitDevicePixels(QSize natural) const;

    const QByteArray bytes_;
    const bool pdf_;
    const bool german_;
    int page_ = 1;
    int pageCount_ = 0;
    int request_ = 0;  // raised for every decode or render; older answers are dropped
    bool started_ = false;
    // The flag of the decode under way, set when a newer one replaces it or the presentation goes.
    std::shared_ptr<std::atomic<bool>> decodeCancel_ = std::make_shared<std::atomic<bool>>(false);

    QStackedWidget* stack_;
    BusySpinner* spinner_;
    QLabel* failure_;
    ZoomView* view_;
    QWidget* pageRow_;
    QToolButton* previous_;
    QToolButton* next_;
    QLabel* pageLabel_;
    QVBoxLayout* layout_;
    QPointer<QWidget> navigation_;

    // The PDF helper holding the document while its pages are turned; ended, not waited for, with
    // the presentation.
    PdfEngine* engine_ = nullptr;
    QList<QSizeF> pointSizes_;
};

// The presentation's window: one attachment at a time, the others as chips.
class BrevetGallery : public QWidget {
    Q_OBJECT
public:
    using ByteReader = std::function<QFuture<QByteArray>(const Json& attachment)>;

    BrevetGallery(Json initial, QByteArray initialBytes, Json attachments, ByteReader reader, bool german,
                  QWidget* parent = nullptr);

    const Json& active() const { return active_; }
    // Makes an attachment of the list the one shown (a chip's action).
    void choose(const Json& attachment);
    BrevetPresentation* presentation() const { return presentation_; }
    // The text shown in place of a presentation, empty otherwise.
    QString failureText() const;

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    QWidget* chipRow(QWidget* parent);
    QWidget* plainScreen(QWidget* centre, QWidget* chips);

    const Json attachments_;
    const ByteReader reader_;
    const bool german_;
    Json active_;
    QFuture<QByteArray> bytes_;
    int generation_ = 0;

    QVBoxLayout* layout_;
    QPointer<QWidget> content_;
    QPointer<BrevetPresentation> presentation_;
    QPointer<QLabel> failure_;
};

}  // namespace thalassix
