// bench_logbook_screen: the real home screen over a logbook of 1,000 and of 10,000 dives
// (bench_logbook.h), offscreen at 1200 x 820: opening the logbook section, one search keystroke
// that leaves about half of the dives and one that leaves about ten, opening the section again
// with that search kept, scrolling one page, and a save's refresh (the core operation "dive" in
// its worker, then the fresh snapshot handed to the screen as the root window does). Each action
// is timed from the moment it is posted to the end of the first paint of the list that shows its
// result; beside it, the longest stall of the event loop while it ran, measured by a 1 ms timer
// that records its own lateness. Each count runs in a fresh process, whose peak resident memory
// with the logbook shown is reported too.
//
// Then the rest of a session: switching to the overview, opening and cancelling the dive editor,
// opening the record editor and the import dialog, ten saves, a delete, the export of the full
// backup and its restore (each to the paint that shows its end), what the window does after a
// periodic sync run that brought nothing and after one that brought one changed dive (the root
// window's re-read after a run, as it is in the tree built: where the pull notes the rows it wrote,
// the window takes in just those), and the resident memory through it all:
// after the opening, the searches, the saves, the export, the restore and a minute after the restore.
//
// First of all, before the logbook is read: the import of a workbook of as many rows as the logbook
// has dives, through the real import dialog over a home screen of its own on an empty logbook of
// its own (importing into the bench's logbook would double it for every figure after): choosing the
// workbook and its read, the mapping step, the review step and the commit, each to the paint that
// shows its result and to the first paint of the dialog's busy state, and the resident memory after it (the screen that took the import is gone before
// the bench's logbook opens).
//
// Beside it, a search over long notes: 144 dives with 1 MiB of notes each, typed keystroke by
// keystroke, cleared and pasted, each to the paint that shows its result with the longest stall
// meanwhile (notes_<step>_ms, notes_<step>_stall_ms, notes_stall_ms the longest of all).
//
// The program's heap settings apply (thalassix_desktop/heap_settings.h); --heap-defaults runs with
// the C library's instead.
//
// With THALASSIX_BENCH_RSS_SAMPLE=<ms> set, a thread of the child notes its resident memory every
// <ms> milliseconds and prints to stderr each change of 4 MiB or more (with what the heaps hand
// out at that moment), and each action's line
// gives the highest figure seen while it ran: where in the session the peak falls.
//
// Figures (counters): <action>_ms, <action>_stall_ms, the rows each search left, rss_<when>_mib,
// import_<step>_ms, import_<step>_stall_ms and import_<step>_progress_ms, import_ready_rows,
// rss_mib and peak_mib. The benchmark's own time is the opening of the section.

#include "bench_logbook.h"
#include "../thalassix_desktop/heap_settings.h"
#include "fresh_process.h"
#include "stall_meter.h"

#include "core/fingerprint.h"
#include "core/util.h"
#include "core/worker.h"
#include "operations/repository.h"
#include "ui/import/import_entry.h"
#include "ui/import/import_wizard.h"
#include "core/sqlite.h"
#include "../thalassix_shared/tests/import/xlsx_builder.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/theme.h"

// This tree hands the window changes (repositoryUpdate); an older one answered whole snapshots.
#if __has_include("core/core_snapshot.h")
#define THX_SNAPSHOT_UPDATES 1
#include "core/sqlite.h"
#endif
// This tree's sync pull notes the rows it wrote, and the window takes in just those; an older one read them all.
#if __has_include("core/snapshot_journal.h")
#define THX_DESCRIBED_WRITES 1
#include "core/snapshot_journal.h"
#include "core/store.h"
#endif

#include "bench_wait.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QLineEdit>
#include <QScrollBar>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>

namespace {

using thalassix::Json;

using bench::wait;

using thxbench::StallMeter;

// Notes the end of each paint of a widget.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // Counted once the paint has run: the filter posts to itself behind it.
            QMetaObject::invokeMethod(
                this, [this] { ++paints; }, Qt::QueuedConnection);
        }
        return false;
    }
};

// Notes the end of each paint of any widget of the application (dialogs included).
class AnyPaint : public QObject {
public:
    AnyPaint() { qApp->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() == QEvent::Paint && target->isWidgetType())
            QMetaObject::invokeMethod(
                this, [this] { ++paints; }, Qt::QueuedConnection);
        return false;
    }
};

// Runs a task of the screen to its end; `done` is set then.
QCoro::Task<void> runToEnd(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (...) {}
    *done = true;
}

// The dialog shown last and still shown, noted from show and hide events: asking
// QApplication::topLevelWidgets() instead walks every widget of the application on each poll.
class DialogWatch : public QObject {
public:
    DialogWatch() { qApp->installEventFilter(this); }
    QDialog* shown() const {
        for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
            if (*it && (*it)->isVisible()) return *it;
        return nullptr;
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
        auto* dialog = qobject_cast<QDialog*>(target);
        if (!dialog || !dialog->isWindow()) return false;
        shown_.erase(std::remove_if(shown_.begin(), shown_.end(),
                                    [dialog](const QPointer<QDialog>& d) { return !d || d == dialog; }),
                     shown_.end());
        if (event->type() == QEvent::Show) shown_.push_back(dialog);
        return false;
    }

private:
    std::vector<QPointer<QDialog>> shown_;
};

