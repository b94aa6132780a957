// Four floats in one vector register, for loops whose every lane computes what the scalar loop
// would, operation for operation: the result is the same bit for bit, four times as fast.
#pragma once

#include <cstring>

namespace tern {

using Float4 = float __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) {
    std::memcpy(p, &v, sizeof v);
}

inline Float4 splat4(float x) {
    return Float4{x, x, x, x};
}

}  // namespace tern
