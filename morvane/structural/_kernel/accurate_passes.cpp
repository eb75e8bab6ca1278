#include "morvane/structural/_kernel/accurate_passes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "morvane/extension_frame/parallel/parallel_loop.hpp"

namespace morvane::structural {
namespace {

// Centring offsets are whole multiples of 1 / offset_units of the scaled
// data, whose range lies in [0.5, 1): nothing of the mean is lost that
// matters, and integer samples stay exact when centred, with few enough
// bits that their squares are exact too.
constexpr double offset_units = 1024.0;

// The blocks' scratch starts on a 64-byte boundary, so that whole vectors
// of it never straddle two cache lines.
constexpr std::int64_t scratch_alignment = 8;  // doubles

double* aligned_start(double* scratch) noexcept {
    constexpr std::uintptr_t bytes = scratch_alignment * sizeof(double);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(scratch);
    return reinterpret_cast<double*>((address + bytes - 1) / bytes * bytes);
}

// One plane pair at one scale: where its samples lie and what they are. A
// pair may hold only `rows_held` rows of its planes at once, row h where row
// h % rows_held would be.
struct plane_pair {
    char* x;
    char* y;
    std::int64_t x_row_bytes;
    std::int64_t y_row_bytes;
    std::int64_t x_stride;  // bytes between neighbours within a row
    std::int64_t y_stride;
    sample_type samples;
    double scale;
    std::int64_t height;
    std::int64_t width;
    std::int64_t rows_held;

