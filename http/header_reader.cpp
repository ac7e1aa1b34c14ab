#include "http/header_reader.h"

#include "common/text.h"
#include "http/redirect.h"

namespace kestrun {
namespace {

std::string tooLong(const char* name) {
    return std::string(name) + " header longer than " + std::to_string(kMaxKeptHeaderValue) +
           " bytes";
}

}  // namespace

HeaderEvent HeaderReader::Feed(std::string_view line) {
    if (done_) return HeaderEvent::kNone;
    if (atBlockStart_) {
        atBlockStart_ = false;
        block_ = ParseStatusLine(line);
        inTunnelReply_ = expectTunnel_;
        expectTunnel_ = false;
        location_.clear();
        contentEncoding_.clear();
        return HeaderEvent::kNone;
    }
    if (line == "\r\n" || line == "\n") return endOfBlock();
    return field(line);
}

HeaderEvent HeaderReader::endOfBlock() {
    atBlockStart_ = true;
    if (inTunnelReply_) {
        inTunnelReply_ = false;
        if (block_.code == 200) return HeaderEvent::kTunnelOpen;
        std::string_view reason = ReasonOf(block_.statusText);
        // Without a reason phrase the status is all the proxy said.
        tunnelError_ = reason.empty()
                           ? "proxy refused the tunnel with status " + std::to_string(block_.code)
                           : std::string(reason);
        return HeaderEvent::kTunnelRefused;
    }
    if (block_.code >= 100 && block_.code < 200) return HeaderEvent::kInterim;
    done_ = true;
    if (IsRedirect(block_.code)) return HeaderEvent::kRedirect;
    location_.clear();
    return HeaderEvent::kFinal;
}

HeaderEvent HeaderReader::field(std::string_view line) {
    if (inTunnelReply_) return HeaderEvent::kNone;  // the proxy's fields are not the server's
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeaderEvent::kNone;
    std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    if (EqualsIgnoringAsciiCase(name, "location")) {
        if (value.size() > kMaxKeptHeaderValue) {
            done_ = true;
            error_ = tooLong("Location");
            return HeaderEvent::kTooLong;
        }
        location_ = std::string(value);
    } else if (EqualsIgnoringAsciiCase(name, "content-encoding")) {
        if (contentEncoding_.size() + value.size() + 2 > kMaxKeptHeaderValue) {
            done_ = true;
            error_ = tooLong("Content-Encoding");
            return HeaderEvent::kTooLong;
        }
        if (!contentEncoding_.empty()) contentEncoding_ += ", ";
        contentEncoding_ += value;
    }
    return HeaderEvent::kNone;
}

bool HeaderReader::gzipEncoded() const {
    return done_ && error_.empty() && !IsRedirect(block_.code) &&
           EqualsIgnoringAsciiCase(TrimAsciiSpace(contentEncoding_), "gzip");
}

}  // namespace kestrun
