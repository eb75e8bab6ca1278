// A range of loop iterations shared out statically over an OpenMP thread team.
//
// No interpreter here: loops run with the interpreter lock released.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "stop_request.hpp"

namespace morvane {

struct index_range {
    std::int64_t begin;
    std::int64_t end;
};

// Thread `thread`'s share of the indices 0 .. count - 1 among `threads`:
// with q = count / threads and r = count % threads, thread t < r takes q + 1
// indices starting at t * (q + 1), thread t >= r takes q starting at t * q + r.
inline index_range static_share(std::int64_t count, std::int64_t thread,
                                std::int64_t threads) noexcept {
    const std::int64_t quotient = count / threads;
    const std::int64_t remainder = count % threads;
    const std::int64_t begin =
        thread < remainder ? thread * (quotient + 1) : thread * quotient + remainder;
    return {begin, begin + quotient + (thread < remainder ? 1 : 0)};
}

// Runs body(thread, threads) on every thread of a team of `team_size`
// threads (the calling thread is thread 0; `threads` is the size the runtime
// gave the team). Returns when every thread has finished. The body may hold
// team barriers.
template <class TeamBody>
void parallel_team(int team_size, const TeamBody& body) {
#pragma omp parallel num_threads(team_size)
    body(static_cast<int>(omp_get_thread_num()), static_cast<int>(omp_get_num_threads()));
}

// Runs body(begin, end, thread) on a team of `team_size` threads for one
// contiguous range per thread, shared out as static_share says. Every thread
// of the team calls `body`, one with an empty range too (begin == end), so
// that a body may hold team barriers. Returns when every thread has
// finished. `count` must be at least 1 and `team_size` at least 1.
template <class RangeBody>
void parallel_ranges(std::int64_t count, int team_size, const RangeBody& body) {
    parallel_team(team_size, [&](int thread, int threads) {
        const index_range share = static_share(count, thread, threads);
        body(share.begin, share.end, thread);
    });
}

// Runs body(item, thread) for every item first <= item < end on a team of
// `team_size` threads, each thread taking the next item that no thread has
// taken: a thread that the system holds up takes fewer, where static shares
// would keep the others waiting for it. What an item computes must not
// depend on the thread that takes it. Returns when every item is done.
template <class ItemBody>
void parallel_items(std::int64_t first, std::int64_t end, int team_size, const ItemBody& body) {
    std::atomic<std::int64_t> next{first};
    parallel_team(team_size, [&](int thread, int) {
        for (std::int64_t item = next.fetch_add(1, std::memory_order_relaxed); item < end;
             item = next.fetch_add(1, std::memory_order_relaxed)) {
            body(item, thread);
        }
    });
}

// Work of one chunk of an interruptible loop, per thread of its team, in
// the units of the items' `item_work`: a sample read or a window tap
// applied. About 40 ms on one core, so that a stop is seen within a tenth
// of a second, while the team meets at the end of a chunk only some
// twenty-five times a second: each meeting waits for the slowest thread,
// which on a loaded machine costs a quarter of the speed of two threads at
// chunks of 10 ms.
inline constexpr std::int64_t chunk_work_per_thread = std::int64_t{1} << 26;

// Items of `item_work` units each that make one chunk for a team of
// `team_size` threads: at least one.
inline std::int64_t chunk_items(std::int64_t item_work, int team_size) noexcept {
    const std::int64_t items = team_size * chunk_work_per_thread / std::max<std::int64_t>(item_work, 1);
    return std::max<std::int64_t>(items, 1);
}

// Runs run_chunk(begin, end) over the indices 0 .. count - 1 in consecutive
// chunks of `chunk` (the last possibly shorter), asking `stop` between two
// chunks. Returns true when every chunk ran, false when `stop` ended the loop
// early. A chunk is whole items, so that what an item computes never depends
// on the chunking.
template <class ChunkBody>
bool run_in_chunks(std::int64_t count, std::int64_t chunk, stop_request& stop,
                   const ChunkBody& run_chunk) {
    for (std::int64_t begin = 0; begin < count; begin += chunk) {
        if (begin > 0 && stop.stop_requested()) {
            return false;
        }
        run_chunk(begin, std::min(count, begin + chunk));
    }
    return true;
}

// The stop request of a loop that one team runs from start to end: the
// calling thread (thread 0, which may take the interpreter lock back for a
// moment) asks `stop` after each chunk_work_per_thread units of its own
// work, and once told to stop, every thread of the team takes no further
// work. Where run_in_chunks meets the team at the end of every chunk, each
// thread of such a loop only waits for the others at its end.
class team_stop {
public:
    explicit team_stop(stop_request& stop) noexcept : stop_(stop) {}

    // True once thread 0 has been told to stop; any thread may ask.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

    // Counts `work` units (at least one) that `thread` has done, and asks
    // `stop` on thread 0 after each chunk's worth.
    void done(int thread, std::int64_t work) noexcept {
        if (thread != 0) {
            return;
        }
        work_since_asked_ += std::max<std::int64_t>(work, 1);
        if (work_since_asked_ >= chunk_work_per_thread) {
            work_since_asked_ = 0;
            if (stop_.stop_requested()) {
                stopped_.store(true, std::memory_order_relaxed);
            }
        }
    }

private:
    stop_request& stop_;
    std::atomic<bool> stopped_{false};
    std::int64_t work_since_asked_ = 0;  // thread 0's alone
};

// Runs body(item, thread) for every item 0 <= item < count, as
// parallel_items does, in one team for the whole loop, stopped as
// team_stop says, items counting `item_work` units each. Returns true when
// every item ran, false when `stop` ended the loop early.
template <class ItemBody>
bool parallel_items_until_stopped(std::int64_t count, std::int64_t item_work, int team_size,
                                  stop_request& stop, const ItemBody& body) {
    if (count <= 0) {
        return true;
    }
    std::atomic<std::int64_t> next{0};
    team_stop team(stop);
    parallel_team(team_size, [&](int thread, int) {
        while (!team.stopped()) {
            const std::int64_t item = next.fetch_add(1, std::memory_order_relaxed);
            if (item >= count) {
                return;
            }
            body(item, thread);
            // Once no item is left, a stop has nothing left to stop.
            if (next.load(std::memory_order_relaxed) < count) {
                team.done(thread, item_work);
            }
        }
    });
    return !team.stopped();
}

}  // namespace morvane
