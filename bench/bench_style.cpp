// Style expressions and CSS colours: nanoseconds per evaluation of constant,
// zoom-only and feature-dependent match/case expressions, and per colour text
// with and without the memo.

#include "style/css_color.h"
#include "style/expression_parser.h"

#include <benchmark/benchmark.h>

namespace {

// The parser is a local, so the returned evaluator is used after the parser is gone.
vt::Evaluator compile(const char* text) {
    vt::ExpressionParser parser;
    return parser.parse(vt::Json::parse(text));
}

// The class "water" decides the feature benchmarks: it fails their "park" tests and meets the next
// one.
vt::MapPtr featureProperties() {
    auto map = std::make_shared<vt::ValueMap>();
    map->set("class", "water");
    map->set("name", "Blue Lagoon");
    map->set("depth", 12.5);
    map->set("kind", "lake");
    map->set("rank", 3);
    map->set("surface", "natural");
    map->set("intermittent", false);
    map->set("id_source", "osm");
    return map;
}

// Compiling and building the context happen before the loop, so only the call e(ctx) is timed.
// Every expression sees zoom 11.5 and a polygon.
void runEvaluation(benchmark::State& state, const char* expression) {
    const vt::Evaluator e = compile(expression);
    const vt::EvalContext ctx(11.5, featureProperties(), vt::GeometryType::Polygon, vt::ExpressionValue(42));
    for (auto _ : state) benchmark::DoNotOptimize(e(ctx));
}

// The input is a literal, so neither zoom nor properties matter; the second label gives "#0000ff".
void BM_EvalConstantMatch(benchmark::State& state) {
    runEvaluation(state, R"(["match", "water", ["park", "forest"], "#00ff00", "water", "#0000ff", "#cccccc"])");
}
// 1 == 2 fails and 2 < 3 holds, so the result is 2.
void BM_EvalConstantCase(benchmark::State& state) {
    runEvaluation(state, R"(["case", ["==", 1, 2], 1, ["<", 2, 3], 2, 0])");
}
// Zoom 11.5 floors to 11, which is in [10, 11], so the result is 1.5.
void BM_EvalZoomOnlyMatch(benchmark::State& state) {
    runEvaluation(state, R"(["match", ["floor", ["zoom"]], [10, 11], 1.5, 12, 2, 1])");
}
// 11.5 is below 14 but not below 10, so the second branch gives 2.
void BM_EvalZoomOnlyCase(benchmark::State& state) {
    runEvaluation(state, R"(["case", [">=", ["zoom"], 14], 3, [">=", ["zoom"], 10], 2, 1])");
}
void BM_EvalFeatureMatch(benchmark::State& state) {
    runEvaluation(state,
                  R"(["match", ["get", "class"], ["park", "forest"], "#00ff00", "water", "#0000ff", "#cccccc"])");
}
// The second condition holds and gives 2, so the geometry-type branch is never the one chosen.
void BM_EvalFeatureCase(benchmark::State& state) {
    runEvaluation(state,
                  R"(["case", ["==", ["get", "class"], "park"], 1, ["==", ["get", "class"], "water"], 2,
                    ["==", ["geometry-type"], "Point"], 3, 0])");
}

// The text stays the same across iterations, so a memo can answer all calls after the first.
void BM_ParseCssColorMemo(benchmark::State& state) {
    const QString text = QStringLiteral("rgba(12, 34, 56, 0.5)");
    for (auto _ : state) benchmark::DoNotOptimize(vt::parseCssColor(text));
}
// Same text as the memo benchmark, so the two figures compare directly.
void BM_ParseCssColorNoMemo(benchmark::State& state) {
    const QString text = QStringLiteral("rgba(12, 34, 56, 0.5)");
    for (auto _ : state) benchmark::DoNotOptimize(vt::parseCssColorUncached(text));
}
void BM_ParseCssColorNamedNoMemo(benchmark::State& state) {
    const QString text = QStringLiteral("cornflowerblue");
    for (auto _ : state) benchmark::DoNotOptimize(vt::parseCssColorUncached(text));
}

}  // namespace

BENCHMARK(BM_EvalConstantMatch);
BENCHMARK(BM_EvalConstantCase);
BENCHMARK(BM_EvalZoomOnlyMatch);
BENCHMARK(BM_EvalZoomOnlyCase);
BENCHMARK(BM_EvalFeatureMatch);
BENCHMARK(BM_EvalFeatureCase);
BENCHMARK(BM_ParseCssColorMemo);
BENCHMARK(BM_ParseCssColorNoMemo);
BENCHMARK(BM_ParseCssColorNamedNoMemo);
BENCHMARK_MAIN();
