#include "http/proxy_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

TEST(ReadProxyEnvironmentTest, UpperCaseWinsUnlessEmpty) {
    std::map<std::string, std::string> env = {
        {"HTTPS_PROXY", "upper:1"},
        {"https_proxy", "lower:1"},  // upper wins
        {"HTTP_PROXY", ""},
        {"http_proxy", "lower:2"},    // empty upper is skipped
        {"no_proxy", "example.com"},  // lower only
    };
    ProxyEnvironment settings = ReadProxyEnvironment([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(settings.httpsProxy, "upper:1");
    EXPECT_EQ(settings.httpProxy, "lower:2");
    EXPECT_EQ(settings.noProxy, "example.com");
    EXPECT_FALSE(settings.cgi);

    env["REQUEST_METHOD"] = "";  // set, even empty, means CGI
    EXPECT_TRUE(ReadProxyEnvironment([&](const char* name) -> const char* {
                    auto it = env.find(name);
                    return it == env.end() ? nullptr : it->second.c_str();
                }).cgi);
}

TEST(ReadProxyEnvironmentTest, UnreadableUpperCaseMeansNoProxyNotTheLowerCase) {
    std::map<std::string, std::string> env = {{"HTTPS_PROXY", "%zz"}, {"https_proxy", "lower:1"}};
    ProxyEnvironment settings = ReadProxyEnvironment([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
    for (bool httpsViaHttpProxy : {false, true}) {
        ProxyChoice choice = ChooseProxy(settings, "https", "a.example", 443, httpsViaHttpProxy);
        EXPECT_EQ(choice.proxy, std::nullopt);
        EXPECT_EQ(choice.error, "");
    }
}

struct ProxyUrlCase {
    const char* value;
    const char* forCurl;  // nullptr: unreadable, no proxy
};

void PrintTo(const ProxyUrlCase& c, std::ostream* os) {
    *os << '"' << c.value << '"';
}

class ParseProxyUrlTest : public testing::TestWithParam<ProxyUrlCase> {};

TEST_P(ParseProxyUrlTest, ReadsOrRejects) {
    const ProxyUrlCase& c = GetParam();
    std::optional<ProxyUrl> proxy = ParseProxyUrl(c.value);
    if (c.forCurl == nullptr) {
        EXPECT_FALSE(proxy.has_value()) << ProxyUrlForCurl(*proxy);
    } else {
        ASSERT_TRUE(proxy.has_value());
        EXPECT_EQ(ProxyUrlForCurl(*proxy), c.forCurl);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseProxyUrlTest,
    testing::Values(
        // value                               libcurl's proxy
        ProxyUrlCase{"proxy.corp.example:3128", "http://proxy.corp.example:3128"},
        ProxyUrlCase{"proxy.corp.example", "http://proxy.corp.example:80"},
        ProxyUrlCase{"10.0.0.1:8080", "http://10.0.0.1:8080"},
        ProxyUrlCase{"[fd00::1]:3128", "http://[fd00::1]:3128"},
        ProxyUrlCase{"http://proxy:3128/", "http://proxy:3128"},
        ProxyUrlCase{"HTTP://proxy", "http://proxy:80"},
        ProxyUrlCase{"https://proxy", "https://proxy:443"},
        ProxyUrlCase{"socks5://proxy", "socks5h://proxy:1080"},
        ProxyUrlCase{"socks5h://proxy:1081", "socks5h://proxy:1081"},
        ProxyUrlCase{"http://user:p%40ss@proxy:3128", "http://user:p%40ss@proxy:3128"},
        // libcurl refuses delimiters in the user information: they reach it escaped.
        ProxyUrlCase{"http://user:p@ss@proxy:3128", "http://user:p%40ss@proxy:3128"},
        ProxyUrlCase{"user:p:w\"@proxy:3128", "http://user:p:w%22@proxy:3128"},
        ProxyUrlCase{"proxy:", "http://proxy:80"},
        ProxyUrlCase{"my_proxy-2.corp.example.:3128", "http://my_proxy-2.corp.example.:3128"},
        ProxyUrlCase{"pro%78y:3128", "http://proxy:3128"},  // escapes in the host are decoded
        ProxyUrlCase{"http://proxy:3128/a%2Fb?c=%41", "http://proxy:3128"},
        ProxyUrlCase{"pr\xc3\xb8xy.example:3128", "http://pr\xc3\xb8xy.example:3128"},
        ProxyUrlCase{"pr%C3%B8xy.example", "http://pr\xc3\xb8xy.example:80"},
        // unreadable: no proxy
        ProxyUrlCase{"", nullptr}, ProxyUrlCase{":3128", nullptr}, ProxyUrlCase{"http://", nullptr},
        ProxyUrlCase{"proxy:99999", nullptr}, ProxyUrlCase{"proxy:0", nullptr},
        ProxyUrlCase{"proxy:http", nullptr}, ProxyUrlCase{"proxy:+80", nullptr},
        ProxyUrlCase{"proxy:-1", nullptr}, ProxyUrlCase{"[fd00::1]:x", nullptr},
        ProxyUrlCase{" proxy:3128", nullptr}, ProxyUrlCase{"pro xy:3128", nullptr},
        ProxyUrlCase{"proxy\t:3128", nullptr}, ProxyUrlCase{"proxy:3128\n", nullptr},
        ProxyUrlCase{"pro\x7fxy", nullptr}, ProxyUrlCase{"[fd00::1:3128", nullptr},
        ProxyUrlCase{"[fd00::1", nullptr}, ProxyUrlCase{"[fd00::1]x", nullptr},
        ProxyUrlCase{"[proxy]:3128", nullptr}, ProxyUrlCase{"fd00::1", nullptr},
        ProxyUrlCase{"://proxy", nullptr}, ProxyUrlCase{"1http://proxy", nullptr},
        // an invalid percent-escape anywhere
        ProxyUrlCase{"%zz", nullptr}, ProxyUrlCase{"proxy%:3128", nullptr},
        ProxyUrlCase{"proxy%4:3128", nullptr}, ProxyUrlCase{"http://u:p%zz@proxy:3128", nullptr},
        ProxyUrlCase{"http://proxy:3128/%g0", nullptr}, ProxyUrlCase{"proxy:3128?q=%", nullptr},
        // host characters no host name or address has, written or escaped
        ProxyUrlCase{"pro!xy:3128", nullptr}, ProxyUrlCase{"pro*xy:3128", nullptr},
        ProxyUrlCase{"proxy;a:3128", nullptr}, ProxyUrlCase{"proxy,b:3128", nullptr},
        ProxyUrlCase{"pro\"xy", nullptr}, ProxyUrlCase{"pro<x>y", nullptr},
        ProxyUrlCase{"pro\\xy", nullptr}, ProxyUrlCase{"pro{xy}", nullptr},
        ProxyUrlCase{"proxy]:3128", nullptr}, ProxyUrlCase{"pro%20xy:3128", nullptr},
        ProxyUrlCase{"pro%2Fxy:3128", nullptr}, ProxyUrlCase{"proxy%00", nullptr},
        ProxyUrlCase{"proxy%25:3128", nullptr},
        // bytes that are no UTF-8 character: stray, overlong, a surrogate
        ProxyUrlCase{"pr\xffxy", nullptr}, ProxyUrlCase{"pr\xc3xy", nullptr},
        ProxyUrlCase{"pr\xc0\xafxy", nullptr}, ProxyUrlCase{"pr%ED%A0%80xy", nullptr}));

/// Switches the process to each locale of a list that this system has, and back to the one it
/// had. Besides the system's own, a Latin-1 locale is made with localedef (Debian's package
/// locales) in a scratch directory: in it the C library counts the bytes of accented letters
/// (0xE9, "é") as letters, as macOS's UTF-8 locales do for every byte from 0x80 up.
class EveryLocaleTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = std::filesystem::temp_directory_path() /
                   ("kestrun-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(scratch_);
        std::string command = "localedef -i en_US -f ISO-8859-1 '" + scratch_.string() +
                              "/kestrun_latin1' >/dev/null 2>&1";
        if (std::system(command.c_str()) == 0) ::setenv("LOCPATH", scratch_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(scratch_);
    }

    /// Runs `check` under each locale there is; the number of them in which 0xE9 is a letter.
    template <typename Check>
    static int underEveryLocale(Check check) {
        const std::string saved = std::setlocale(LC_ALL, nullptr);
        int latin = 0;
        for (const char* name :
             {"kestrun_latin1", "C.UTF-8", "en_US.UTF-8", "en_US.ISO8859-1", "de_DE.ISO8859-1"}) {
            if (std::setlocale(LC_ALL, name) == nullptr) continue;
            if (std::isalpha(0xe9)) ++latin;
            SCOPED_TRACE(name);
            check();
        }
        std::setlocale(LC_ALL, saved.c_str());
        return latin;
    }

    static std::filesystem::path scratch_;
};

std::filesystem::path EveryLocaleTest::scratch_;

TEST_F(EveryLocaleTest, ProxyValuesAreReadTheSameInEveryLocale) {
    // Bytes from 0x80 up are a host name's only as UTF-8, and always escaped in the user
    // information libcurl gets, whatever the locale says is a letter.
    int latin = underEveryLocale([] {
        for (const ProxyUrlCase& c : {
                 // value                             libcurl's proxy
                 ProxyUrlCase{"pr\xe9xy.example:3128", nullptr},
                 ProxyUrlCase{"pr%E9xy.example:3128", nullptr},
                 ProxyUrlCase{"pr\xc3\xa9xy.example:3128", "http://pr\xc3\xa9xy.example:3128"},
                 ProxyUrlCase{"http://us\xe9r:p\xe4ss@proxy:3128",
                              "http://us%E9r:p%E4ss@proxy:3128"},
             }) {
            std::optional<ProxyUrl> proxy = ParseProxyUrl(c.value);
            if (c.forCurl == nullptr) {
                EXPECT_FALSE(proxy.has_value())
                    << testing::PrintToString(c.value) << " read as " << ProxyUrlForCurl(*proxy);
            } else {
                EXPECT_TRUE(proxy.has_value()) << testing::PrintToString(c.value);
                if (proxy) {
                    EXPECT_EQ(ProxyUrlForCurl(*proxy), c.forCurl);
                }
            }
        }
    });
    if (latin == 0) GTEST_SKIP() << "no locale here counts 0xE9 as a letter (localedef missing?)";
}

struct HideCase : NamedCase {
    const char* proxy;  // the variable's value
    std::string text;
    std::string expected;
};

class HideProxyPasswordTest : public testing::TestWithParam<HideCase> {};

TEST_P(HideProxyPasswordTest, HidesEveryFormOfThePassword) {
    const HideCase& c = GetParam();
    std::optional<ProxyUrl> proxy = ParseProxyUrl(c.proxy);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(HideProxyPassword(c.text, *proxy), c.expected);
}

// The texts are libcurl's own (7.64.1 echoes the proxy address it was given when its TLS
// backend has no HTTPS-proxy support).
INSTANTIATE_TEST_SUITE_P(
    Cases, HideProxyPasswordTest,
    testing::Values(
        HideCase{"as written",
                 "http://alice:s3cret@proxy:3128",
                 "Unsupported proxy 'http://alice:s3cret@proxy:3128'",
                 "Unsupported proxy 'http://alice:xxxxx@proxy:3128'"},
        HideCase{"a raw @ as libcurl was given it, escaped",
                 "https://alice:p@ss@proxy:3128",
                 "Unsupported proxy 'https://alice:p%40ss@proxy:3128'",
                 "Unsupported proxy 'https://alice:xxxxx@proxy:3128'"},
        HideCase{"a raw @ as written", "alice:p@ss@proxy:3128", "got p@ss", "got xxxxx"},
        HideCase{"UTF-8 as libcurl was given it, escaped",
                 "http://alice:p\xc3\xa4ss@proxy:3128",
                 "'http://alice:p%C3%A4ss@proxy:3128'",
                 "'http://alice:xxxxx@proxy:3128'"},
        HideCase{"UTF-8 as written",
                 "http://alice:p\xc3\xa4ss@proxy:3128",
                 "password p\xc3\xa4ss refused",
                 "password xxxxx refused"},
        HideCase{"an escape as written",
                 "http://alice:pa%2Fss@proxy:3128",
                 "'http://alice:pa%2Fss@proxy:3128'",
                 "'http://alice:xxxxx@proxy:3128'"},
        HideCase{"an escape decoded, as libcurl sends it",
                 "http://alice:pa%2Fss@proxy:3128",
                 "password pa/ss refused",
                 "password xxxxx refused"},
        HideCase{"every occurrence of every form",
                 "alice:p@ss@proxy:3128",
                 "p@ss p%40ss p@ss",
                 "xxxxx xxxxx xxxxx"},
        HideCase{
            "overlapping occurrences make one mask", "alice:aa@proxy:3128", "<aaa>", "<xxxxx>"},
        HideCase{"a password the mask holds", "alice:x@proxy:3128", "x-x", "xxxxx-xxxxx"},
        HideCase{"the user name stays",
                 "http://alice:s3cret@proxy:3128",
                 "user alice, password s3cret",
                 "user alice, password xxxxx"},
        HideCase{"Basic credentials a proxy quotes back",
                 "http://alice:s3cret@proxy:3128",
                 "Forbidden: Proxy-Authorization: Basic YWxpY2U6czNjcmV0",
                 "Forbidden: Proxy-Authorization: Basic xxxxx"},
        HideCase{"Basic credentials of the decoded password, padding and all",
                 "http://alice:p%40ss@proxy:3128",
                 "bad credentials YWxpY2U6cEBzcw==.",
                 "bad credentials xxxxx."},
        HideCase{"Basic credentials quoted without their padding",
                 "http://alice:p\xc3\xa4ss@proxy:3128",
                 "bad credentials YWxpY2U6cMOkc3M",
                 "bad credentials xxxxx"},
        HideCase{"a user name alone, as written",
                 "http://tok3n@proxy:3128",
                 "Unsupported proxy 'http://tok3n@proxy:3128'",
                 "Unsupported proxy 'http://xxxxx@proxy:3128'"},
        HideCase{"a user name alone, in every form",
                 "tok%2Fen@proxy:3128",
                 "tok%2Fen tok/en dG9rL2VuOg==",
                 "xxxxx xxxxx xxxxx"},
        HideCase{"a user name alone, in its Basic credentials",
                 "http://tok3n@proxy:3128",
                 "Basic dG9rM246 refused",
                 "Basic xxxxx refused"},
        HideCase{
            "an empty password", "http://alice:@proxy:3128", "alice: refused", "alice: refused"},
        HideCase{"no user information",
                 "proxy:3128",
                 "Could not resolve proxy: proxy",
                 "Could not resolve proxy: proxy"}),
    CaseName());

struct BypassCase {
    const char* noProxy;
    const char* host;
    int port;
    bool bypass;
};

void PrintTo(const BypassCase& c, std::ostream* os) {
    *os << '"' << c.noProxy << "\" " << c.host << ":" << c.port;
}

class BypassProxyTest : public testing::TestWithParam<BypassCase> {};

TEST_P(BypassProxyTest, Matches) {
    const BypassCase& c = GetParam();
    EXPECT_EQ(BypassProxy(c.noProxy, c.host, c.port), c.bypass)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BypassProxyTest,
    testing::Values(
        // NO_PROXY                       host                      port  bypass
        // loopback and localhost: never proxied, whatever the list says
        BypassCase{"", "localhost", 443, true}, BypassCase{"", "LOCALHOST", 443, true},
        BypassCase{"", "127.0.0.1", 443, true}, BypassCase{"", "127.200.0.9", 80, true},
        BypassCase{"", "[::1]", 443, true}, BypassCase{"", "::ffff:127.0.0.1", 443, true},
        BypassCase{"", "localhost.corp", 443, false}, BypassCase{"", "128.0.0.1", 443, false},
        BypassCase{"", "example.com", 443, false},
        // "*" alone (as an entry) switches proxies off
        BypassCase{"*", "example.com", 443, true}, BypassCase{"a.com, *", "b.com", 80, true},
        BypassCase{"*.", "example.com", 443, false},
        // a name matches itself and its subdomains, not look-alikes
        BypassCase{"example.com", "example.com", 443, true},
        BypassCase{"example.com", "files.example.com", 443, true},
        BypassCase{"example.com", "badexample.com", 443, false},
        BypassCase{"Example.COM", "files.example.com", 443, true},
        BypassCase{"example.com", "FILES.Example.com", 443, true},
        // leading "." or "*.": subdomains only
        BypassCase{".example.com", "example.com", 443, false},
        BypassCase{".example.com", "a.b.example.com", 443, true},
        BypassCase{"*.example.com", "example.com", 443, false},
        BypassCase{"*.example.com", "files.example.com", 443, true},
        // entries are trimmed; empty entries are skipped
        BypassCase{" other.org ,\t example.com ,,", "example.com", 443, true},
        BypassCase{",,", "example.com", 443, false},
        // ports: an entry's port must equal the request's (default 443/80 included)
        BypassCase{"example.com:443", "example.com", 443, true},
        BypassCase{"example.com:8443", "example.com", 443, false},
        BypassCase{"example.com:80", "example.com", 80, true},
        BypassCase{"10.1.2.3:443", "10.1.2.3", 443, true},
        BypassCase{"10.1.2.3:80", "10.1.2.3", 443, false},
        BypassCase{"[fd00::5]:443", "[fd00::5]", 443, true},
        // IP literals match the address, in either IPv6 spelling
        BypassCase{"10.1.2.3", "10.1.2.3", 443, true},
        BypassCase{"10.1.2.3", "10.1.2.4", 443, false},
        BypassCase{"fd00::5", "[fd00:0:0::5]", 443, true},
        BypassCase{"[fd00::5]", "[fd00::5]", 443, true},
        // prefixes match only hosts written as IP literals
        BypassCase{"10.0.0.0/8", "10.200.3.4", 443, true},
        BypassCase{"10.0.0.0/8", "11.0.0.1", 443, false},
        BypassCase{"10.0.0.0/8", "ten.example.com", 443, false},
        BypassCase{"192.168.1.0/24", "192.168.1.77", 80, true},
        BypassCase{"192.168.1.0/24", "192.168.2.1", 80, false},
        BypassCase{"0.0.0.0/0", "8.8.8.8", 443, true},
        BypassCase{"fd00::/8", "[fd12::1]", 443, true},
        BypassCase{"fd00::/8", "[fe80::1]", 443, false},
        BypassCase{"10.0.0.0/33", "10.0.0.1", 443, false}));

struct ChoiceCase : NamedCase {
    ProxyEnvironment settings;
    const char* scheme;
    const char* host;
    int port;
    const char* amd64;  // expected proxy (or "error: ...") with the https fallback
    const char* arm64;  // ... and without it
};

class ChooseProxyTest : public testing::TestWithParam<std::tuple<ChoiceCase, bool>> {};

TEST_P(ChooseProxyTest, Chooses) {
    const auto& [c, httpsViaHttpProxy] = GetParam();
    ProxyChoice choice = ChooseProxy(c.settings, c.scheme, c.host, c.port, httpsViaHttpProxy);
    std::string got = !choice.error.empty() ? "error: " + choice.error
                      : choice.proxy        ? ProxyUrlForCurl(*choice.proxy)
                                            : "";
    EXPECT_EQ(got, httpsViaHttpProxy ? c.amd64 : c.arm64) << c.name;
}

const char kCgi[] = "error: refusing to use HTTP_PROXY value in CGI environment";

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseProxyTest,
    testing::Combine(
        testing::Values(ChoiceCase{"no proxies", {}, "https", "a.example", 443, "", ""},
                        ChoiceCase{"https uses the HTTPS proxy",
                                   {"sp:1", "hp:2", "", false},
                                   "https",
                                   "a.example",
                                   443,
                                   "http://sp:1",
                                   "http://sp:1"},
                        ChoiceCase{"http uses the HTTP proxy",
                                   {"sp:1", "hp:2", "", false},
                                   "http",
                                   "a.example",
                                   80,
                                   "http://hp:2",
                                   "http://hp:2"},
                        ChoiceCase{"http never uses the HTTPS proxy",
                                   {"sp:1", "", "", false},
                                   "http",
                                   "a.example",
                                   80,
                                   "",
                                   ""},
                        ChoiceCase{"only an HTTP proxy: https differs per architecture",
                                   {"", "hp:2", "", false},
                                   "https",
                                   "a.example",
                                   443,
                                   "http://hp:2",
                                   ""},
                        ChoiceCase{"an unreadable HTTPS proxy counts as none",
                                   {"http://", "hp:2", "", false},
                                   "https",
                                   "a.example",
                                   443,
                                   "http://hp:2",
                                   ""},
                        ChoiceCase{"excluded host goes direct",
                                   {"sp:1", "hp:2", "example", false},
                                   "https",
                                   "a.example",
                                   443,
                                   "",
                                   ""},
                        ChoiceCase{"loopback goes direct",
                                   {"sp:1", "hp:2", "", false},
                                   "https",
                                   "127.0.0.1",
                                   443,
                                   "",
                                   ""},
                        ChoiceCase{"CGI: the HTTP proxy is refused",
                                   {"", "hp:2", "", true},
                                   "http",
                                   "a.example",
                                   80,
                                   kCgi,
                                   kCgi},
                        ChoiceCase{"CGI: the https fallback is refused too",
                                   {"", "hp:2", "", true},
                                   "https",
                                   "a.example",
                                   443,
                                   kCgi,
                                   ""},
                        ChoiceCase{"CGI: the HTTPS proxy is fine",
                                   {"sp:1", "hp:2", "", true},
                                   "https",
                                   "a.example",
                                   443,
                                   "http://sp:1",
                                   "http://sp:1"},
                        ChoiceCase{"CGI: an excluded host goes direct",
                                   {"", "hp:2", "a.example", true},
                                   "http",
                                   "a.example",
                                   80,
                                   "",
                                   ""},
                        ChoiceCase{"an unsupported proxy scheme fails the request",
                                   {"ftp://sp", "", "", false},
                                   "https",
                                   "a.example",
                                   443,
                                   "error: proxyconnect: unsupported proxy scheme \"ftp\"",
                                   "error: proxyconnect: unsupported proxy scheme \"ftp\""}),
        testing::Bool()),
    [](const testing::TestParamInfo<ChooseProxyTest::ParamType>& info) {
        return TestNameOf(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_amd64" : "_arm64");
    });

}  // namespace
}  // namespace kestrun
