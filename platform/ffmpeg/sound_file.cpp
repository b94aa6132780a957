// WAV (16-bit PCM, RF64 past 4 GiB) and FLAC through libavformat's muxers on a descriptor of our
// own private file.
#include "platform/sound_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ffmpeg/av_handles.h"
#include "platform/ffmpeg/ffmpeg_log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
}

namespace tern {
namespace {

// Samples flow one way: write() gathers them in pending_, encodePending() turns a block into a
// frame, and send() passes it through the codec to the muxer, whose bytes leave through io_ to the
// descriptor of file_. The constructor writes the header, so a writer that exists is ready for
// samples. Only close() completes the file and commits it.
class FfmpegSoundWriter final : public SoundFileWriter {
  public:
    FfmpegSoundWriter(const FileAt& file, SoundFileFormat format, int rate, int channels)
        : channels_(channels) {
        path_ = file.string();
        try {
            file_.emplace(PrivateFile::create(file.dir, file.name));
        } catch (const std::system_error& e) {
            throw AudioFileError(e.what());
        }
        io_.emplace(file_->fd());
        const bool flac = format == SoundFileFormat::Flac;
        const AVOutputFormat* muxer = av_guess_format(flac ? "flac" : "wav", nullptr, nullptr);
        const AVCodec* codec =
            avcodec_find_encoder(flac ? AV_CODEC_ID_FLAC : AV_CODEC_ID_PCM_S16LE);
        if (muxer == nullptr || codec == nullptr) {
            throw AudioFileError(std::string("no ") + (flac ? "FLAC" : "WAV") + " writer");
        }
        // raw stays in use as a plain alias to the end of the constructor; format_ owns the
        // context from the reset on.
        AVFormatContext* raw = nullptr;
        int err = avformat_alloc_output_context2(&raw, muxer, nullptr, nullptr);
        if (err < 0) throw AudioFileError("cannot write " + path_ + ": " + avError(err));
        format_.reset(raw);
        raw->pb = io_->get();
        // Marks pb as supplied from outside, so libavformat leaves closing it to io_.
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;

        encoder_.reset(avcodec_alloc_context3(codec));
        if (!encoder_) throw AudioFileError("out of memory");
        encoder_->sample_fmt = AV_SAMPLE_FMT_S16;
        encoder_->sample_rate = rate;
        // Timestamps thus count samples per channel: at 48000 Hz, a pts of 48000 is one second in.
        encoder_->time_base = AVRational{1, rate};
        av_channel_layout_default(&encoder_->ch_layout, channels);
        err = avcodec_open2(encoder_.get(), codec, nullptr);
        if (err < 0) throw AudioFileError("cannot encode " + path_ + ": " + avError(err));
        // PCM takes frames of any size; FLAC its own block size, the last one shorter.
        frameSamples_ = encoder_->frame_size > 0 ? encoder_->frame_size : 4096;

        AVStream* stream = avformat_new_stream(raw, nullptr);
        if (stream == nullptr) throw AudioFileError("out of memory");
        stream->time_base = encoder_->time_base;
        // Must follow avcodec_open2: opening the FLAC encoder produces the stream header data that
        // is copied here for the muxer.
        err = avcodec_parameters_from_context(stream->codecpar, encoder_.get());
        if (err < 0) throw AudioFileError("cannot write " + path_ + ": " + avError(err));
        AVDictionary* options = nullptr;
        // A WAV header counts bytes in 32 bits: a longer file becomes RF64.
        if (!flac) av_dict_set(&options, "rf64", "auto", 0);
        err = avformat_write_header(raw, &options);
        // The header call leaves the options it did not use in the dictionary, so it is freed
        // before the error check, on both paths.
        av_dict_free(&options);
        if (err < 0) throw AudioFileError("cannot write " + path_ + ": " + avError(err));

        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) throw AudioFileError("out of memory");
    }

    // The block size is tested after every sample group, so one call may encode several blocks or
    // none. In stereo with blocks of 4096, encoding starts at 8192 values. Values that do not fill
    // a group are ignored: of 7 stereo values, 6 are taken.
    void write(std::span<const int16_t> frames) override {
        const auto perFrame = static_cast<size_t>(channels_);
        for (size_t at = 0; at + perFrame <= frames.size(); at += perFrame) {
            pending_.insert(pending_.end(), frames.begin() + static_cast<std::ptrdiff_t>(at),
                            frames.begin() + static_cast<std::ptrdiff_t>(at + perFrame));
            if (pending_.size() == static_cast<size_t>(frameSamples_) * perFrame) encodePending();
        }
    }

