// The real transform of size N as a complex one of N / 2 (the even samples as real parts, the odd
// ones as imaginary), by radix-4 Stockham stages that sort themselves (no bit reversal), real and
// imaginary parts in arrays apart so each stage runs on four lanes at a time. Every lane computes
// what a scalar loop would, in the same order: the result is the same bit for bit on every
// processor of the architecture, whatever vector unit it has.
#include "platform/fft.h"

#include <cassert>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/float4.h"

// A multiply-add fused by the compiler would round otherwise than where it is not fused.
#ifdef __clang__
#pragma STDC FP_CONTRACT OFF
#endif

namespace tern {
namespace {

using V4 = Float4;

V4 load(const float* p) {
    return load4(p);
}
void store(float* p, V4 v) {
    store4(p, v);
}
V4 splat(float x) {
    return splat4(x);
}

V4 reversed(V4 v) {
    return __builtin_shufflevector(v, v, 3, 2, 1, 0);
}

// e^(-2 pi i k / n), as floats.
float cosOf(size_t k, size_t n) {
    return static_cast<float>(std::cos(-2.0 * std::numbers::pi * double(k) / double(n)));
}
float sinOf(size_t k, size_t n) {
    return static_cast<float>(std::sin(-2.0 * std::numbers::pi * double(k) / double(n)));
}

// One radix-4 stage's twiddles, W^p, W^2p and W^3p for each p below a quarter of its length n.
struct StageTwiddles {
    explicit StageTwiddles(size_t n) {
        for (size_t p = 0; p < n / 4; ++p) {
            re1.push_back(cosOf(p, n));
            im1.push_back(sinOf(p, n));
            re2.push_back(cosOf(2 * p, n));
            im2.push_back(sinOf(2 * p, n));
            re3.push_back(cosOf(3 * p, n));
            im3.push_back(sinOf(3 * p, n));
        }
    }
    std::vector<float> re1, im1, re2, im2, re3, im3;
};

class OwnRealFft final : public RealFft {
  public:
    explicit OwnRealFft(size_t size) : size_(size), half_(size / 2) {
        for (size_t n = half_; n >= 4; n /= 4)
            stages_.emplace_back(n);
        // The split of the half-length spectrum into the real signal's: W_N^k for k < N / 2.
        for (size_t k = 0; k < half_; ++k) {
            splitRe_.push_back(cosOf(k, size_));
            splitIm_.push_back(sinOf(k, size_));
        }
        for (std::vector<float>* v : {&aRe_, &aIm_, &bRe_, &bIm_})
            v->assign(half_, 0.0f);
    }

    size_t size() const override { return size_; }

    void forward(std::span<const float> time, std::span<std::complex<float>> bins) override {
        assert(time.size() == size_ && bins.size() == half_ + 1);
        const size_t m = half_;
        // m is a multiple of four from a transform of 16 on.
        for (size_t n = 0; n < m; n += 4) {
            const V4 lo = load(time.data() + 2 * n);
            const V4 hi = load(time.data() + 2 * n + 4);
            store(aRe_.data() + n, __builtin_shufflevector(lo, hi, 0, 2, 4, 6));
            store(aIm_.data() + n, __builtin_shufflevector(lo, hi, 1, 3, 5, 7));
        }
        const auto [zr, zi] = transform();
        // X[k] = E[k] + W^k O[k], where E and O are the even and odd samples' spectra:
        // E = (Z[k] + conj Z[m - k]) / 2, O = (Z[k] - conj Z[m - k]) / 2i.
        bins[0] = {zr[0] + zi[0], 0.0f};
        bins[m] = {zr[0] - zi[0], 0.0f};
        float* out = reinterpret_cast<float*>(bins.data());
        size_t k = 1;
        for (; k + 4 <= m; k += 4) {
            const V4 ar = load(zr + k);
            const V4 ai = load(zi + k);
            const V4 br = reversed(load(zr + m - k - 3));
            const V4 bi = -reversed(load(zi + m - k - 3));
            const V4 half = splat(0.5f);
            const V4 er = (ar + br) * half;
            const V4 ei = (ai + bi) * half;
            const V4 orr = (ai - bi) * half;
            const V4 oi = (br - ar) * half;
            const V4 wr = load(splitRe_.data() + k);
            const V4 wi = load(splitIm_.data() + k);
            const V4 xr = er + (wr * orr - wi * oi);
            const V4 xi = ei + (wr * oi + wi * orr);
            store(out + 2 * k, __builtin_shufflevector(xr, xi, 0, 4, 1, 5));
            store(out + 2 * k + 4, __builtin_shufflevector(xr, xi, 2, 6, 3, 7));
        }
        for (; k < m; ++k) {
            const float ar = zr[k], ai = zi[k], br = zr[m - k], bi = -zi[m - k];
            const float er = (ar + br) * 0.5f, ei = (ai + bi) * 0.5f;
            const float orr = (ai - bi) * 0.5f, oi = (br - ar) * 0.5f;
            const float wr = splitRe_[k], wi = splitIm_[k];
            bins[k] = {er + (wr * orr - wi * oi), ei + (wr * oi + wi * orr)};
        }
    }

