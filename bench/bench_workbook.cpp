// Reading a workbook at the limits that matter: 300,000 cells of shared or inline
// strings, dates, times, percentages and numbers, over three sheets or in one sheet
// (layout:0 to 2); and one sheet of 300,000 numbers of up to 17 digits, every cell under a
// percent format (3), an elapsed-time format (4) or the General format (5). Warm: read after read in one process whose heap has done it before.
// Fresh process: one read in a process that was just started, with the program's heap
// settings (heap_settings:1) and with the C library's defaults (heap_settings:0). Counters: cells per second, the file's bytes, the
// process's peak resident memory, the minor page faults of one read, and in a fresh
// process also the reading thread's CPU time, steadier than the wall clock when the
// machine is busy.

#include "import/workbook_reader.h"

#include "../thalassix_desktop/heap_settings.h"
#include "../thalassix_shared/tests/import/xlsx_builder.h"
#include "fresh_process.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// The bench's workbooks, each of 300,000 cells with the same columns: three sheets of
// 10 columns x 10,000 rows; or one sheet of 10 x 30,000, its texts as shared strings
// (as a streaming library writer writes it) or as inline strings.
enum Layout {
    kThreeSheets = 0,
    kOneSheetShared = 1,
    kOneSheetInline = 2,
    kPercentCells = 3,
    kElapsedCells = 4,
    kGeneralCells = 5
};

const char* layoutName(int layout) {
    static const char* const names[] = {"three_sheets",  "one_sheet_shared", "one_sheet_inline",
                                        "percent_cells", "elapsed_cells",    "general_cells"};
    return names[layout];
}

