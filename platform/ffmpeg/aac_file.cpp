// AAC files on FFmpeg: AAC-LC frames from FFmpeg's native encoder (or VisualOn's, where the
// program links it) written raw by
// libavformat's MPEG-4 muxer, decoding with libavformat + libavcodec, SHA-256 and base64 from
// libavutil.
#include "platform/audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/aac_halves.h"
#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/ffmpeg_log.h"
#include "platform/ffmpeg/frame_encoder.h"
#include "platform/private_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace tern {
namespace {

// Index of a rate in the MPEG-4 sampling frequency table, or none.
std::optional<int> samplingIndex(int rate) {
    static constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
    for (size_t i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == rate) return static_cast<int>(i);
    }
    return std::nullopt;
}

// Non-finite samples carry no audio and would poison an encoder's state: they become silence.
// Everything else is held to full scale.
float sanitized(float s) {
    if (std::isnan(s)) return 0.0f;
    return std::clamp(s, -1.0f, 1.0f);
}

// Holds an encoder to its bit rate over a whole file: the rate it asks for each frame is the
// target plus the bits left unspent so far, spread over about a second, divided by how far the
// encoder's frames tend to over- or undershoot what it is asked for.
class SteadyRate {
  public:
    SteadyRate(int64_t bitRate, int rate)
        : perFrame_(static_cast<double>(bitRate) * kFrameSamples / rate),
          spread_(std::max(1.0, static_cast<double>(rate) / kFrameSamples)) {}

    // The bits to ask for the next frame.
    double aim() {
        const double unspent = perFrame_ * static_cast<double>(frames_) - bitsOut_;
        aim_ =
            std::clamp((perFrame_ + unspent / spread_) / overshoot_, perFrame_ / 4, perFrame_ * 2);
        return aim_;
    }

    // The size of the frame that the last aim produced.
    void spent(double bits) {
        ++frames_;
        // A quiet frame needs less than it may have; that says nothing about the encoder's bias.
        if (aim_ > 0 && bits >= aim_ / 2) {
            overshoot_ = std::clamp(overshoot_ + 0.05 * (bits / aim_ - overshoot_), 0.5, 2.0);
        }
        // What quiet stretches leave unspent only partly carries over: a long pause must not
        // buy the speech after it a burst of twice the rate.
        const double saved = perFrame_ * static_cast<double>(frames_) - bitsOut_ - bits;
        if (saved > perFrame_ * kMaxSavedFrames) {
            bitsOut_ = perFrame_ * (static_cast<double>(frames_) - kMaxSavedFrames);
        } else {
            bitsOut_ += bits;
        }
    }

  private:
    // About a second's bits at 24 kHz.
    static constexpr double kMaxSavedFrames = 24.0;

    const double perFrame_;
    const double spread_;
    int64_t frames_ = 0;
    double bitsOut_ = 0.0;
    double aim_ = 0.0;
    double overshoot_ = 1.0;
};

