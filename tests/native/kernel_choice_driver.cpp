// Prints which unit table_for() picks on each SIMD path, for unit lists
// shaped like the families' choosers: one line per list, its name, then the
// pick on the baseline, avx2, avx512 and avx512_vnni paths in that order.
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "morvane/extension_frame/parallel/kernel_table.hpp"

namespace {

using morvane::instruction_set_unit;
using morvane::simd_path;
using unit = instruction_set_unit<const char*>;

const char* baseline_table() noexcept { return "baseline"; }
const char* avx2_table() noexcept { return "avx2"; }
const char* avx512_table() noexcept { return "avx512"; }
const char* avx512_vnni_table() noexcept { return "avx512vnni"; }

template <std::size_t Count>
void print_picks(const char* name, const unit (&units)[Count]) {
    std::printf("%s", name);
    for (simd_path path :
         {simd_path::baseline, simd_path::avx2, simd_path::avx512, simd_path::avx512_vnni}) {
        std::printf(" %s", morvane::table_for(path, units));
    }
    std::printf("\n");
}

}  // namespace

int main() {
    const unit baseline_only[] = {{simd_path::baseline, baseline_table}};
    const unit up_to_avx512[] = {{simd_path::baseline, baseline_table},
                                 {simd_path::avx2, avx2_table},
                                 {simd_path::avx512, avx512_table}};
    const unit up_to_vnni[] = {{simd_path::baseline, baseline_table},
                               {simd_path::avx2, avx2_table},
                               {simd_path::avx512, avx512_table},
                               {simd_path::avx512_vnni, avx512_vnni_table}};
    const unit without_avx2[] = {{simd_path::baseline, baseline_table},
                                 {simd_path::avx512, avx512_table}};
    print_picks("baseline_only", baseline_only);
    print_picks("up_to_avx512", up_to_avx512);
    print_picks("up_to_vnni", up_to_vnni);
    print_picks("without_avx2", without_avx2);
    return 0;
}
