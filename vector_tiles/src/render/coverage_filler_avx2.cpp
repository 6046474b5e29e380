// The filler's row blenders built for AVX2: eight pixels a step and 32-byte stores for solid runs,
// the same blends and roundings as the SSE2 build. Only the filler calls them, and only where the
// processor has AVX2. The standard headers come first, so that what they hold is built for every
// processor; only this file's own code is built for AVX2.

#include "render/coverage_filler.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "render/coverage_rows.h"

namespace vt {
namespace {

// The AVX2 vector unit: eight pixels (or cells) a step. Byte and 16-bit operations work within each
// 128-bit half, as the SSE2 ones do on the whole, so the blends are lane for lane the same.
struct Avx2 {
    using Int = __m256i;
    static constexpr int kLanes = 8;
    static Int zero() { return _mm256_setzero_si256(); }
    static Int set16(std::int16_t v) { return _mm256_set1_epi16(v); }
    static Int set32(std::int32_t v) { return _mm256_set1_epi32(v); }
    static Int load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static void store(void* p, Int v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static Int add16(Int a, Int b) { return _mm256_add_epi16(a, b); }
    static Int sub16(Int a, Int b) { return _mm256_sub_epi16(a, b); }
    static Int mul16(Int a, Int b) { return _mm256_mullo_epi16(a, b); }
    static Int srl8(Int a) { return _mm256_srli_epi16(a, 8); }
    static Int add32(Int a, Int b) { return _mm256_add_epi32(a, b); }
    // Each lane plus the lanes before it: within each half, then the low half's total carried into
    // the high half.
    static Int prefixSum(Int c) {
        c = _mm256_add_epi32(c, _mm256_slli_si256(c, 4));
        c = _mm256_add_epi32(c, _mm256_slli_si256(c, 8));
        const Int lowTotal = _mm256_shuffle_epi32(c, _MM_SHUFFLE(3, 3, 3, 3));
        return _mm256_add_epi32(c, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
    }
    static Int broadcastLast(Int c) { return _mm256_permutevar8x32_epi32(c, _mm256_set1_epi32(7)); }
    static std::int32_t first32(Int c) { return _mm256_cvtsi256_si32(c); }
    static Int alphaOf(Int sums) {
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
        const __m256 area = _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(kAreaToCoverage));
        const __m256 coverage = _mm256_min_ps(_mm256_and_ps(area, magnitude), _mm256_set1_ps(1.0f));
        return _mm256_cvttps_epi32(
            _mm256_add_ps(_mm256_mul_ps(coverage, _mm256_set1_ps(255.0f)), _mm256_set1_ps(0.5f)));
    }
    static bool allEqual32(Int a, Int b) { return _mm256_movemask_epi8(_mm256_cmpeq_epi32(a, b)) == -1; }
    static Int expandAlpha(Int alpha) {
        const Int packed = _mm256_packs_epi32(alpha, alpha);
        return _mm256_unpacklo_epi16(packed, packed);
    }
    static Int low32(Int a, Int b) { return _mm256_unpacklo_epi32(a, b); }
    static Int high32(Int a, Int b) { return _mm256_unpackhi_epi32(a, b); }
    static Int low8(Int a, Int b) { return _mm256_unpacklo_epi8(a, b); }
    static Int high8(Int a, Int b) { return _mm256_unpackhi_epi8(a, b); }
    static Int packUnsigned(Int a, Int b) { return _mm256_packus_epi16(a, b); }
    static Int spreadAlpha16(Int a) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(a, 0xff), 0xff); }
};

}  // namespace

void fillRowsAvx2(const CoverageFiller::Rows& job, bool runs, bool fresh) { RowBlender<Avx2>::rows(job, runs, fresh); }

}  // namespace vt

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