    void inverse(std::span<std::complex<float>> bins, std::span<float> time) override {
        assert(time.size() == size_ && bins.size() == half_ + 1);
        const size_t m = half_;
        // The real signal's spectrum folded back into the half-length one, conjugated so the
        // forward stages invert it: 2 Z[k] = E' + i O', E' = X[k] + conj X[m - k],
        // O' = (X[k] - conj X[m - k]) conj W^k. The imaginary parts at 0 and m are no part of
        // a real signal's spectrum.
        const float* in = reinterpret_cast<const float*>(bins.data());
        const auto fold = [&](size_t k, float ar, float ai, float br, float bi) {
            const float er = ar + br, ei = ai + bi;
            const float dr = ar - br, di = ai - bi;
            const float wr = splitRe_[k], wi = splitIm_[k];
            const float orr = dr * wr + di * wi;
            const float oi = di * wr - dr * wi;
            aRe_[k] = er - oi;
            aIm_[k] = -(ei + orr);
        };
        fold(0, bins[0].real(), 0.0f, bins[m].real(), 0.0f);
        size_t k = 1;
        for (; k + 4 <= m; k += 4) {
            const V4 lo = load(in + 2 * k);
            const V4 hi = load(in + 2 * k + 4);
            const V4 ar = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
            const V4 ai = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
            // X[m - k - 3 .. m - k], reversed.
            const V4 rlo = load(in + 2 * (m - k - 3));
            const V4 rhi = load(in + 2 * (m - k - 3) + 4);
            const V4 br = __builtin_shufflevector(rlo, rhi, 6, 4, 2, 0);
            const V4 bi = -__builtin_shufflevector(rlo, rhi, 7, 5, 3, 1);
            const V4 er = ar + br, ei = ai + bi;
            const V4 dr = ar - br, di = ai - bi;
            const V4 wr = load(splitRe_.data() + k);
            const V4 wi = load(splitIm_.data() + k);
            const V4 orr = dr * wr + di * wi;
            const V4 oi = di * wr - dr * wi;
            store(aRe_.data() + k, er - oi);
            store(aIm_.data() + k, -(ei + orr));
        }
        for (; k < m; ++k)
            fold(k, bins[k].real(), bins[k].imag(), bins[m - k].real(), -bins[m - k].imag());
        const auto [zr, zi] = transform();
        const V4 scale = splat(1.0f / static_cast<float>(size_));
        for (size_t n = 0; n < m; n += 4) {
            const V4 r = load(zr + n) * scale;
            const V4 i = -load(zi + n) * scale;
            store(time.data() + 2 * n, __builtin_shufflevector(r, i, 0, 4, 1, 5));
            store(time.data() + 2 * n + 4, __builtin_shufflevector(r, i, 2, 6, 3, 7));
        }
    }

  private:
    struct Result {
        const float* re;
        const float* im;
    };

    // The forward complex transform of aRe_/aIm_ (m points); aRe_/aIm_ and bRe_/bIm_ are used
    // in turn, and the result is in one of them.
    Result transform() {
        float* xr = aRe_.data();
        float* xi = aIm_.data();
        float* yr = bRe_.data();
        float* yi = bIm_.data();
        size_t s = 1;
        size_t n = half_;
        for (const StageTwiddles& t : stages_) {
            const size_t m = n / 4;
            if (s == 1 && m % 4 == 0) {
                firstStage(t, m, xr, xi, yr, yi);
            } else if (s % 4 == 0) {
                stage(t, m, s, xr, xi, yr, yi);
            } else {
                scalarStage(t, m, s, xr, xi, yr, yi);
            }
            std::swap(xr, yr);
            std::swap(xi, yi);
            n = m;
            s *= 4;
        }
        if (n == 2) {
            // A last radix-2 stage; s is then half_ / 2, a multiple of four.
            for (size_t q = 0; q < s; q += 4) {
                const V4 ar = load(xr + q), ai = load(xi + q);
                const V4 br = load(xr + q + s), bi = load(xi + q + s);
                store(yr + q, ar + br);
                store(yi + q, ai + bi);
                store(yr + q + s, ar - br);
                store(yi + q + s, ai - bi);
            }
            std::swap(xr, yr);
            std::swap(xi, yi);
        }
        return {xr, xi};
    }

    // The butterfly of one radix-4 stage on four lanes: inputs a, b, c, d; outputs y0 to y3
    // (before the twiddles of y1 to y3).
    struct Quad {
        V4 r0, i0, r1, i1, r2, i2, r3, i3;
    };
    static Quad butterfly(V4 ar, V4 ai, V4 br, V4 bi, V4 cr, V4 ci, V4 dr, V4 di) {
        const V4 apcR = ar + cr, apcI = ai + ci;
        const V4 amcR = ar - cr, amcI = ai - ci;
        const V4 bpdR = br + dr, bpdI = bi + di;
        // j (b - d)
        const V4 jR = di - bi, jI = br - dr;
        return {apcR + bpdR, apcI + bpdI, amcR - jR, amcI - jI,
                apcR - bpdR, apcI - bpdI, amcR + jR, amcI + jI};
    }

