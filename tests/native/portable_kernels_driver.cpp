// Runs both kernel families on their portable lanes (plain C++, the only path
// off x86-64), which an x86-64 build of the modules never uses, over cases
// read from stdin, one after another until the input ends:
//
//   ssim: int64 n, height, width, taps; float32 c1, c2; float32 planes1
//         [n, height, width], planes2 [n, height, width], taps [taps]
//         -> float64 sum_l_cs [n], sum_cs [n]
//   ssd:  int64 n, m, pixels; uint8 flat1 [n, pixels], flat2 [m, pixels]
//         -> int64 sums [n, m]
//
// Each result is written to stdout as it is made, with the modules' plane and
// block orders: the planes one pass after the other, row sums and plane totals
// from 0.0 left to right; the pairs tile by tile over blocks of block_pixels.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "morvane/pixelwise/_kernel/kernels/block_ssd_impl.hpp"
#include "morvane/structural/_kernel/kernels/window_rows_impl.hpp"

namespace {

template <class T>
bool read(T* to, std::size_t count) {
    return std::fread(to, sizeof(T), count, stdin) == count;
}

template <class T>
void write(const std::vector<T>& values) {
    std::fwrite(values.data(), sizeof(T), values.size(), stdout);
}

bool run_ssim() {
    std::int64_t n, height, width, tap_count;
    float c1, c2;
    if (!read(&n, 1) || !read(&height, 1) || !read(&width, 1) || !read(&tap_count, 1) ||
        !read(&c1, 1) || !read(&c2, 1)) {
        return false;
    }
    const std::int64_t plane = height * width;
    std::vector<float> planes1(n * plane), planes2(n * plane), taps(tap_count);
    if (!read(planes1.data(), planes1.size()) || !read(planes2.data(), planes2.size()) ||
        !read(taps.data(), taps.size())) {
        return false;
    }
    using namespace morvane::structural;
    const window_row_kernels kernels = window_row_kernels_over<morvane::lanes::scalar_floats>();
    const std::int64_t out_w = width - tap_count + 1;
    const std::int64_t out_h = height - tap_count + 1;
    std::vector<float> prod(3 * width), hsum(height * moment_components * out_w);
    std::vector<double> row_l_cs(out_h), row_cs(out_h), sums(2 * n);
    for (std::int64_t p = 0; p < n; ++p) {
        kernels.horizontal(&planes1[p * plane], width, &planes2[p * plane], width, height,
                           taps.data(), tap_count, width, prod.data(), width, hsum.data(),
                           moment_components * out_w, out_w);
        kernels.vertical(hsum.data(), moment_components * out_w, out_w, taps.data(), tap_count,
                         out_w, out_h, c1, c2, row_l_cs.data(), row_cs.data());
        double total_l_cs = 0.0;
        double total_cs = 0.0;
        for (std::int64_t r = 0; r < out_h; ++r) {
            total_l_cs = total_l_cs + row_l_cs[r];
            total_cs = total_cs + row_cs[r];
        }
        sums[p] = total_l_cs;
        sums[n + p] = total_cs;
    }
    write(sums);
    return true;
}

bool run_ssd() {
    std::int64_t n, m, pixels;
    if (!read(&n, 1) || !read(&m, 1) || !read(&pixels, 1)) {
        return false;
    }
    std::vector<std::uint8_t> flat1(n * pixels), flat2(m * pixels);
    if (!read(flat1.data(), flat1.size()) || !read(flat2.data(), flat2.size())) {
        return false;
    }
    using namespace morvane::pixelwise;
    const tile_ssd_kernel kernel =
        tile_ssd_kernel_over<difference_tiles<morvane::lanes::scalar_pixels>, 2, 3>();
    std::vector<std::int64_t> sums(n * m, 0);
    for (std::int64_t first1 = 0; first1 < n; first1 += kernel.tile_rows) {
        for (std::int64_t first2 = 0; first2 < m; first2 += kernel.tile_cols) {
            const int rows = static_cast<int>(std::min<std::int64_t>(kernel.tile_rows, n - first1));
            const int cols = static_cast<int>(std::min<std::int64_t>(kernel.tile_cols, m - first2));
            const std::uint8_t* rows1[max_tile_side];
            const std::uint8_t* rows2[max_tile_side];
            for (int r = 0; r < rows; ++r) rows1[r] = &flat1[(first1 + r) * pixels];
            for (int c = 0; c < cols; ++c) rows2[c] = &flat2[(first2 + c) * pixels];
            for (std::int64_t start = 0; start < pixels; start += block_pixels) {
                const std::int64_t count = std::min(block_pixels, pixels - start);
                std::uint32_t terms[max_tile_side];
                kernel.first_terms(rows1, rows, start, count, terms);
                std::uint32_t block[max_tile_side * max_tile_side];
                kernel.sums(rows1, terms, rows, rows2, cols, start, count, nullptr, block);
                for (int r = 0; r < rows; ++r) {
                    for (int c = 0; c < cols; ++c) {
                        sums[(first1 + r) * m + first2 + c] += block[r * cols + c];
                    }
                }
            }
        }
    }
    write(sums);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool ssim = argc == 2 && std::strcmp(argv[1], "ssim") == 0;
    if (!ssim && !(argc == 2 && std::strcmp(argv[1], "ssd") == 0)) {
        std::fputs("usage: portable_kernels_driver ssim|ssd < cases\n", stderr);
        return 2;
    }
    for (int next; (next = std::getc(stdin)) != EOF;) {
        std::ungetc(next, stdin);
        if (!(ssim ? run_ssim() : run_ssd())) {
            std::fputs("truncated case\n", stderr);
            return 2;
        }
    }
    return 0;
}
