// Operations over 8-bit pixels in vector lanes, one set per instruction set:
// each widens `step` consecutive pixels to 16-bit lanes, adds the squares of
// their differences into 32-bit lanes and totals the lanes.
//
// A set is defined only in translation units compiled for its instructions
// (the compiler's feature macros say which), and everything here has internal
// linkage: the copies made in units compiled with different flags stay apart,
// so that the linker cannot pick one unit's copy for another.
#pragma once

#include <cstdint>

#include "../../../extension_frame/parallel/vector_intrinsics.hpp"

namespace morvane::pixelwise {
namespace {

// One pixel at a time: the portable path.
struct scalar_pixels {
    using vec = std::uint32_t;
    static constexpr std::int64_t step = 1;
    static vec widen(const std::uint8_t* from) noexcept { return *from; }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const std::int32_t difference = static_cast<std::int32_t>(a - b);
        return sums + static_cast<vec>(difference * difference);
    }
    static std::uint32_t total(vec lanes) noexcept { return lanes; }
};

#if defined(__SSE2__)

struct sse2_pixels {
    using vec = __m128i;
    static constexpr std::int64_t step = 8;
    static vec widen(const std::uint8_t* from) noexcept {
        const vec bytes = _mm_loadl_epi64(reinterpret_cast<const vec*>(from));
        return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm_sub_epi16(a, b);
        return _mm_add_epi32(sums, _mm_madd_epi16(difference, difference));
    }
    static std::uint32_t total(vec lanes) noexcept {
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(1, 0, 3, 2)));
        lanes = _mm_add_epi32(lanes, _mm_shuffle_epi32(lanes, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<std::uint32_t>(_mm_cvtsi128_si32(lanes));
    }
};

#endif  // __SSE2__

#if defined(__AVX2__)

struct avx2_pixels {
    using vec = __m256i;
    static constexpr std::int64_t step = 16;
    static vec widen(const std::uint8_t* from) noexcept {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm256_sub_epi16(a, b);
        return _mm256_add_epi32(sums, _mm256_madd_epi16(difference, difference));
    }
    static std::uint32_t total(vec lanes) noexcept {
        return sse2_pixels::total(
            _mm_add_epi32(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1)));
    }
};

#endif  // __AVX2__

#if defined(__AVX512F__) && defined(__AVX512BW__)

struct avx512_pixels {
    using vec = __m512i;
    static constexpr std::int64_t step = 32;
    static vec widen(const std::uint8_t* from) noexcept {
        return _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    }
    static vec add_squared_differences(vec sums, vec a, vec b) noexcept {
        const vec difference = _mm512_sub_epi16(a, b);
        return _mm512_add_epi32(sums, _mm512_madd_epi16(difference, difference));
    }
    // Wrapping, as the VNNI expansion needs. Both halves are extracts: GCC
    // 12 makes the cast to the low half a float64 extract of the integer
    // sums, and with that view of them in the 4 x 4 VNNI tile it no longer
    // keeps the tile's running sums in registers but stores and reloads them
    // at every step (0.6x the speed).
    static std::uint32_t total(vec lanes) noexcept {
        return avx2_pixels::total(_mm256_add_epi32(_mm512_extracti64x4_epi64(lanes, 0),
                                                   _mm512_extracti64x4_epi64(lanes, 1)));
    }
};

#endif  // __AVX512F__ && __AVX512BW__

}  // namespace
}  // namespace morvane::pixelwise
