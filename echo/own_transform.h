// A transform held by a block of the canceller, which is copied to learn ahead: a copy gets a
// transform of its own, and an assignment keeps the one it has, so a copy assigned again and
// again allocates nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "platform/fft.h"

namespace tern {

class OwnTransform {
  public:
    // None when `size` cannot be transformed (makeRealFft).
    explicit OwnTransform(size_t size) : fft_(makeRealFft(size)) {}
    // Both throw std::runtime_error when the transform cannot be set up.
    OwnTransform(const OwnTransform& other) : fft_(remake(other, nullptr)) {}
    OwnTransform& operator=(const OwnTransform& other) {
        if (this != &other) fft_ = remake(other, std::move(fft_));
        return *this;
    }

    explicit operator bool() const { return fft_ != nullptr; }
    RealFft* operator->() const { return fft_.get(); }
    RealFft& operator*() const { return *fft_; }

  private:
    // A transform the size of other's: `own` if it is one.
    static std::unique_ptr<RealFft> remake(const OwnTransform& other,
                                           std::unique_ptr<RealFft> own) {
        if (!other.fft_) return nullptr;
        if (own && own->size() == other.fft_->size()) return own;
        std::unique_ptr<RealFft> made = makeRealFft(other.fft_->size());
        if (!made) throw std::runtime_error("echo cancellation cannot be set up");
        return made;
    }

    std::unique_ptr<RealFft> fft_;
};

}  // namespace tern
