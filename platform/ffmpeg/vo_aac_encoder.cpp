// VisualOn's AAC encoder as a frame encoder: the benchmark's anchor, kept out of the recorder.
// Linking this object makes AacEncoder::VisualOn available.
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/audio_file.h"
#include "platform/ffmpeg/frame_encoder.h"

namespace tern {
namespace {

// Releases an encoder handle through the API table it came from.
struct VoUninit {
    VO_U32(VO_API* uninit)(VO_HANDLE) = nullptr;
    void operator()(void* handle) const { uninit(handle); }
};

// The VisualOn encoder with its handle, owned from the moment Init makes it: a constructor that
// throws afterwards still releases it.
class VoEncoder final : public FrameEncoder {
  public:
    VoEncoder(int rate, int channels, int64_t bitRate) {
        memOperator_.Alloc = cmnMemAlloc;
        memOperator_.Copy = cmnMemCopy;
        memOperator_.Free = cmnMemFree;
        memOperator_.Set = cmnMemSet;
        memOperator_.Check = cmnMemCheck;
        VO_CODEC_INIT_USERDATA userData{};
        userData.memflag = VO_IMF_USERMEMOPERATOR;
        userData.memData = &memOperator_;
        VO_HANDLE raw = nullptr;
        if (voGetAACEncAPI(&api_) != VO_ERR_NONE ||
            api_.Init(&raw, VO_AUDIO_CodingAAC, &userData) != VO_ERR_NONE || raw == nullptr) {
            throw AudioFileError("cannot initialise the AAC encoder");
        }
        handle_ = std::unique_ptr<void, VoUninit>(raw, VoUninit{api_.Uninit});
        AACENC_PARAM params{};
        params.sampleRate = rate;
        params.bitRate = static_cast<int>(bitRate);
        params.nChannels = static_cast<short>(channels);
        // Raw frames: ADTS headers would take 7 bytes a frame out of the bit budget.
        params.adtsUsed = 0;
        if (api_.SetParam(handle_.get(), VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
            throw AudioFileError("the AAC encoder rejects " + std::to_string(rate) + " Hz at " +
                                 std::to_string(bitRate) + " bit/s");
        }
    }
    VoEncoder(const VoEncoder&) = delete;
    VoEncoder& operator=(const VoEncoder&) = delete;

    // Its look-ahead: a decoded frame k holds input samples from k * 1024 - 1600 on.
    int delay() const override { return 1600; }

    void encode(const std::array<float, kFrameSamples>& frame, const PacketOut& out) override {
        std::transform(frame.begin(), frame.end(), pcm_.begin(), [](float s) {
            float scaled = std::nearbyint(s * 32768.0f);
            return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        });
        VO_CODECBUFFER input{};
        input.Buffer = reinterpret_cast<VO_PBYTE>(pcm_.data());
        input.Length = static_cast<VO_U32>(pcm_.size() * sizeof(int16_t));
        if (api_.SetInputData(handle_.get(), &input) != VO_ERR_NONE) {
            throw AudioFileError("the AAC encoder refuses its input");
        }
        std::array<uint8_t, kMaxPacketBytes> packet{};
        VO_CODECBUFFER output{};
        output.Buffer = packet.data();
        output.Length = static_cast<VO_U32>(packet.size());
        VO_AUDIO_OUTPUTINFO info{};
        if (api_.GetOutputData(handle_.get(), &output, &info) != VO_ERR_NONE) {
            throw AudioFileError("the AAC encoder failed on a frame");
        }
        const int64_t pts = frames_ * kFrameSamples - delay();
        ++frames_;
        if (output.Length > 0) out(std::span(packet.data(), output.Length), pts);
    }

    // It has no flush call: zero frames push the look-ahead out.
    void finish(int64_t samples, const PacketOut& out) override {
        const int64_t needed = (samples + delay() + kFrameSamples - 1) / kFrameSamples;
        const std::array<float, kFrameSamples> zeros{};
        while (frames_ < needed)
            encode(zeros, out);
    }

  private:
    VO_AUDIO_CODECAPI api_{};
    VO_MEM_OPERATOR memOperator_{};  // the encoder keeps a pointer to it: declared before it
    std::unique_ptr<void, VoUninit> handle_;
    std::array<int16_t, kFrameSamples> pcm_{};
    int64_t frames_ = 0;
};

std::unique_ptr<FrameEncoder> makeVoEncoder(int rate, int channels, int64_t bitRate) {
    return std::make_unique<VoEncoder>(rate, channels, bitRate);
}

// Registered as the program loads: the benchmarks and tests name no symbol of this file.
[[maybe_unused]] const bool kRegistered = (registerVisualOnEncoder(&makeVoEncoder), true);

}  // namespace
}  // namespace tern
