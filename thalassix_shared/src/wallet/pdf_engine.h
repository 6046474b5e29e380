#pragma once
// The PDF engine as the wallet screens use it: a helper process of the app's own ("thalassix-pdf",
// beside the app's executable) that opens one document from its bytes, tells its pages and renders
// them. Every request has a deadline; a helper that passes it, runs out of its memory or fails in
// any other way is killed and the request fails with "invalid_file". Nothing waits on the window's
// thread: requests answer through futures, and ending the engine kills the helper without joining it.
// A helper that fails before it is ready to read a file (it ends, or it passes the deadline) is the
// app's fault, never the file's: "pdf_viewer_missing".

#include "wallet/attachment_checks.h"
#include "wallet/pdf_helper_protocol.h"

#include <QByteArray>
#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <deque>
#include <memory>

class QProcess;
class QTimer;

namespace thalassix {

// A document the helper opened: its page count (1 to 500) and each page's size in points.
struct PdfOpened {
    int pages = 0;
    QList<QSizeF> pointSizes;
};

// How long one request may take once the helper is ready; a render has a second more for every four
// megapixels it asks for (an 80-megapixel page on a slow machine).
inline constexpr std::chrono::milliseconds kPdfRequestDeadline{15000};
// How long the helper may take to say it is ready. Before that it only loads its libraries, limits
// its memory and sets up its event loop, all without reading a byte of the file: tens of
// milliseconds on an idle machine. A few seconds are room for a machine a hundred times slower;
// where the system tells, a helper still running or waiting for the disk then is given more time,
// a second at a time up to the request's deadline, since it is still starting, while one that
// sleeps waits for nothing that will come. A helper that is not ready by then hangs, which is the
// app's fault, never the file's, and is named at once rather than at the request's deadline.
inline constexpr std::chrono::milliseconds kPdfReadyDeadline{5000};

// `size` scaled down, keeping its shape, to at most 80,000,000 pixels: rendered pages keep the
// pixel budget of decoded images.
QSize withinPixelBudget(QSize size);

class PdfEngine : public QObject {
    Q_OBJECT
public:
    explicit PdfEngine(QObject* parent = nullptr);
    // Kills the helper at once; nothing waits for it to go.
    ~PdfEngine() override;

    // The helper program: the one set here (tests and benchmarks), else "thalassix-pdf" beside the
    // app's executable.
    static void setProgram(QString path);
    static QString program();

    // Opens the document: fails with BrevetException "invalid_file" (a bound, a deadline, no pages
    // or more than 500), "pdf_viewer_missing" (the helper program is missing, cannot be started,
    // cannot load its libraries, or ends or hangs before it is ready) or BrevetDisplayError (the
    // engine cannot open it).
    QFuture<PdfOpened> open(QByteArray bytes);
    // Renders a page of the open document (from 0) to `pixels` (within the pixel budget), on white.
    QFuture<QImage> render(int page, QSize pixels);
    // Ends the helper; requests still waiting fail.
    void close();

    // The deadline of an open, and a render's before its time for the pixels, from when the request
    // is sent to the ready helper.
    void setDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }
    // The helper's process id while one runs (0 otherwise), and whether a request is under way.
    qint64 helperProcessId() const;
    bool busy() const { return current_ != nullptr; }

private:
    struct Request;

    void start();
    void send();
    void readAnswers();
    bool readReady();
    void finishCurrent();
    void fail(const std::exception_ptr& failure);
    void detachProcess();
    void timedOut();

    QProcess* process_ = nullptr;
    QTimer* timer_ = nullptr;
    std::deque<std::shared_ptr<Request>> queue_;
    std::shared_ptr<Request> current_;
    std::exception_ptr broken_;  // once set, every request fails with it
    std::chrono::milliseconds deadline_ = kPdfRequestDeadline;
    bool running_ = false;  // the helper said it is ready
    std::chrono::steady_clock::time_point started_;
    pdfhelper::Answer ready_{};
    std::size_t readyRead_ = 0;
};

}  // namespace thalassix
