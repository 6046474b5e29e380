// The core backup of the store benchmark's logbook (10,000 dives, each with two
// cylinders, a context and five custom values): the time to write the backup
// text, and the time to restore it over the same logbook (check, replace, commit); the size of the
// core backup of logbooks of 10,000 and 25,000 dives.
//
// BM_RestoreShape: full and core backups of a given size (the 150 MiB bound, 25 MiB) restored
// through the logbook's operation (the recovery copy first) into an account's logbook, each in a
// fresh child process: the peak resident memory ("peak_mib"), the time ("restore_ms") and whether it
// was refused ("refused"). Hostile shapes beside a genuine backup of the same size.

#include "bench_logbook.h"
#include "genuine_logbook.h"
#include "../thalassix_desktop/heap_settings.h"
#include "fresh_process.h"

#include "core/backup_ledger.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

using namespace thalassix::bench;

void BM_BackupOf10000Dives(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = store.backup();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["mib"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_BackupOf10000Dives)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RestoreOf10000Dives(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    const std::string text = store.backup();
    for (auto _ : state) store.restore(text);
    state.counters["rows"] =
        double(store.db()
                   .scalar("SELECT (SELECT COUNT(*) FROM dives)+(SELECT COUNT(*) FROM cylinders)+"
                           "(SELECT COUNT(*) FROM field_values)+(SELECT COUNT(*) FROM dive_context)")
                   .get<std::int64_t>());
}
BENCHMARK(BM_RestoreOf10000Dives)->Unit(benchmark::kMillisecond)->Iterations(10);

// The core backup's size in logbooks of 10,000 and 25,000 dives ("mib"): what the one byte bound of
// the export and the restore must carry, for the full backup's core member and the take-over's copy.
void BM_CoreBackupOfLogbookOf(benchmark::State& state) {
    Logbook lb;
    fillLogbook(lb, int(state.range(0)));
    DiveStore store = DiveStore::open(lb.path);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = store.backup();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["mib"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_CoreBackupOfLogbookOf)->Arg(10000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The backup ledger's estimate of the full backup beside the text the export writes, in logbooks of
// 10,000 and 25,000 dives ("ledger_bytes", "export_bytes", "over_pct"): the estimate is a bound, and
// close to the real size for ordinary dives. The time is the export's.
void BM_LedgerBesideTheExportOf(benchmark::State& state) {
    Logbook lb;
    fillLogbook(lb, int(state.range(0)));
    DiveStore store = DiveStore::open(lb.path);
    const std::int64_t ledger = backup_ledger::measure(store.db()).total;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = AppBackup(store, lb.path).exportBackup();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["ledger_bytes"] = double(ledger);
    state.counters["export_bytes"] = double(bytes);
    state.counters["over_pct"] = 100.0 * (double(ledger) - double(bytes)) / double(bytes);
}
BENCHMARK(BM_LedgerBesideTheExportOf)->Arg(10000)->Arg(25000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The shapes: a genuine full backup, and hostile texts the issue's testers wrote.
enum Shape { kGenuine, kWalletMaps, kWalletLists, kWalletNumbers, kPlacesMaps, kExtraMember, kCoreExtraMember };
const char* const kShapeNames[] = {"genuine",     "wallet_maps",  "wallet_lists",     "wallet_numbers",
                                   "places_maps", "extra_member", "core_extra_member"};

// A genuine full backup of about `size` bytes.
std::string genuineBackup(const QString& folder, std::size_t size) {
    const QString path = genuineLogbook(folder, size);
    DiveStore store = DiveStore::open(path);
    return AppBackup(store, path).exportBackup();
}

// `open` + `piece` repeated + `close`, with its "data" checksum put right where it has one: the
// text a tester writes by hand around the backup of an empty logbook, about `size` bytes long.
std::string hostile(Shape shape, const std::string& small, std::size_t size) {
    const Json exported = parseJson(small);
    const std::string core = writeJson(exported["data"]["core"]);
    std::string open, piece, close;
    switch (shape) {
    case kWalletMaps:
    case kWalletLists:
    case kWalletNumbers:
    case kPlacesMaps: {
        const bool places = shape == kPlacesMaps;
        open = R"({"core":)" + core + (places ? R"(,"wallet":null,"places":[)" : R"(,"wallet":[)");
        piece = shape == kWalletLists ? "[]," : shape == kWalletNumbers ? "0," : "{},";
        close = places ? "{}]}" : R"({}],"places":null})";
        break;
    }
    case kExtraMember:
    case kCoreExtraMember:
        open = "";
        piece = "{},";
        close = "{}]";
        break;
    case kGenuine:
        return small;
    }
    if (shape == kExtraMember || shape == kCoreExtraMember) {
        // The exported document, or its core alone, with "zz":[{},…] after its data.
        const Json document = shape == kExtraMember ? exported : exported["data"]["core"];
        std::string text = writeJson(document);
        text.pop_back();
        text += R"(,"zz":[)";
        const std::size_t repeat = size > text.size() + 4 ? (size - text.size() - 4) / piece.size() : 0;
        text.reserve(size + 16);
        for (std::size_t i = 0; i < repeat; ++i) text += piece;
        text += close;
        text += "}";
        return text;
    }
    std::string head = R"({"format":"Thalassix-App","version":2,"owner_id":")" + kOwner +
                       R"(","created_at":"2026-12-17T10:00:00.000Z","sha256":")";
    const std::size_t fixed = head.size() + 64 + std::strlen(R"(","data":)") + open.size() + close.size() + 1;
    const std::size_t repeat = size > fixed ? (size - fixed) / piece.size() : 0;
    std::string data;
    data.reserve(size);
    data += open;
    for (std::size_t i = 0; i < repeat; ++i) data += piece;
    data += close;
    std::string text = head + sha256Hex(data) + R"(","data":)";
    text += data;
    text += "}";
    return text;
}

// The files, written once into THALASSIX_BENCH_SHAPES_DIR when it is set (so that a baseline program
// and this one restore the very same files, back to back), else into a temporary folder.
struct ShapeFiles {
    QTemporaryDir temporary;
    QString dir;
    QString target;  // an account's empty logbook, copied for each restore
};

ShapeFiles& shapeFiles() {
    static ShapeFiles made = [] {
        ShapeFiles f;
        const QString given = qEnvironmentVariable("THALASSIX_BENCH_SHAPES_DIR");
        f.dir = given.isEmpty() ? f.temporary.path() : given;
        QDir().mkpath(f.dir);
        f.target = QDir(f.dir).filePath("target-" + QString::number(getpid()) + ".sqlite");
        stamp(f.target);
        DiveStore store = DiveStore::open(f.target);
        const AppBackup prepared(store, f.target);  // the map and wallet tables
        return f;
    }();
    return made;
}

std::string readAll(const QString& path) {
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll().toStdString() : std::string();
}

void writeAll(const QString& path, const std::string& text) {
    QFile out(path + ".writing");
    out.open(QIODevice::WriteOnly);
    out.write(text.data(), qint64(text.size()));
    out.close();
    QFile::rename(path + ".writing", path);
}

QString shapeFile(int shape, std::size_t size) {
    ShapeFiles& f = shapeFiles();
    const QString file = QDir(f.dir).filePath(QString("%1-%2.json").arg(kShapeNames[shape]).arg(size));
    if (QFileInfo::exists(file)) return file;
    const QString genuineFile = QDir(f.dir).filePath(QString("%1-%2.json").arg(kShapeNames[kGenuine]).arg(size));
    if (!QFileInfo::exists(genuineFile)) {
        const QString folder = QDir(f.dir).filePath("source-" + QString::number(size));
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        writeAll(genuineFile, genuineBackup(folder, size));
    }
    if (shape != kGenuine) {
        DiveStore store = DiveStore::open(f.target);
        writeAll(file, hostile(Shape(shape), AppBackup(store, f.target).exportBackup(), size));
    }
    return file;
}

// In the child: the restore of one file into a fresh copy of the target, as the operation runs it.
thxbench::Figures restoreWork(const std::vector<std::string>& arguments) {
    const QString target = QString::fromStdString(arguments.at(0));
    const QString file = QString::fromStdString(arguments.at(1));
    const QString path = QFileInfo(target).absolutePath() + "/child-" + QString::number(getpid()) + "/logbook.sqlite";
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::copy(target, path);
    thxbench::Figures figures;
    const auto start = std::chrono::steady_clock::now();
    double refused = 0;
    {
        std::string text = readAll(file);
        DiveStore store = DiveStore::open(path);
        try {
            store.transaction([&] { restoreAfterRecoveryCopy(store, path, std::move(text)); });
        } catch (...) {
            refused = 1;
        }
        store.close();
    }
    figures["restore_ms"] = thxbench::millisecondsSince(start);
    figures["peak_mib"] = thxbench::statusMiB("VmHWM:");
    figures["refused"] = refused;
    QDir(QFileInfo(path).absolutePath()).removeRecursively();
    return figures;
}

void BM_RestoreShape(benchmark::State& state) {
    const int shape = int(state.range(0));
    const std::size_t size = std::size_t(state.range(1)) << 20;
    ShapeFiles& f = shapeFiles();
    const std::size_t key = size >= (150u << 20) ? std::size_t(AppBackup::kMaxBytes) - 1024 : size;
    const QString file = shapeFile(shape, key);
    thxbench::Figures figures;
    for (auto _ : state) {
        figures = thxbench::freshProcess("restore", {f.target.toStdString(), file.toStdString()});
        state.SetIterationTime(figures["restore_ms"] / 1000.0);
    }
    state.SetLabel(kShapeNames[shape]);
    state.counters["file_mib"] = double(QFileInfo(file).size()) / 1048576.0;
    state.counters["peak_mib"] = figures["peak_mib"];
    state.counters["refused"] = figures["refused"];
}
BENCHMARK(BM_RestoreShape)
    ->ArgsProduct({{kGenuine, kWalletMaps, kWalletLists, kWalletNumbers, kPlacesMaps, kExtraMember, kCoreExtraMember},
                   {25, 150}})
    ->ArgNames({"shape", "mib"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    thalassix::applyHeapSettings();
    QCoreApplication app(argc, argv);
    if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"restore", restoreWork}})) return *rc;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