// FFmpeg's native AAC encoder. Its own rate control adjusts each frame's quantiser towards the
// target from that frame alone and lands a fifth and more above it on speech; steady, it runs
// at a constant quantiser scale instead and SteadyRate sets the bits each frame aims for.
// What steady relies on, none of it documented by FFmpeg (5.1 behaves so): with
// AV_CODEC_FLAG_QSCALE set, the fast coder still reads the context's `bit_rate` before each
// frame and sizes that frame from it, and a change of `bit_rate` between avcodec_send_frame calls
// is allowed. BitBudgetGuard (stream/segment_encoder.h) notices from every segment's payload when
// this stops holding and falls back to FFmpeg's own rate control.
class NativeEncoder final : public FrameEncoder {
  public:
    NativeEncoder(int rate, int channels, int64_t bitRate, bool fastCoder, bool steady,
                  int cutoffHz) {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) throw AudioFileError("no native AAC encoder in this FFmpeg");
        context_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!context_ || !frame_ || !packet_) throw AudioFileError("out of memory");
        AVCodecContext* c = context_.get();
        c->sample_rate = rate;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&c->ch_layout, channels);
        c->bit_rate = bitRate;
        c->time_base = AVRational{1, rate};
        c->profile = FF_PROFILE_AAC_LOW;
        if (cutoffHz > 0) c->cutoff = cutoffHz;
        if (steady) {
            // The encoder's own starting quantiser scale, kept for every frame.
            c->flags |= AV_CODEC_FLAG_QSCALE;
            c->global_quality = 120;
            steady_.emplace(bitRate, rate);
        }
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "aac_coder", fastCoder ? "fast" : "twoloop", 0);
        int err = avcodec_open2(c, codec, &opts);
        av_dict_free(&opts);
        if (err < 0) {
            throw AudioFileError("the AAC encoder rejects " + std::to_string(rate) + " Hz at " +
                                 std::to_string(bitRate) + " bit/s: " + avError(err));
        }
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->nb_samples = kFrameSamples;
        frame_->sample_rate = rate;
        err = av_channel_layout_copy(&frame_->ch_layout, &c->ch_layout);
        if (err >= 0) err = av_frame_get_buffer(frame_.get(), 0);
        if (err < 0) throw AudioFileError("out of memory");
    }

    // 1024 samples for this encoder.
    int delay() const override { return context_->initial_padding; }

    void encode(const std::array<float, kFrameSamples>& frame, const PacketOut& out) override {
        if (av_frame_make_writable(frame_.get()) < 0) throw AudioFileError("out of memory");
        std::memcpy(frame_->data[0], frame.data(), sizeof(float) * frame.size());
        frame_->pts = frames_ * kFrameSamples;
        ++frames_;
        send(frame_.get(), out);
    }

    // Its last packets come out on the flush.
    void finish(int64_t, const PacketOut& out) override { send(nullptr, out); }

  private:
    void send(const AVFrame* frame, const PacketOut& out) {
        AVCodecContext* c = context_.get();
        // The encoder holds one frame back, so this aim is for the frame before this one.
        if (steady_) c->bit_rate = std::llround(steady_->aim() * c->sample_rate / kFrameSamples);
        int err = avcodec_send_frame(c, frame);
        if (err < 0) throw AudioFileError("the AAC encoder refuses its input: " + avError(err));
        while ((err = avcodec_receive_packet(c, packet_.get())) >= 0) {
            if (steady_) steady_->spent(8.0 * packet_->size);
            try {
                out(std::span(packet_->data, static_cast<size_t>(packet_->size)), packet_->pts);
            } catch (...) {
                av_packet_unref(packet_.get());
                throw;
            }
            av_packet_unref(packet_.get());
        }
        if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) {
            throw AudioFileError("the AAC encoder failed on a frame: " + avError(err));
        }
    }

    std::unique_ptr<AVCodecContext, CodecDeleter> context_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::optional<SteadyRate> steady_;
    int64_t frames_ = 0;
};

std::atomic<FrameEncoderFactory>& visualOnSlot() {
    static std::atomic<FrameEncoderFactory> slot{nullptr};
    return slot;
}

FrameEncoderFactory visualOnFactory() {
    return visualOnSlot().load(std::memory_order_acquire);
}

std::unique_ptr<FrameEncoder> makeEncoder(int rate, const AacFileSettings& settings) {
    const int channels = settings.channels;
    const int64_t bitRate = settings.bitRate;
    const int cutoff = settings.cutoffHz;
    switch (settings.encoder) {
        case AacEncoder::NativeSteady:
            return std::make_unique<NativeEncoder>(rate, channels, bitRate, true, true, cutoff);
        case AacEncoder::NativeFast:
            return std::make_unique<NativeEncoder>(rate, channels, bitRate, true, false, cutoff);
        case AacEncoder::NativeTwoLoop:
            return std::make_unique<NativeEncoder>(rate, channels, bitRate, false, false, cutoff);
        case AacEncoder::VisualOn:
            if (FrameEncoderFactory factory = visualOnFactory())
                return factory(rate, channels, bitRate);
            throw AudioFileError("VisualOn's AAC encoder is not part of this program");
    }
    throw AudioFileError("unknown AAC encoder");
}

// The file writer's encoding half: samples held to full scale, whole frames to the encoder, the
// last one padded with silence.
class PacketEncoder final : public AacPacketEncoder {
  public:
    explicit PacketEncoder(const AacFileSettings& settings)
        : encoder_(makeEncoder(static_cast<int>(settings.sampleRate), settings)) {}

    void write(std::span<const float> samples, const AacPacketSink& out) override {
        if (finished_) throw AudioFileError("write after the end of an AAC stream");
        for (float s : samples) {
            pcm_[fill_++] = sanitized(s);
            if (fill_ == kFrameSamples) {
                fill_ = 0;
                encoder_->encode(pcm_, out);
            }
        }
        written_ += samples.size();
    }

