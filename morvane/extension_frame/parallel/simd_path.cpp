#include "morvane/extension_frame/parallel/simd_path.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace morvane {
namespace {

struct simd_choice {
    simd_path path = simd_path::baseline;
    // A copy (getenv's text may change under later putenv calls), empty when
    // the request named a path or there was none.
    char unknown_request[64] = {};
};

simd_path widest_supported_path() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();
    // Every path from AVX2 on fuses multiply-adds (the float64 SSIM kernels).
    if (!__builtin_cpu_supports("fma")) {
        return simd_path::baseline;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
        return __builtin_cpu_supports("avx512vnni") ? simd_path::avx512_vnni
                                                    : simd_path::avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return simd_path::avx2;
    }
#endif
    return simd_path::baseline;
}

// A request names a path; one the processor lacks falls back to the widest
// it has, so a forced path can never raise an illegal-instruction fault. A
// request that names no path is kept for the warning and otherwise ignored.
simd_choice choose_path() noexcept {
    simd_choice choice;
    const simd_path supported = widest_supported_path();
    choice.path = supported;
    const char* request = std::getenv("MORVANE_SIMD");
    if (request == nullptr) {
        return choice;
    }
    for (simd_path path :
         {simd_path::baseline, simd_path::avx2, simd_path::avx512, simd_path::avx512_vnni}) {
        if (std::strcmp(request, simd_path_name(path)) == 0) {
            choice.path = path < supported ? path : supported;
            return choice;
        }
    }
    std::strncpy(choice.unknown_request, request, sizeof choice.unknown_request - 1);
    return choice;
}

const simd_choice& settled_choice() noexcept {
    static const simd_choice chosen = choose_path();
    return chosen;
}

}  // namespace

simd_path active_simd_path() noexcept { return settled_choice().path; }

const char* unknown_simd_request() noexcept {
    const char* request = settled_choice().unknown_request;
    return request[0] != '\0' ? request : nullptr;
}

const char* simd_path_name(simd_path path) noexcept {
    switch (path) {
        case simd_path::avx2: return "avx2";
        case simd_path::avx512: return "avx512";
        case simd_path::avx512_vnni: return "avx512vnni";
        case simd_path::baseline: break;
    }
    return "baseline";
}

}  // namespace morvane