// 10 columns x 30,000 rows of numbers as a spreadsheet writes them (durations in days, fractions),
// all under one format.
QByteArray buildNumberWorkbook(int layout) {
    using namespace thxtest;
    TestWorkbook book;
    // The General cells name a style of their own too, so that the three sheets differ only in it.
    book.styles = stylesXml({{164, "[h]:mm"}}, {0, 10, 164, 0});
    const std::string style = layout == kPercentCells ? " s=\"1\"" : layout == kElapsedCells ? " s=\"2\"" : " s=\"3\"";
    const char* letters = "ABCDEFGHIJ";
    std::string cells;
    cells.reserve(std::size_t(30'000) * 10 * 40);
    for (int r = 1; r <= 30'000; ++r) {
        const std::string n = std::to_string(r);
        cells += "<row r=\"" + n + "\">";
        for (int c = 0; c < 10; ++c) {
            char value[32];
            const double x = c % 2 ? double(r % 997 + c) / 1440.0 : double(r % 1000) / 1000.0 + c;
            const auto end = std::to_chars(value, value + sizeof value, x).ptr;
            cells +=
                std::string("<c r=\"") + letters[c] + n + "\"" + style + "><v>" + std::string(value, end) + "</v></c>";
        }
        cells += "</row>";
    }
    book.sheets.push_back({"Numbers", sheetXml(cells), ""});
    return buildXlsx(book);
}

QByteArray buildBenchWorkbook(int layout) {
    using namespace thxtest;
    if (layout >= kPercentCells) return buildNumberWorkbook(layout);
    TestWorkbook book;
    std::vector<std::string> shared = {"Date",  "Time",  "Site",   "Depth", "Runtime",
                                       "Water", "Buddy", "Nitrox", "Notes", "Rating"};
    for (int i = 0; i < 2000; ++i) shared.push_back("Site number " + std::to_string(i));
    for (int i = 0; i < 20000; ++i) shared.push_back("Calm water, good visibility, dive " + std::to_string(i));
    const bool inlineTexts = layout == kOneSheetInline;
    if (!inlineTexts) book.sharedStrings = shared;
    book.styles = stylesXml({{164, "[h]:mm"}}, {0, 14, 20, 10, 164});
    const char* letters = "ABCDEFGHIJ";
    const int sheets = layout == kThreeSheets ? 3 : 1;
    const int rows = layout == kThreeSheets ? 10'000 : 30'000;
    for (int s = 0; s < sheets; ++s) {
        std::string cells;
        cells.reserve(std::size_t(rows) * 400);
        auto text = [&](char col, const std::string& n, int index) {
            if (inlineTexts)
                cells += std::string("<c r=\"") + col + n + "\" t=\"inlineStr\"><is><t>" + shared[std::size_t(index)] +
                         "</t></is></c>";
            else
                cells += std::string("<c r=\"") + col + n + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
        };
        cells += "<row r=\"1\">";
        for (int c = 0; c < 10; ++c) text(letters[c], "1", c);
        cells += "</row>";
        for (int r = 2; r <= rows; ++r) {
            const std::string n = std::to_string(r);
            auto cell = [&](char col, const std::string& attrs, const std::string& v) {
                cells += std::string("<c r=\"") + col + n + "\"" + attrs + "><v>" + v + "</v></c>";
            };
            cells += "<row r=\"" + n + "\">";
            cell('A', " s=\"1\"", std::to_string(40000 + r));
            cell('B', " s=\"2\"", "0." + std::to_string(3 + r % 5));
            text('C', n, 10 + r % 2000);
            cell('D', "", std::to_string(5 + r % 40) + "." + std::to_string(r % 10));
            cell('E', " s=\"4\"", "0.0" + std::to_string(2 + r % 7));
            cell('F', "", std::to_string(8 + r % 20));
            text('G', n, 10 + (r * 7) % 2000);
            cell('H', " s=\"3\"", "0.3" + std::to_string(r % 3));
            text('I', n, 2010 + (r + s * 10'000) % 20'000);
            cell('J', " t=\"b\"", std::to_string(r % 2));
            cells += "</row>";
        }
        book.sheets.push_back({"Log " + std::to_string(s + 1), sheetXml(cells), ""});
    }
    return buildXlsx(book);
}

std::size_t cellCount(const thalassix::ImportWorkbook& workbook) {
    std::size_t cells = 0;
    for (const auto& sheet : workbook.sheets)
        for (const auto& [row, columns] : sheet.cells()) cells += columns.size();
    return cells;
}

// Resets the peak resident set to the current one, so the peak shows the read.
void resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void BM_ReadWorkbook300kCells(benchmark::State& state) {
    const QByteArray bytes = buildBenchWorkbook(static_cast<int>(state.range(0)));
    state.SetLabel(layoutName(static_cast<int>(state.range(0))));
    double peak = 0;
    double before = 0;
    std::size_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        before = thxbench::statusMiB("VmRSS:");
        state.ResumeTiming();
        auto workbook = std::make_unique<thalassix::ImportWorkbook>(thalassix::ImportWorkbookReader().readXlsx(bytes));
        state.PauseTiming();
        peak = std::max(peak, thxbench::statusMiB("VmHWM:"));
        cells = cellCount(*workbook);
        benchmark::DoNotOptimize(workbook);
        workbook.reset();  // freeing the cells is not part of the read
        state.ResumeTiming();
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["cells_per_second"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["rss_before_mib"] = before;
    state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_ReadWorkbook300kCells)
    ->ArgName("layout")
    ->DenseRange(kThreeSheets, kGeneralCells)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// In the child: arguments "1" (the program's heap settings) or "0" (the C
// library's), and the workbook file. The read runs on a new thread, as in the
// program's worker.
thxbench::Figures coldRead(const std::vector<std::string>& arguments) {
    if (arguments.at(0) == "1") thalassix::applyHeapSettings();
    QFile file(QString::fromStdString(arguments.at(1)));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("workbook file");
    const QByteArray bytes = file.readAll();
    thxbench::Figures figures;
    std::thread worker([&] {
        const long faults = thxbench::minorFaults();
        const double cpu = thxbench::threadCpuMilliseconds();
        const auto start = std::chrono::steady_clock::now();
        auto workbook = std::make_unique<thalassix::ImportWorkbook>(thalassix::ImportWorkbookReader().readXlsx(bytes));
        figures["read_ms"] = thxbench::millisecondsSince(start);
        figures["read_cpu_ms"] = thxbench::threadCpuMilliseconds() - cpu;
        figures["faults"] = static_cast<double>(thxbench::minorFaults() - faults);
        figures["cells"] = static_cast<double>(cellCount(*workbook));
    });
    worker.join();
    figures["peak_rss_mib"] = thxbench::statusMiB("VmHWM:");
    return figures;
}

QString benchWorkbookFile(int layout) {
    static QTemporaryDir dir;
    const QString p = dir.filePath(QString::fromLatin1(layoutName(layout)) + QStringLiteral(".xlsx"));
    if (!QFile::exists(p)) {
        QFile file(p);
        if (!file.open(QIODevice::WriteOnly) || file.write(buildBenchWorkbook(layout)) < 0)
            throw std::runtime_error("write");
    }
    return p;
}

void BM_ReadWorkbook300kCellsFreshProcess(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    state.SetLabel(layoutName(layout));
    const std::string path = benchWorkbookFile(layout).toStdString();
    const std::string settings = std::to_string(state.range(1));
    std::vector<double> times, cpu;
    double peak = 0, faults = 0, cells = 0;
    for (auto _ : state) {
        const thxbench::Figures f = thxbench::freshProcess("cold_read", {settings, path});
        times.push_back(f.at("read_ms"));
        cpu.push_back(f.at("read_cpu_ms"));
        state.SetIterationTime(f.at("read_ms") / 1000.0);
        peak = std::max(peak, f.at("peak_rss_mib"));
        faults += f.at("faults");
        cells = f.at("cells");
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    state.counters["cells"] = cells;
    state.counters["min_ms"] = times.front();
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["min_cpu_ms"] = cpu.front();
    state.counters["median_cpu_ms"] = cpu[cpu.size() / 2];
    state.counters["faults"] = faults / static_cast<double>(times.size());
    state.counters["peak_rss_mib"] = peak;
}
BENCHMARK(BM_ReadWorkbook300kCellsFreshProcess)
    ->ArgNames({"layout", "heap_settings"})
    ->ArgsProduct({{kThreeSheets, kOneSheetShared, kOneSheetInline, kPercentCells, kElapsedCells, kGeneralCells},
                   {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
    if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"cold_read", coldRead}})) return *rc;
    // As the program's entry does, unless the C library's defaults are asked for.
    if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) thalassix::applyHeapSettings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
