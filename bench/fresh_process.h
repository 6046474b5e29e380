#pragma once
// Measurements in a fresh process: the benchmark program starts itself again as a
// child that does one piece of work once (or a few times), on a new thread as the
// program's workers do, and prints its figures as "name value" lines. A child's
// heap and page tables are as cold as those of a program that was just started.
//
//   int main(int argc, char** argv) {
//       if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"cold_read", coldRead}})) return *rc;
//       if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) thalassix::applyHeapSettings();
//       ...
//   }
//   const auto figures = thxbench::freshProcess("cold_read", {"1", path});

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace thxbench {

using Figures = std::map<std::string, double>;
// A child's work: its arguments in, its figures out.
using ChildWork = std::function<Figures(const std::vector<std::string>&)>;

inline constexpr const char* kChildFlag = "--fresh-process-child=";

// Resident-set figures of this process from /proc/self/status, in MiB (Linux).
inline double statusMiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix(key);
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
    return -1;
}

inline long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

inline std::string selfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe");
    return std::string(path, static_cast<std::size_t>(n));
}

// Runs `work` in a fresh child process and gives its figures.
inline Figures freshProcess(const std::string& work, const std::vector<std::string>& arguments) {
    std::string command = "'" + selfPath() + "' " + kChildFlag + work;
    for (const std::string& a : arguments) command += " '" + a + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen");
    Figures figures;
    char name[128];
    double value = 0;
    while (std::fscanf(pipe, "%127s %lf", name, &value) == 2) figures[name] = value;
    if (pclose(pipe) != 0) throw std::runtime_error("fresh process failed: " + command);
    return figures;
}

// In the child: runs the named work and prints its figures; none in the parent.
inline std::optional<int> runChildIfAsked(int argc, char** argv, const std::map<std::string, ChildWork>& works) {
    if (argc < 2 || std::string(argv[1]).rfind(kChildFlag, 0) != 0) return std::nullopt;
    const auto work = works.find(std::string(argv[1]).substr(std::string(kChildFlag).size()));
    if (work == works.end()) return 2;
    const std::vector<std::string> arguments(argv + 2, argv + argc);
    for (const auto& [name, value] : work->second(arguments)) std::printf("%s %.6f\n", name.c_str(), value);
    return 0;
}

// Removes `flag` from the command line; whether it was there.
inline bool takeFlag(int& argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != flag) continue;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        return true;
    }
    return false;
}

// CPU time of the clock's thread or process, user and system (page faults included), in milliseconds.
inline double cpuMilliseconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// CPU time of the calling thread: on a loaded machine a steadier figure than the wall clock.
inline double threadCpuMilliseconds() { return cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID); }

// CPU time of every thread of the process, helpers included.
inline double processCpuMilliseconds() { return cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID); }

inline double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace thxbench
