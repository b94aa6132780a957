// A discrete Fourier transform of real signals of one fixed length, our own: the same result bit
// for bit on every processor of the architecture, so what the echo canceller makes of a call
// does not depend on the machine's vector unit.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace tern {

class RealFft {
  public:
    virtual ~RealFft() = default;

    // Samples in the time domain; the frequency domain holds size() / 2 + 1 bins.
    virtual size_t size() const = 0;
    // The unscaled spectrum of `time` (size() samples) into `bins` (size() / 2 + 1).
    virtual void forward(std::span<const float> time, std::span<std::complex<float>> bins) = 0;
    // The signal of `bins` into `time`, scaled by 1 / size() so that it undoes forward();
    // `bins` is used as scratch and left undefined.
    virtual void inverse(std::span<std::complex<float>> bins, std::span<float> time) = 0;
};

// A transform of `size` samples, a power of two from 16 on; none for any other size or when the
// library cannot set one up. Allocates: make it before the work that uses it.
std::unique_ptr<RealFft> makeRealFft(size_t size);

}  // namespace tern