// Resident memory sampled on a thread of its own (THALASSIX_BENCH_RSS_SAMPLE=<ms>), off unless asked.
class RssSampler {
public:
    RssSampler() {
        const int ms = qEnvironmentVariableIntValue("THALASSIX_BENCH_RSS_SAMPLE");
        if (ms <= 0) return;
        clock_.start();
        thread_ = std::thread([this, ms] {
            long printed = 0;
            while (!stop_) {
                const long kib = residentKiB();
                long seen = highest_.load();
                while (kib > seen && !highest_.compare_exchange_weak(seen, kib)) {}
                if (std::labs(kib - printed) >= 4096) {
                    std::fprintf(stderr, "rss %.0f ms %.1f MiB%s\n", clock_.nsecsElapsed() / 1e6, kib / 1024.0,
                                 heapInUse().c_str());
                    printed = kib;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            }
        });
    }
    ~RssSampler() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool on() const { return thread_.joinable(); }
    double millisecondsNow() const { return clock_.nsecsElapsed() / 1e6; }
    // The highest figure since the last call, in MiB.
    double takeHighest() { return highest_.exchange(0) / 1024.0; }

private:
    // What the C library's heaps hand out at the moment, beside what is resident.
    static std::string heapInUse() {
#if defined(__GLIBC__)
        const struct mallinfo2 info = mallinfo2();
        char text[64];
        std::snprintf(text, sizeof text, ", heap in use %.1f MiB", double(info.uordblks + info.hblkhd) / 1048576.0);
        return text;
#else
        return {};
#endif
    }
    static long residentKiB() {
        long pages = 0, resident = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
            std::fclose(statm);
        }
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
    QElapsedTimer clock_;
    std::atomic<bool> stop_{false};
    std::atomic<long> highest_{0};
    std::thread thread_;
};

RssSampler& rssSampler() {
    static RssSampler sampler;
    return sampler;
}

// The action's line of the sampler: when it ended and the highest resident memory while it ran.
void noteSampled(const std::string& key) {
    if (rssSampler().on())
        std::fprintf(stderr, "rss %.0f ms: %s ended, highest %.1f MiB\n", rssSampler().millisecondsNow(), key.c_str(),
                     rssSampler().takeHighest());
}

struct Measured {
    double ms = 0;
    double stallMs = 0;
};

// Posts `action`, then runs the event loop until `done` holds after a paint of the list that began
// after the action; the time to that point and the longest stall meanwhile. Without a watch, until
// `done` holds: what closes a dialog paints nothing on the offscreen platform.
template <typename Watch>
Measured measure(StallMeter& meter, Watch* watch, const std::function<void()>& action,
                 const std::function<bool()>& done) {
    QCoreApplication::processEvents();
    meter.reset();
    QElapsedTimer clock;
    clock.start();
    bool posted = false;
    int paintsBefore = 0;
    QTimer::singleShot(0, [&] {
        if (watch) paintsBefore = watch->paints;
        posted = true;
        action();
    });
    QDeadlineTimer deadline(600000);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        if (posted && done() && (!watch || watch->paints > paintsBefore)) break;
    }
    Measured m;
    m.ms = clock.nsecsElapsed() / 1e6;
    m.stallMs = meter.longest();
    return m;
}

