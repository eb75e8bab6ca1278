// The k best candidates of one image: pairs (SSD, index) in ascending order,
// where a lower index comes first among equal SSDs. A slot not yet filled
// holds (empty_slot, empty_slot), after every real candidate.
//
// Pure code: pointers and counts only, no interpreter and no threads.
#pragma once

#include <cstdint>
#include <limits>

namespace morvane::pixelwise {

inline constexpr std::int64_t empty_slot = std::numeric_limits<std::int64_t>::max();

struct candidate_list {
    std::int64_t* ssd;    // k slots
    std::int64_t* index;  // k slots
    int k;

    void clear() const noexcept {
        for (int slot = 0; slot < k; ++slot) {
            ssd[slot] = empty_slot;
            index[slot] = empty_slot;
        }
    }

    // Keeps (candidate_ssd, candidate_index) if it ranks before the last
    // slot, shifting the later ones down.
    void offer(std::int64_t candidate_ssd, std::int64_t candidate_index) const noexcept {
        int slot = k - 1;
        if (!ranks_before(candidate_ssd, candidate_index, slot)) {
            return;
        }
        for (; slot > 0 && ranks_before(candidate_ssd, candidate_index, slot - 1); --slot) {
            ssd[slot] = ssd[slot - 1];
            index[slot] = index[slot - 1];
        }
        ssd[slot] = candidate_ssd;
        index[slot] = candidate_index;
    }

    // Offers every candidate of `other`.
    void merge(const candidate_list& other) const noexcept {
        for (int slot = 0; slot < other.k && other.index[slot] != empty_slot; ++slot) {
            offer(other.ssd[slot], other.index[slot]);
        }
    }

private:
    bool ranks_before(std::int64_t candidate_ssd, std::int64_t candidate_index,
                      int slot) const noexcept {
        return candidate_ssd < ssd[slot] ||
               (candidate_ssd == ssd[slot] && candidate_index < index[slot]);
    }
};

}  // namespace morvane::pixelwise