    // The first stage (s = 1): four values of p at a time, its outputs 4p .. 4p + 3 put in
    // place by a 4 x 4 transpose.
    static void firstStage(const StageTwiddles& t, size_t m, const float* xr, const float* xi,
                           float* yr, float* yi) {
        for (size_t p = 0; p < m; p += 4) {
            Quad y = butterfly(load(xr + p), load(xi + p), load(xr + p + m), load(xi + p + m),
                               load(xr + p + 2 * m), load(xi + p + 2 * m), load(xr + p + 3 * m),
                               load(xi + p + 3 * m));
            twiddle(y.r1, y.i1, load(t.re1.data() + p), load(t.im1.data() + p));
            twiddle(y.r2, y.i2, load(t.re2.data() + p), load(t.im2.data() + p));
            twiddle(y.r3, y.i3, load(t.re3.data() + p), load(t.im3.data() + p));
            storeTransposed(yr + 4 * p, y.r0, y.r1, y.r2, y.r3);
            storeTransposed(yi + 4 * p, y.i0, y.i1, y.i2, y.i3);
        }
    }

    // A stage whose stride is a multiple of four: four values of q at a time.
    static void stage(const StageTwiddles& t, size_t m, size_t s, const float* xr, const float* xi,
                      float* yr, float* yi) {
        for (size_t p = 0; p < m; ++p) {
            const V4 w1r = splat(t.re1[p]), w1i = splat(t.im1[p]);
            const V4 w2r = splat(t.re2[p]), w2i = splat(t.im2[p]);
            const V4 w3r = splat(t.re3[p]), w3i = splat(t.im3[p]);
            const size_t a = s * p, b = s * (p + m), c = s * (p + 2 * m), d = s * (p + 3 * m);
            const size_t out = s * 4 * p;
            for (size_t q = 0; q < s; q += 4) {
                Quad y = butterfly(load(xr + a + q), load(xi + a + q), load(xr + b + q),
                                   load(xi + b + q), load(xr + c + q), load(xi + c + q),
                                   load(xr + d + q), load(xi + d + q));
                twiddle(y.r1, y.i1, w1r, w1i);
                twiddle(y.r2, y.i2, w2r, w2i);
                twiddle(y.r3, y.i3, w3r, w3i);
                store(yr + out + q, y.r0);
                store(yi + out + q, y.i0);
                store(yr + out + s + q, y.r1);
                store(yi + out + s + q, y.i1);
                store(yr + out + 2 * s + q, y.r2);
                store(yi + out + 2 * s + q, y.i2);
                store(yr + out + 3 * s + q, y.r3);
                store(yi + out + 3 * s + q, y.i3);
            }
        }
    }

    // The same one value at a time, for the shortest transforms.
    static void scalarStage(const StageTwiddles& t, size_t m, size_t s, const float* xr,
                            const float* xi, float* yr, float* yi) {
        for (size_t p = 0; p < m; ++p) {
            for (size_t q = 0; q < s; ++q) {
                Quad y = butterfly(splat(xr[q + s * p]), splat(xi[q + s * p]),
                                   splat(xr[q + s * (p + m)]), splat(xi[q + s * (p + m)]),
                                   splat(xr[q + s * (p + 2 * m)]), splat(xi[q + s * (p + 2 * m)]),
                                   splat(xr[q + s * (p + 3 * m)]), splat(xi[q + s * (p + 3 * m)]));
                twiddle(y.r1, y.i1, splat(t.re1[p]), splat(t.im1[p]));
                twiddle(y.r2, y.i2, splat(t.re2[p]), splat(t.im2[p]));
                twiddle(y.r3, y.i3, splat(t.re3[p]), splat(t.im3[p]));
                const V4 r[] = {y.r0, y.r1, y.r2, y.r3};
                const V4 i[] = {y.i0, y.i1, y.i2, y.i3};
                for (size_t j = 0; j < 4; ++j) {
                    yr[q + s * (4 * p + j)] = r[j][0];
                    yi[q + s * (4 * p + j)] = i[j][0];
                }
            }
        }
    }

    static void twiddle(V4& r, V4& i, V4 wr, V4 wi) {
        const V4 nr = r * wr - i * wi;
        i = r * wi + i * wr;
        r = nr;
    }

    // Rows r0 .. r3, each four values of p, stored as four values of j for each p in turn.
    static void storeTransposed(float* out, V4 r0, V4 r1, V4 r2, V4 r3) {
        const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
        const V4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
        const V4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        const V4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        store(out, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
        store(out + 4, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
        store(out + 8, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
        store(out + 12, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
    }

    const size_t size_;
    const size_t half_;
    std::vector<StageTwiddles> stages_;
    std::vector<float> splitRe_;
    std::vector<float> splitIm_;
    // Scratch: the half-length transform's two buffers.
    std::vector<float> aRe_, aIm_, bRe_, bIm_;
};

}  // namespace

std::unique_ptr<RealFft> makeRealFft(size_t size) {
    if (size < 16 || size > (size_t{1} << 20) || (size & (size - 1)) != 0) return nullptr;
    return std::make_unique<OwnRealFft>(size);
}

}  // namespace tern
