// Conversions by the bits of an IEEE single: the form is that layout with 4 exponent bits and
// 11 mantissa bits, rounded to nearest (ties away from zero), with gradual underflow below 2^-14.
#include "stream/spool_sample.h"

#include <cmath>
#include <cstring>

namespace tern {

namespace {

constexpr uint32_t kMaxMagnitude = 0x7fff;
// The single-precision exponent of the form's exponent 0: 2^-15 sits at 127 - 15.
constexpr uint32_t kExponentBias = 127 - 15;
constexpr int kDroppedBits = 23 - 11;

uint32_t bitsOf(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float floatOf(uint32_t u) {
    float f = 0.0f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

}  // namespace

uint16_t toSpoolHalf(float sample) {
    if (!std::isfinite(sample)) return SPOOL_HALF_NOT_FINITE;
    const uint32_t bits = bitsOf(sample);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const float magnitude = std::fabs(sample);
    uint32_t code = 0;
    if (magnitude < 0x1p-14f) {
        // Steps of 2^-25; scaling by a power of two is exact, so only the rounding is.
        code = static_cast<uint32_t>(std::lround(magnitude * 0x1p25f));
    } else {
        const uint32_t biased = (bits & 0x7fffffffu) - (kExponentBias << 23);
        // A mantissa that rounds up to 2048 carries into the exponent, as it should.
        code = (biased + (1u << (kDroppedBits - 1))) >> kDroppedBits;
        if (code > kMaxMagnitude) code = kMaxMagnitude;
    }
    // A zero of either sign is a plain zero: the negative one is taken.
    if (code == 0) return 0;
    return static_cast<uint16_t>(sign | code);
}

float fromSpoolHalf(uint16_t code) {
    if (code == SPOOL_HALF_NOT_FINITE) return 0.0f;
    const uint32_t magnitude = code & kMaxMagnitude;
    const uint32_t exponent = magnitude >> 11;
    float value = 0.0f;
    if (exponent == 0) {
        value = static_cast<float>(magnitude) * 0x1p-25f;
    } else {
        value = floatOf((magnitude << kDroppedBits) + (kExponentBias << 23));
    }
    return (code & 0x8000u) ? -value : value;
}

void roundToSpoolHalf(std::span<float> samples) {
    // A sample that is not a finite number stays one, so the spool marks it and its reader
    // counts it, as with 32-bit samples.
    for (float& s : samples) {
        if (std::isfinite(s)) s = throughSpoolHalf(s);
    }
}

}  // namespace tern