    char* x_row(std::int64_t h) const noexcept { return x + h % rows_held * x_row_bytes; }
    char* y_row(std::int64_t h) const noexcept { return y + h % rows_held * y_row_bytes; }
};

plane_pair caller_planes(const accurate_pass_record& record, std::int64_t n) noexcept {
    const view_layout& p1 = record.planes1;
    const view_layout& p2 = record.planes2;
    return {p1.data + n * p1.strides[0],
            p2.data + n * p2.strides[0],
            p1.strides[1],
            p2.strides[1],
            p1.strides[2],
            p2.strides[2],
            record.samples,
            record.scale,
            record.height,
            record.width,
            record.height};
}

// The pair halved to scale `scale` >= 1, `rows_held` rows of each plane
// from `at`: the first plane, then the second.
plane_pair halved_pair(const accurate_pass_record& record, double* at, std::int64_t scale,
                       std::int64_t rows_held) noexcept {
    const std::int64_t height = side_at_scale(record.height, scale);
    const std::int64_t width = side_at_scale(record.width, scale);
    const std::int64_t row_bytes = width * std::int64_t{sizeof(double)};
    return {reinterpret_cast<char*>(at),
            reinterpret_cast<char*>(at + rows_held * width),
            row_bytes,
            row_bytes,
            sizeof(double),
            sizeof(double),
            sample_type::float64,
            1.0,
            height,
            width,
            rows_held};
}

// Whole halved planes of every scale in `buffer`, one scale after another.
plane_pair halved_planes(const accurate_pass_record& record, double* buffer,
                         std::int64_t scale) noexcept {
    return halved_pair(record, buffer + halved_plane_doubles(record.height, record.width, scale),
                       scale, side_at_scale(record.height, scale));
}

// A thread that computes every scale of a pair by itself (the wavefront
// below) keeps a ring of rows of each halved plane. When it halves the rows
// that a band of the scale before makes (half the band's 32 rows, or 16 +
// radius for the first), the rows of this scale that it still needs lie at
// most 48 + 3 radius rows back: its next band's rows start less than
// rows_per_band + 2 radius before the rows it had, and the next scale's
// halving needs no earlier ones. The ring holds just those: at twice a
// band's input rows, the rings of a 1080p pair outgrew the second-level
// cache beside the first scale's rows, and MS-SSIM took 1-2% longer.
std::int64_t ring_rows(std::int64_t radius) noexcept {
    return rows_per_band + rows_per_band / 2 + 3 * radius;
}

plane_pair ring_planes(const accurate_pass_record& record, double* ring,
                       std::int64_t scale) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    return halved_pair(
        record, ring + halved_ring_doubles(record.height, record.width, scale, taps), scale,
        std::min(ring_rows(record.radius), side_at_scale(record.height, scale)));
}

// The centring offset of a plane: the rounded mean of its middle row, so
// that every thread finds the same one by itself.
double centring_offset(const accurate_row_kernels& kernels, const plane_pair& pair,
                       const char* row, std::int64_t stride) noexcept {
    const double mean =
        kernels.row_mean[static_cast<int>(pair.samples)](row, stride, pair.width, pair.scale);
    const double offset = std::nearbyint(mean * offset_units) / offset_units;
    // Samples far outside the data range can overflow the mean; any finite
    // offset keeps the results right, only less precise.
    return std::isfinite(offset) ? offset : 0.0;
}

// The centring offsets of the two planes of pair n, at every scale: halving
// keeps a plane's mean, and a thread that halves rows as it goes has no
// middle row of a later scale before it needs its offsets.
struct pair_offsets {
    double x;
    double y;
};

pair_offsets centring_offsets(const accurate_pass_record& record,
                              const accurate_row_kernels& kernels, std::int64_t n) noexcept {
    const plane_pair pair = caller_planes(record, n);
    return {centring_offset(kernels, pair, pair.x_row(pair.height / 2), pair.x_stride),
            centring_offset(kernels, pair, pair.y_row(pair.height / 2), pair.y_stride)};
}

// What the kernels may do with the window on the pair (see window_kind).
// A uniform window over 8- or 16-bit integers, scaled by a power of two and
// centred on whole multiples of 1 / offset_units, sums whole multiples of a
// unit (u and v) or of its square (their squares): exactly, in any order,
// while the window's sums and each one with a term more stay below 2^53 such
// units and the unit's square is a normal double.
window_kind kind_of_window(const plane_pair& pair, const pair_offsets& offsets,
                           const double* ratios, std::int64_t taps) noexcept {
    if (!std::all_of(ratios, ratios + taps, [](double ratio) { return ratio == 1.0; })) {
        return window_kind::weighted;
    }
    int sample_bits = 0;
    switch (pair.samples) {
        case sample_type::uint8:
        case sample_type::int8: sample_bits = 8; break;
        case sample_type::uint16:
        case sample_type::int16: sample_bits = 16; break;
        default: return window_kind::uniform;
    }
    int exponent = 0;
    if (std::frexp(pair.scale, &exponent) != 0.5) {
        return window_kind::uniform;
    }
    const double unit = std::min(pair.scale, 1.0 / offset_units);
    const double largest_offset = std::max(std::abs(offsets.x), std::abs(offsets.y));
    const double largest_u = 2.0 * (std::ldexp(pair.scale, sample_bits) + largest_offset) / unit;
    const double terms = static_cast<double>(taps) * static_cast<double>(taps) + 1.0;
    const bool exact = unit * unit >= std::numeric_limits<double>::min() &&
                       terms * largest_u * largest_u <= 0x1p53;
    return exact ? window_kind::running : window_kind::uniform;
}

// The band sums of one plane pair at one scale, by one thread with scratch
// of its own: the centring offsets and the window's constants found once.
// Runners of the same window may share the scratch.
class band_runner {
public:
    // With a map, the runner also writes the pair's map, (height - 2 radius,
    // width - 2 radius) doubles from `map`.
    band_runner(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                const plane_pair& pair, const pair_offsets& offsets, double* scratch,
                double* map = nullptr) noexcept
        : kernels_(kernels),
          pair_(pair),
          radius_(record.radius),
          // Maps go a block at a time: writing the map rows of a band's
          // blocks at once took eight times the first-level cache misses
          // of writing, and more time than centring each row once saved.
          call_rows_(map == nullptr ? rows_per_band : kernels.rows_per_block),
          map_(map) {
        const std::int64_t input_rows = rows_per_band + 2 * radius_;
        block_scratch_ = aligned_start(scratch);
        double* ratios = block_scratch_ + block_scratch_doubles(radius_);
        x_rows_ = reinterpret_cast<const void**>(ratios + 2 * radius_ + 1);
        y_rows_ = x_rows_ + input_rows;
        // The sums come out divided by the centre tap once per direction.
        const double centre_tap = record.taps[radius_];
        for (std::int64_t j = 0; j <= 2 * radius_; ++j) {
            ratios[j] = record.taps[j] / centre_tap;
        }
        const double kappa = centre_tap * centre_tap;
        input_ = {x_rows_,      y_rows_,    pair.x_stride, pair.y_stride, pair.width,
                  pair.samples, pair.scale, offsets.x,     offsets.y,    0};
        window_ = {ratios, radius_, kind_of_window(pair, offsets, ratios, 2 * radius_ + 1)};
        constants_ = {kappa,
                      (offsets.x + offsets.y) / kappa,
                      (offsets.x - offsets.y) / kappa,
                      record.c1x2 / (kappa * kappa),
                      record.c2x2 / kappa};
    }

