// The x86 vector intrinsics, for the lane operations of each instruction set.
// Include this rather than <immintrin.h>: it is empty where SSE2 is absent,
// so that the kernels build on other architectures, and it keeps GCC quiet
// about its own headers.
//
// GCC 12's AVX-512 intrinsics hand their instructions a deliberately
// self-initialised placeholder for the lanes a mask would keep (with the
// full mask they use, none), and GCC then warns about it as maybe
// uninitialised, or as uninitialised, wherever such an intrinsic is inlined
// (GCC bug 105593). Clang has no such warning.
#pragma once

#if defined(__SSE2__) && defined(__clang__)
#include <immintrin.h>
#elif defined(__SSE2__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
