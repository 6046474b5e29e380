// bench_wallet_files: hostile certificate files through the wallet's own paths, each file and path
// in a fresh process: the add (the file check, the display check and the store's "attachment"
// operation, as the wallet page runs them), the restore of a wallet bundle that holds the file, the
// display check alone, and the full-screen presentation in a 3840 × 2160 window (the page at eight
// times for the 14,400-inch page). The files, built in code (tests/wallet/hostile_files.h): a page
// tree that lists itself, 30 chained form objects drawing each other ten times, a billion pages
// through shared nodes, content inflating to 1.5 GB, a page of 14,400 × 14,400 inches, and an
// 8000 × 8000 progressive JPEG of 1,001 scans; beside them a one-page PDF and a 4000 × 3000 photograph.
// The PDFs whose hostile tree lies where only the engine's way of finding objects sees it
// (tests/wallet/hostile_pdf_layouts.h: behind an update's section, in plain, ASCIIHex or encrypted
// object streams, behind a fake "endstream" or an unbalanced "(") go through the add. A megabyte
// of AES-128 (revision 4) whose content stream inflates to a gibibyte goes through every path, its
// final block padded right and wrong.
//
// Figures (counters): wall_ms (to the outcome, or the time-out), ui_gap_ms (the longest stretch the
// window's thread did not turn its event loop), app_own_peak_mib (the app process's own peak resident
// memory), app_peak_mib (the system's account of it, which also counts the helpers it took back, and
// the only figure of a case that crashed), helper_peak_mib (the PDF helper's, where there is one),
// timed_out and crashed; the label is the
// outcome: the code, "shown", "failure text", "engine" (the engine's own error), "timed out" or
// "crashed". A case runs at most 60 s, in a process whose memory is capped at 4 GiB (the
// machine is shared), so the figures of the code before the change are lower bounds where it
// timed out or crashed.
//
// Two more rows. BM_WalletCard/six_attachments/unchanged_save: a certification with an
// 8000 × 6000 progressive photograph, a 48-megapixel progressive CMYK photograph and four PNG scans
// of about 9.6 MiB, on the wallet page in a window that shows all six: its details opened, Edit
// details and Save without a change, until every picture shows again (app_own_peak_mib is the
// figure; the label "shown 6" says every picture was shown, pictures_shown counts them).
// BM_WalletFile/jpeg_photo_cmyk_8000x6000/display_busy_core: the display check of the CMYK
// photograph in a process held to one core that eight busy threads share with it.
//
// Built against the code before the change too (only the app's old interfaces are used), so one
// source measures both back to back.

#include "../thalassix_shared/tests/busy_core.h"
#include "../thalassix_shared/tests/wallet/hostile_files.h"
#include "../thalassix_shared/tests/wallet/hostile_pdf_layouts.h"
#include "../thalassix_shared/tests/wallet/jpeg_photo.h"
#include "core/json.h"
#include "core/event_loop_await.h"
#include "core/json_bytes.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "operations/wallet_operations.h"
#include "ui/wallet/brevet_presentation.h"
#include "ui/wallet/brevet_wallet.h"
#include "ui/wallet/display_check.h"
#include "ui/wallet/zoom_view.h"
#include "wallet/attachment_checks.h"
#if __has_include("wallet/pdf_engine.h")
#include "wallet/pdf_engine.h"
#define THX_HAS_PDF_HELPER 1
#endif

#include "fresh_process.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtConcurrent>
#include <QCoro/QCoroFuture>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

using namespace thalassix;

