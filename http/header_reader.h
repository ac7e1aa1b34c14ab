#pragma once

// Reads the header blocks of one request as libcurl hands them over, one line at a time.

#include <string>
#include <string_view>

#include "http/http_status.h"

namespace kestrun {

/// The most bytes a header value that the client keeps (Location, Content-Encoding) may hold.
/// Older libcurl (7.64.1, macOS 11's) puts no bound on a response's headers, so without one a
/// server could make these values grow without end.
inline constexpr size_t kMaxKeptHeaderValue = 8192;

/// What a header line completed.
enum class HeaderEvent {
    kNone,           ///< nothing yet: a status line, a field, or a line after the response
    kTunnelOpen,     ///< the proxy answered CONNECT with 200
    kTunnelRefused,  ///< the proxy answered CONNECT otherwise (see tunnelError)
    kInterim,        ///< an interim (1xx) reply ended
    kRedirect,       ///< the response is a redirect (see status, location)
    kFinal,          ///< the response is final (see status, gzipEncoded)
    kTooLong,        ///< a kept value outgrew kMaxKeptHeaderValue (see error); read no more
};

/// The header blocks of one request: on a new tunnelled connection first the proxy's reply to
/// CONNECT, then any interim replies, then the response, which is a redirect or final. Only
/// the response's own Location and Content-Encoding count; lines after it (trailers) are
/// ignored. Pure: it sees nothing but the lines, and never throws but for lack of memory.
class HeaderReader {
  public:
    /// The next block is the proxy's reply to CONNECT (a new tunnelled connection opened).
    void ExpectTunnelReply() { expectTunnel_ = true; }

    /// Takes one header line, its line end included.
    HeaderEvent Feed(std::string_view line);

    /// The response's status; valid after kRedirect or kFinal.
    const StatusLine& status() const { return block_; }
    /// A redirect's Location value (trimmed), or empty when it had none.
    const std::string& location() const { return location_; }
    /// The final response's body is gzip-encoded: its Content-Encoding is the one coding gzip,
    /// in any letter case. Any other label leaves the body as sent.
    bool gzipEncoded() const;
    /// The reason phrase of a refused CONNECT, or "proxy refused the tunnel with status <code>"
    /// when it has none.
    const std::string& tunnelError() const { return tunnelError_; }
    /// Why reading stopped with kTooLong.
    const std::string& error() const { return error_; }

  private:
    HeaderEvent endOfBlock();
    HeaderEvent field(std::string_view line);

    bool expectTunnel_ = false;
    bool atBlockStart_ = true;
    bool inTunnelReply_ = false;
    bool done_ = false;  ///< the response (or an error) was read
    StatusLine block_;
    std::string location_;
    std::string contentEncoding_;  ///< the block's Content-Encoding values, joined by ", "
    std::string tunnelError_;
    std::string error_;
};

}  // namespace kestrun
