// The real transform on libavutil's transform framework, which picks the fastest code for the
// processor it runs on.
#include <cassert>
#include <cstdint>

#include "platform/fft.h"

extern "C" {
#include <libavutil/tx.h>
}

namespace tern {
namespace {

struct TxDeleter {
    void operator()(AVTXContext* c) const { av_tx_uninit(&c); }
};
using TxPtr = std::unique_ptr<AVTXContext, TxDeleter>;

// The library's complex type is two floats, real then imaginary, as std::complex<float> is.
static_assert(sizeof(AVComplexFloat) == sizeof(std::complex<float>));

class AvRealFft final : public RealFft {
  public:
    AvRealFft(size_t size, TxPtr forward, av_tx_fn forwardFn, TxPtr inverse, av_tx_fn inverseFn)
        : size_(size),
          forward_(std::move(forward)),
          forwardFn_(forwardFn),
          inverse_(std::move(inverse)),
          inverseFn_(inverseFn) {}

    size_t size() const override { return size_; }

    void forward(std::span<const float> time, std::span<std::complex<float>> bins) override {
        assert(time.size() == size_ && bins.size() == size_ / 2 + 1);
        // The library reads the input without writing it, but takes it as mutable.
        forwardFn_(forward_.get(), bins.data(), const_cast<float*>(time.data()), sizeof(float));
    }

    void inverse(std::span<std::complex<float>> bins, std::span<float> time) override {
        assert(time.size() == size_ && bins.size() == size_ / 2 + 1);
        inverseFn_(inverse_.get(), time.data(), bins.data(), sizeof(AVComplexFloat));
    }

  private:
    const size_t size_;
    TxPtr forward_;
    av_tx_fn forwardFn_;
    TxPtr inverse_;
    av_tx_fn inverseFn_;
};

}  // namespace

std::unique_ptr<RealFft> makeRealFft(size_t size) {
    if (size < 16 || size > (size_t{1} << 20) || (size & (size - 1)) != 0) return nullptr;
    // Callers' buffers are plain vectors, not aligned for the widest vector registers.
    const uint64_t flags = AV_TX_UNALIGNED;
    const float unit = 1.0f;
    const float inverseScale = 1.0f / static_cast<float>(size);
    AVTXContext* raw = nullptr;
    av_tx_fn forwardFn = nullptr;
    if (av_tx_init(&raw, &forwardFn, AV_TX_FLOAT_RDFT, 0, static_cast<int>(size), &unit, flags) <
        0) {
        return nullptr;
    }
    TxPtr forward(raw);
    raw = nullptr;
    av_tx_fn inverseFn = nullptr;
    if (av_tx_init(&raw, &inverseFn, AV_TX_FLOAT_RDFT, 1, static_cast<int>(size), &inverseScale,
                   flags) < 0) {
        return nullptr;
    }
    return std::make_unique<AvRealFft>(size, std::move(forward), forwardFn, TxPtr(raw), inverseFn);
}

}  // namespace tern
