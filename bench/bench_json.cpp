// The strict JSON reader on wide objects: one object of 10,000 to 80,000 members (the form of
// a hostile sign-in body, "k0000000":0 and so on), a pull page whose one record holds 100,000
// members, and the canonical text of the widest object, which sorts its members.

#include "core/json.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

using namespace thalassix;

namespace {

std::string wideObject(int members) {
    std::string text = "{";
    char name[32];
    for (int i = 0; i < members; ++i) {
        std::snprintf(name, sizeof name, "%s\"k%07d\":0", i > 0 ? "," : "", i);
        text += name;
    }
    return text + "}";
}

void BM_ParseWideObject(benchmark::State& state) {
    const std::string text = wideObject(int(state.range(0)));
    for (auto _ : state) {
        Json value = parseJson(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParseWideObject)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_ParsePullPageWithAWideRecord(benchmark::State& state) {
    const std::string text = R"({"protocol_version":3,"changes":[{"entity_type":"dive","object_id":)"
                             R"("5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11","revision":1,"payload":{"row":)" +
                             wideObject(100000) + R"(}}],"next_cursor":"c1","has_more":false})";
    for (auto _ : state) {
        Json page = parseJson(text);
        benchmark::DoNotOptimize(page);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ParsePullPageWithAWideRecord)->Unit(benchmark::kMillisecond);

void BM_SyncJsonOfAWideObject(benchmark::State& state) {
    const Json value = parseJson(wideObject(int(state.range(0))));
    for (auto _ : state) {
        std::string text = syncJson(value);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SyncJsonOfAWideObject)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
