// The app's side of the PDF helper: one helper process per engine, requests sent one at a time in
// the order they came, each answer read as it arrives into its document sizes or its image, and
// a single timer for the request under way. Any fault (a deadline, a helper that ends, an answer
// outside the protocol) kills the helper and fails every request of this engine from then on.

#include "wallet/pdf_engine.h"

#include "wallet/pdf_helper_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPromise>
#include <QTimer>

#include <cmath>
#include <cstring>

namespace thalassix {

static_assert(pdfhelper::kMaxPixels == kBrevetMaxPixels, "rendered pages keep the pixel budget of images");
static_assert(pdfhelper::kMaxFileBytes == kBrevetMaxFileBytes);

namespace {

QString& configuredProgram() {
    static QString path;
    return path;
}

std::exception_ptr invalidFile() { return std::make_exception_ptr(BrevetException("invalid_file")); }

std::exception_ptr engineError(const std::string& what) { return std::make_exception_ptr(BrevetDisplayError(what)); }

std::exception_ptr viewerMissing() { return std::make_exception_ptr(BrevetException("pdf_viewer_missing")); }

}  // namespace

QSize withinPixelBudget(QSize size) {
    if (size.width() < 1 || size.height() < 1) return size;
    const double pixels = double(size.width()) * double(size.height());
    if (pixels <= double(pdfhelper::kMaxPixels)) return size;
    const double factor = std::sqrt(double(pdfhelper::kMaxPixels) / pixels);
    QSize scaled(std::max(1, int(size.width() * factor)), std::max(1, int(size.height() * factor)));
    while (std::uint64_t(scaled.width()) * std::uint64_t(scaled.height()) > pdfhelper::kMaxPixels)
        scaled = QSize(std::max(1, scaled.width() - 1), std::max(1, scaled.height() - 1));
    return scaled;
}

struct PdfEngine::Request {
    pdfhelper::Request head;
    QByteArray payload;
    QPromise<PdfOpened> opened;
    QPromise<QImage> rendered;

    pdfhelper::Answer answer;
    std::size_t headRead = 0;
    QByteArray sizes;
    QImage image;
    std::size_t bodyRead = 0;

    bool isOpen() const { return head.op == pdfhelper::kOpen; }
    char* body() { return isOpen() ? sizes.data() : reinterpret_cast<char*>(image.bits()); }

    void failWith(const std::exception_ptr& failure) {
        if (isOpen()) {
            opened.setException(failure);
            opened.finish();
        } else {
            rendered.setException(failure);
            rendered.finish();
        }
    }
};

PdfEngine::PdfEngine(QObject* parent) : QObject(parent), timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &PdfEngine::timedOut);
}

namespace {

// Whether the process is still at work on its own: running, waiting for a processor or for the
// disk. Where the system does not tell, it is taken as not.
bool stillAtWork(qint64 pid) {
#ifdef Q_OS_LINUX
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.read(512);
    // "pid (name) state ...": the name may hold anything, the state follows its last parenthesis.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    return state == 'R' || state == 'D';
#else
    Q_UNUSED(pid);
    return false;
#endif
}

}  // namespace

void PdfEngine::timedOut() {
    // A request past its deadline is the file's; a helper not ready by its own deadline never saw
    // the file, unless it is still starting (then it has until the request's deadline).
    if (running_) return fail(invalidFile());
    const auto waited = std::chrono::steady_clock::now() - started_;
    if (process_ && waited < deadline_ && stillAtWork(process_->processId())) {
        timer_->start(std::chrono::seconds(1));
        return;
    }
    fail(viewerMissing());
}

PdfEngine::~PdfEngine() { close(); }

void PdfEngine::setProgram(QString path) { configuredProgram() = std::move(path); }

QString PdfEngine::program() {
    if (!configuredProgram().isEmpty()) return configuredProgram();
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("thalassix-pdf.exe");
#else
    const QString name = QStringLiteral("thalassix-pdf");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

QFuture<PdfOpened> PdfEngine::open(QByteArray bytes) {
    auto request = std::make_shared<Request>();
    request->head = {pdfhelper::kOpen, std::uint32_t(deadline_.count()), 0, 0, 0, std::uint32_t(bytes.size())};
    request->opened.start();
    QFuture<PdfOpened> future = request->opened.future();
    if (broken_ || bytes.isEmpty() || bytes.size() > qsizetype(pdfhelper::kMaxFileBytes)) {
        request->failWith(broken_ ? broken_ : invalidFile());
        return future;
    }
    request->payload = std::move(bytes);
    queue_.push_back(std::move(request));
    start();
    send();
    return future;
}

QFuture<QImage> PdfEngine::render(int page, QSize pixels) {
    auto request = std::make_shared<Request>();
    const QSize size = withinPixelBudget(pixels).expandedTo(QSize(1, 1));
    const auto forPixels = std::chrono::milliseconds(std::int64_t(size.width()) * size.height() / 4000);
    request->head = {pdfhelper::kRender,
                     std::uint32_t((deadline_ + forPixels).count()),
                     std::uint32_t(std::max(0, page)),
                     std::uint32_t(size.width()),
                     std::uint32_t(size.height()),
                     0};
    request->rendered.start();
    QFuture<QImage> future = request->rendered.future();
    if (broken_ || page < 0) {
        request->failWith(broken_ ? broken_ : invalidFile());
        return future;
    }
    // A render not yet sent is outdated by a newer one (a zoom asks again as it goes).
    if (!queue_.empty() && !queue_.back()->isOpen()) {
        queue_.back()->failWith(engineError("a newer render was asked for"));
        queue_.pop_back();
    }
    queue_.push_back(std::move(request));
    start();
    send();
    return future;
}

void PdfEngine::start() {
    if (process_) return;
    process_ = new QProcess(this);
    process_->setProgram(program());
    process_->setStandardErrorFile(QProcess::nullDevice());
    readyRead_ = 0;
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A helper that never started is the app's fault, not the file's; the others end in finished().
        if (error == QProcess::FailedToStart) fail(viewerMissing());
    });
    connect(process_, &QProcess::readyReadStandardOutput, this, &PdfEngine::readAnswers);
    connect(process_, &QProcess::finished, this, [this] {
        // Before it was ready (a library of the helper missing, a helper that cannot run) it never
        // read a file; once ready, its end is the file's.
        fail(running_ ? invalidFile() : viewerMissing());
    });
    // Readiness has a deadline of its own; a request's begins when it is sent.
    started_ = std::chrono::steady_clock::now();
    timer_->start(kPdfReadyDeadline);
    process_->start(QIODevice::ReadWrite);
}

