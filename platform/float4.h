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

// What a comparison of two Float4 gives: all bits set in a lane where it holds.
using Mask4 = int __attribute__((vector_size(16)));

// The lanes that are not a number.
inline Mask4 notANumber4(Float4 v) {
    return v != v;  // NOLINT(misc-redundant-expression): false but for a NaN
}

// `yes` in the lanes where `mask` holds, `no` elsewhere, bit for bit.
inline Float4 select4(Mask4 mask, Float4 yes, Float4 no) {
    Mask4 y, n;
    std::memcpy(&y, &yes, sizeof y);
    std::memcpy(&n, &no, sizeof n);
    const Mask4 chosen = (y & mask) | (n & ~mask);
    Float4 out;
    std::memcpy(&out, &chosen, sizeof out);
    return out;
}

}  // namespace tern