    // The rows 0 <= row < rows_read(band) that a band reads.
    std::int64_t rows_read(std::int64_t band) const noexcept {
        return end_row(band) + 2 * radius_;
    }

    // Band sums of the bands first_band <= b < end_band into
    // sums[2 (b - first_band)], each row's sums added in row order.
    void run(std::int64_t first_band, std::int64_t end_band, double* sums) const noexcept {
        for (std::int64_t band = first_band; band < end_band; ++band) {
            double band_ssim = 0.0;
            double band_cs = 0.0;
            for (std::int64_t row = band * rows_per_band; row < end_row(band);
                 row += call_rows_) {
                const std::int64_t kept = std::min(call_rows_, end_row(band) - row);
                double ssim_rows[rows_per_band];
                double cs_rows[rows_per_band];
                row_sums(row, kept, ssim_rows, cs_rows);
                for (std::int64_t r = 0; r < kept; ++r) {
                    band_ssim = band_ssim + ssim_rows[r];
                    band_cs = band_cs + cs_rows[r];
                }
            }
            sums[2 * (band - first_band)] = band_ssim;
            sums[2 * (band - first_band) + 1] = band_cs;
        }
    }

private:
    // The row sums of the output rows row <= r < row + kept (at most a
    // band's), from one call of the fewest blocks that hold them: each input
    // row is centred once for them all.
    void row_sums(std::int64_t row, std::int64_t kept, double* ssim_rows,
                  double* cs_rows) const noexcept {
        const std::int64_t block_rows = kernels_.rows_per_block;
        block_input input = input_;
        input.blocks = (kept + block_rows - 1) / block_rows;
        // A last block that runs past the plane reads its last row again
        // for the rows it does not keep.
        for (std::int64_t i = 0; i < input.blocks * block_rows + 2 * radius_; ++i) {
            const std::int64_t h = std::min(row + i, pair_.height - 1);
            x_rows_[i] = pair_.x_row(h);
            y_rows_[i] = pair_.y_row(h);
        }
        if (map_ == nullptr) {
            kernels_.block(input, window_, constants_, block_scratch_, ssim_rows, cs_rows);
        } else {
            const std::int64_t out_w = pair_.width - 2 * radius_;
            kernels_.block_map(input, window_, constants_, block_scratch_, ssim_rows, cs_rows,
                               {map_ + row * out_w, out_w, kept});
        }
    }

    std::int64_t end_row(std::int64_t band) const noexcept {
        return std::min((band + 1) * rows_per_band, pair_.height - 2 * radius_);
    }

    const accurate_row_kernels& kernels_;
    plane_pair pair_;
    std::int64_t radius_;
    std::int64_t call_rows_;  // output rows per call of the row kernels
    double* map_;
    double* block_scratch_;
    const void** x_rows_;
    const void** y_rows_;
    block_input input_;
    window_taps window_;
    map_constants constants_;
};

// Rows first_row <= i < end_row of the pair `from` halved into the pair
// `to`.
void halve_rows(const accurate_row_kernels& kernels, const plane_pair& from,
                const plane_pair& to, std::int64_t first_row, std::int64_t end_row) noexcept {
    const auto halve = kernels.halve[static_cast<int>(from.samples)];
    for (std::int64_t i = first_row; i < end_row; ++i) {
        // An odd last row is paired with itself.
        const std::int64_t lower = std::min(2 * i + 1, from.height - 1);
        halve(from.x_row(2 * i), from.x_row(lower), from.x_stride, from.width, from.scale,
              reinterpret_cast<double*>(to.x_row(i)));
        halve(from.y_row(2 * i), from.y_row(lower), from.y_stride, from.width, from.scale,
              reinterpret_cast<double*>(to.y_row(i)));
    }
}

}  // namespace

std::int64_t halved_plane_doubles(std::int64_t height, std::int64_t width,
                                  std::int64_t scales) noexcept {
    std::int64_t doubles = 0;
    for (std::int64_t s = 1; s < scales; ++s) {
        doubles += 2 * side_at_scale(height, s) * side_at_scale(width, s);
    }
    return doubles;
}

