// Reading a workbook at the limits that matter: 300,000 cells over three
// sheets, shared strings, dates, times, percentages and numbers. Counters:
// cells per second, the file's bytes, and the process's peak resident memory
// during the read (the peak is reset before each read).

#include "import/workbook_reader.h"

#include "../thalassix_shared/tests/import/xlsx_builder.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

// 10 columns x 10,000 rows per sheet, three sheets.
QByteArray buildBenchWorkbook() {
    using namespace thxtest;
    TestWorkbook book;
    std::vector<std::string> shared = {"Date", "Time", "Site", "Depth", "Runtime", "Water", "Buddy", "Nitrox", "Notes", "Rating"};
    for (int i = 0; i < 2000; ++i) shared.push_back("Site number " + std::to_string(i));
    for (int i = 0; i < 20000; ++i) shared.push_back("Calm water, good visibility, dive " + std::to_string(i));
    book.sharedStrings = shared;
    book.styles = stylesXml({{164, "[h]:mm"}}, {0, 14, 20, 10, 164});
    const char* letters = "ABCDEFGHIJ";
    for (int s = 0; s < 3; ++s) {
        std::string cells;
        cells.reserve(12'000'000 / 3);
        cells += "<row r=\"1\">";
        for (int c = 0; c < 10; ++c)
            cells += std::string("<c r=\"") + letters[c] + "1\" t=\"s\"><v>" + std::to_string(c) + "</v></c>";
        cells += "</row>";
        for (int r = 2; r <= 10'000; ++r) {
            const std::string n = std::to_string(r);
            auto cell = [&](char col, const std::string& attrs, const std::string& v) {
                cells += std::string("<c r=\"") + col + n + "\"" + attrs + "><v>" + v + "</v></c>";
            };
            cells += "<row r=\"" + n + "\">";
            cell('A', " s=\"1\"", std::to_string(40000 + r));
            cell('B', " s=\"2\"", "0." + std::to_string(3 + r % 5));
            cell('C', " t=\"s\"", std::to_string(10 + r % 2000));
            cell('D', "", std::to_string(5 + r % 40) + "." + std::to_string(r % 10));
            cell('E', " s=\"4\"", "0.0" + std::to_string(2 + r % 7));
            cell('F', "", std::to_string(8 + r % 20));
            cell('G', " t=\"s\"", std::to_string(10 + (r * 7) % 2000));
            cell('H', " s=\"3\"", "0.3" + std::to_string(r % 3));
            cell('I', " t=\"s\"", std::to_string(2010 + (r + s * 10'000) % 20'000));
            cell('J', " t=\"b\"", std::to_string(r % 2));
            cells += "</row>";
        }
        book.sheets.push_back({"Log " + std::to_string(s + 1), sheetXml(cells), ""});
    }
    return buildXlsx(book);
}

// Resident-set figures of this process, in bytes (Linux).
long long statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size())) * 1024;
    }
    return -1;
}

// Returns freed heap to the system first, so the peak shows what the read itself holds.
void resetPeak() {
    malloc_trim(0);
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void BM_ReadWorkbook300kCells(benchmark::State& state) {
    const QByteArray bytes = buildBenchWorkbook();
    long long peak = 0;
    long long before = 0;
    std::size_t cells = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        before = statusBytes("VmRSS:");
        state.ResumeTiming();
        auto workbook = std::make_unique<thalassix::ImportWorkbook>(thalassix::ImportWorkbookReader().readXlsx(bytes));
        state.PauseTiming();
        peak = std::max(peak, statusBytes("VmHWM:"));
        cells = 0;
        for (const auto& sheet : workbook->sheets)
            for (const auto& [row, columns] : sheet.cells()) cells += columns.size();
        benchmark::DoNotOptimize(workbook);
        workbook.reset();  // freeing the cells is not part of the read
        state.ResumeTiming();
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["cells_per_second"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
    state.counters["rss_before_mib"] = static_cast<double>(before) / 1048576.0;
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1048576.0;
}
BENCHMARK(BM_ReadWorkbook300kCells)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