namespace {

constexpr int kCaseSeconds = 60;
constexpr std::uint64_t kCaseMemory = std::uint64_t(4) << 30;
const std::string kOwner = "5d2e8f41-7a3c-4b9e-8d61-2f0a9c7e3b15";

// The two last ones of the first row are ordinary files, for what the same paths cost without a
// fault. Then pictures behind what a decoder reads before the first pixel (50 texts that inflate
// to 8 MB each before a 100 × 100 PNG, 20 MB of comments before a 64 × 64 JPEG), JPEGs whose
// scans hide behind an empty comment from a walk that stops there (1,001 scans in 12 KB, 1,497,361
// in 16 MiB), and good progressive JPEGs of 8944 × 8944: CMYK (640 MB of coefficients, the most
// any picture within the pixel bound needs), grey of 999 scans (past the work a screen gives one),
// and CMYK of 8192 × 4096 and grey of 8944 × 8944 in 80 scans (100 million blocks). Then JPEGs
// whose scans hide behind restart markers or stuffed zeros before the first scan from a walk that
// reads a length after them (1,197 scans in 13 KB, 1,850,001 in 20 MiB), photographs of 8000 × 6000
// as libjpeg writes them progressive at full resolution (RGB 4:4:4 and CMYK), and a 64 × 64 JPEG
// behind 19.7 MB of Exif segments.
const std::vector<std::string> kFiles = {"self_listing_tree",
                                         "chained_forms",
                                         "billion_pages",
                                         "inflating_content",
                                         "huge_page",
                                         "jpeg_1001_scans",
                                         "one_page_pdf",
                                         "photo_jpeg",
                                         "png_behind_texts",
                                         "jpeg_behind_comments",
                                         "jpeg_empty_comment_1001_scans",
                                         "jpeg_empty_comment_1497361_scans",
                                         "jpeg_cmyk_8944",
                                         "jpeg_8944_999_scans",
                                         "jpeg_cmyk_8192x4096",
                                         "jpeg_8944_80_scans",
                                         "jpeg_restart_1197_scans",
                                         "jpeg_restart_1850001_scans",
                                         "jpeg_stuffed_zero_1197_scans",
                                         "jpeg_photo_8000x6000_444",
                                         "jpeg_photo_cmyk_8000x6000",
                                         "jpeg_behind_exif",
                                         "aes_content_gib",
                                         "aes_content_gib_bad_padding"};

// The pictures that the presentation shows whole without zooming: shown once the whole picture is.
QSize wholeSizeOf(const std::string& name) {
    if (name == "png_behind_texts") return QSize(100, 100);
    if (name == "jpeg_behind_comments") return QSize(64, 64);
    if (name.rfind("jpeg_empty_comment", 0) == 0) return QSize(16, 16);
    if (name == "jpeg_behind_exif") return QSize(64, 64);
    return QSize();
}
const std::vector<std::string> kPaths = {"add", "restore", "display", "present"};

QByteArray fileOf(const std::string& name) {
    for (const auto& [layout, make] : hostilepdfs::hostileLayouts())
        if (name == layout) return make();
    if (name == "self_listing_tree") return hostilefiles::selfListingPdf();
    if (name == "chained_forms") return hostilefiles::chainedFormsPdf();
    if (name == "billion_pages") return hostilefiles::sharedNodesPdf();
    if (name == "inflating_content") return hostilefiles::inflatingContentPdf();
    if (name == "huge_page") return hostilefiles::hugePagePdf();
    if (name == "jpeg_1001_scans") return hostilefiles::progressiveJpeg(8000, 8000, 1001);
    if (name == "png_behind_texts") return hostilefiles::pngBehindTexts(50);
    if (name == "jpeg_behind_comments") return hostilefiles::jpegBehindComments(20000000);
    if (name == "jpeg_empty_comment_1001_scans")
        return hostilefiles::progressiveJpeg(16, 16, 1001, QByteArray("\xFF\xFE\x00\x00", 4));
    if (name == "jpeg_empty_comment_1497361_scans")
        return hostilefiles::progressiveJpeg(16, 16, 1497361, QByteArray("\xFF\xFE\x00\x00", 4));
    if (name == "jpeg_cmyk_8944") return hostilefiles::progressiveJpeg(8944, 8944, 5, {}, 4);
    if (name == "jpeg_8944_999_scans") return hostilefiles::progressiveJpeg(8944, 8944, 999);
    if (name == "jpeg_cmyk_8192x4096") return hostilefiles::progressiveJpeg(8192, 4096, 5, {}, 4);
    if (name == "jpeg_8944_80_scans") return hostilefiles::progressiveJpeg(8944, 8944, 80);
    if (name == "jpeg_restart_1197_scans") return hostilefiles::jpegHidingScans("\xFF\xD0");
    if (name == "jpeg_restart_1850001_scans") return hostilefiles::jpegHidingScans("\xFF\xD0", 1850000, 5000);
    if (name == "jpeg_stuffed_zero_1197_scans") return hostilefiles::jpegHidingScans(QByteArray("\xFF\x00", 2));
    if (name == "jpeg_photo_8000x6000_444") return jpegphoto::progressivePhoto(8000, 6000);
    if (name == "jpeg_photo_cmyk_8000x6000") return jpegphoto::progressivePhoto(8000, 6000, true);
    if (name == "jpeg_behind_exif") {
        QByteArray exif;
        for (int i = 0; i < 300; ++i)
            exif += wallettest::segment(0xE1, QByteArray("Exif\0\0", 6) + QByteArray(65527, 'x'));
        return hostilefiles::progressiveJpeg(64, 64, 3).insert(2, exif);
    }
    if (name == "aes_content_gib") return hostilepdfs::encryptedContentPdf(1024);
    if (name == "aes_content_gib_bad_padding") return hostilepdfs::encryptedContentPdf(1024, true);
    if (name == "one_page_pdf")
        return hostilefiles::pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                    hostilefiles::pageObject("/Contents 4 0 R"),
                                    hostilefiles::stream("", "0.05 0.36 0.54 rg 0 742 595 100 re f")});
    // A 4000 × 3000 photograph.
    QImage photo(4000, 3000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) line[x] = qRgb((x * 7 + y) % 256, (y * 3) % 256, (x ^ y) % 256);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    photo.save(&buffer, "JPG", 90);
    return bytes;
}

