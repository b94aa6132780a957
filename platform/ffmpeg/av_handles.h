// Owners of FFmpeg's handles, and libavformat's I/O on a descriptor of our own, shared by the
// files written and read through FFmpeg.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace tern {

inline std::string avError(int code) {
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
    av_strerror(code, text.data(), text.size());
    return text.data();
}

// The output context has our own I/O context (see FdOutput), which it does not own.
struct FormatOutputDeleter {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
using FormatOutput = std::unique_ptr<AVFormatContext, FormatOutputDeleter>;

// libavformat's writes and seeks on a descriptor we opened: its own file protocol would open
// the path itself, following a planted link or blocking on a planted FIFO.
class FdOutput {
  public:
    explicit FdOutput(int fd) : fd_(fd) {
        constexpr int kBufferBytes = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer == nullptr) throw AudioFileError("out of memory");
        io_ = avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, &FdOutput::writePacket,
                                 &FdOutput::seek);
        if (io_ == nullptr) {
            av_free(buffer);
            throw AudioFileError("out of memory");
        }
    }
    ~FdOutput() {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    FdOutput(const FdOutput&) = delete;
    FdOutput& operator=(const FdOutput&) = delete;

    AVIOContext* get() const { return io_; }

  private:
    static int writePacket(void* opaque, uint8_t* buf, int size) {
        const int fd = static_cast<FdOutput*>(opaque)->fd_;
        int done = 0;
        while (done < size) {
            ssize_t n = ::write(fd, buf + done, static_cast<size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return AVERROR(errno);
            }
            done += static_cast<int>(n);
        }
        return size;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        const int fd = static_cast<FdOutput*>(opaque)->fd_;
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
        }
        off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
        return at < 0 ? AVERROR(errno) : int64_t(at);
    }

    int fd_;
    AVIOContext* io_ = nullptr;
};

struct FormatInputDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatInput = std::unique_ptr<AVFormatContext, FormatInputDeleter>;

struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ShaDeleter {
    void operator()(AVSHA* s) const { av_free(s); }
};

}  // namespace tern