    void finish(const AacPacketSink& out) override {
        if (finished_) return;
        finished_ = true;
        if (written_ == 0) return;
        if (fill_ > 0) {
            std::fill(pcm_.begin() + fill_, pcm_.end(), 0.0f);
            fill_ = 0;
            encoder_->encode(pcm_, out);
        }
        encoder_->finish(static_cast<int64_t>(written_), out);
    }

    uint64_t written() const override { return written_; }

  private:
    std::unique_ptr<FrameEncoder> encoder_;
    std::array<float, kFrameSamples> pcm_{};
    int fill_ = 0;
    uint64_t written_ = 0;
    bool finished_ = false;
};

class FfmpegAacWriter final : public AudioFileWriter {
  public:
    FfmpegAacWriter(const FileAt& file, const AacFileSettings& settings) : path_(file.string()) {
        const int rate = static_cast<int>(settings.sampleRate);
        auto index = samplingIndex(rate);
        if (!index || settings.channels != 1) {
            throw AudioFileError("unsupported AAC format: " + std::to_string(rate) + " Hz, " +
                                 std::to_string(settings.channels) + " channels");
        }
        encoder_ = makeEncoder(rate, settings);

        AVFormatContext* raw = nullptr;
        int err = avformat_alloc_output_context2(&raw, nullptr, nullptr, path_.c_str());
        if (err < 0 || raw == nullptr) {
            throw AudioFileError("no MPEG-4 muxer for " + path_ + ": " + avError(err));
        }
        format_.reset(raw);

        AVStream* st = avformat_new_stream(raw, nullptr);
        if (st == nullptr) throw AudioFileError("cannot add the audio track: out of memory");
        AVCodecParameters* par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->profile = FF_PROFILE_AAC_LOW;
        par->sample_rate = rate;
        av_channel_layout_default(&par->ch_layout, settings.channels);
        par->bit_rate = settings.bitRate;
        par->frame_size = kFrameSamples;
        // Decoders skip the encoder's look-ahead, so the file starts at the first real sample.
        par->initial_padding = encoder_->delay();
        // The two-byte MPEG-4 audio configuration: AAC-LC (2), rate table index, channel count.
        par->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (par->extradata == nullptr) throw AudioFileError("out of memory");
        par->extradata_size = 2;
        par->extradata[0] = static_cast<uint8_t>((2 << 3) | (*index >> 1));
        par->extradata[1] = static_cast<uint8_t>(((*index & 1) << 7) | (settings.channels << 3));
        st->time_base = AVRational{1, rate};

        // A new private file under a fresh name; an earlier attempt's file is replaced only
        // when this one is complete.
        try {
            file_.emplace(PrivateFile::create(file.dir, file.name));
        } catch (const std::exception& e) {
            throw AudioFileError(e.what());
        }
        output_.emplace(file_->fd());
        raw->pb = output_->get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;

        // Whole-sample movie durations: the file's length reads exactly at 24 kHz.
        AVDictionary* opts = nullptr;
        av_dict_set(&opts, "movie_timescale", std::to_string(rate).c_str(), 0);
        err = avformat_write_header(raw, &opts);
        av_dict_free(&opts);
        if (err < 0)
            throw AudioFileError("cannot write the header of " + path_ + ": " + avError(err));
        headerWritten_ = true;
        stream_ = st;

        packet_.reset(av_packet_alloc());
        if (!packet_) throw AudioFileError("out of memory");
        toPending_ = [this](std::span<const uint8_t> data, int64_t pts) { hold(data, pts); };
    }

    ~FfmpegAacWriter() override {
        if (!closed_) {
            try {
                finalize(false);
            } catch (const AudioFileError&) {
                // Dropped without close: what was written stays, the failure has no one to tell.
            }
        }
    }

    void write(std::span<const float> samples) override {
        if (closed_) throw AudioFileError("write after close of " + path_);
        for (float s : samples) {
            pcm_[fill_++] = sanitized(s);
            if (fill_ == kFrameSamples) {
                fill_ = 0;
                encoder_->encode(pcm_, toPending_);
            }
        }
        written_ += static_cast<int64_t>(samples.size());
    }

    void close() override { finalize(true); }

    uint64_t payloadBytes() const override { return payloadBytes_; }