QString mimeOf(const std::string& name) {
    if (name.rfind("png", 0) == 0) return QStringLiteral("image/png");
    return QString::fromLatin1(name.find("jpeg") != std::string::npos ? "image/jpeg" : "application/pdf");
}

// The highest peak resident memory of this process's children (the PDF helper), sampled from
// /proc while they live: a killed helper is taken back whenever its process object gets to it.
class ChildPeaks {
public:
    ChildPeaks()
        : thread_([this] {
              while (!stop_) {
                  sample();
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~ChildPeaks() {
        stop_ = true;
        thread_.join();
    }
    double mib() const { return double(peakKiB_.load()) / 1024.0; }

private:
    void sample() {
        const QString self = QString::number(getpid());
        for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() < 2 || fields[1] != self.toLatin1()) continue;
            QFile status(QStringLiteral("/proc/") + pid + QStringLiteral("/status"));
            if (!status.open(QIODevice::ReadOnly)) continue;
            for (const QByteArray& entry : status.readAll().split('\n'))
                if (entry.startsWith("VmHWM:"))
                    peakKiB_ = std::max(peakKiB_.load(), entry.mid(6).trimmed().split(' ').value(0).toLongLong());
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<long long> peakKiB_{0};
    std::thread thread_;
};

// The outcome of a step: "" when it passed, else its code or kind.
std::string outcomeOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CodedError& e) {
        return e.code().toStdString();
    } catch (const BrevetDisplayError&) {
        return "engine";
    } catch (const std::exception& e) {
        return std::string("other");
    }
}

template <typename T>
std::string run(QCoro::Task<T> task) {
    bool done = false;
    std::exception_ptr failure;
    auto wrapper = [&]() -> QCoro::Task<void> {
        try {
            co_await task;
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto running = wrapper();
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return failure ? outcomeOf(failure) : "";
}

std::string walletBundle(const QByteArray& bytes, const std::string& mime) {
    const std::string now = "2026-01-01T00:00:00.000Z";
    const std::string certificate = "0d3c5b2a-1f4e-4a6b-9c8d-7e6f5a4b3c2d";
    Json cert = Json::object();
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{{"id", certificate},
                                                                              {"owner_id", kOwner},
                                                                              {"organization", "PADI"},
                                                                              {"title", "Rescue"},
                                                                              {"issued_on", nullptr},
                                                                              {"valid_until", nullptr},
                                                                              {"certificate_number", ""},
                                                                              {"issuer", ""},
                                                                              {"notes", ""},
                                                                              {"cover_attachment_id", nullptr},
                                                                              {"created_at", now},
                                                                              {"updated_at", now},
                                                                              {"revision", 1},
                                                                              {"deleted_at", nullptr}})
        cert[key] = value;
    const std::string digest = sha256Hex(bytes);
    Json attachment = Json::object();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, Json>>{{"id", "6a5b4c3d-2e1f-4a0b-8c9d-0e1f2a3b4c5d"},
                                                   {"certificate_id", certificate},
                                                   {"owner_id", kOwner},
                                                   {"original_name", "card"},
                                                   {"mime_type", mime},
                                                   {"byte_size", std::int64_t(bytes.size())},
                                                   {"sha256", digest},
                                                   {"role", "document"},
                                                   {"sort_order", 0},
                                                   {"created_at", now},
                                                   {"updated_at", now},
                                                   {"revision", 1},
                                                   {"deleted_at", nullptr}})
        attachment[key] = value;
    Json data = Json::object();
    data["schema_version"] = 1;
    data["certifications"] = Json::array({cert});
    data["certification_attachments"] = Json::array({attachment});
    data["blobs"] = Json::object({{digest, bytes.toBase64().toStdString()}});
    Json bundle = Json::object();
    bundle["format"] = "Thalassix-Brevets";
    bundle["version"] = 1;
    bundle["owner_id"] = kOwner;
    bundle["sha256"] = sha256Hex(writeJson(data));
    bundle["data"] = std::move(data);
    return writeJson(bundle);
}

QCoro::Task<void> saveCertificate(QString path, Json* snapshot) {
    Json fields = Json::object();
    fields["organization"] = "PADI";
    fields["title"] = "Rescue";
    auto saving = walletRepositoryOperation(path, kOwner, "certificate", std::move(fields));
    *snapshot = co_await saving;
}

// A logbook of the owner with one certification; its id.
std::string makeLogbook(const QString& path) {
    {
        sql::Database db(path);
        db.exec(
            "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
            "owner_id TEXT NOT NULL UNIQUE)");
        db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({kOwner}));
    }
    Json snapshot;
    const std::string made = run(saveCertificate(path, &snapshot));
    return made.empty() ? snapshot["certifications"][0]["id"].get<std::string>() : std::string();
}

