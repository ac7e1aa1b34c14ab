// The gzip decoder, differentially: the body decoded in one piece and the same body cut into
// pieces give the same output and the same error, and an error stays set.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/gzip.h"

namespace {

constexpr size_t kKept = 16 * 1024;

struct Decoded {
    std::string output;
    std::string error;
};

/// Decodes `body` cut at `cuts` (offsets into it, ascending), then checks that the error,
/// once set, is what every later call returns.
Decoded decode(std::string_view body, const std::vector<size_t>& cuts) {
    Decoded decoded;
    // Keeps the first kKept bytes and then stops the decoding, as a sink that fails does: a
    // small body can decode to megabytes, which would only slow the fuzzer down.
    kestrun::GzipDecoder decoder([&decoded](std::string_view piece) {
        if (piece.empty() || piece.size() > 64 * 1024) abort();
        decoded.output.append(piece.substr(0, kKept - decoded.output.size()));
        return decoded.output.size() < kKept ? std::string() : std::string("enough");
    });
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size() && decoded.error.empty(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : body.size();
        decoded.error = decoder.Write(body.substr(at, end - at));
        at = end;
    }
    if (decoded.error.empty()) decoded.error = decoder.Finish();
    if (!decoded.error.empty()) {
        const std::string before = decoded.output;
        if (decoder.Write("\x1f\x8b") != decoded.error || decoder.Finish() != decoded.error ||
            decoded.output != before) {
            abort();
        }
    }
    return decoded;
}

}  // namespace

// Input: one byte N (the number of cuts, at most 15), N bytes each moving the next cut up to
// 255 bytes further, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t count = data[0] & 0x0f;
    if (size < 1 + count) return 0;
    std::string_view body(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
    std::vector<size_t> cuts;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        at = std::min(body.size(), at + data[1 + i]);
        cuts.push_back(at);
    }
    Decoded whole = decode(body, {});
    Decoded pieces = decode(body, cuts);
    if (whole.output != pieces.output || whole.error != pieces.error) abort();
    // An empty body is a gzip stream that ended before it began.
    if (body.empty() && whole.error != kestrun::kGzipEndedEarly) abort();
    return 0;
}
