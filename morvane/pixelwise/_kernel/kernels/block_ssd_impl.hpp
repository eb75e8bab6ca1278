// Summed squared differences over one block for a tile of row pairs, written
// once over pixel lane operations (morvane/extension_frame/lanes/) for the translation
// unit of each instruction set to instantiate with its set, which the whole
// unit is compiled for.
//
// A tile pairs Rows rows of the first batch with Cols rows of the second. Each
// step loads one vector of every row of the tile once and uses it for all the
// pairs the row is in, so a tile reads Rows + Cols rows for Rows x Cols sums,
// and the running sums of all its pairs stay in vector registers.
//
// A block has at most 32768 pixels and each adds at most 255^2 = 65025, so a
// block sum is at most 2,130,739,200 < 2^31. Here the pixels are widened to
// 16-bit lanes, subtracted, and squared and added in pairs into 32-bit lanes
// by a multiply-add of the differences with themselves. Every lane and every
// partial total is part of the block sum, so none can overflow.
//
// Everything here has internal linkage (an unnamed namespace): each unit gets
// copies of its own, compiled for its instruction set, which the linker cannot
// merge with another unit's. Loops over the rows of a tile have fixed trip
// counts and are unrolled, so that the tile's sums stay in registers; every
// tile shape up to the path's largest is an instantiation of its own.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "morvane/extension_frame/lanes/scalar.hpp"
#include "morvane/pixelwise/_kernel/kernels/block_ssd.hpp"

namespace morvane::pixelwise {
namespace {

// The rows of one tile, the block of pixels to sum and the first rows' terms
// over it.
struct tile_block {
    const std::uint8_t* const* first_rows;
    const std::uint32_t* first_terms;
    const std::uint8_t* const* second_rows;
    std::int64_t start;
    std::int64_t stop;
    const std::uint8_t* upcoming_row;  // or null
};

// Differences need no term of a first row alone: those are zeros, and the
// pairs' sums are whole.
template <class Pixels>
struct difference_tiles {
    template <int Rows>
    static void first_terms(const tile_block&, std::uint32_t* __restrict terms) noexcept {
        for (int r = 0; r < Rows; ++r) {
            terms[r] = 0;
        }
    }

    template <int Rows, int Cols>
    static void sums(const tile_block& block, std::uint32_t* __restrict sums) noexcept {
        using vec = typename Pixels::vec;
        vec lanes[Rows][Cols] = {};
        std::int64_t p = block.start;
        for (; p + Pixels::step <= block.stop; p += Pixels::step) {
            vec first[Rows];
#pragma GCC unroll 16
            for (int r = 0; r < Rows; ++r) {
                first[r] = Pixels::widen(block.first_rows[r] + p);
            }
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                const vec second = Pixels::widen(block.second_rows[c] + p);
#pragma GCC unroll 16
                for (int r = 0; r < Rows; ++r) {
                    lanes[r][c] = Pixels::add_squared_differences(lanes[r][c], first[r], second);
                }
            }
        }
#pragma GCC unroll 16
        for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 16
            for (int c = 0; c < Cols; ++c) {
                sums[r * Cols + c] =
                    Pixels::total(lanes[r][c]) + tail_ssd(block, r, c, p);
            }
        }
    }

private:
    // The plain definition, over the pixels that the vector steps leave: fewer
    // than one step, so not worth vectorising or inlining into every tile shape.
    [[gnu::noinline]] static std::uint32_t scalar_ssd(const std::uint8_t* __restrict first,
                                                      const std::uint8_t* __restrict second,
                                                      std::int64_t count) noexcept {
        std::uint32_t sum = 0;
        for (std::int64_t i = 0; i < count; ++i) {
            const std::int32_t difference = std::int32_t{first[i]} - std::int32_t{second[i]};
            sum += static_cast<std::uint32_t>(difference * difference);
        }
        return sum;
    }

    // The sum over the pixels of a tile's pair (r, c) from p to the block's end,
    // which the vector steps left: none in a block of whole steps, and then the
    // call is left out (16 calls of a 4 x 4 tile, 3% of its time on 32 x 32
    // images).
    static std::uint32_t tail_ssd(const tile_block& block, int r, int c,
                                  std::int64_t p) noexcept {
        return p == block.stop
                   ? 0
                   : scalar_ssd(block.first_rows[r] + p, block.second_rows[c] + p, block.stop - p);
    }
};

using tile_entry = void (*)(const tile_block&, std::uint32_t*) noexcept;

// Tiles::first_terms for every count of rows up to TileRows.
template <class Tiles, int... Counts>
constexpr std::array<tile_entry, sizeof...(Counts)> entries_by_rows(
    std::integer_sequence<int, Counts...>) noexcept {
    return {&Tiles::template first_terms<Counts + 1>...};
}

// Tiles::sums for every shape up to TileRows x TileCols, shape by shape in
// row-major order.
template <class Tiles, int TileRows, int TileCols, int... Shapes>
constexpr std::array<tile_entry, sizeof...(Shapes)> entries_by_shape(
    std::integer_sequence<int, Shapes...>) noexcept {
    return {&Tiles::template sums<Shapes / TileCols + 1, Shapes % TileCols + 1>...};
}

// The first_terms_function of one path: picks the instantiation of the
// count of rows.
template <class Tiles, int TileRows>
void first_terms(const std::uint8_t* const* __restrict first_rows, int rows, std::int64_t start,
                 std::int64_t count, std::uint32_t* __restrict terms) noexcept {
    static constexpr auto entries =
        entries_by_rows<Tiles>(std::make_integer_sequence<int, TileRows>{});
    entries[rows - 1]({first_rows, nullptr, nullptr, start, start + count, nullptr}, terms);
}

// The tile_ssd_function of one path: picks the instantiation of the tile's
// shape.
template <class Tiles, int TileRows, int TileCols>
void tile_ssd(const std::uint8_t* const* __restrict first_rows,
              const std::uint32_t* __restrict first_terms, int rows,
              const std::uint8_t* const* __restrict second_rows, int cols, std::int64_t start,
              std::int64_t count, const std::uint8_t* upcoming_row,
              std::uint32_t* __restrict sums) noexcept {
    static_assert(TileRows <= max_tile_side && TileCols <= max_tile_side);
    static constexpr auto entries = entries_by_shape<Tiles, TileRows, TileCols>(
        std::make_integer_sequence<int, TileRows * TileCols>{});
    entries[(rows - 1) * TileCols + (cols - 1)](
        {first_rows, first_terms, second_rows, start, start + count, upcoming_row}, sums);
}

// The kernel of a unit's table: `Tiles` with tiles of up to TileRows x
// TileCols, the largest whose sums stay in registers together with the rows
// they are formed from.
template <class Tiles, int TileRows, int TileCols>
constexpr tile_ssd_kernel tile_ssd_kernel_over() noexcept {
    return {TileRows, TileCols, first_terms<Tiles, TileRows>, tile_ssd<Tiles, TileRows, TileCols>};
}

}  // namespace
}  // namespace morvane::pixelwise
