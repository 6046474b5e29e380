// thalassix-pdf: the PDF engine (PDFium through QtPdf) in a process of its own. The app starts it
// beside itself for every PDF it checks or presents, sends the file and its requests over standard
// input and reads the answers from standard output (wallet/pdf_helper_protocol.h). The engine cannot
// be stopped from inside while it follows a hostile document, so this process is what is stopped: it
// limits its own memory before it reads anything, ends itself when a request outlives its deadline,
// dies with the app, and the app kills it at the deadline anyway.

#include "wallet/pdf_helper_protocol.h"
#include "pdf/pdf_structure.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPdfDocument>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#endif
#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace {

using namespace thalassix::pdfhelper;

static_assert(thalassix::PdfStructureLimits{}.maxImagePixels == kMaxPixels,
              "an image drawn on a page keeps the pixel budget of pictures");

// The memory bound, taken before any input is read. On Linux the data limit counts what can be
// written (heap, anonymous mappings, thread stacks), not the address space the engine reserves.
void limitMemory() {
#ifdef Q_OS_WIN
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    info.ProcessMemoryLimit = SIZE_T(kMemoryBytes);
    if (job) {
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
        AssignProcessToJobObject(job, GetCurrentProcess());
    }
#else
    const rlimit limit{rlim_t(kMemoryBytes), rlim_t(kMemoryBytes)};
    setrlimit(RLIMIT_DATA, &limit);
#endif
#ifdef Q_OS_LINUX
    // Gone with the app, whatever the engine is doing then.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

void binaryStreams() {
#ifdef Q_OS_WIN
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

bool readExactly(void* into, std::size_t count) { return std::fread(into, 1, count, stdin) == count; }

void answer(std::uint32_t status, std::uint32_t value = 0, std::uint32_t width = 0, std::uint32_t height = 0,
            const void* payload = nullptr, std::size_t length = 0) {
    const Answer head{status, value, width, height, 0, std::uint32_t(length)};
    std::fwrite(&head, sizeof head, 1, stdout);
    if (length) std::fwrite(payload, 1, length, stdout);
    std::fflush(stdout);
}

// Ends the process when a request is still running at its own deadline.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              std::unique_lock<std::mutex> lock(mutex_);
              for (;;) {
                  if (armed_ && std::chrono::steady_clock::now() >= until_) std::_Exit(4);
                  if (armed_)
                      wake_.wait_until(lock, until_);
                  else
                      wake_.wait(lock);
              }
          }) {
        thread_.detach();
    }
    void arm(std::uint32_t milliseconds) {
        const std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds + kOwnDeadlineSlackMs);
        wake_.notify_one();
    }
    void disarm() {
        const std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        wake_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = false;
    std::chrono::steady_clock::time_point until_;
    std::thread thread_;
};

class Session {
public:
    explicit Session(QCoreApplication& app) : app_(app) {}

    void open(QByteArray bytes) {
        document_.reset();
        buffer_.reset();
        bytes_ = std::move(bytes);
        // Our own reading of the page tree comes first: a loop, a count past the bound or content
        // that inflates past its bound never reaches the engine.
        const thalassix::PdfStructure structure =
            thalassix::checkPdfStructure(std::string_view(bytes_.constData(), std::size_t(bytes_.size())));
        if (structure.verdict == thalassix::PdfStructure::Verdict::Refused ||
            (structure.verdict == thalassix::PdfStructure::Verdict::Pages && structure.pages < 1))
            return answer(kRefused);
        buffer_ = std::make_unique<QBuffer>();
        buffer_->setData(bytes_);
        buffer_->open(QIODevice::ReadOnly);
        document_ = std::make_unique<QPdfDocument>();
        document_->load(buffer_.get());
        while (document_->status() == QPdfDocument::Status::Loading)
            app_.processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (document_->status() != QPdfDocument::Status::Ready) {
            const auto error = std::uint32_t(document_->error());
            document_.reset();
            return answer(kNotOpened, error);
        }
        const int pages = document_->pageCount();
        if (pages < 1 || pages > kMaxPages) {
            document_.reset();
            return answer(kRefused);
        }
        std::vector<float> sizes;
        for (int page = 0; page < pages; ++page) {
            const QSizeF points = document_->pagePointSize(page);
            sizes.push_back(float(points.width()));
            sizes.push_back(float(points.height()));
        }
        answer(kOk, std::uint32_t(pages), 0, 0, sizes.data(), sizes.size() * sizeof(float));
    }

    void render(std::uint32_t page, std::uint32_t width, std::uint32_t height) {
        if (!document_ || int(page) >= document_->pageCount() || width < 1 || height < 1 ||
            std::uint64_t(width) * height > kMaxPixels)
            return answer(kBadRequest);
        QImage image = document_->render(int(page), QSize(int(width), int(height)));
        if (image.isNull() || image.size() != QSize(int(width), int(height))) return answer(kRefused);
        // On white paper, in place: pages without a background of their own are not shown on black.
        image = std::move(image).convertToFormat(QImage::Format_ARGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = line[x];
                const int a = qAlpha(p);
                const auto over = [a](int c) { return (c * a + 255 * (255 - a) + 127) / 255; };
                line[x] = qRgb(over(qRed(p)), over(qGreen(p)), over(qBlue(p)));
            }
        }
        answer(kOk, 0, width, height, image.constBits(), std::size_t(image.sizeInBytes()));
    }

private:
    QCoreApplication& app_;
    QByteArray bytes_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QPdfDocument> document_;
};

}  // namespace

int main(int argc, char** argv) {
    limitMemory();
    binaryStreams();
    // The engine loads a document through the event loop.
    QCoreApplication app(argc, argv);
    Watchdog watchdog;
    Session session(app);
    answer(kReady);
    for (;;) {
        Request request;
        if (!readExactly(&request, sizeof request)) return 0;  // the app closed the pipe
        if (request.length > kMaxFileBytes) return 3;
        QByteArray payload(qsizetype(request.length), Qt::Uninitialized);
        if (request.length && !readExactly(payload.data(), request.length)) return 0;
        watchdog.arm(request.deadlineMs);
        if (request.op == kOpen)
            session.open(std::move(payload));
        else if (request.op == kRender)
            session.render(request.page, request.width, request.height);
        else
            answer(kBadRequest);
        watchdog.disarm();
    }
}