QCoro::Task<void> addFile(QString path, std::string certificate, QByteArray bytes) {
    // In a worker, as the wallet page walks the file.
    auto detecting = onEventLoop(QtConcurrent::run([bytes] { return detectBrevetMime(bytes); }));
    const std::string mime = co_await detecting;
    auto checking = validateBrevetDisplay(bytes, QString::fromStdString(mime));
    co_await checking;
    Json arguments = Json::object();
    arguments["certificate_id"] = certificate;
    arguments["original_name"] = "card";
    arguments["bytes"] = jsonBytes(bytes);
    arguments["role"] = "document";
    auto adding = walletRepositoryOperation(path, kOwner, "attachment", std::move(arguments));
    co_await adding;
}

// A scan as a flatbed writes it at 300 dpi (A4), its colours a little noisy: about 9.6 MiB of PNG.
QByteArray pngScan(int seed) {
    QImage scan(2480, 3508, QImage::Format_RGB32);
    std::uint32_t state = std::uint32_t(seed) * 2654435761u + 1;
    for (int y = 0; y < scan.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(scan.scanLine(y));
        for (int x = 0; x < scan.width(); ++x) {
            state = state * 1664525u + 1013904223u;
            const int noise = int(state >> 24);
            line[x] = qRgb(200 + (noise & 7), 190 + ((noise >> 3) & 7) + (y % 700 < 20 ? -120 : 0),
                           180 + ((noise >> 5) & 7) + x / 200);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    scan.save(&buffer, "PNG");
    return bytes;
}

// The six-attachment card walked on the wallet page: details opened, saved unchanged, presented
// again; the app's peak memory through it.
thxbench::Figures cardWork(const std::vector<std::string>&) {
    QTemporaryDir dir;
    const QString logbook = dir.filePath("logbook.sqlite");
    const std::string certificate = makeLogbook(logbook);
    std::vector<std::pair<std::string, QByteArray>> files = {
        {"photo.jpg", jpegphoto::progressivePhoto(8000, 6000)},
        {"photo_cmyk.jpg", jpegphoto::progressivePhoto(8000, 6000, true)}};
    for (int i = 0; i < 4; ++i) files.emplace_back("scan" + std::to_string(i) + ".png", pngScan(i));
    double stored = 0;
    for (const auto& [name, bytes] : files) {
        Json arguments = Json::object();
        arguments["certificate_id"] = certificate;
        arguments["original_name"] = name;
        arguments["bytes"] = jsonBytes(bytes);
        arguments["role"] = "other";
        const std::string added = run(walletRepositoryOperation(logbook, kOwner, "attachment", std::move(arguments)));
        if (!added.empty()) return {{"wall_ms", 0}, {"outcome_not_stored_" + added, 1}};
        stored += double(bytes.size()) / 1048576.0;
    }
    files.clear();
    // What building the files took is not the page's: the peak is the page's from here on.
    if (FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", reset);
        std::fclose(reset);
    }
    QElapsedTimer clock;
    clock.start();
    BrevetWalletConfig config;
    config.databasePath = logbook;
    config.attachmentsFolder = QFileInfo(logbook).absoluteDir().filePath(QStringLiteral("attachments"));
    config.ownerId = QString::fromStdString(kOwner);
    config.editable = true;
    config.german = false;
    config.operation = [logbook](std::string op, Json args) {
        return walletRepositoryOperation(logbook, kOwner, op, std::move(args));
    };
    BrevetWallet page(config);
    page.resize(1600, 1400);
    page.show();
    const auto until = [&](const std::function<bool()>& done) {
        while (!done() && clock.elapsed() < kCaseSeconds * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        return done();
    };
    const auto pictures = [&] {
        int shown = 0;
        for (QWidget* box : page.findChildren<QWidget*>(QStringLiteral("brevet_preview")))
            shown += box->isVisible() && box->property("picture").toBool() ? 1 : 0;
        return shown;
    };
    std::string outcome;
    if (!until([&] { return page.data().has_value(); })) outcome = "not_loaded";
    Json certification;
    if (outcome.empty()) {
        for (const Json& row : (*page.data())["certifications"]) certification = row;
        page.select(certificate);
        if (!until([&] { return pictures() == 6; })) outcome = "details_not_shown";
    }
    const double opened = thxbench::statusMiB("VmHWM:");
    if (outcome.empty()) {
        page.edit(certification);
        QAbstractButton* save = nullptr;
        until([&] { return (save = page.findChild<QAbstractButton*>(QStringLiteral("editor_save"))) != nullptr; });
        if (save) save->click();
        until([&] { return page.findChild<QAbstractButton*>(QStringLiteral("editor_save")) == nullptr; });
        // The saved data's page, its pictures all shown again.
        QCoreApplication::processEvents();
        if (!until([&] { return pictures() == 6; })) outcome = "saved_not_shown";
    }
    thxbench::Figures figures{{"wall_ms", double(clock.elapsed())}};
    figures["pictures_shown"] = pictures();
    figures["stored_mib"] = stored;
    figures["opened_peak_mib"] = opened;
    figures["app_own_peak_mib"] = thxbench::statusMiB("VmHWM:");
    figures["outcome_" + (outcome.empty() ? std::string("shown_6") : outcome)] = 1;
    return figures;
}

// One file through one path, in this (fresh) process.
thxbench::Figures caseWork(const std::vector<std::string>& arguments) {
    const std::string file = arguments.at(0);
    const std::string path = arguments.at(1);
    const QByteArray bytes = fileOf(file);
    QTemporaryDir dir;
    const QString logbook = dir.filePath("logbook.sqlite");
    const std::string certificate = makeLogbook(logbook);

    // The restore's bundle is made before the clock starts: its making is not the app's work.
    const std::string bundle = path == "restore" ? walletBundle(bytes, mimeOf(file).toStdString()) : std::string();

    ChildPeaks helperPeaks;
    QElapsedTimer clock;
    clock.start();
    // The window's thread notes each turn of its event loop; the longest stretch between two is the gap.
    std::atomic<qint64> lastTurn{0}, longest{0};
    const auto gapNow = [&] { return std::max(longest.load(), clock.elapsed() - lastTurn.load()); };
    QTimer tick;
    tick.setInterval(10);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest.load(), now - lastTurn.load());
        lastTurn = now;
    });
    std::atomic<bool> finished{false};
    // Past the case's time the figures so far are printed and the process ends, whatever holds it.
    std::thread limit([&] {
        for (int i = 0; i < kCaseSeconds * 10 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (finished) return;
        std::printf("timed_out 1\nwall_ms %.1f\nui_gap_ms %.1f\nhelper_peak_mib %.1f\napp_own_peak_mib %.1f\n",
                    double(clock.elapsed()), double(gapNow()), helperPeaks.mib(), thxbench::statusMiB("VmHWM:"));
        std::fflush(stdout);
        std::_Exit(0);
    });
    tick.start();
    std::string outcome;
    if (path == "add") {
        outcome = run(addFile(logbook, certificate, bytes));
    } else if (path == "restore") {
        outcome = run(walletRepositoryOperation(logbook, kOwner, "restore", Json{{"bundle", bundle}}));
    } else if (path == "display") {
        outcome = run(validateBrevetDisplay(bytes, mimeOf(file)));
    } else if (path == "display_busy_core") {
        // The whole process on one core (threads made from now on inherit it), shared with eight
        // threads that never rest.
        const thxtest::BusyCore busy(8);
        outcome = run(validateBrevetDisplay(bytes, mimeOf(file)));
    } else {
        BrevetPresentation presentation(bytes, mimeOf(file), QStringLiteral("card"), false, nullptr);
        presentation.resize(3840, 2160);
        presentation.show();
        ZoomView* view = presentation.zoomView();
        bool zoomed = false;
        QSize fitted;
        for (;;) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
            if (!presentation.failureText().isEmpty()) {
                outcome = "failure text";
                break;
            }
            if (view->image().isNull()) continue;
            if (const QSize whole = wholeSizeOf(file); whole.isValid()) {
                if (view->image().size() != whole) continue;
                outcome = "shown " + std::to_string(whole.width()) + "x" + std::to_string(whole.height());
                break;
            }
            if (!zoomed) {
                // The page at eight times: as sharp a page as the presentation renders.
                fitted = view->image().size();
                view->setZoom(ZoomView::kMaxZoom);
                zoomed = true;
            } else if (view->image().width() > fitted.width()) {
                outcome =
                    "shown " + std::to_string(view->image().width()) + "x" + std::to_string(view->image().height());
                break;
            }
        }
    }
    const double wall = double(clock.elapsed());
    const double uiGap = double(gapNow());
    finished = true;
    limit.join();
    thxbench::Figures figures{{"wall_ms", wall}, {"ui_gap_ms", uiGap}};
    figures["helper_peak_mib"] = helperPeaks.mib();
    figures["app_own_peak_mib"] = thxbench::statusMiB("VmHWM:");
    std::string name = "outcome_" + (outcome.empty() ? std::string("passed") : outcome);
    for (char& c : name)
        if (c == ' ') c = '_';
    figures[name] = 1;
    return figures;
}

