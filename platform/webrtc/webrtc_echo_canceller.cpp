// The echo canceller on WebRTC's audio-processing library: its acoustic echo canceller alone,
// with the extended filter and its own delay estimation, since the delay from the call's
// playback to the microphone is unknown and differs from machine to machine.
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>
#include <vector>

#include "platform/echo_canceller.h"

namespace tern {
namespace {

class WebRtcEchoCanceller final : public EchoCanceller {
  public:
    WebRtcEchoCanceller(std::unique_ptr<webrtc::AudioProcessing> apm, int sampleRate)
        : apm_(std::move(apm)), config_(sampleRate, 1) {}

    size_t frameSamples() const override { return config_.num_frames(); }

    bool process(std::span<const float> farEnd, std::span<float> nearEnd) override {
        if (farEnd.size() != frameSamples() || nearEnd.size() != frameSamples()) return false;
        const float* far = farEnd.data();
        // The reverse stream is only analysed; its output goes to a scratch frame.
        scratch_.assign(farEnd.begin(), farEnd.end());
        float* scratch = scratch_.data();
        if (apm_->ProcessReverseStream(&far, config_, config_, &scratch) != 0) return false;
        // Required with echo cancellation on; with delay-agnostic estimation the value is only
        // a starting point, and both signals are aligned on the recorder's clock already.
        apm_->set_stream_delay_ms(0);
        const float* in = nearEnd.data();
        float* out = nearEnd.data();
        return apm_->ProcessStream(&in, config_, config_, &out) == 0;
    }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig config_;
    std::vector<float> scratch_;
};

}  // namespace

std::unique_ptr<EchoCanceller> makeEchoCanceller(int sampleRate) {
    if (sampleRate < 8000 || sampleRate > 48000 || sampleRate % 100 != 0) return nullptr;
    webrtc::Config config;
    // The configuration owns what it is handed.
    config.Set<webrtc::ExtendedFilter>(std::make_unique<webrtc::ExtendedFilter>(true).release());
    config.Set<webrtc::DelayAgnostic>(std::make_unique<webrtc::DelayAgnostic>(true).release());
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    if (!apm) return nullptr;
    auto* aec = apm->echo_cancellation();
    // The mildest suppressor: a recording keeps the local speaker first, also while both talk.
    if (aec->Enable(true) != 0 ||
        aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) != 0 ||
        aec->enable_drift_compensation(false) != 0) {
        return nullptr;
    }
    // Nothing but the echo is taken out: no filter, gain or noise suppression of its own.
    apm->high_pass_filter()->Enable(false);
    apm->noise_suppression()->Enable(false);
    apm->gain_control()->Enable(false);
    // Rates the library does not process natively (24 kHz) are converted inside it.
    const webrtc::StreamConfig stream(sampleRate, 1);
    webrtc::ProcessingConfig processing;
    for (auto& s : processing.streams)
        s = stream;
    if (apm->Initialize(processing) != 0) return nullptr;
    return std::make_unique<WebRtcEchoCanceller>(std::move(apm), sampleRate);
}

}  // namespace tern
