// The sample types the kernels read, shared by the families and their
// drivers: a family's tables have one entry per type, null for the types it
// does not read.
#pragma once

namespace morvane {

enum class sample_type {
    uint8, int8, uint16, int16, uint32, int32, uint64, int64, float32, float64
};
inline constexpr int sample_type_count = 10;

}  // namespace morvane
