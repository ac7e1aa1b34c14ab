#include "http/header_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

struct HeaderCase : NamedCase {
    bool tunnel;  // a new tunnelled connection: the first block is the proxy's CONNECT reply
    std::vector<std::string> lines;
    std::vector<HeaderEvent> events;  // every event other than kNone, in order
    std::string statusText;
    std::string location;
    bool gzip;
    std::string tunnelError;
};

class HeaderReaderTest : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderReaderTest, Reads) {
    const HeaderCase& c = GetParam();
    HeaderReader reader;
    if (c.tunnel) reader.ExpectTunnelReply();
    std::vector<HeaderEvent> events;
    for (const std::string& line : c.lines) {
        if (HeaderEvent event = reader.Feed(line); event != HeaderEvent::kNone) {
            events.push_back(event);
        }
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(reader.status().statusText, c.statusText);
    EXPECT_EQ(reader.location(), c.location);
    EXPECT_EQ(reader.gzipEncoded(), c.gzip);
    EXPECT_EQ(reader.tunnelError(), c.tunnelError);
}

using E = HeaderEvent;
const std::string kEnd = "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Sequences, HeaderReaderTest,
    testing::Values(HeaderCase{"final response",
                               false,
                               {"HTTP/1.1 200 OK\r\n", "Content-Length: 4\r\n", kEnd},
                               {E::kFinal},
                               "200 OK",
                               "",
                               false,
                               ""},
                    HeaderCase{"gzip in any letter case",
                               false,
                               {"HTTP/2 200 \r\n", "content-encoding:  GZip \r\n", kEnd},
                               {E::kFinal},
                               "200 OK",
                               "",
                               true,
                               ""},
                    HeaderCase{"two codings are not gzip",
                               false,
                               {"HTTP/1.1 200 OK\r\n",
                                "Content-Encoding: gzip\r\n",
                                "Content-Encoding: gzip\r\n",
                                kEnd},
                               {E::kFinal},
                               "200 OK",
                               "",
                               false,
                               ""},
                    HeaderCase{"interim replies and their fields do not count",
                               false,
                               {"HTTP/1.1 100 Continue\r\n",
                                kEnd,
                                "HTTP/1.1 103 Early Hints\r\n",
                                "Content-Encoding: gzip\r\n",
                                kEnd,
                                "HTTP/1.1 200 OK\r\n",
                                kEnd},
                               {E::kInterim, E::kInterim, E::kFinal},
                               "200 OK",
                               "",
                               false,
                               ""},
                    HeaderCase{"tunnel then redirect",
                               true,
                               {"HTTP/1.1 200 Connection established\r\n",
                                "Location: /proxy\r\n",
                                kEnd,
                                "HTTP/1.1 302 Found\r\n",
                                "location: /next \r\n",
                                kEnd},
                               {E::kTunnelOpen, E::kRedirect},
                               "302 Found",
                               "/next",
                               false,
                               ""},
                    HeaderCase{"tunnel refused",
                               true,
                               {"HTTP/1.1 407 Proxy Authentication Required\r\n", kEnd},
                               {E::kTunnelRefused},
                               "407 Proxy Authentication Required",
                               "",
                               false,
                               "Proxy Authentication Required"},
                    HeaderCase{"tunnel refused without a reason",
                               true,
                               {"HTTP/1.1 403\r\n", kEnd},
                               {E::kTunnelRefused},
                               "403",
                               "",
                               false,
                               "proxy refused the tunnel with status 403"},
                    HeaderCase{"a redirect without Location",
                               false,
                               {"HTTP/1.1 301 Moved Permanently\r\n", kEnd},
                               {E::kRedirect},
                               "301 Moved Permanently",
                               "",
                               false,
                               ""},
                    HeaderCase{"Location of a final response is not kept",
                               false,
                               {"HTTP/1.1 201 Created\r\n", "Location: /made\r\n", kEnd},
                               {E::kFinal},
                               "201 Created",
                               "",
                               false,
                               ""},
                    HeaderCase{"trailers change nothing",
                               false,
                               {"HTTP/1.1 200 OK\r\n",
                                kEnd,
                                "Content-Encoding: gzip\r\n",
                                "HTTP/1.1 302 Found\r\n",
                                "Location: /x\r\n",
                                kEnd},
                               {E::kFinal},
                               "200 OK",
                               "",
                               false,
                               ""},
                    HeaderCase{"Location past the bound",
                               false,
                               {"HTTP/1.1 302 Found\r\n",
                                "Location: /" + std::string(8192, 'a') + "\r\n",
                                kEnd},
                               {E::kTooLong},
                               "302 Found",
                               "",
                               false,
                               ""},
                    HeaderCase{"Content-Encoding values past the bound together",
                               false,
                               {"HTTP/1.1 200 OK\r\n",
                                "Content-Encoding: " + std::string(4000, 'x') + "\r\n",
                                "Content-Encoding: " + std::string(4000, 'y') + "\r\n",
                                "Content-Encoding: z\r\n",
                                "Content-Encoding: " + std::string(200, 'w') + "\r\n",
                                kEnd},
                               {E::kTooLong},
                               "200 OK",
                               "",
                               false,
                               ""}),
    CaseName());

TEST(HeaderReaderTest, NamesTheValueThatOutgrewItsBound) {
    HeaderReader reader;
    reader.Feed("HTTP/1.1 302 Found\r\n");
    EXPECT_EQ(reader.Feed("Location: " + std::string(kMaxKeptHeaderValue, 'a') + "\r\n"),
              HeaderEvent::kNone);
    EXPECT_EQ(reader.Feed("Location: " + std::string(kMaxKeptHeaderValue + 1, 'a') + "\r\n"),
              HeaderEvent::kTooLong);
    EXPECT_EQ(reader.error(), "Location header longer than 8192 bytes");
    EXPECT_EQ(reader.Feed(kEnd), HeaderEvent::kNone);  // nothing more is read
}

}  // namespace
}  // namespace kestrun
