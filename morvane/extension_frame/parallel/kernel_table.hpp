// The choice of a kernel family's table for a SIMD path.
//
// Each family compiles its kernels once per instruction set it has a unit for
// (kernels/<family>_<set>.cpp), and each unit hands out its table through a
// function of its own. The family's chooser (kernels/<family>.cpp, compiled
// with the baseline flags) lists those functions and picks with table_for().
#pragma once

#include <cstddef>

#include "morvane/extension_frame/parallel/simd_path.hpp"

namespace morvane {

// One unit of a family: the path from which its instruction set may run, and
// the function that returns the unit's table.
template <class Table>
struct instruction_set_unit {
    simd_path from;
    Table (*table)() noexcept;
};

// The table of the widest unit that `path` may run, from `units` listed from
// the baseline up: a path that has no unit of its own in the family (AVX-512
// VNNI for most) runs the next narrower one's.
template <class Table, std::size_t Count>
Table table_for(simd_path path, const instruction_set_unit<Table> (&units)[Count]) noexcept {
    static_assert(Count >= 1, "every family has a baseline unit");
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < Count; ++i) {
        if (units[i].from <= path) {
            chosen = i;
        }
    }
    return units[chosen].table();
}

}  // namespace morvane
