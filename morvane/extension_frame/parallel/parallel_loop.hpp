// A range of loop iterations shared out statically over an OpenMP thread team.
//
// No interpreter here: loops run with the interpreter lock released.
#pragma once

#include <omp.h>

#include <cstdint>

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

}  // namespace morvane