std::int64_t halved_ring_doubles(std::int64_t height, std::int64_t width, std::int64_t scales,
                                 std::int64_t taps) noexcept {
    std::int64_t doubles = 0;
    for (std::int64_t s = 1; s < scales; ++s) {
        doubles += 2 * std::min(ring_rows(taps / 2), side_at_scale(height, s)) *
                   side_at_scale(width, s);
    }
    return doubles;
}

std::int64_t thread_scratch_doubles(std::int64_t taps) noexcept {
    static_assert(sizeof(const void*) == sizeof(double), "a row pointer takes one double");
    const std::int64_t radius = taps / 2;
    return scratch_alignment + block_scratch_doubles(radius) + taps +
           2 * (rows_per_band + 2 * radius);
}

namespace {

// A window tap applied to a map pixel is a unit of work; the horizontal and
// the vertical pass each apply every tap.
std::int64_t band_work(std::int64_t out_w, std::int64_t taps) noexcept {
    return 2 * rows_per_band * out_w * taps;
}

// Every scale of pair n by one thread, in a wavefront: after each band of
// a scale, the thread halves the rows of the next scale that the band's rows
// make and runs the next scale's bands that they complete, so that every
// row is read again while it is still in the thread's caches (halving whole
// planes first made MS-SSIM about a fifth slower on 1080p).
class wavefront {
public:
    wavefront(const accurate_pass_record& record, const accurate_row_kernels& kernels,
              std::int64_t n, double* ring, double* scratch) noexcept
        : record_(record), kernels_(kernels) {
        const std::int64_t bands = bands_of(record.height - 2 * record.radius);
        const pair_offsets offsets = centring_offsets(record, kernels, n);
        for (std::int64_t s = 0; s < record.scales; ++s) {
            scale& at = scales_[s];
            const plane_pair pair =
                s == 0 ? caller_planes(record, n) : ring_planes(record, ring, s);
            at.runner.emplace(record, kernels, pair, offsets, scratch);
            at.pair = pair;
            at.halved = s == 0 ? pair.height : 0;
            at.bands = bands_of(pair.height - 2 * record.radius);
            at.sums = record.band_sums + 2 * (n * record.scales + s) * bands;
        }
    }

    void run() noexcept { run_ready_bands(0); }

private:
    struct scale {
        plane_pair pair;
        std::int64_t halved;  // rows 0 <= row < halved are made
        std::int64_t next_band = 0;
        std::int64_t bands;
        double* sums;
        std::optional<band_runner> runner;
    };

    void run_ready_bands(std::int64_t s) noexcept {
        scale& at = scales_[s];
        for (; at.next_band < at.bands; ++at.next_band) {
            const std::int64_t rows = at.runner->rows_read(at.next_band);
            if (rows > at.halved) {
                return;
            }
            at.runner->run(at.next_band, at.next_band + 1, at.sums + 2 * at.next_band);
            if (s + 1 < record_.scales) {
                scale& next = scales_[s + 1];
                // Row i of the next scale is made of rows 2 i and 2 i + 1.
                const std::int64_t made = rows == at.pair.height ? next.pair.height : rows / 2;
                if (made > next.halved) {
                    halve_rows(kernels_, at.pair, next.pair, next.halved, made);
                    next.halved = made;
                }
                run_ready_bands(s + 1);
            }
        }
    }