    // See writeAacFileInHalves. The file must be new (nothing written yet).
    void writeInHalves(uint64_t total, const SampleCursorFactory& open, SerialQueue& aside,
                       const AacFileSettings& settings) {
        const auto frames = static_cast<int64_t>(total / kFrameSamples);
        const int64_t split = frames / 2;  // the second half's first kept frame
        const int64_t warmFrom = split - HALVES_WARM_UP_FRAMES;
        if (warmFrom <= 0 || written_ != 0) {
            throw AudioFileError("too short to encode in halves: " + path_);
        }
        const int64_t from = warmFrom * kFrameSamples;
        const int64_t splice = split * kFrameSamples;
        struct Second {
            std::vector<std::pair<std::vector<uint8_t>, int64_t>> packets;
            std::exception_ptr error;
            std::promise<void> done;
        };
        auto second = std::make_shared<Second>();
        std::future<void> finished = second->done.get_future();
        const int rate = static_cast<int>(settings.sampleRate);
        aside.async([second, open, from, splice, rate, settings] {
            try {
                std::unique_ptr<FrameEncoder> encoder = makeEncoder(rate, settings);
                // Its packets count from its own first sample; only those from the splice on
                // are kept.
                const PacketOut keep = [&](std::span<const uint8_t> data, int64_t pts) {
                    if (pts + from >= splice)
                        second->packets.emplace_back(std::vector<uint8_t>(data.begin(), data.end()),
                                                     pts + from);
                };
                SampleCursor source = open(static_cast<uint64_t>(from));
                std::array<float, kFrameSamples> pcm{};
                std::vector<float> chunk(1 << 13);
                int fill = 0;
                int64_t count = 0;
                while (const size_t n = source(chunk)) {
                    for (float s : std::span<const float>(chunk.data(), n)) {
                        pcm[fill++] = sanitized(s);
                        if (fill == kFrameSamples) {
                            fill = 0;
                            encoder->encode(pcm, keep);
                        }
                    }
                    count += static_cast<int64_t>(n);
                }
                if (fill > 0) {
                    std::fill(pcm.begin() + fill, pcm.end(), 0.0f);
                    encoder->encode(pcm, keep);
                }
                encoder->finish(count, keep);
            } catch (...) {
                second->error = std::current_exception();
            }
            second->done.set_value();
        });
        // The factory is the caller's: nothing returns before the second half is done with it.
        struct Wait {
            std::future<void>& finished;
            ~Wait() {
                if (finished.valid()) finished.wait();
            }
        } wait{finished};

        // This half runs one frame past the splice, so that the packet ending there comes out;
        // its packets from the splice on are the second half's.
        keepBelow_ = splice;
        SampleCursor source = open(0);
        std::vector<float> chunk(1 << 13);
        auto need = static_cast<uint64_t>(splice + kFrameSamples);
        while (need > 0) {
            const size_t n = source(std::span<float>(chunk).first(
                static_cast<size_t>(std::min<uint64_t>(need, chunk.size()))));
            if (n == 0) throw AudioFileError("the samples of " + path_ + " end early");
            write(std::span<const float>(chunk.data(), n));
            need -= n;
        }
        encoder_->finish(written_, toPending_);
        keepBelow_ = std::numeric_limits<int64_t>::max();
        finished.get();
        if (second->error) std::rethrow_exception(second->error);
        for (const auto& [data, pts] : second->packets)
            hold(data, pts);
        written_ = static_cast<int64_t>(total);
        encoded_ = true;
        finalize(true);
    }

    // See writeAacFileFromPackets. The file must be new (nothing written yet).
    void writePackets(uint64_t total, const AacPacketCursor& next) {
        if (written_ != 0) throw AudioFileError("packets into a file begun: " + path_);
        AacPacket packet;
        while (next(packet))
            hold(packet.data, packet.pts);
        written_ = static_cast<int64_t>(total);
        encoded_ = true;
        finalize(true);
    }

  private:
    // One packet is held back so that the last one's duration can be cut to the real end.
    void hold(std::span<const uint8_t> data, int64_t pts) {
        if (pts >= keepBelow_) return;
        if (pending_) writePending(kFrameSamples);
        pendingData_.assign(data.begin(), data.end());
        pendingPts_ = pts;
        pending_ = true;
    }