void settle() {
    QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// What the root window does when a sync run has ended (a coroutine of its own: a lambda's captures
// would be gone by the time it resumes).
QCoro::Task<void> afterSyncRun(thalassix::HomeScreen* screen, QString path, std::shared_ptr<bool> done) {
    QPointer<thalassix::HomeScreen> self(screen);
#ifdef THX_SNAPSHOT_UPDATES
    // A run that changed no core row leaves the snapshot alone.
    static std::uint64_t seen = thalassix::sql::coreWriteSerial();
    const std::uint64_t serial = thalassix::sql::coreWriteSerial();
#ifdef THX_DESCRIBED_WRITES
    // Every core write since was one whose rows were noted (the pull's): just those rows.
    if (serial != seen) {
        auto applying = thalassix::runInWorker([base = screen->context().data, path, since = seen, serial] {
            const auto change = thalassix::describedWrites(path, since, serial);
            return change ? std::optional<thalassix::CoreSnapshot>(base.applying(*change)) : std::nullopt;
        });
        std::optional<thalassix::CoreSnapshot> taken = co_await applying;
        if (taken && self) {
            thalassix::HomeContext next = self->context();
            next.data = std::move(*taken);
            self->setContext(std::move(next));
            seen = serial;
        }
    }
#endif
    if (serial != seen) {
        auto reading = thalassix::repositoryUpdate(path, "read", Json::object(), screen->context().data);
        thalassix::SnapshotUpdate update = co_await reading;
        if (self) {
            thalassix::HomeContext next = self->context();
            next.data = update.appliedTo(next.data);
            self->setContext(std::move(next));
        }
        seen = serial;
    }
#else
    auto reading = thalassix::repositoryOperation(path, "read", Json::object());
    Json fresh = co_await reading;
    if (self) {
        thalassix::HomeContext next = self->context();
        next.data = std::move(fresh);
        self->setContext(std::move(next));
    }
#endif
    *done = true;
}

// What the screen's backup callback answers in this tree.
using BackupTask = std::invoke_result_t<decltype(thalassix::HomeContext::backup)>;
using BackupText = BackupTask::value_type;

template <typename Text>
Text backupText(const std::string& text) {
    if constexpr (std::is_same_v<Text, QString>)
        return thalassix::toQString(text);
    else
        return QByteArray(text.data(), qsizetype(text.size()));
}

// The root window's part of a save: its snapshot becomes the screen's, then the screen refreshes.
// `answered`, when given, starts once the operation has answered.
std::function<QCoro::Task<void>(std::string, Json, QString)> rootMutate(
    std::shared_ptr<QPointer<thalassix::HomeScreen>> home, std::shared_ptr<QElapsedTimer> answered = nullptr) {
    return [home, answered](std::string op, Json args, QString at) -> QCoro::Task<void> {
        if (!*home) co_return;
#ifdef THX_SNAPSHOT_UPDATES
        auto running = thalassix::repositoryUpdate(at, op, std::move(args), (*home)->context().data);
        thalassix::SnapshotUpdate update = co_await running;
        if (answered) answered->start();
        if (!*home) co_return;
        thalassix::HomeContext next = (*home)->context();
        next.data = update.appliedTo(next.data);
#else
        auto running = thalassix::repositoryOperation(at, op, std::move(args));
        Json fresh = co_await running;
        if (answered) answered->start();
        if (!*home) co_return;
        thalassix::HomeContext next = (*home)->context();
        next.data = std::move(fresh);
#endif
        (*home)->setContext(std::move(next));
    };
}

// ---- The import: a workbook of as many rows as the logbook has dives, through the real dialog ----

// A German log as a spreadsheet program writes it: one header row, texts as shared strings, dates
// and start times as serial numbers with a date and a time format, the rest as numbers.
QByteArray importWorkbookBytes(int rows) {
    thxtest::TestWorkbook book;
    std::vector<std::string> shared = {
        "Datum",          "Beginn",          "Tauchplatz",      "Dauer (min)",
        "Tiefe (m)",      "Grundgas O2 (%)", "Grundgas He (%)", "Grundgas Startdruck bar",
        "Stage 1 O2 (%)", "Stage 1 He (%)",  "Wasserart",       "Gesamtblei kg",
        "Sichtweite (m)", "Buddy",           "Salzwasser",      "Süßwasser"};
    const int sites = int(shared.size());
    for (int i = 0; i < 500; ++i) shared.push_back("Site " + std::to_string(i));
    const int buddies = int(shared.size());
    for (int i = 0; i < 40; ++i) shared.push_back("Buddy " + std::to_string(i));
    book.sharedStrings = shared;
    book.styles = thxtest::stylesXml({}, {0, 14, 20});
    const char* letters = "ABCDEFGHIJKLMN";
    std::string cells;
    cells.reserve(std::size_t(rows) * 700);
    cells += "<row r=\"1\">";
    for (int c = 0; c < 14; ++c)
        cells += std::string("<c r=\"") + letters[c] + "1\" t=\"s\"><v>" + std::to_string(c) + "</v></c>";
    cells += "</row>";
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i + 2);
        std::size_t column = 0;
        auto cell = [&](const std::string& attributes, const std::string& value) {
            cells += std::string("<c r=\"") + letters[column++] + n + "\"" + attributes + "><v>" + value + "</v></c>";
        };
        cells += "<row r=\"" + n + "\">";
        cell(" s=\"1\"", std::to_string(36526 + i));  // a day from 2000-01-01 on
        char time[32];
        std::snprintf(time, sizeof time, "%.10f", ((6 + i % 14) * 60 + i % 60) / 1440.0);
        cell(" s=\"2\"", time);
        cell(" t=\"s\"", std::to_string(sites + i % 500));
        cell("", std::to_string(30 + i % 60));
        cell("", std::to_string(5 + i % 40) + ".5");
        cell("", std::to_string(21 + i % 12));
        cell("", "0");
        cell("", "200");
        cell("", "50");
        cell("", "0");
        cell(" t=\"s\"", std::to_string(i % 2 ? 14 : 15));
        cell("", std::to_string(4 + i % 8) + ".5");
        cell("", std::to_string(5 + i % 30));
        cell(" t=\"s\"", std::to_string(buddies + i % 40));
        cells += "</row>";
    }
    book.sheets.push_back({"Logbuch", thxtest::sheetXml(cells), ""});
    return thxtest::buildXlsx(book);
}

// Holds until `shown` holds, then until a paint counted by `paints` that began after it.
std::function<bool()> paintedAfter(const int& paints, std::function<bool()> shown) {
    auto since = std::make_shared<int>(-1);
    return [&paints, shown = std::move(shown), since] {
        if (*since < 0) {
            if (!shown()) return false;
            *since = paints;
        }
        return paints > *since;
    };
}

