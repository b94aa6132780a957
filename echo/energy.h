// The energy of a block of samples, as every block of the canceller weighs it.
#pragma once

#include <numeric>
#include <span>

namespace tern {

// The sum of the squares of `x`, in double precision, in order.
inline double energy(std::span<const float> x) {
    return std::inner_product(x.begin(), x.end(), x.begin(), 0.0);
}

}  // namespace tern