    void writePending(int64_t duration) {
        pending_ = false;
        if (av_new_packet(packet_.get(), static_cast<int>(pendingData_.size())) < 0) {
            throw AudioFileError("out of memory");
        }
        std::memcpy(packet_->data, pendingData_.data(), pendingData_.size());
        payloadBytes_ += pendingData_.size();
        packet_->stream_index = stream_->index;
        packet_->pts = pendingPts_;
        packet_->dts = pendingPts_;
        packet_->duration = duration;
        packet_->flags |= AV_PKT_FLAG_KEY;
        av_packet_rescale_ts(packet_.get(), AVRational{1, stream_->codecpar->sample_rate},
                             stream_->time_base);
        int err = av_write_frame(format_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (err < 0) throw AudioFileError("cannot write to " + path_ + ": " + avError(err));
    }

    // Pads the last frame with silence, drains the encoder until every real sample is out, cuts
    // the last packet to the real end and finalises the container.
    void finalize(bool report) {
        closed_ = true;
        std::optional<AudioFileError> failure;
        try {
            if (written_ > 0) {
                if (fill_ > 0 && !encoded_) {
                    std::fill(pcm_.begin() + fill_, pcm_.end(), 0.0f);
                    fill_ = 0;
                    encoder_->encode(pcm_, toPending_);
                }
                if (!encoded_) encoder_->finish(written_, toPending_);
                if (pending_) writePending(std::max<int64_t>(written_ - pendingPts_, 1));
            }
        } catch (const AudioFileError& e) {
            failure = e;
        }
        AVFormatContext* fmt = format_.get();
        if (headerWritten_) {
            int err = av_write_trailer(fmt);
            if (err < 0 && !failure) {
                failure = AudioFileError("cannot finish " + path_ + ": " + avError(err));
            }
        }
        if (fmt->pb != nullptr) {
            avio_flush(fmt->pb);
            int err = fmt->pb->error;
            fmt->pb = nullptr;
            output_.reset();
            if (err < 0 && !failure) {
                failure = AudioFileError("cannot write to " + path_ + ": " + avError(err));
            }
        }
        // Only a complete file takes its name; a failed or dropped one is removed and any
        // earlier file of that name stays.
        if (file_ && !failure && report) {
            try {
                file_->commit(true);
            } catch (const NameTaken& e) {
                file_.reset();
                throw AudioFileNameTaken(e.what());
            } catch (const std::exception& e) {
                failure = AudioFileError(e.what());
            }
        }
        file_.reset();
        if (failure && report) throw *failure;
    }

    std::string path_;
    std::unique_ptr<FrameEncoder> encoder_;
    std::optional<PrivateFile> file_;
    std::optional<FdOutput> output_;  // writes to file_
    FormatOutput format_;             // declared after the output it uses, so it goes first
    AVStream* stream_ = nullptr;      // owned by format_
    uint64_t payloadBytes_ = 0;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    PacketOut toPending_;
    bool headerWritten_ = false;
    bool closed_ = false;

    std::array<float, kFrameSamples> pcm_{};
    int fill_ = 0;
    int64_t written_ = 0;
    bool pending_ = false;
    std::vector<uint8_t> pendingData_;
    int64_t pendingPts_ = 0;
    // Encoding in halves: packets from here on are the other half's, and once both are in, the
    // encoder has nothing left to give.
    int64_t keepBelow_ = std::numeric_limits<int64_t>::max();
    bool encoded_ = false;
};

// Appends channel 0 of a decoded frame as floats, whatever the decoder's sample format.
void appendChannel0(const AVFrame& frame, std::vector<float>& out) {
    const auto fmt = static_cast<AVSampleFormat>(frame.format);
    const int channels = frame.ch_layout.nb_channels;
    const int step = av_sample_fmt_is_planar(fmt) ? 1 : std::max(channels, 1);
    const uint8_t* data = frame.extended_data[0];
    for (int i = 0; i < frame.nb_samples; ++i) {
        const size_t at = static_cast<size_t>(i) * step;
        float v = 0.0f;
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_FLT:
                v = reinterpret_cast<const float*>(data)[at];
                break;
            case AV_SAMPLE_FMT_DBL:
                v = static_cast<float>(reinterpret_cast<const double*>(data)[at]);
                break;
            case AV_SAMPLE_FMT_S16:
                v = reinterpret_cast<const int16_t*>(data)[at] / 32768.0f;
                break;
            case AV_SAMPLE_FMT_S32:
                v = static_cast<float>(reinterpret_cast<const int32_t*>(data)[at] / 2147483648.0);
                break;
            case AV_SAMPLE_FMT_U8:
                v = (data[at] - 128) / 128.0f;
                break;
            default:
                throw AudioFileError("unsupported decoded sample format");
        }
        out.push_back(v);
    }
}

}  // namespace

void registerVisualOnEncoder(FrameEncoderFactory factory) {
    visualOnSlot().store(factory, std::memory_order_release);
}