// Runs a case in a fresh process under the memory cap; its figures, with its peak resident memory
// from the system's own account of it, also when it crashed.
thxbench::Figures freshCase(const std::string& file, const std::string& path, const std::string& work = "case") {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string self = thxbench::selfPath();
    const std::string flag = std::string(thxbench::kChildFlag) + work;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const rlimit cap{rlim_t(kCaseMemory), rlim_t(kCaseMemory)};
        setrlimit(RLIMIT_DATA, &cap);
        execl(self.c_str(), self.c_str(), flag.c_str(), file.c_str(), path.c_str(), nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    pollfd watch{out[0], POLLIN, 0};
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < (kCaseSeconds + 30) * 1000) {
        if (poll(&watch, 1, 1000) <= 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, std::size_t(n));
    }
    close(out[0]);
    kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    thxbench::Figures figures;
    char name[128];
    double value = 0;
    int used = 0;
    for (const char* at = text.c_str(); std::sscanf(at, "%127s %lf%n", name, &value, &used) == 2; at += used)
        figures[name] = value;
    figures["app_peak_mib"] = double(usage.ru_maxrss) / 1024.0;
    if (!figures.count("wall_ms")) figures["crashed"] = 1;
    return figures;
}

void caseBenchmark(benchmark::State& state, const std::string& file, const std::string& path,
                   const std::string& work = "case") {
    thxbench::Figures figures;
    for (auto _ : state) {
        figures = freshCase(file, path, work);
        state.SetIterationTime((figures.count("wall_ms") ? figures["wall_ms"] : 0.0) / 1e3);
    }
    std::string label = figures.count("crashed") ? "crashed" : figures.count("timed_out") ? "timed out" : "";
    for (const auto& [key, value] : figures) {
        if (key.rfind("outcome_", 0) == 0)
            label = key.substr(8);
        else
            state.counters[key] = value;
    }
    state.SetLabel(label);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 2 && std::string(argv[1]).rfind(thxbench::kChildFlag, 0) == 0) {
        QApplication app(argc, argv);
#ifdef THX_HAS_PDF_HELPER
        PdfEngine::setProgram(QStringLiteral(THX_PDF_HELPER));
#endif
        if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"case", caseWork}, {"card", cardWork}})) return *rc;
        return 2;
    }
    for (const std::string& file : kFiles)
        for (const std::string& path : kPaths)
            benchmark::RegisterBenchmark(("BM_WalletFile/" + file + "/" + path).c_str(), caseBenchmark, file, path,
                                         std::string("case"))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
    for (const auto& [layout, make] : hostilepdfs::hostileLayouts())
        benchmark::RegisterBenchmark(("BM_WalletFile/" + std::string(layout) + "/add").c_str(), caseBenchmark,
                                     std::string(layout), std::string("add"), std::string("case"))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    benchmark::RegisterBenchmark("BM_WalletFile/jpeg_photo_cmyk_8000x6000/display_busy_core", caseBenchmark,
                                 std::string("jpeg_photo_cmyk_8000x6000"), std::string("display_busy_core"),
                                 std::string("case"))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::RegisterBenchmark("BM_WalletCard/six_attachments/unchanged_save", caseBenchmark, std::string(),
                                 std::string(), std::string("card"))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