// The import steps on an empty logbook of their own in `folder`, with a home screen of their own
// that the root window would show; the screen is gone when this returns.
thxbench::Figures importSession(const QString& folder, int rows) {
    thxbench::Figures figures;
    const QString path = QDir(folder).filePath(QStringLiteral("import.sqlite"));
    const QString workbook = QDir(folder).filePath(QStringLiteral("logbuch.xlsx"));
    {
        QFile file(workbook);
        const QByteArray bytes = importWorkbookBytes(rows);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {{"failed_import", 1}};
        figures["import_file_mib"] = bytes.size() / 1048576.0;
    }
    std::optional<Json> empty = wait(thalassix::repositoryOperation(path, "read", Json::object()));
    if (!empty) return {{"failed_import", 1}};

    auto home = std::make_shared<QPointer<thalassix::HomeScreen>>();
    thalassix::HomeContext context;
    context.data = std::move(*empty);
    context.strings = thalassix::Strings(false);
    context.path = path;
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.mutate = rootMutate(home);
    thalassix::HomeScreen screen(context);
    *home = &screen;
    thalassix::installImportDialog(screen);
    screen.chooseOpenFile = [workbook](QString) -> QCoro::Task<std::optional<QString>> { co_return workbook; };
    screen.resize(1200, 820);
    screen.show();
    screen.setSection(thalassix::Section::Logbook);
    settle();
    auto* list = qobject_cast<thalassix::DiveListView*>(screen.findChild<QWidget*>(QStringLiteral("dive_list")));
    if (!list) return {{"failed_import", 1}};

    StallMeter meter;
    DialogWatch dialogs;
    AnyPaint painted;
    PaintWatch listPainted(list->viewport());
    QPointer<thalassix::ImportWizard> wizard;
    // When the first paint after the action came while the dialog was busy: its progress shown.
    QElapsedTimer sinceAction;
    int paintsAtAction = 0;
    double progressMs = -1;
    auto acting = [&](std::function<void()> action) {
        return [&, action] {
            sinceAction.start();
            paintsAtAction = painted.paints;
            progressMs = -1;
            action();
        };
    };
    auto noting = [&](std::function<bool()> done) {
        return [&, done] {
            if (progressMs < 0 && painted.paints > paintsAtAction && wizard && wizard->busy())
                progressMs = sinceAction.nsecsElapsed() / 1e6;
            return done();
        };
    };
    auto record = [&figures, &progressMs](const std::string& key, const Measured& m) {
        figures[key + "_ms"] = m.ms;
        figures[key + "_stall_ms"] = m.stallMs;
        // A step that ended before any paint showed its progress: its result was the first paint.
        figures[key + "_progress_ms"] = progressMs < 0 ? m.ms : progressMs;
        std::fprintf(stderr, "%s %.1f ms, longest stall %.1f ms, progress shown after %.1f ms\n", key.c_str(), m.ms,
                     m.stallMs, figures[key + "_progress_ms"]);
        noteSampled(key);
    };

    auto opened = std::make_shared<bool>(false);
    auto opening = runToEnd(screen.importWorkbook(screen), opened);
    QDeadlineTimer deadline(60000);
    while (!wizard && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        wizard = qobject_cast<thalassix::ImportWizard*>(dialogs.shown());
    }
    if (!wizard) return {{"failed_import", 1}};
    settle();
    auto button = [&](const char* name) { return wizard->findChild<QPushButton*>(QLatin1String(name)); };
    auto click = [&](const char* name) {
        return [&, name] {
            if (QPushButton* b = button(name)) b->click();
        };
    };
    // A step has ended when the dialog is no longer busy and shows the step's page.
    auto onPage = [&](int step) { return [&, step] { return wizard && !wizard->busy() && wizard->step() == step; }; };

    record("import_read", measure(meter, &painted, acting(click("import_choose")),
                                  noting(paintedAfter(painted.paints, [&, page = onPage(0)] {
                                      return page() && wizard->hasWorkbook();
                                  }))));
    settle();
    record("import_mapping",
           measure(meter, &painted, acting(click("import_primary")), noting(paintedAfter(painted.paints, onPage(1)))));
    settle();
    record("import_review",
           measure(meter, &painted, acting(click("import_primary")), noting(paintedAfter(painted.paints, onPage(2)))));
    settle();
    if (!wizard || !wizard->preview()) return {{"failed_import", 1}};
    figures["import_ready_rows"] = wizard->preview()->count(QStringLiteral("ready"));
    // Acknowledged as the user would, should the preview ask for it.
    for (const char* box : {"import_skip_invalid", "import_warnings_reviewed"})
        if (auto* check = wizard->findChild<QCheckBox*>(QLatin1String(box))) check->setChecked(true);
    settle();
    const int ready = int(figures["import_ready_rows"]);
    auto* model = screen.diveList();
    record("import_commit", measure(meter, &listPainted, acting(click("import_primary")),
                                    noting(paintedAfter(listPainted.paints, [&, ready] {
                                        return !wizard && *opened && !model->filtering() && model->diveCount() == ready;
                                    }))));
    figures["rss_imported_mib"] = thxbench::statusMiB("VmRSS:");
    figures["import_dives"] = model->diveCount();
    return figures;
}