void PdfEngine::send() {
    if (!running_ || current_ || queue_.empty()) return;
    current_ = std::move(queue_.front());
    queue_.pop_front();
    const pdfhelper::Request& head = current_->head;
    process_->write(reinterpret_cast<const char*>(&head), qint64(sizeof head));
    if (!current_->payload.isEmpty()) process_->write(current_->payload);
    current_->payload.clear();
    timer_->start(std::chrono::milliseconds(head.deadlineMs));
}

// The helper's first answer; false until all of it is there (or when it is not the one expected,
// which ends the helper).
bool PdfEngine::readReady() {
    if (running_) return true;
    const qint64 got =
        process_->read(reinterpret_cast<char*>(&ready_) + readyRead_, qint64(sizeof ready_ - readyRead_));
    if (got > 0) readyRead_ += std::size_t(got);
    if (readyRead_ < sizeof ready_) return false;
    if (ready_.status != pdfhelper::kReady || ready_.length != 0) {
        fail(viewerMissing());
        return false;
    }
    running_ = true;
    send();
    return true;
}

void PdfEngine::readAnswers() {
    if (!process_ || !readReady()) return;
    while (process_ && current_ && process_->bytesAvailable() > 0) {
        Request& request = *current_;
        if (request.headRead < sizeof request.answer) {
            const qint64 got = process_->read(reinterpret_cast<char*>(&request.answer) + request.headRead,
                                              qint64(sizeof request.answer - request.headRead));
            if (got <= 0) return;
            request.headRead += std::size_t(got);
            if (request.headRead < sizeof request.answer) continue;
            const pdfhelper::Answer& answer = request.answer;
            if (answer.status == pdfhelper::kNotOpened && answer.length == 0) {
                request.failWith(engineError("pdf not opened, engine error " + std::to_string(answer.value)));
                finishCurrent();
                continue;
            }
            if (answer.status != pdfhelper::kOk) {
                if (answer.length != 0) return fail(invalidFile());
                request.failWith(invalidFile());
                finishCurrent();
                continue;
            }
            // The answer must be exactly what was asked for; anything else ends the helper.
            if (request.isOpen()) {
                if (answer.value < 1 || answer.value > std::uint32_t(pdfhelper::kMaxPages) ||
                    answer.length != answer.value * 2 * sizeof(float))
                    return fail(invalidFile());
                request.sizes.resize(qsizetype(answer.length));
            } else {
                if (answer.width != request.head.width || answer.height != request.head.height ||
                    std::uint64_t(answer.length) != std::uint64_t(answer.width) * answer.height * 4)
                    return fail(invalidFile());
                request.image = QImage(int(answer.width), int(answer.height), QImage::Format_RGB32);
                if (request.image.isNull() || std::uint64_t(request.image.sizeInBytes()) != answer.length)
                    return fail(invalidFile());
            }
        }
        const std::size_t left = request.answer.length - request.bodyRead;
        if (left > 0) {
            const qint64 got = process_->read(request.body() + request.bodyRead, qint64(left));
            if (got <= 0) return;
            request.bodyRead += std::size_t(got);
        }
        if (request.bodyRead < request.answer.length) continue;
        if (request.isOpen()) {
            PdfOpened opened;
            opened.pages = int(request.answer.value);
            std::vector<float> sizes(std::size_t(opened.pages) * 2);
            std::memcpy(sizes.data(), request.sizes.constData(), sizes.size() * sizeof(float));
            for (int page = 0; page < opened.pages; ++page)
                opened.pointSizes.append(QSizeF(sizes[std::size_t(page) * 2], sizes[std::size_t(page) * 2 + 1]));
            request.opened.addResult(std::move(opened));
            request.opened.finish();
        } else {
            request.rendered.addResult(std::move(request.image));
            request.rendered.finish();
        }
        finishCurrent();
    }
}

void PdfEngine::finishCurrent() {
    current_.reset();
    timer_->stop();
    send();
}

void PdfEngine::fail(const std::exception_ptr& failure) {
    detachProcess();
    if (!broken_) broken_ = failure;
    timer_->stop();
    if (current_) current_->failWith(failure);
    current_.reset();
    for (const auto& request : queue_) request->failWith(failure);
    queue_.clear();
}

qint64 PdfEngine::helperProcessId() const { return process_ ? process_->processId() : 0; }

void PdfEngine::close() { fail(engineError("the PDF engine was closed")); }

void PdfEngine::detachProcess() {
    if (!process_) return;
    QProcess* process = process_;
    process_ = nullptr;
    running_ = false;
    disconnect(process, nullptr, this, nullptr);
    process->kill();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // It goes once the system has taken it back; the engine does not wait for that. Until then the
    // application holds it (at its end a process that is still there is taken back at once).
    process->setParent(QCoreApplication::instance());
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

}  // namespace thalassix
