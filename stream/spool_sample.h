// The 16-bit sample of a microphone spool: a small float (sign, 4-bit exponent, 11-bit
// mantissa) whose error rides on the sample itself, so no gain the recorder applies can lift it
// into hearing.
//
// The figures: a value is rounded to 12 significant bits, an error of at most 2^-12 of itself
// (72 dB below it), and below 2^-14 (-84 dBFS) to steps of 2^-25, an error of at most 2^-26
// (-156 dBFS). The largest gain the recorder applies, MAX_GAIN (56.2, +35 dB), lifts sample and
// error alike: the error stays 72 dB below the sample it rides on (the AAC encoder's own noise
// at our bit rate sits 15 to 30 dB below it) and, in silence, under -121 dBFS, beneath a 16-bit
// output's last bit. A 16-bit integer would not do: its step of 2^-15 (-101 dBFS noise) comes
// out at -66 dBFS after that gain, over the floor of a quiet microphone. The range reaches
// just under 2, so a converter's overshoot of full scale is kept as it is.
#pragma once

#include <cstdint>
#include <span>

namespace tern {

// Stands for a sample that was not a finite number (NaN, infinity): read back as silence and
// counted, as the encoder would make it.
inline constexpr uint16_t SPOOL_HALF_NOT_FINITE = 0x8000;
// The largest magnitude the form holds; larger samples are held to it.
inline constexpr float SPOOL_HALF_MAX = 1.99951171875f;

uint16_t toSpoolHalf(float sample);
float fromSpoolHalf(uint16_t code);
// A sample as it reads back from the form.
inline float throughSpoolHalf(float sample) {
    return fromSpoolHalf(toSpoolHalf(sample));
}
// The same in place, over a block; a sample that is not a finite number is left as it is.
void roundToSpoolHalf(std::span<float> samples);

}  // namespace tern