thxbench::Figures screenWork(const std::vector<std::string>& arguments) {
    const QString path = QString::fromStdString(arguments.at(0));
    static int argc = 1;
    static char name[] = "bench_logbook_screen";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    rssSampler();
    thalassix::initAssets();
    thalassix::loadInterfaceFont();
    thalassix::applyTheme(platform::Brightness::Light);

    // First in the session: the import steps, on a logbook of their own (importSession).
    thxbench::Figures imported;
    {
        QTemporaryDir folder;
        thalassix::sql::Database db(path, thalassix::sql::OpenMode::ReadOnly);
        const int rows = int(db.scalar("SELECT count(*) FROM dives WHERE deleted_at IS NULL").get<std::int64_t>());
        imported = importSession(folder.path(), rows);
    }

    // The logbook as the root window reads it at sign-in.
#ifdef THX_SNAPSHOT_UPDATES
    std::optional<thalassix::SnapshotUpdate> snapshot =
        wait(thalassix::repositoryUpdate(path, "read", Json::object(), thalassix::CoreSnapshot()));
    if (!snapshot || !snapshot->whole) return {{"failed_read", 1}};
#else
    std::optional<Json> snapshot = wait(thalassix::repositoryOperation(path, "read", Json::object()));
    if (!snapshot) return {{"failed_read", 1}};
#endif

    // The root window's part of a save: its snapshot becomes the screen's, then the screen refreshes.
    auto home = std::make_shared<QPointer<thalassix::HomeScreen>>();
    auto answered = std::make_shared<QElapsedTimer>();
    thalassix::HomeContext context;
#ifdef THX_SNAPSHOT_UPDATES
    context.data = std::move(*snapshot->whole);
#else
    context.data = std::move(*snapshot);
#endif
    context.strings = thalassix::Strings(false);
    context.path = path;
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.mutate = rootMutate(home, answered);
    // The root window's backup callback: the core operation, its text handed over as the window's
    // (UTF-8 bytes in this tree, a string in older ones).
    context.backup = [path]() -> BackupTask {
        auto running = thalassix::repositoryOperation(path, "backup", Json::object());
        Json text = co_await running;
#ifdef THX_SNAPSHOT_UPDATES
        auto handing = thalassix::runInWorker(
            [text = std::move(text)] { return backupText<BackupText>(text.get_ref<const std::string&>()); });
        co_return co_await handing;
#else
        co_return backupText<BackupText>(text.get<std::string>());
#endif
    };

    // The home screen as the root window shows it once the logbook is read: built, shown and
    // painted in one go on the window's thread.
    QElapsedTimer built;
    built.start();
    AnyPaint firstPaint;
    thalassix::HomeScreen screen(context);
    *home = &screen;
    thalassix::installImportDialog(screen);
    QTemporaryDir exports;
    const QString exported = exports.filePath(QStringLiteral("backup.json"));
    screen.chooseSaveFile = [exported](QString, QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return exported;
    };
    screen.chooseOpenFile = [exported](QString) -> QCoro::Task<std::optional<QString>> { co_return exported; };
    screen.resize(1200, 820);
    screen.show();
    while (firstPaint.paints == 0 && built.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double homeShownMs = built.nsecsElapsed() / 1e6;
    settle();
    auto* list = screen.findChild<QWidget*>(QStringLiteral("dive_list"));
    auto* model = screen.diveList();
    auto* view = qobject_cast<thalassix::DiveListView*>(list);
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("search"));
    if (!list || !model || !field) return {{"failed_screen", 1}};
    StallMeter meter;
    DialogWatch dialogs;
    PaintWatch watch(view->viewport());
    thxbench::Figures figures = imported;
    auto record = [&figures](const std::string& key, const Measured& m) {
        figures[key + "_ms"] = m.ms;
        figures[key + "_stall_ms"] = m.stallMs;
        std::fprintf(stderr, "%s %.1f ms, longest stall %.1f ms\n", key.c_str(), m.ms, m.stallMs);
        noteSampled(key);
    };
    const int dives = model->diveCount();
    figures["home_shown_ms"] = homeShownMs;
    std::fprintf(stderr, "home_shown %.1f ms (all of it on the window's thread)\n", homeShownMs);

    record("open", measure(
                       meter, &watch, [&] { screen.setSection(thalassix::Section::Logbook); },
                       [&] { return !model->filtering() && model->rowCount() == dives; }));
    figures["rss_opened_mib"] = thxbench::statusMiB("VmRSS:");

    // Nearly half of the dives: a title or site number that begins with 1 ("e 1" in "Dive 1…", "Site 1…").
    // Eleven: one dive number and the ten that continue it ("dive 123" finds 123 and 1230 to 1239).
    struct Search {
        const char* key;
        QString prefix;
        QChar keystroke;
    };
    const Search searches[] = {
        {"search_half", QStringLiteral("e "), QLatin1Char('1')},
        {"search_ten", dives >= 10000 ? QStringLiteral("dive 12") : QStringLiteral("dive 1"),
         dives >= 10000 ? QLatin1Char('3') : QLatin1Char('2')},
    };
    // The first search of the session, pasted whole: its pass prepares the dives' search texts.
    const QString pasted = searches[0].prefix + searches[0].keystroke;
    record("search_first_paste", measure(
                                     meter, &watch, [&] { field->setText(pasted); },
                                     [&] { return !model->filtering() && field->text() == pasted; }));
    field->clear();
    settle();
    for (const Search& search : searches) {
        field->setText(search.prefix);
        settle();
        const QString full = search.prefix + search.keystroke;
        record(search.key, measure(
                               meter, &watch,
                               [&] {
                                   QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(search.keystroke));
                                   QApplication::sendEvent(field, &press);
                               },
                               [&] { return !model->filtering() && field->text() == full; }));
        figures[std::string(search.key) + "_rows"] = model->rowCount();
        if (std::string(search.key) == "search_half") {
            // Away and back with the search kept.
            screen.setSection(thalassix::Section::Equipment);
            settle();
            record("open_with_search", measure(
                                           meter, &watch, [&] { screen.setSection(thalassix::Section::Logbook); },
                                           [&] { return !model->filtering(); }));
        }
    }
    field->clear();
    settle();

    record("scroll_page",
           measure(
               meter, &watch, [&] { view->verticalScrollBar()->triggerAction(QAbstractSlider::SliderPageStepAdd); },
               [&] { return view->verticalScrollBar()->value() > 0; }));

    // A save of the dive at the top of the list, as the dive editor sends it.
    Json dive = model->dive(0);
    const std::string id = dive.at("id").get<std::string>();
    const std::string base = thalassix::editFingerprint(screen.context().data, "dive", id);
    dive["title"] = "Edited in the bench";
    Json payload{{"dive", dive}, {"cylinders", nullptr}, {"values", Json::object()}, {"_expected_base", base}};
    view->verticalScrollBar()->setValue(0);
    settle();
    const int paintsBefore = watch.paints;
    const Measured save = measure(
        meter, &watch,
        [&] {
            auto saving = screen.context().mutate("dive", payload, path);
            // Kept alive until done; the frame resumes in the event loop.
            static std::optional<QCoro::Task<void>> keep;
            keep.emplace(std::move(saving));
        },
        [&] {
            return answered->isValid() && watch.paints > paintsBefore && !model->filtering() && model->rowCount() > 0 &&
                   model->data(model->index(0)).toString() == QStringLiteral("Edited in the bench");
        });
    figures["save_ms"] = save.ms;
    figures["save_stall_ms"] = save.stallMs;
    noteSampled("save");
    figures["save_refresh_ms"] = answered->isValid() ? answered->nsecsElapsed() / 1e6 : -1;
    figures["rss_searched_mib"] = thxbench::statusMiB("VmRSS:");
    settle();

    // The rest of a session, every action to the paint that shows its end.
    AnyPaint painted;
    auto worst = [&figures](const std::string& key, const Measured& m) {
        figures[key + "_max_ms"] = std::max(figures[key + "_max_ms"], m.ms);
        figures[key + "_stall_ms"] = std::max(figures[key + "_stall_ms"], m.stallMs);
    };
    auto mutateAndPaint = [&](const std::string& op, Json args, const std::function<bool()>& shown) {
        auto done = std::make_shared<bool>(false);
        return measure(
            meter, &watch,
            [&, done] {
                static std::optional<QCoro::Task<void>> keep;
                keep.emplace(runToEnd(screen.context().mutate(op, args, path), done));
            },
            [&, done] { return *done && !model->filtering() && shown(); });
    };

    // Ten saves of dives through the logbook, as the dive editor sends them.
    for (int i = 0; i < 10; ++i) {
        Json row = model->dive((i * 37) % model->rowCount());
        const std::string rowId = row.at("id").get<std::string>();
        const std::string rowBase = thalassix::editFingerprint(screen.context().data, "dive", rowId);
        const std::string title = "Saved " + std::to_string(i);
        row["title"] = title;
        // A new title keeps the dive's place in the list (it is sorted by date).
        const int at = (i * 37) % model->rowCount();
        const Measured m = mutateAndPaint(
            "dive",
            Json{{"dive", row}, {"cylinders", nullptr}, {"values", Json::object()}, {"_expected_base", rowBase}},
            [&, title, at] {
                return at < model->rowCount() &&
                       thalassix::textMember(model->dive(at), "title") == QString::fromStdString(title);
            });
        worst("save10", m);
        figures["save10_sum_ms"] += m.ms;
    }
    figures["rss_saved_mib"] = thxbench::statusMiB("VmRSS:");
    noteSampled("save10");

    // A delete of the dive at the top.
    {
        const Json row = model->dive(0);
        const std::string rowId = row.at("id").get<std::string>();
        const std::string rowBase = thalassix::editFingerprint(screen.context().data, "dive", rowId);
        const int before = model->rowCount();
        record("delete", mutateAndPaint("remove", Json{{"table", "dives"}, {"id", rowId}, {"_expected_base", rowBase}},
                                        [&, before] { return model->rowCount() == before - 1; }));
    }
    const int remaining = model->rowCount();

    // Away to the overview and back, twice: the second switch finds the figures of the same snapshot.
    for (int i = 0; i < 2; ++i) {
        record(i ? "overview_again" : "overview",
               measure(
                   meter, &painted, [&] { screen.setSection(thalassix::Section::Overview); },
                   [&] {
                       auto* stats = screen.findChild<QWidget*>(QStringLiteral("statistics"));
                       return stats && stats->isVisible();
                   }));
        screen.setSection(thalassix::Section::Logbook);
        settle();
    }

    // The dive editor: opened on a dive, then cancelled.
    record("dive_editor_open",
           measure(
               meter, &painted, [&] { screen.editDive(model->dive(5)); }, [&] { return dialogs.shown() != nullptr; }));
    settle();
    record("dive_editor_cancel", measure(
                                     meter, static_cast<PaintWatch*>(nullptr),
                                     [&] {
                                         if (auto* dialog = dialogs.shown()) dialog->reject();
                                     },
                                     [&] { return dialogs.shown() == nullptr; }));
    settle();
    record("record_editor_open", measure(
                                     meter, &painted,
                                     [&] {
                                         static std::optional<QCoro::Task<void>> keep;
                                         keep.emplace(screen.editRecord(QStringLiteral("equipment")));
                                     },
                                     [&] { return dialogs.shown() != nullptr; }));
    if (auto* dialog = dialogs.shown()) dialog->reject();
    settle();
    record("import_dialog_open", measure(
                                     meter, &painted,
                                     [&] {
                                         static std::optional<QCoro::Task<void>> keep;
                                         keep.emplace(screen.importWorkbook(screen));
                                     },
                                     [&] { return dialogs.shown() != nullptr; }));
    if (auto* dialog = dialogs.shown()) dialog->reject();
    settle();

    // The export of the full backup to a file.
    {
        auto done = std::make_shared<bool>(false);
        record("export", measure(
                             meter, &painted,
                             [&, done] {
                                 static std::optional<QCoro::Task<void>> keep;
                                 keep.emplace(runToEnd(screen.exportBackup(), done));
                             },
                             [&, done] { return *done; }));
        figures["export_mib"] = QFile(exported).size() / 1048576.0;
    }
    figures["rss_exported_mib"] = thxbench::statusMiB("VmRSS:");
    settle();

    // Its restore, confirmed as soon as the question shows.
    {
        auto done = std::make_shared<bool>(false);
        record("restore", measure(
                              meter, &watch,
                              [&, done] {
                                  static std::optional<QCoro::Task<void>> keep;
                                  keep.emplace(runToEnd(screen.restoreBackup(), done));
                              },
                              [&, done] {
                                  if (auto* question = dialogs.shown()) question->accept();
                                  return *done && !model->filtering() && model->rowCount() == remaining;
                              }));
    }
    figures["rss_restored_mib"] = thxbench::statusMiB("VmRSS:");
    QElapsedTimer sinceRestore;
    sinceRestore.start();

    // What the root window does when a periodic sync run has ended: nothing was pulled, then one dive
    // changed by another writer (as a pulled change would be).
    auto afterSync = [&](bool paints, const std::function<bool()>& shown) {
        auto done = std::make_shared<bool>(false);
        return measure(
            meter, paints ? &watch : nullptr,
            [&, done] {
                static std::optional<QCoro::Task<void>> keep;
                keep.emplace(afterSyncRun(&screen, path, done));
            },
            [&, done] { return *done && !model->filtering() && shown(); });
    };
    settle();
    record("sync_nothing", afterSync(false, [] { return true; }));
    settle();
    {
        Json row = model->dive(3);
        row["title"] = "Pulled";
#ifdef THX_DESCRIBED_WRITES
        // As the pull writes a changed dive: its rows noted under the serial its commit moved to.
        {
            thalassix::DiveStore store = thalassix::DiveStore::open(path);
            thalassix::SnapshotChange change;
            const std::string id = row["id"].get<std::string>();
            store.transaction([&] {
                store.db().execute("UPDATE dives SET title=?, revision=revision+1 WHERE id=?",
                                   Json::array({"Pulled", id}));
                thalassix::CoreSnapshot::readRecord(store.db(), "dive", id, change);
            });
            thalassix::noteDescribedWrite(path, store.db().lastCoreWrite(), std::move(change));
            store.close();
        }
#else
        wait(thalassix::repositoryOperation(path, "dive", Json{{"dive", row}, {"values", Json::object()}}));
#endif
        record("sync_one_dive", afterSync(true, [&] { return model->data(model->index(3)).toString() == "Pulled"; }));
    }

    // A minute after the restore: what the frees gave back to the system by then.
    while (sinceRestore.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    figures["rss_restored_later_mib"] = thxbench::statusMiB("VmRSS:");

    figures["rss_mib"] = thxbench::statusMiB("VmRSS:");
    figures["peak_mib"] = thxbench::statusMiB("VmHWM:");
    figures["dives"] = dives;
    return figures;
}