std::unique_ptr<AudioFileWriter> openAacFileForWriting(const FileAt& file,
                                                       const AacFileSettings& settings) {
    silenceFfmpegLog();
    return std::make_unique<FfmpegAacWriter>(file, settings);
}

uint64_t writeAacFileInHalves(const FileAt& file, const AacFileSettings& settings, uint64_t total,
                              const SampleCursorFactory& open, SerialQueue& aside) {
    if (settings.encoder == AacEncoder::VisualOn) {
        throw AudioFileError("only the native AAC encoders encode in halves");
    }
    silenceFfmpegLog();
    FfmpegAacWriter writer(file, settings);
    writer.writeInHalves(total, open, aside, settings);
    return writer.payloadBytes();
}

std::unique_ptr<AacPacketEncoder> openAacPacketEncoder(const AacFileSettings& settings) {
    silenceFfmpegLog();
    return std::make_unique<PacketEncoder>(settings);
}

uint64_t writeAacFileFromPackets(const FileAt& file, const AacFileSettings& settings,
                                 uint64_t total, const AacPacketCursor& next) {
    silenceFfmpegLog();
    FfmpegAacWriter writer(file, settings);
    writer.writePackets(total, next);
    return writer.payloadBytes();
}

namespace {

class PacketDecoder final : public AacPacketDecoder {
  public:
    explicit PacketDecoder(const AacFileSettings& settings) {
        const int rate = static_cast<int>(settings.sampleRate);
        const auto index = samplingIndex(rate);
        if (!index || settings.channels != 1) throw AudioFileError("unsupported AAC format");
        skip_ = makeEncoder(rate, settings)->delay();
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) throw AudioFileError("no AAC decoder in this FFmpeg");
        context_.reset(avcodec_alloc_context3(codec));
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!context_ || !frame_ || !packet_) throw AudioFileError("out of memory");
        AVCodecContext* c = context_.get();
        c->sample_rate = rate;
        av_channel_layout_default(&c->ch_layout, settings.channels);
        // The file's own audio configuration, as the writer puts it in the file.
        c->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
        if (c->extradata == nullptr) throw AudioFileError("out of memory");
        c->extradata_size = 2;
        c->extradata[0] = static_cast<uint8_t>((2 << 3) | (*index >> 1));
        c->extradata[1] = static_cast<uint8_t>(((*index & 1) << 7) | (settings.channels << 3));
        const int err = avcodec_open2(c, codec, nullptr);
        if (err < 0) throw AudioFileError("cannot open the AAC decoder: " + avError(err));
    }

    void decode(std::span<const uint8_t> data, std::vector<float>& out) override {
        if (av_new_packet(packet_.get(), static_cast<int>(data.size())) < 0) {
            throw AudioFileError("out of memory");
        }
        std::memcpy(packet_->data, data.data(), data.size());
        int err = avcodec_send_packet(context_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (err < 0) throw AudioFileError("cannot decode an AAC frame: " + avError(err));
        while ((err = avcodec_receive_frame(context_.get(), frame_.get())) >= 0) {
            const size_t at = out.size();
            appendChannel0(*frame_, out);
            av_frame_unref(frame_.get());
            // The encoder's look-ahead comes out first.
            const size_t drop = std::min<size_t>(out.size() - at, static_cast<size_t>(skip_));
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(at + drop));
            skip_ -= static_cast<int>(drop);
        }
        if (err != AVERROR(EAGAIN))
            throw AudioFileError("cannot decode an AAC frame: " + avError(err));
    }

  private:
    std::unique_ptr<AVCodecContext, CodecDeleter> context_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    int skip_ = 0;
};

}  // namespace

std::unique_ptr<AacPacketDecoder> openAacPacketDecoder(const AacFileSettings& settings) {
    silenceFfmpegLog();
    return std::make_unique<PacketDecoder>(settings);
}

