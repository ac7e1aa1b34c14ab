#include "http/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/unit/case_name.h"
#include "tests/unit/gzip_encode.h"

namespace kestrun {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
    return bytes;
}

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

/// What a decoder handed on and how it ended.
struct Decoded {
    std::string bytes;
    size_t pieces = 0;
    size_t largestPiece = 0;
    std::string writeError;  ///< the first error a Write returned
    std::string finishError;
};

/// Feeds `encoded` in pieces of `step` bytes (0: all at once), then finishes.
Decoded decode(const std::string& encoded, size_t step) {
    Decoded result;
    GzipDecoder decoder([&result](std::string_view piece) {
        result.bytes.append(piece);
        ++result.pieces;
        result.largestPiece = std::max(result.largestPiece, piece.size());
        return std::string();
    });
    std::string_view rest = encoded;
    while (!rest.empty() && result.writeError.empty()) {
        size_t take = step == 0 ? rest.size() : std::min(step, rest.size());
        result.writeError = decoder.Write(rest.substr(0, take));
        rest.remove_prefix(take);
    }
    result.finishError = decoder.Finish();
    return result;
}

// --- complete bodies -----------------------------------------------------------------------

struct CompleteCase : NamedCase {
    std::string encoded;
    std::string plain;
};

class GzipCompleteTest : public testing::TestWithParam<CompleteCase> {};

TEST_P(GzipCompleteTest, DecodesToTheExactBytesInAnyPieces) {
    const CompleteCase& c = GetParam();
    // All at once, byte by byte, and in pieces that straddle member and chunk boundaries.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{70000}}) {
        if (step == 1 && c.encoded.size() > 200000) continue;  // slow, adds nothing
        Decoded result = decode(c.encoded, step);
        EXPECT_EQ(result.writeError, "") << c.name << ", step " << step;
        EXPECT_EQ(result.finishError, "") << c.name << ", step " << step;
        EXPECT_EQ(result.bytes.size(), c.plain.size()) << c.name << ", step " << step;
        EXPECT_TRUE(result.bytes == c.plain) << c.name << ", step " << step;
        // The sink never sees an empty piece nor more than one output chunk at a time.
        EXPECT_LE(result.largestPiece, kChunk) << c.name;
        if (c.plain.empty()) {
            EXPECT_EQ(result.pieces, 0u) << c.name;
        }
    }
}

const std::string kText = "The package, as the server stored it.\n";
const std::string kRandom = randomBytes(300000, 1);  // does not compress: five output chunks
const std::string kZeros(3 << 20, '\0');             // 3 MiB from a few KiB of input

INSTANTIATE_TEST_SUITE_P(
    Bodies, GzipCompleteTest,
    testing::Values(
        // Python's gzip.compress(b"hello\n", mtime=0): an encoder other than the one below.
        CompleteCase{"known bytes",
                     fromHex("1f8b0800000000000203cb48cdc9c9e7020020303a3606000000"),
                     "hello\n"},
        CompleteCase{"text", GzipEncode(kText), kText},
        CompleteCase{"stored blocks (level 0)", GzipEncode(kText, 0), kText},
        CompleteCase{"empty content", GzipEncode(""), ""},
        CompleteCase{"incompressible, several chunks", GzipEncode(kRandom), kRandom},
        CompleteCase{"3 MiB of zeros", GzipEncode(kZeros, 9), kZeros},
        CompleteCase{"two members", GzipEncode("first|") + GzipEncode(kText), "first|" + kText},
        CompleteCase{"three members, one empty",
                     GzipEncode(kText) + GzipEncode("") + GzipEncode(kRandom),
                     kText + kRandom}),
    CaseName());

// --- damaged or incomplete bodies ----------------------------------------------------------

struct FailureCase : NamedCase {
    std::string encoded;
    std::string error;  ///< from Write, or from Finish when every Write succeeded
    bool atFinish;      ///< the error shows at Finish only (the body is only too short)
};

class GzipFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(GzipFailureTest, FailsAndInventsNothing) {
    const FailureCase& c = GetParam();
    // Every body below is (a prefix of) one or two members of this content.
    const std::string plain = kText + kRandom + kText + kRandom;
    for (size_t step : {size_t{0}, size_t{1}, size_t{4096}}) {
        if (step == 1 && c.encoded.size() > 200000) continue;
        Decoded result = decode(c.encoded, step);
        if (c.atFinish) {
            EXPECT_EQ(result.writeError, "") << c.name << ", step " << step;
        } else {
            EXPECT_EQ(result.writeError, c.error) << c.name << ", step " << step;
        }
        // Once failed, the decoder keeps saying why.
        EXPECT_EQ(result.finishError, c.error) << c.name << ", step " << step;
        // What was handed on is a prefix of the content (the damaged case decodes other bytes
        // only after the damage, and the check fails before those are trusted: not asserted).
        if (c.atFinish) {
            EXPECT_LE(result.bytes.size(), plain.size()) << c.name;
            EXPECT_TRUE(plain.compare(0, result.bytes.size(), result.bytes) == 0) << c.name;
        }
    }
}

const std::string kBody = GzipEncode(kText + kRandom);
const std::string kEnded(kGzipEndedEarly);

std::string withByte(std::string data, size_t at, char value) {
    data[at] = value;
    return data;
}
std::string flipped(std::string data, size_t at) {
    data[at] = static_cast<char>(data[at] ^ 0x01);
    return data;
}

std::string zlibFramed(std::string_view plain) {
    std::string out(compressBound(static_cast<uLong>(plain.size())), '\0');
    uLongf size = static_cast<uLongf>(out.size());
    compress(reinterpret_cast<Bytef*>(out.data()),
             &size,
             reinterpret_cast<const Bytef*>(plain.data()),
             static_cast<uLong>(plain.size()));
    out.resize(size);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, GzipFailureTest,
    testing::Values(
        FailureCase{"empty body", "", kEnded, true},
        FailureCase{"one byte", kBody.substr(0, 1), kEnded, true},
        FailureCase{"inside the header", kBody.substr(0, 9), kEnded, true},
        FailureCase{"header only", kBody.substr(0, 10), kEnded, true},
        FailureCase{"half", kBody.substr(0, kBody.size() / 2), kEnded, true},
        FailureCase{"no trailer", kBody.substr(0, kBody.size() - 8), kEnded, true},
        FailureCase{"CRC without length", kBody.substr(0, kBody.size() - 4), kEnded, true},
        FailureCase{"last byte missing", kBody.substr(0, kBody.size() - 1), kEnded, true},
        FailureCase{"second member cut", kBody + kBody.substr(0, 5000), kEnded, true},
        FailureCase{
            "bad CRC", flipped(kBody, kBody.size() - 8), "gzip: incorrect data check", false},
        FailureCase{
            "bad length", flipped(kBody, kBody.size() - 4), "gzip: incorrect length check", false},
        FailureCase{
            "not gzip", "plain text, not compressed at all", "gzip: incorrect header check", false},
        FailureCase{"zlib framing", zlibFramed(kText), "gzip: incorrect header check", false},
        FailureCase{
            "unknown method", withByte(kBody, 2, 7), "gzip: unknown compression method", false},
        FailureCase{"garbage after the member",
                    kBody + "trailing junk!",
                    "gzip: incorrect header check",
                    false},
        FailureCase{"bad block type",
                    withByte(GzipEncode(kText, 0), 10, 0x07),
                    "gzip: invalid block type",
                    false}),
    CaseName());

TEST(GzipDecoderTest, SinkErrorStopsTheDecoding) {
    const std::string encoded = GzipEncode(kRandom);
    size_t calls = 0;
    GzipDecoder decoder([&calls](std::string_view) {
        ++calls;
        return calls == 2 ? std::string("write /tmp/p: No space left on device") : std::string();
    });
    EXPECT_EQ(decoder.Write(encoded), "write /tmp/p: No space left on device");
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(decoder.Write(encoded), "write /tmp/p: No space left on device");
    EXPECT_EQ(decoder.Finish(), "write /tmp/p: No space left on device");
    EXPECT_EQ(calls, 2u);
}

TEST(GzipDecoderTest, EmptyWritesChangeNothing) {
    std::string out;
    GzipDecoder decoder([&out](std::string_view piece) {
        out.append(piece);
        return std::string();
    });
    const std::string encoded = GzipEncode(kText);
    EXPECT_EQ(decoder.Write(""), "");
    EXPECT_EQ(decoder.Write(encoded), "");
    EXPECT_EQ(decoder.Write(""), "");  // after the member's end: no new member begins
    EXPECT_EQ(decoder.Finish(), "");
    EXPECT_EQ(out, kText);
}

}  // namespace
}  // namespace kestrun
