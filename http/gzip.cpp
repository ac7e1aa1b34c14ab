#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace kestrun {
namespace {

constexpr size_t kOutputChunk = 64 * 1024;
/// Window bits for inflateInit2: 15 (the largest window) plus 16, gzip framing only.
constexpr int kGzipWindowBits = 15 + 16;

std::string zlibError(const z_stream& stream, int rc) {
    if (rc == Z_MEM_ERROR) return "gzip: out of memory";
    if (stream.msg != nullptr) return std::string("gzip: ") + stream.msg;
    return "gzip: invalid data (zlib error " + std::to_string(rc) + ")";
}

}  // namespace

/// The zlib stream, ended exactly once, and the output buffer.
struct GzipDecoder::Stream {
    z_stream z{};
    bool initialised = false;
    bool memberEnded = false;  ///< the last inflate call reached a member's end
    /// zlib writes it before it is read: no need to clear it first.
    std::unique_ptr<unsigned char[]> output{new unsigned char[kOutputChunk]};

    Stream() = default;
    ~Stream() {
        if (initialised) inflateEnd(&z);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

GzipDecoder::GzipDecoder(Sink sink) : sink_(std::move(sink)), stream_(std::make_unique<Stream>()) {
    int rc = inflateInit2(&stream_->z, kGzipWindowBits);
    if (rc != Z_OK) {
        error_ = zlibError(stream_->z, rc);
        return;
    }
    stream_->initialised = true;
}

GzipDecoder::~GzipDecoder() = default;

std::string GzipDecoder::Write(std::string_view encoded) {
    if (!error_.empty()) return error_;
    Stream& s = *stream_;
    while (!encoded.empty()) {
        // More data after a member's end starts the next member.
        if (s.memberEnded) {
            int rc = inflateReset(&s.z);
            if (rc != Z_OK) return error_ = zlibError(s.z, rc);
            s.memberEnded = false;
        }
        const size_t take = std::min<size_t>(encoded.size(), UINT_MAX);
        // zlib does not write through next_in; its type predates const.
        s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
        s.z.avail_in = static_cast<uInt>(take);
        // Until zlib has taken all the input and has output left over in no buffer.
        for (;;) {
            s.z.next_out = s.output.get();
            s.z.avail_out = static_cast<uInt>(kOutputChunk);
            const int rc = inflate(&s.z, Z_NO_FLUSH);
            // What was decoded before an error is handed on too, so that the output never
            // depends on how the body was cut into pieces.
            const size_t produced = kOutputChunk - s.z.avail_out;
            if (produced != 0) {
                std::string sinkError = sink_(
                    std::string_view(reinterpret_cast<const char*>(s.output.get()), produced));
                if (!sinkError.empty()) return error_ = std::move(sinkError);
            }
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                return error_ = zlibError(s.z, rc);
            }
            if (rc == Z_STREAM_END) {
                s.memberEnded = true;
                break;
            }
            // A full buffer may leave decoded bytes inside zlib; otherwise the input is used up
            // (Z_BUF_ERROR: no progress was possible without more of it).
            if (s.z.avail_out != 0) break;
        }
        if (s.z.avail_in == take && !s.memberEnded) {
            return error_ = "gzip: the decoder made no progress";  // zlib never does this
        }
        encoded.remove_prefix(take - s.z.avail_in);
    }
    return {};
}

std::string GzipDecoder::Finish() {
    if (!error_.empty()) return error_;
    if (!stream_->memberEnded) error_ = std::string(kGzipEndedEarly);
    return error_;
}

}  // namespace kestrun