DecodedAudio readAudioFile(const std::filesystem::path& file) {
    silenceFfmpegLog();
    const std::string path = file.string();
    AVFormatContext* raw = nullptr;
    int err = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (err < 0) throw AudioFileError("cannot open " + path + ": " + avError(err));
    FormatInput input(raw);
    err = avformat_find_stream_info(raw, nullptr);
    if (err < 0) throw AudioFileError("cannot read " + path + ": " + avError(err));
    const AVCodec* codec = nullptr;
    const int streamIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || codec == nullptr) {
        throw AudioFileError("no decodable audio track in " + path);
    }
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) throw AudioFileError("out of memory");
    err = avcodec_parameters_to_context(decoder.get(), raw->streams[streamIndex]->codecpar);
    if (err >= 0) err = avcodec_open2(decoder.get(), codec, nullptr);
    if (err < 0) throw AudioFileError("cannot decode " + path + ": " + avError(err));

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) throw AudioFileError("out of memory");

    DecodedAudio result;
    result.sampleRate = decoder->sample_rate;
    result.channels = decoder->ch_layout.nb_channels;
    auto drain = [&] {
        while ((err = avcodec_receive_frame(decoder.get(), frame.get())) >= 0) {
            appendChannel0(*frame, result.channel0);
            av_frame_unref(frame.get());
        }
        if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) {
            throw AudioFileError("cannot decode " + path + ": " + avError(err));
        }
    };
    while ((err = av_read_frame(raw, packet.get())) >= 0) {
        if (packet->stream_index == streamIndex) {
            int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            if (sent < 0) throw AudioFileError("cannot decode " + path + ": " + avError(sent));
            drain();
        } else {
            av_packet_unref(packet.get());
        }
    }
    if (err != AVERROR_EOF) throw AudioFileError("cannot read " + path + ": " + avError(err));
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    return result;
}

namespace {

// libavformat's reads and seeks on bytes in memory.
class MemoryInput {
  public:
    explicit MemoryInput(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        constexpr int kBufferBytes = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer == nullptr) throw AudioFileError("out of memory");
        io_ = avio_alloc_context(buffer, kBufferBytes, 0, this, &MemoryInput::readPacket, nullptr,
                                 &MemoryInput::seek);
        if (io_ == nullptr) {
            av_free(buffer);
            throw AudioFileError("out of memory");
        }
    }
    ~MemoryInput() {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    MemoryInput(const MemoryInput&) = delete;
    MemoryInput& operator=(const MemoryInput&) = delete;

    AVIOContext* get() const { return io_; }

  private:
    static int readPacket(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<MemoryInput*>(opaque);
        const size_t left = self->bytes_.size() - self->at_;
        if (left == 0) return AVERROR_EOF;
        const size_t n = std::min(left, static_cast<size_t>(std::max(size, 0)));
        std::memcpy(buf, self->bytes_.data() + self->at_, n);
        self->at_ += n;
        return static_cast<int>(n);
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<MemoryInput*>(opaque);
        const auto size = static_cast<int64_t>(self->bytes_.size());
        int64_t to = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return size;
            case SEEK_SET:
                to = offset;
                break;
            case SEEK_CUR:
                to = static_cast<int64_t>(self->at_) + offset;
                break;
            case SEEK_END:
                to = size + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (to < 0 || to > size) return AVERROR(EINVAL);
        self->at_ = static_cast<size_t>(to);
        return to;
    }

    std::vector<uint8_t> bytes_;
    size_t at_ = 0;
    AVIOContext* io_ = nullptr;
};

class FfmpegAudioReader final : public AudioFileReader {
  public:
    FfmpegAudioReader(std::vector<uint8_t> bytes, std::string name)
        : name_(std::move(name)), input_(std::move(bytes)) {
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) throw AudioFileError("out of memory");
        raw->pb = input_.get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        // On failure avformat_open_input frees the context itself.
        int err = avformat_open_input(&raw, nullptr, nullptr, nullptr);
        if (err < 0) throw AudioFileError("cannot open " + name_ + ": " + avError(err));
        format_.reset(raw);
        err = avformat_find_stream_info(raw, nullptr);
        if (err < 0) throw AudioFileError("cannot read " + name_ + ": " + avError(err));
        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0 || codec == nullptr) {
            throw AudioFileError("no decodable audio track in " + name_);
        }
        decoder_.reset(avcodec_alloc_context3(codec));
        if (!decoder_) throw AudioFileError("out of memory");
        err = avcodec_parameters_to_context(decoder_.get(), raw->streams[stream_]->codecpar);
        if (err >= 0) err = avcodec_open2(decoder_.get(), codec, nullptr);
        if (err < 0) throw AudioFileError("cannot decode " + name_ + ": " + avError(err));
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) throw AudioFileError("out of memory");
    }

    double sampleRate() const override { return decoder_->sample_rate; }

    size_t read(std::span<float> out) override {
        while (pendingAt_ == pending_.size() && !finished_) {
            pending_.clear();
            pendingAt_ = 0;
            decodeMore();
        }
        const size_t n = std::min(out.size(), pending_.size() - pendingAt_);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_), n, out.begin());
        pendingAt_ += n;
        return n;
    }

  private:
    // Feeds the decoder one packet (or the end) and takes what it gives back.
    void decodeMore() {
        int err = 0;
        if (!flushed_) {
            err = av_read_frame(format_.get(), packet_.get());
            if (err == AVERROR_EOF) {
                avcodec_send_packet(decoder_.get(), nullptr);
                flushed_ = true;
            } else if (err < 0) {
                throw AudioFileError("cannot read " + name_ + ": " + avError(err));
            } else {
                const bool ours = packet_->stream_index == stream_;
                const int sent = ours ? avcodec_send_packet(decoder_.get(), packet_.get()) : 0;
                av_packet_unref(packet_.get());
                if (sent < 0) throw AudioFileError("cannot decode " + name_ + ": " + avError(sent));
            }
        }
        while ((err = avcodec_receive_frame(decoder_.get(), frame_.get())) >= 0) {
            appendChannel0(*frame_, pending_);
            av_frame_unref(frame_.get());
        }
        if (err == AVERROR_EOF) {
            finished_ = true;
        } else if (err != AVERROR(EAGAIN)) {
            throw AudioFileError("cannot decode " + name_ + ": " + avError(err));
        }
    }

    std::string name_;
    MemoryInput input_;  // outlives the format context that reads through it
    FormatInput format_;
    int stream_ = -1;
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    std::vector<float> pending_;  // decoded, not read yet from pendingAt_ on
    size_t pendingAt_ = 0;
    bool flushed_ = false;   // the end was sent to the decoder
    bool finished_ = false;  // the decoder has given everything
};

}  // namespace