    const accurate_pass_record& record_;
    const accurate_row_kernels& kernels_;
    scale scales_[max_scales];
};

// Every scale of pair n by the whole team, step by step: the team halves the
// pair into whole planes, then shares out the bands of the scale, both in
// chunks, asking `stop` between two. False when it said to stop.
bool pair_together(const accurate_pass_record& record, const accurate_row_kernels& kernels,
                   std::int64_t n, int threads, stop_request& stop) noexcept {
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t bands = bands_of(record.height - taps + 1);
    const pair_offsets offsets = centring_offsets(record, kernels, n);
    plane_pair pair = caller_planes(record, n);
    for (std::int64_t s = 0; s < record.scales; ++s) {
        if (s > 0) {
            // Halving reads four samples of each plane per halved sample,
            // each (from planes of any strides, one sample at a time) about
            // as slow as a map pixel's taps.
            const plane_pair from = pair;
            pair = halved_planes(record, record.halved, s);
            const bool halved = run_in_chunks(
                pair.height, chunk_items(8 * pair.width * 2 * taps, threads), stop,
                [&](std::int64_t first, std::int64_t end) {
                    parallel_team(threads, [&](int thread, int team) {
                        const index_range rows = static_share(end - first, thread, team);
                        halve_rows(kernels, from, pair, first + rows.begin, first + rows.end);
                    });
                });
            if (!halved || stop.stop_requested()) {
                return false;
            }
        }
        double* sums = record.band_sums + 2 * (n * record.scales + s) * bands;
        const std::int64_t work = band_work(pair.width - taps + 1, taps);
        const bool finished = run_in_chunks(
            bands_of(pair.height - taps + 1), chunk_items(work, threads), stop,
            [&](std::int64_t first, std::int64_t end) {
                parallel_items(first, end, threads, [&](std::int64_t band, int thread) {
                    band_runner(record, kernels, pair, offsets,
                                record.scratch.row<double>(thread))
                        .run(band, band + 1, sums + 2 * band);
                });
            });
        if (!finished) {
            return false;
        }
    }
    return true;
}

// Whether the planes of a (planes, rows, columns) view lie within each
// other's rows, a plane's step smaller than a row's.
bool planes_interleave(const view_layout& planes) noexcept {
    return std::abs(planes.strides[0]) < std::abs(planes.strides[1]);
}

}  // namespace

bool accurate_passes(const accurate_pass_record& record, int threads,
                     stop_request& stop) noexcept {
    const accurate_row_kernels& kernels = accurate_row_kernels_for(active_simd_path());
    const std::int64_t taps = 2 * record.radius + 1;
    const std::int64_t bands = bands_of(record.height - taps + 1);
    const std::int64_t work = band_work(record.width - taps + 1, taps);
    if (record.scales == 1) {
        // No halving to wait for: the team takes the bands of the whole
        // batch one at a time. Planes whose samples interleave (the channels
        // of a colour image) share their cache lines, so band b of every
        // plane goes before band b + 1, which reads each line from memory
        // once rather than once per channel: 6-8% of a 1080p colour call
        // whose images are not in the caches. Other planes go one at a time,
        // whose bands' first rows the band before has just read: taking
        // them band by band across four grey pairs cost two threads a
        // fifth more time.
        const bool interleaved = planes_interleave(record.planes1) &&
                                 planes_interleave(record.planes2);
        const std::int64_t map_doubles = (record.height - taps + 1) * (record.width - taps + 1);
        return parallel_items_until_stopped(
            record.planes * bands, work, threads, stop, [&](std::int64_t item, int thread) {
                const std::int64_t n = interleaved ? item % record.planes : item / bands;
                const std::int64_t band = interleaved ? item / record.planes : item % bands;
                band_runner(record, kernels, caller_planes(record, n),
                            centring_offsets(record, kernels, n),
                            record.scratch.row<double>(thread),
                            record.maps == nullptr ? nullptr : record.maps + n * map_doubles)
                    .run(band, band + 1, record.band_sums + 2 * (n * bands + band));
            });
    }
    // Pairs of up to a few chunks' work (the scales after the first add a
    // third) go whole to one thread each, which halves into rings of rows of
    // its own and waits for nobody: twice the speed of two threads on one
    // pair at a time, scale by scale, on a loaded machine. The last few
    // pairs, and larger ones, whose whole would keep a stop waiting, the
    // team computes together.
    const std::int64_t pair_work = bands * work * 4 / 3;
    const std::int64_t alone =
        pair_work <= 4 * chunk_work_per_thread ? record.planes - record.planes % threads : 0;
    const std::int64_t ring_doubles =
        halved_ring_doubles(record.height, record.width, record.scales, taps);
    const bool finished = parallel_items_until_stopped(
        alone, pair_work, threads, stop, [&](std::int64_t n, int thread) {
            wavefront(record, kernels, n, record.rings + thread * ring_doubles,
                      record.scratch.row<double>(thread))
                .run();
        });
    if (!finished) {
        return false;
    }
    for (std::int64_t n = alone; n < record.planes; ++n) {
        if (n > 0 && stop.stop_requested()) {
            return false;
        }
        if (!pair_together(record, kernels, n, threads, stop)) {
            return false;
        }
    }
    return true;
}

}  // namespace morvane::structural