    // The order matters: the short last block, then the codec's delayed packets, then the trailer,
    // and the commit only once all bytes have gone out without error.
    void close() override {
        if (!pending_.empty()) encodePending();
        send(nullptr);
        const int err = av_write_trailer(format_.get());
        if (err < 0) throw AudioFileError("cannot write " + path_ + ": " + avError(err));
        avio_flush(format_->pb);
        // A failed write is remembered in the I/O context and may not have surfaced in an earlier
        // return value, so it is checked after the flush.
        if (format_->pb->error < 0) {
            throw AudioFileError("cannot write " + path_ + ": " + avError(format_->pb->error));
        }
        try {
            file_->commit(true);
        } catch (const NameTaken& e) {
            throw AudioFileNameTaken(e.what());
        } catch (const std::system_error& e) {
            throw AudioFileError(e.what());
        }
    }

  private:
    void encodePending() {
        const int samples = static_cast<int>(pending_.size() / static_cast<size_t>(channels_));
        // Drops the previous block's buffer and resets every field, which is why format, rate and
        // layout are set again each time. The encoder may still hold a reference to the old
        // buffer, so a new one is allocated.
        av_frame_unref(frame_.get());
        frame_->format = AV_SAMPLE_FMT_S16;
        frame_->nb_samples = samples;
        frame_->sample_rate = encoder_->sample_rate;
        int err = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
        if (err >= 0) err = av_frame_get_buffer(frame_.get(), 0);
        if (err < 0) throw AudioFileError("out of memory");
        // S16 is an interleaved format: data[0] holds all channels, in the same order as pending_.
        std::copy(pending_.begin(), pending_.end(), reinterpret_cast<int16_t*>(frame_->data[0]));
        frame_->pts = pts_;
        pts_ += samples;
        pending_.clear();
        send(frame_.get());
    }

    // A null frame starts the drain, after which the encoder takes no more input. Packets are read
    // until the encoder has none left, so it is ready for the next frame.
    void send(const AVFrame* frame) {
        int err = avcodec_send_frame(encoder_.get(), frame);
        if (err < 0) throw AudioFileError("cannot encode " + path_ + ": " + avError(err));
        while ((err = avcodec_receive_packet(encoder_.get(), packet_.get())) >= 0) {
            // Writing the header may have given the stream another time base than the encoder's.
            av_packet_rescale_ts(packet_.get(), encoder_->time_base,
                                 format_->streams[0]->time_base);
            packet_->stream_index = 0;
            // Takes over the packet's reference and leaves it blank, so packet_ can be reused
            // without an unref.
            const int written = av_interleaved_write_frame(format_.get(), packet_.get());
            if (written < 0)
                throw AudioFileError("cannot write " + path_ + ": " + avError(written));
        }
        // EAGAIN means the encoder wants more input, EOF that the drain is complete; both end the
        // loop normally.
        if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) {
            throw AudioFileError("cannot encode " + path_ + ": " + avError(err));
        }
    }

    const int channels_;
    std::string path_;
    std::optional<PrivateFile> file_;  // removed unless committed
    std::optional<FdOutput> io_;       // outlives the format context that writes through it
    FormatOutput format_;
    std::unique_ptr<AVCodecContext, CodecDeleter> encoder_;
    std::unique_ptr<AVPacket, PacketDeleter> packet_;
    std::unique_ptr<AVFrame, FrameDeleter> frame_;
    int frameSamples_ = 4096;
    std::vector<int16_t> pending_;  // interleaved, fewer than a frame
    // Position of the next block's first sample, per channel: 0, 4096, 8192 for blocks of 4096.
    int64_t pts_ = 0;
};

}  // namespace

std::unique_ptr<SoundFileWriter> openSoundFileForWriting(const FileAt& file, SoundFileFormat format,
                                                         int sampleRate, int channels) {
    // Checked before the writer is built, so a refused format creates no file.
    if (sampleRate < 1 || channels < 1 || channels > 8) {
        throw AudioFileError("unsupported sound file format");
    }
    silenceFfmpegLog();
    return std::make_unique<FfmpegSoundWriter>(file, format, sampleRate, channels);
}

}  // namespace tern