std::unique_ptr<AudioFileReader> openAudioBytes(std::vector<uint8_t> bytes,
                                                const std::string& name) {
    silenceFfmpegLog();
    return std::make_unique<FfmpegAudioReader>(std::move(bytes), name);
}

std::vector<uint8_t> readFileBytes(const std::filesystem::path& file) {
    // Only a regular file is read: a link or a FIFO swapped in must not redirect or block us.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        throw AudioFileError("cannot open " + file.string() + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) throw AudioFileError(file.string() + " is not a regular file");
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    std::array<uint8_t, 1 << 16> chunk{};
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw AudioFileError("cannot read " + file.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
    return bytes;
}

std::string sha256Base64(std::span<const uint8_t> bytes) {
    std::unique_ptr<AVSHA, ShaDeleter> sha(av_sha_alloc());
    std::array<uint8_t, 32> digest{};
    if (!sha || av_sha_init(sha.get(), 256) < 0) return {};
    // av_sha_update takes the length as size_t in this libavutil.
    av_sha_update(sha.get(), bytes.data(), bytes.size());
    av_sha_final(sha.get(), digest.data());
    std::array<char, AV_BASE64_SIZE(32)> text{};
    av_base64_encode(text.data(), static_cast<int>(text.size()), digest.data(),
                     static_cast<int>(digest.size()));
    return text.data();
}

std::string fileSha256Base64(const std::filesystem::path& file, bool sync) {
    FileAt at;
    try {
        at = fileAt(file);
    } catch (const std::exception& e) {
        throw AudioFileError(e.what());
    }
    return fileSha256Base64(at, sync);
}

std::string fileSha256Base64(const FileAt& file, bool sync) {
    // Only a regular file is read: a link or a FIFO swapped in must not redirect or block us.
    const UniqueFd owned = openRegularAt(*file.dir, file.name);
    if (!owned) {
        throw AudioFileError("cannot open " + file.string() +
                             " as a regular file: " + std::strerror(errno));
    }
    const int fd = owned.get();
    std::unique_ptr<AVSHA, ShaDeleter> sha(av_sha_alloc());
    if (!sha || av_sha_init(sha.get(), 256) < 0) throw AudioFileError("out of memory");
    std::array<uint8_t, 1 << 16> chunk{};
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw AudioFileError("cannot read " + file.string() + ": " + std::strerror(errno));
        if (n == 0) break;
        av_sha_update(sha.get(), chunk.data(), static_cast<size_t>(n));
    }
    if (sync && ::fsync(fd) != 0) {
        throw AudioFileError("cannot sync " + file.string() + ": " + std::strerror(errno));
    }
    std::array<uint8_t, 32> digest{};
    av_sha_final(sha.get(), digest.data());
    std::array<char, AV_BASE64_SIZE(32)> text{};
    av_base64_encode(text.data(), static_cast<int>(text.size()), digest.data(),
                     static_cast<int>(digest.size()));
    return text.data();
}

}  // namespace tern
