// bench_window_stalls: what two heavy moments of a session cost the window's thread, each in a
// fresh process offscreen, with the program's heap settings.
//
// BM_ExportOfFullBackup/<MiB>: the export of the full backup of a genuine account's logbook whose
// backup is about that size (dives, certificate scans, equipment notes), through the real settings
// section and the root window's backup callback, from the press of the export button to the
// message that it was saved: the longest stall of the event loop ("stall_ms", from a 1 ms timer's
// lateness), the whole time ("export_ms") and the file's size ("file_mib").
//
// BM_DiveEditorWithNote/<characters>: the dive editor of a dive whose note is that long (words of
// a note, no line breaks), from its opening to its first paint ("open_ms", "open_stall_ms"), and
// then ten paints of the whole editor as a window's expose asks for them ("paint_ms", each).

#include "genuine_logbook.h"
#include "../thalassix_desktop/heap_settings.h"
#include "fresh_process.h"
#include "stall_meter.h"

#include "core/worker.h"
#include "operations/repository.h"
#include "ui/logbook/dive_editor.h"
#include "ui/shell/home_screen.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace thalassix;
using namespace thalassix::bench;

namespace {

// Runs the event loop until `done` holds or a minute has passed; whether it holds.
bool spinUntil(const std::function<bool()>& done) {
    QDeadlineTimer deadline(60000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

QCoro::Task<void> runToEnd(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    try {
        co_await std::move(task);
    } catch (...) {}
    *done = true;
}

// The root window's backup callback: the core operation, its text handed over as UTF-8 bytes.
QCoro::Task<QByteArray> rootBackup(QString path) {
    auto running = repositoryOperation(path, "backup", Json::object());
    Json text = co_await running;
    auto copying = runInWorker([text = std::move(text)] {
        const std::string& bytes = text.get_ref<const std::string&>();
        return QByteArray(bytes.data(), qsizetype(bytes.size()));
    });
    co_return co_await copying;
}

// Lets the window's thread run for `ms` milliseconds: what a screen shown just now still does.
void settle(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

thxbench::Figures exportWork(const std::vector<std::string>& arguments) {
    const std::size_t size = std::size_t(std::stoul(arguments.at(0))) << 20;
    QTemporaryDir folder;
    const QString path = genuineLogbook(folder.path(), size);
    auto snapshot = std::make_shared<std::optional<Json>>();
    auto reading = [](QString path, std::shared_ptr<std::optional<Json>> out) -> QCoro::Task<void> {
        auto running = repositoryOperation(path, "read", Json::object());
        *out = co_await running;
    }(path, snapshot);
    if (!spinUntil([&] { return snapshot->has_value(); })) return {{"failed", 1}};

    HomeContext context;
    context.data = std::move(**snapshot);
    context.strings = Strings(false);
    context.path = path;
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.backup = [path] { return rootBackup(path); };
    HomeScreen screen(context);
    const QString target = QDir(folder.path()).filePath(QStringLiteral("export.json"));
    screen.chooseSaveFile = [target](QString, QString, QString) -> QCoro::Task<std::optional<QString>> {
        co_return target;
    };
    screen.resize(1100, 760);
    screen.show();
    screen.setSection(Section::Settings);
    settle(1500);

    thxbench::StallMeter meter;
    settle(50);
    meter.reset();
    QElapsedTimer clock;
    clock.start();
    auto done = std::make_shared<bool>(false);
    auto running = runToEnd(screen.exportBackup(), done);
    if (!spinUntil([&] { return *done; })) return {{"failed", 1}};
    thxbench::Figures figures;
    figures["export_ms"] = clock.nsecsElapsed() / 1e6;
    figures["stall_ms"] = meter.longest();
    // What follows the export on the window's thread (the buffer's end, the message) counts too.
    settle(300);
    figures["stall_ms"] = std::max(figures["stall_ms"], meter.longest());
    figures["file_mib"] = double(QFileInfo(target).size()) / 1048576.0;
    return figures;
}

// Counts the paints of a widget once each has run.
class Paints : public QObject {
public:
    explicit Paints(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            QMetaObject::invokeMethod(
                this, [this] { ++count; }, Qt::QueuedConnection);
        return false;
    }
};

thxbench::Figures editorWork(const std::vector<std::string>& arguments) {
    const int length = std::stoi(arguments.at(0));
    QString words;
    while (words.size() < length) words += QStringLiteral("Strömung am Riff, Sicht gut. ");
    const std::string note = words.left(length).toStdString();
    Json dive{{"id", "d1"},
              {"created_at", "2024-01-01T00:00:00.000Z"},
              {"updated_at", "2024-01-01T00:00:00.000Z"},
              {"revision", 1},
              {"deleted_at", nullptr},
              {"title", "Reef"},
              {"site", "North"},
              {"date", "2024-05-01"},
              {"status", "completed"},
              {"max_depth_m", 18.5},
              {"duration_s", 2400},
              {"notes", note}};
    Json data{{"dives", Json::array({dive})},    {"profiles", Json::array()},  {"fields", Json::array()},
              {"profile_fields", Json::array()}, {"equipment", Json::array()}, {"dive_equipment", Json::array()},
              {"cylinders", Json::array()},      {"values", Json::array()},    {"contexts", Json::array()},
              {"settings", Json::object()}};
    QWidget window;
    window.resize(1100, 760);
    window.show();
    settle(300);

    thxbench::StallMeter meter;
    settle(50);
    meter.reset();
    QElapsedTimer clock;
    clock.start();
    auto* editor = new DiveEditor(
        data, dive, false, std::nullopt, Strings(false), [](Json) -> QCoro::Task<void> { co_return; }, &window);
    Paints paints(editor);
    editor->open();
    if (!spinUntil([&] { return paints.count > 0; })) return {{"failed", 1}};
    thxbench::Figures figures;
    figures["open_ms"] = clock.nsecsElapsed() / 1e6;
    figures["open_stall_ms"] = meter.longest();
    settle(300);
    double painting = 0;
    constexpr int kPaints = 10;
    for (int i = 0; i < kPaints; ++i) {
        QElapsedTimer one;
        one.start();
        editor->repaint();
        painting += one.nsecsElapsed() / 1e6;
    }
    figures["paint_ms"] = painting / kPaints;
    delete editor;
    return figures;
}

void exportBenchmark(benchmark::State& state) {
    thxbench::Figures figures;
    for (auto _ : state) {
        figures = thxbench::freshProcess("export", {std::to_string(state.range(0))});
        state.SetIterationTime(figures["export_ms"] / 1000.0);
    }
    for (const char* key : {"stall_ms", "export_ms", "file_mib", "failed"}) state.counters[key] = figures[key];
}
BENCHMARK(exportBenchmark)
    ->Name("BM_ExportOfFullBackup")
    ->Arg(146)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void editorBenchmark(benchmark::State& state) {
    thxbench::Figures figures;
    for (auto _ : state) {
        figures = thxbench::freshProcess("editor", {std::to_string(state.range(0))});
        state.SetIterationTime(figures["open_ms"] / 1000.0);
    }
    for (const char* key : {"open_ms", "open_stall_ms", "paint_ms", "failed"}) state.counters[key] = figures[key];
}
BENCHMARK(editorBenchmark)
    ->Name("BM_DiveEditorWithNote")
    ->Arg(100)
    ->Arg(32767)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    applyHeapSettings();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc >= 2 && std::string(argv[1]).rfind(thxbench::kChildFlag, 0) == 0) {
        QApplication app(argc, argv);
        initAssets();
        loadInterfaceFont();
        if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"export", exportWork}, {"editor", editorWork}}))
            return *rc;
        return 2;
    }
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