bool heapDefaults = false;

// ---- A search over long notes: 144 dives, each with 1 MiB of notes ----

// Notes of about `bytes` bytes, in numbered lines as a diver's long log would hold them.
std::string longNotes(int dive, std::size_t bytes) {
    std::string notes;
    notes.reserve(bytes + 128);
    char line[128];
    for (int n = 0; notes.size() < bytes; ++n) {
        std::snprintf(line, sizeof line, "Zeile %04d von Tauchgang %d: Wasser ruhig, Sicht gut, Nitrox 32 Prozent.\n",
                      n % 10000, dive);
        notes += line;
    }
    return notes;
}

// The home screen over a snapshot of 144 dives with 1 MiB of notes each, offscreen at 1100 x 780:
// the search field gets "zeile 004" keystroke by keystroke, then is cleared, and the search
// "prozent" is pasted, then "kein treffer", which no note holds. Each keystroke is timed to the paint of the list that shows its result,
// with the longest stall of the event loop meanwhile.
thxbench::Figures longNotesWork(const std::vector<std::string>&) {
    static int argc = 1;
    static char name[] = "bench_logbook_screen";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    thalassix::initAssets();
    thalassix::loadInterfaceFont();
    thalassix::applyTheme(platform::Brightness::Light);

    constexpr int kDives = 144;
    Json dives = Json::array();
    for (int i = 0; i < kDives; ++i) {
        char date[11];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", 12 - i / 28 % 12, 28 - i % 28);
        dives.push_back(Json{{"id", "dive-" + std::to_string(i)},
                             {"created_at", "2025-01-01T00:00:00.000Z"},
                             {"updated_at", "2025-01-01T00:00:00.000Z"},
                             {"revision", 1},
                             {"deleted_at", nullptr},
                             {"title", "Dive " + std::to_string(i)},
                             {"site", "Site " + std::to_string(i % 30)},
                             {"date", date},
                             {"status", "completed"},
                             {"max_depth_m", 18.5},
                             {"duration_s", 2700},
                             {"notes", longNotes(i, 1 << 20)}});
    }
    Json data{{"dives", std::move(dives)},       {"profiles", Json::array()},  {"fields", Json::array()},
              {"profile_fields", Json::array()}, {"equipment", Json::array()}, {"dive_equipment", Json::array()},
              {"cylinders", Json::array()},      {"values", Json::array()},    {"contexts", Json::array()},
              {"settings", Json::object()}};
    thalassix::HomeContext context;
    context.data = std::move(data);
    context.strings = thalassix::Strings(true);
    context.path = QStringLiteral("/nonexistent/long_notes.sqlite");
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.mutate = [](std::string, Json, QString) -> QCoro::Task<void> { co_return; };

    StallMeter meter;
    thxbench::Figures figures;
    QElapsedTimer built;
    built.start();
    thalassix::HomeScreen screen(context);
    screen.resize(1100, 780);
    screen.show();
    screen.setSection(thalassix::Section::Logbook);
    figures["notes_shown_ms"] = built.nsecsElapsed() / 1e6;
    auto* model = screen.diveList();
    auto* view = qobject_cast<thalassix::DiveListView*>(screen.findChild<QWidget*>(QStringLiteral("dive_list")));
    auto* field = screen.findChild<QLineEdit*>(QStringLiteral("search"));
    if (!model || !view || !field) return {{"failed_screen", 1}};
    PaintWatch watch(view->viewport());
    // The user starts typing a moment after the logbook shows.
    {
        QDeadlineTimer moment(300);
        while (!moment.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    auto typed = [&](QChar key) {
        const QString full = field->text() + key;
        return measure(
            meter, &watch,
            [&, key] {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(key));
                QApplication::sendEvent(field, &press);
            },
            [&, full] { return !model->filtering() && field->text() == full; });
    };
    double longest = 0;
    const QString word = QStringLiteral("zeile 004");
    for (int i = 0; i < word.size(); ++i) {
        const Measured m = typed(word[i]);
        const std::string key = i == 0 ? "notes_first_key" : "notes_key";
        figures[key + "_max_ms"] = std::max(figures[key + "_max_ms"], m.ms);
        figures[key + "_stall_ms"] = std::max(figures[key + "_stall_ms"], m.stallMs);
        longest = std::max(longest, m.stallMs);
        std::fprintf(stderr, "key %d '%c' %.1f ms, longest stall %.1f ms, %d rows\n", i, word[i].toLatin1(), m.ms,
                     m.stallMs, model->rowCount());
    }
    figures["notes_typed_rows"] = model->rowCount();
    const Measured cleared = measure(
        meter, &watch, [&] { field->clear(); }, [&] { return !model->filtering() && model->rowCount() == kDives; });
    figures["notes_clear_ms"] = cleared.ms;
    figures["notes_clear_stall_ms"] = cleared.stallMs;
    longest = std::max(longest, cleared.stallMs);
    const Measured pasted = measure(
        meter, &watch, [&] { field->setText(QStringLiteral("prozent")); },
        [&] { return !model->filtering() && field->text() == QStringLiteral("prozent"); });
    figures["notes_paste_ms"] = pasted.ms;
    figures["notes_paste_stall_ms"] = pasted.stallMs;
    longest = std::max(longest, pasted.stallMs);
    // A text found nowhere: every note is read to its end.
    const Measured nowhere = measure(
        meter, &watch, [&] { field->setText(QStringLiteral("kein treffer")); },
        [&] { return !model->filtering() && model->rowCount() == 0; });
    figures["notes_nowhere_ms"] = nowhere.ms;
    figures["notes_nowhere_stall_ms"] = nowhere.stallMs;
    longest = std::max(longest, nowhere.stallMs);
    figures["notes_stall_ms"] = longest;
    figures["rss_notes_mib"] = thxbench::statusMiB("VmRSS:");
    return figures;
}

void BM_LongNotesSearch(benchmark::State& state) {
    std::map<std::string, double> sums;
    for (auto _ : state) {
        std::vector<std::string> arguments;
        if (heapDefaults) arguments.emplace_back("--heap-defaults");
        const thxbench::Figures figures = thxbench::freshProcess("long_notes", arguments);
        if (figures.count("failed_screen") || !figures.count("notes_stall_ms")) {
            state.SkipWithError("the screen did not come up");
            return;
        }
        state.SetIterationTime(figures.at("notes_stall_ms") / 1e3);
        for (const auto& [key, value] : figures) sums[key] += value;
    }
    for (const auto& [key, value] : sums) state.counters[key] = value / double(state.iterations());
}

std::map<int, std::unique_ptr<thalassix::bench::Logbook>>& logbooks() {
    static std::map<int, std::unique_ptr<thalassix::bench::Logbook>> books;
    return books;
}

void BM_LogbookScreen(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    auto& book = logbooks()[dives];
    if (!book) {
        book = std::make_unique<thalassix::bench::Logbook>();
        thalassix::bench::fillLogbook(*book, dives);
    }
    std::map<std::string, double> sums;
    for (auto _ : state) {
        std::vector<std::string> arguments{book->path.toStdString()};
        if (heapDefaults) arguments.emplace_back("--heap-defaults");
        const thxbench::Figures figures = thxbench::freshProcess("screen", arguments);
        if (figures.count("failed_read") || figures.count("failed_screen") || !figures.count("open_ms")) {
            state.SkipWithError("the screen did not come up");
            return;
        }
        state.SetIterationTime(figures.at("open_ms") / 1e3);
        for (const auto& [key, value] : figures) sums[key] += value;
    }
    for (const auto& [key, value] : sums) state.counters[key] = value / double(state.iterations());
}
BENCHMARK(BM_LogbookScreen)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongNotesSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's own heap settings; --heap-defaults measures with the C library's (and is
    // handed on to the child).
    heapDefaults = thxbench::takeFlag(argc, argv, "--heap-defaults");
    if (!heapDefaults) thalassix::applyHeapSettings();
    if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"screen", screenWork}, {"long_notes", longNotesWork}}))
        return *rc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
