// The geometry clipper as tables: polylines entering, leaving and crossing corners with the start
// distances that dashes rely on, rings joined across the clip, and rings cut by the four edges.

#include "render/geometry_clipper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vt {
namespace {

using Points = std::vector<float>;

// Flat x, y pairs are clipped against this 10 by 10 rectangle; its own edges count as inside, so a
// line at x = 0 survives and one at x = -0.5 gives no run.
constexpr ClipRect kRect{0, 0, 10, 10};

// The size assertion leaves only this helper, which keeps the loop from indexing past a shorter
// list; the calling test carries on with its next run.
void expectRunNear(const Points& actual, const Points& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4) << "at " << i;
}

// The last three lists run in parallel, one entry per expected run. A start is the distance along
// the unclipped input from its first point to where the run begins, which keeps dashes in phase
// across a cut.
struct PolylineCase {
    const char* name;
    Points input;
    bool closed;
    std::vector<Points> runs;
    std::vector<double> starts;
    std::vector<bool> closedRuns;
};

TEST(GeometryClipper, Polylines) {
    // The line from (-2, 6) to (6, -2) enters at (0, 4), having covered 2 across and 2 up, so its
    // run starts at 2√2.
    const double diagonal = 2 * std::sqrt(2.0);
    // Distance outside the rectangle still counts: the line that leaves at x = 10 goes 13 to its
    // first corner, 3 down and 5 back before re-entering, hence 21. A closed run repeats its first
    // point at the end.
    const std::vector<PolylineCase> cases = {
        {"inside", {1, 1, 5, 1, 5, 5}, false, {{1, 1, 5, 1, 5, 5}}, {0}, {false}},
        {"leaves and re-enters",
         {2, 5, 15, 5, 15, 8, 2, 8},
         false,
         {{2, 5, 10, 5}, {10, 8, 2, 8}},
         {0, 21},
         {false, false}},
        {"enters from outside", {-4, 3, 4, 3}, false, {{0, 3, 4, 3}}, {4}, {false}},
        {"on the edge line counts as inside", {0, 2, 0, 8}, false, {{0, 2, 0, 8}}, {0}, {false}},
        {"just outside and parallel", {-0.5f, 2, -0.5f, 8}, false, {}, {}, {}},
        {"zero-length segment neither splits nor adds distance",
         {1, 1, 4, 1, 4, 1, 4, 5, 12, 5},
         false,
         {{1, 1, 4, 1, 4, 5, 10, 5}},
         {0},
         {false}},
        {"all points equal", {3, 3, 3, 3, 3, 3}, false, {}, {}, {}},
        {"fewer than two points", {1, 1}, false, {}, {}, {}},
        {"crosses a corner", {-2, 6, 6, -2}, false, {{0, 4, 4, 0}}, {diagonal}, {false}},
        {"touches a corner only", {-5, 5, 5, -5}, false, {}, {}, {}},
        {"re-entry after a corner",
         {-2, 6, 6, -2, 8, -2, 8, 2},
         false,
         {{0, 4, 4, 0}, {8, 0, 8, 2}},
         {diagonal, 8 * std::sqrt(2.0) + 2 + 2},
         {false, false}},
        {"closed ring inside", {2, 2, 8, 2, 8, 8, 2, 8}, true, {{2, 2, 8, 2, 8, 8, 2, 8, 2, 2}}, {0}, {true}},
        // Starts inside, crosses the right edge: the piece after the re-entry is joined to the first one,
        // its start measured backwards from the ring's first point (18 - 28).
        {"closed ring across an edge is joined",
         {6, 2, 14, 2, 14, 8, 6, 8},
         true,
         {{10, 8, 6, 8, 6, 2, 10, 2}},
         {-10},
         {false}},
        {"closed ring starting outside", {12, 2, 8, 2, 8, 8, 12, 8}, true, {{10, 2, 8, 2, 8, 8, 10, 8}}, {2}, {false}},
        {"closed ring around a corner", {-5, -5, 5, -5, 5, 5, -5, 5}, true, {{5, 0, 5, 5, 0, 5}}, {15}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ClippedRuns out = clipPolyline(c.input, kRect, c.closed);
        // Both counts are asserted before the loop because it indexes all three lists by the
        // expected run number.
        ASSERT_EQ(out.runs.size(), c.runs.size());
        ASSERT_EQ(out.startDistances.size(), c.runs.size());
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            expectRunNear(out.runs[i], c.runs[i]);
            EXPECT_NEAR(out.startDistances[i], c.starts[i], 1e-6);
        }
        // A ring cut by the rectangle is reported as open even when its pieces were joined into
        // one run.
        EXPECT_EQ(out.closed, c.closedRuns);
    }
}

// No expected value means that no ring comes back at all, which the test tells apart from a ring
// without points.
struct RingCase {
    const char* name;
    Points input;
    std::optional<Points> expected;
};

TEST(GeometryClipper, Rings) {
    // Points are compared position by position, so a ring of the same shape starting at another
    // corner fails. Unlike closed polylines, these rings do not repeat their first point.
    const std::vector<RingCase> cases = {
        {"inside keeps its points in order", {2, 2, 8, 2, 8, 8, 2, 8}, Points{2, 2, 8, 2, 8, 8, 2, 8}},
        {"triangle half outside", {5, 2, 15, 2, 5, 8}, Points{5, 2, 10, 2, 10, 5, 5, 8}},
        {"around a corner", {-5, -5, 5, -5, 5, 5, -5, 5}, Points{0, 0, 5, 0, 5, 5, 0, 5}},
        {"covering the rectangle", {-5, -5, 15, -5, 15, 15, -5, 15}, Points{0, 10, 0, 0, 10, 0, 10, 10}},
        {"entirely outside", {12, 2, 18, 2, 18, 8}, std::nullopt},
        {"two points", {1, 1, 5, 5}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Points> out = clipRing(c.input, kRect);
        ASSERT_EQ(out.has_value(), c.expected.has_value());
        if (out) expectRunNear(*out, *c.expected);
    }
}

TEST(GeometryClipper, RunBufferGrowsOnceAndIsReused) {
    Points longRun;
    // 300 points make 600 floats, more than the 512 the buffer starts with at least, and all lie
    // inside, so they come back as one unchanged run.
    for (int i = 0; i < 300; ++i) longRun.insert(longRun.end(), {float(1 + i * 0.02), float(1 + (i % 2))});
    const std::size_t before = detail::runScratchCapacity();
    EXPECT_GE(before, 512u);
    const ClippedRuns out = clipPolyline(longRun, kRect, false);
    ASSERT_EQ(out.runs.size(), 1u);
    EXPECT_EQ(out.runs[0], longRun);
    const std::size_t grown = detail::runScratchCapacity();
    // An earlier and larger growth is kept, hence the maximum; starting from 512, the buffer ends
    // at 1024.
    EXPECT_EQ(grown, std::max<std::size_t>(before, 1024));
    // Closing the ring adds one point, 602 floats in all, which still fits.
    clipPolyline(longRun, kRect, true);
    EXPECT_EQ(detail::runScratchCapacity(), grown);
}

}  // namespace
}  // namespace vt
