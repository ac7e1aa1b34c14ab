// The probe's own decisions: its command line, how it explains a proxy choice and a TLS setup,
// what it shows of an address, what it makes of the configuration directory, and the two
// forms of its report.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netproxy/parse.h"
#include "probe/command_line.h"
#include "probe/config_check.h"
#include "probe/explain.h"
#include "probe/mask.h"
#include "probe/render.h"
#include "probe/report.h"
#include "probe/wrapper_status.h"
#include "tests/unit/case_name.h"

namespace kestrun::probe {
namespace {

TEST(ProbeCommandLineTest, OptionsAreTheProbesAndTheRestIsKestrunsMap) {
    CommandLine line = ParseCommandLine({"/opt/kestrun/kestrun-probe",
                                         "--json",
                                         "realm=prod",
                                         "--package",
                                         "--json",
                                         "orgid=42=x",
                                         "stray",
                                         "--no-query"});
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.form, Form::kJson);
    EXPECT_FALSE(line.request.query);
    EXPECT_EQ(line.request.packagePath, "--json");  // the path, whatever it looks like
    EXPECT_TRUE(line.request.argsGiven);
    // kestrun's own reading: cut at "=", an element without one ignored.
    EXPECT_EQ(line.request.args, (TextMap{{"realm", "prod"}, {"orgid", "42"}}));

    CommandLine afterDashes = ParseCommandLine({"kestrun-probe", "--", "--realm=x"});
    EXPECT_EQ(afterDashes.request.args, (TextMap{{"--realm", "x"}}));
    CommandLine bare = ParseCommandLine({"kestrun-probe"});
    EXPECT_FALSE(bare.request.argsGiven);
    EXPECT_TRUE(bare.request.query);
    EXPECT_EQ(bare.form, Form::kText);
    EXPECT_EQ(bare.request.statusFile, "/Library/Logs/kestrun-mdm.status");
    EXPECT_EQ(bare.request.proxy, "");
    EXPECT_EQ(bare.request.noProxy, "");

    struct {
        std::vector<std::string> argv;
        const char* error;
    } usage[] = {
        {{"kestrun-probe", "--verbose"}, "unknown option --verbose"},
        {{"kestrun-probe", "--json=1"}, "unknown option --json=1"},
        {{"kestrun-probe", "--package"}, "--package needs the path of a package"},
        {{"kestrun-probe", "--package", ""}, "--package needs the path of a package"},
    };
    for (const auto& c : usage) EXPECT_EQ(ParseCommandLine(c.argv).error, c.error) << c.argv[1];
}

// The options that take what the MDM wrapper's settings of the same names take.
struct OptionCase : NamedCase {
    std::vector<std::string> options;  // after the program's name
    std::string error{};               // the usage error, or empty
    std::string proxy{};
    std::string noProxy{};
    std::string statusFile = kWrapperStatusFile;
    Form form = Form::kText;
};

class ProbeOptionTest : public testing::TestWithParam<OptionCase> {};

TEST_P(ProbeOptionTest, TakesAndRefusesWhatTheWrapperDoes) {
    std::vector<std::string> argv = {"kestrun-probe"};
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    const CommandLine line = ParseCommandLine(argv);
    EXPECT_EQ(line.error, GetParam().error);
    if (!GetParam().error.empty()) return;
    EXPECT_EQ(line.request.proxy, GetParam().proxy);
    EXPECT_EQ(line.request.noProxy, GetParam().noProxy);
    EXPECT_EQ(line.request.statusFile, GetParam().statusFile);
    EXPECT_EQ(line.form, GetParam().form);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeOptionTest,
    testing::Values(
        OptionCase{
            "HttpProxyAndExclusions",
            {"--proxy", "http://proxy.corp.example:3128", "--no-proxy", ".corp.example,10.0.0.0/8"},
            "",
            "http://proxy.corp.example:3128",
            ".corp.example,10.0.0.0/8"},
        OptionCase{"HttpsProxyWithCredentials",
                   {"--proxy", "https://u:p@proxy:443"},
                   "",
                   "https://u:p@proxy:443"},
        // A script passes the MDM's parameter as it is: an empty one means none, as there.
        OptionCase{"EmptyValuesMeanNone", {"--proxy", "", "--no-proxy", ""}, ""},
        OptionCase{
            "LaterValueWins", {"--proxy", "http://a:1", "--proxy", "http://b:2"}, "", "http://b:2"},
        OptionCase{"NoSchemeRefused",
                   {"--proxy", "proxy.corp.example:3128"},
                   "--proxy 'proxy.corp.example:3128' is not an http:// or https:// address"},
        OptionCase{"OtherSchemeRefused",
                   {"--proxy", "socks5://proxy:1080"},
                   "--proxy 'socks5://proxy:1080' is not an http:// or https:// address"},
        // The wrapper's patterns: a scheme in capitals, or a scheme with nothing after it.
        OptionCase{"CapitalSchemeRefused",
                   {"--proxy", "HTTP://proxy:3128"},
                   "--proxy 'HTTP://proxy:3128' is not an http:// or https:// address"},
        OptionCase{"SchemeAloneRefused",
                   {"--proxy", "https://"},
                   "--proxy 'https://' is not an http:// or https:// address"},
        OptionCase{"SchemeAndOneByteTaken", {"--proxy", "http://p"}, "", "http://p"},
        OptionCase{"LineFeedInProxy",
                   {"--proxy", "http://proxy:3128\nx"},
                   "--proxy holds a control character or a line feed"},
        OptionCase{"TabInExclusions",
                   {"--no-proxy", "a.example,\tb.example"},
                   "--no-proxy holds a control character or a line feed"},
        OptionCase{"DeleteInExclusions",
                   {"--no-proxy", "a.example\x7f"},
                   "--no-proxy holds a control character or a line feed"},
        OptionCase{
            "ProxyWithoutValue", {"--proxy"}, "--proxy needs a value (an empty one for none)"},
        OptionCase{"ExclusionsWithoutValue",
                   {"--json", "--no-proxy"},
                   "--no-proxy needs a value (an empty one for none)"},
        OptionCase{"OtherStatusFile",
                   {"--status-file", "/var/log/kestrun.status"},
                   "",
                   "",
                   "",
                   "/var/log/kestrun.status"},
        OptionCase{"NoStatusFile", {"--status-file", ""}, "", "", "", ""},
        OptionCase{"RelativeStatusFile",
                   {"--status-file", "kestrun.status"},
                   "--status-file 'kestrun.status' is not an absolute path to a file"},
        OptionCase{"DirectoryAsStatusFile",
                   {"--status-file", "/Library/Logs/"},
                   "--status-file '/Library/Logs/' is not an absolute path to a file"},
        OptionCase{
            "Summary", {"--summary", "realm=prod"}, "", "", "", kWrapperStatusFile, Form::kSummary},
        OptionCase{"SummaryAndJson",
                   {"--summary", "--json"},
                   "--json and --summary cannot be used together"}),
    CaseName());

TEST(ProbeExplainTest, ChoiceReason) {
    const std::vector<netproxy::ProxySetting> wifi = {
        {.service = "Wi-Fi", .protocol = "https", .device = "en0"}};
    EXPECT_EQ(ChoiceReason("en0", wifi), "the first enabled service on the active device en0");
    EXPECT_EQ(ChoiceReason("en0", {}), "no enabled service on the active device en0");
    EXPECT_EQ(ChoiceReason("", wifi),
              "no active device: the first enabled service without a device");
    EXPECT_EQ(ChoiceReason("", {}), "no active device, and no enabled service without a device");
}

netproxy::ProxySetting proxyOn(const char* service, const char* protocol, const char* server,
                               const char* enabled = "Yes", bool disabled = false) {
    return {.service = service,
            .protocol = protocol,
            .device = "en0",
            .disabled = disabled,
            .enabled = enabled,
            .server = server,
            .port = "3128"};
}

struct UnusedProxyCase : NamedCase {
    std::vector<netproxy::ProxySetting> available;
    std::string chosen;
    std::vector<std::string> covered;
    std::vector<std::string> messages;
};

class UnusedManualProxiesTest : public testing::TestWithParam<UnusedProxyCase> {};

TEST_P(UnusedManualProxiesTest, NamesTheServiceKestrunLeavesAside) {
    EXPECT_EQ(
        UnusedManualProxies(GetParam().available, GetParam().chosen, "why", GetParam().covered),
        GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusedManualProxiesTest,
    testing::Values(
        // The Mac on Ethernet, the proxy set on Wi-Fi only.
        UnusedProxyCase{"ProxyOnAnotherService",
                        {proxyOn("Wi-Fi", "https", "proxy.corp.example"),
                         proxyOn("Wi-Fi", "http", "", "No"),
                         proxyOn("Ethernet", "https", "", "No")},
                        "Ethernet",
                        {},
                        {"the service Wi-Fi has its secure web proxy proxy.corp.example:3128 on, "
                         "which kestrun does not use: it follows Ethernet (why)"}},
        UnusedProxyCase{
            "BothProtocolsInOneMessage",
            {proxyOn("Wi-Fi", "https", "a.example"), proxyOn("Wi-Fi", "http", "b.example")},
            "Ethernet",
            {},
            {"the service Wi-Fi has its secure web proxy a.example:3128 and its web "
             "proxy b.example:3128 on, which kestrun does not use: it follows "
             "Ethernet (why)"}},
        UnusedProxyCase{
            "OneMessagePerServiceInServiceOrder",
            {proxyOn("USB LAN", "http", "b.example"), proxyOn("Wi-Fi", "https", "a.example")},
            "Ethernet",
            {},
            {"the service USB LAN has its web proxy b.example:3128 on, which kestrun "
             "does not use: it follows Ethernet (why)",
             "the service Wi-Fi has its secure web proxy a.example:3128 on, which "
             "kestrun does not use: it follows Ethernet (why)"}},
        // The run has a proxy of that protocol: the chosen service's, or the wrapper's.
        UnusedProxyCase{
            "ProtocolCoveredOtherwise",
            {proxyOn("Wi-Fi", "https", "a.example"), proxyOn("Wi-Fi", "http", "b.example")},
            "Ethernet",
            {"https"},
            {"the service Wi-Fi has its web proxy b.example:3128 on, which kestrun does "
             "not use: it follows Ethernet (why)"}},
        UnusedProxyCase{
            "EveryProtocolCovered",
            {proxyOn("Wi-Fi", "https", "a.example"), proxyOn("Wi-Fi", "http", "b.example")},
            "Ethernet",
            {"https", "http"},
            {}},
        UnusedProxyCase{
            "TheChosenServiceItself", {proxyOn("Wi-Fi", "http", "b.example")}, "Wi-Fi", {}, {}},
        UnusedProxyCase{"DisabledServiceLeftOut",
                        {proxyOn("Office LAN", "https", "a.example", "Yes", true)},
                        "Wi-Fi",
                        {},
                        {}},
        // Discovery takes "Yes" exactly; anything else is off.
        UnusedProxyCase{"OnlyAnExactYesIsOn",
                        {proxyOn("Wi-Fi", "https", "a.example", "yes"),
                         proxyOn("Wi-Fi", "http", "b.example", "")},
                        "Ethernet",
                        {},
                        {}},
        UnusedProxyCase{"NoServiceChosen",
                        {proxyOn("Wi-Fi", "https", "a.example")},
                        "",
                        {},
                        {"the service Wi-Fi has its secure web proxy a.example:3128 on, which "
                         "kestrun does not use: it follows no service (why)"}},
        UnusedProxyCase{
            "PasswordMaskedAndIpv6Bracketed",
            {proxyOn("Wi-Fi", "https", "alice:s3cret@proxy"), proxyOn("Wi-Fi", "http", "fd00::1")},
            "Ethernet",
            {},
            {"the service Wi-Fi has its secure web proxy alice:xxxxx@proxy:3128 and "
             "its web proxy [fd00::1]:3128 on, which kestrun does not use: it follows "
             "Ethernet (why)"}}),
    CaseName());

TEST(ProbeExplainTest, ProxiesAreShownWithTheirPasswordMasked) {
    EXPECT_EQ(ProxyDisplay({"http", "alice:s3cret", "proxy.corp.example", 3128}),
              "http://alice:xxxxx@proxy.corp.example:3128");
    EXPECT_EQ(ProxyDisplay({"socks5", "", "[fd00::1]", 1080}), "socks5://[fd00::1]:1080");
    EXPECT_EQ(UnreadableProxy("HTTPS proxy", "http://alice:s3cret@proxy:port"),
              "the HTTPS proxy \"http://alice:xxxxx@proxy:port\" cannot be read as a proxy "
              "address: requests that would use it go direct");
    EXPECT_EQ(UnreadableProxy("HTTPS proxy", "proxy.corp.example:3128"), "");
    EXPECT_EQ(UnreadableProxy("HTTP proxy", ""), "");  // not set: nothing to read
}

TEST(ProbeExplainTest, TlsSetupAsTheAdminReadsIt) {
    LibcurlFacts mac{.versionNum = 0x074001,
                     .version = "7.64.1",
                     .sslVersion = "SecureTransport (LibreSSL/2.8.3)",
                     .httpsProxy = false,
                     .backend = TlsBackend::kSecureTransport};
    EXPECT_EQ(BackendName(mac), "Secure Transport");
    EXPECT_EQ(SecureTransportSelection(mac, true), "selected");
    EXPECT_EQ(TrustSource(mac), "the Mac's keychains and their trust settings");

    LibcurlFacts fallback{.versionNum = 0x080701,
                          .version = "8.7.1",
                          .sslVersion = "OpenSSL/3.0.13",
                          .httpsProxy = true,
                          .backend = TlsBackend::kLibcurlDefault,
                          .caFile = "/etc/ssl/cert.pem"};
    EXPECT_EQ(BackendName(fallback), "libcurl's default: OpenSSL/3.0.13");
    EXPECT_EQ(SecureTransportSelection(fallback, true), "could not be selected in libcurl 8.7.1");
    EXPECT_EQ(SecureTransportSelection(fallback, false), "not requested (not a macOS build)");
    EXPECT_EQ(TrustSource(fallback), "the CA file /etc/ssl/cert.pem");
    fallback.caFile.clear();
    EXPECT_EQ(TrustSource(fallback), "the default store of OpenSSL/3.0.13");
    fallback.caPath = "/etc/ssl/certs";
    EXPECT_EQ(TrustSource(fallback), "the CA directory /etc/ssl/certs");
}

Report sampleReport() {
    Report report;
    report.build = {.version = "0.1.0",
                    .commit = "abc",
                    .what = "kestrun-probe 0.1.0 (abc) any trusted signer, http and https",
                    .architecture = "arm64",
                    .httpsViaHttpProxy = false,
                    .teamId = "",
                    .httpsOnly = true,
                    .maxPackageBytes = 65536};
    report.system.facts.os = "macOS 14.5 (23F79)";
    report.proxy.services = {{.service = "Wi-Fi\x1b[2J", .hardwarePort = "Wi-Fi", .device = "en0"},
                             {.service = "Office VPN", .disabled = true}};
    report.proxy.exported = {{"http_proxy", "b:1"}, {"https_proxy", "a:1"}};
    report.problems = {{kStageQuery, "Get \"https://x/\": proxyconnect: refused"},
                       {kStageInstall, "bad \xff byte"}};
    return report;
}

TEST(ProbeRenderTest, TextIsAlignedAndEscaped) {
    // Values start two blanks after the longest label ("config directory"), in column 20.
    const std::string text = RenderText(sampleReport());
    const std::string indent(20, ' ');
    EXPECT_NE(text.find("\n  services          Wi-Fi\\x1b[2J: device en0\n" + indent +
                        "Office VPN: no device, disabled\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  exported          http_proxy=b:1\n" + indent + "https_proxy=a:1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  package limit     65536 bytes (64 KiB)\n"), std::string::npos);
    EXPECT_NE(text.find("\nquery: skipped (--no-query)\npackage: not checked (no --package)\n"
                        "wrapper: not checked (--status-file \"\")\nproblems\n  version query     "
                        "Get \"https://x/\": proxyconnect: "
                        "refused\n  installation      bad "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

/// The keys of `json` and of every object in it, as paths ("query.url"), with each value's
/// type: what a reader of the report relies on. The maps of variables, whose keys are the
/// variables', are not entered.
std::vector<std::string> shapeOf(const nlohmann::ordered_json& json, const std::string& at = "") {
    std::vector<std::string> shape;
    for (const auto& [key, value] : json.items()) {
        const std::string path = at + key;
        shape.push_back(path + ":" + value.type_name());
        const bool variables = key == "exported" || key == "environment" || key == "wrapper_sets";
        if (value.is_object() && !variables) {
            std::vector<std::string> inner = shapeOf(value, path + ".");
            shape.insert(shape.end(), inner.begin(), inner.end());
        }
    }
    return shape;
}

TEST(ProbeRenderTest, JsonKeepsItsShapeWhateverWasChecked) {
    Report skipped = sampleReport();
    skipped.wrapper.path.clear();  // --status-file ""
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(RenderJson(skipped));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"schema",
                                        "build",
                                        "system",
                                        "tls",
                                        "proxy",
                                        "pac",
                                        "query",
                                        "package",
                                        "wrapper",
                                        "problems"}));
    EXPECT_EQ(json["schema"], 1);
    for (const char* section : {"query", "package", "wrapper"}) {
        EXPECT_EQ(json[section]["checked"], false) << section;
    }
    for (const char* route : {"version_service", "package"}) {
        EXPECT_EQ(json["proxy"][route]["checked"], false) << route;
        EXPECT_EQ(json["pac"][route]["checked"], false) << route;
    }
    EXPECT_EQ(json["package"]["accepted"], false);
    EXPECT_TRUE(json["system"]["translated"].is_null());
    EXPECT_EQ(json["build"]["max_package_bytes"], 65536);
    EXPECT_EQ(json["proxy"]["services"][1]["disabled"], true);
    EXPECT_EQ(json["problems"][0],
              (nlohmann::ordered_json{{"stage", "version query"},
                                      {"message", "Get \"https://x/\": proxyconnect: refused"}}));
    // Text that is not UTF-8 does not stop the report.
    EXPECT_EQ(json["problems"][1]["message"], "bad \xef\xbf\xbd byte");

    Report checked = sampleReport();
    checked.query = QueryReport{
        .url = "https://v/", .statusText = "200 OK", .packageUrl = "https://f/p.pkg", .error = ""};
    checked.package =
        PackageReport{.path = "p.pkg", .status = "Status: no signature", .error = "refused"};
    checked.proxy.versionService = RouteReport{.url = "https://v/", .via = "direct", .error = ""};
    checked.proxy.package = RouteReport{.url = "https://f/p.pkg", .via = "direct", .error = ""};
    checked.proxy.wrapperSets = {{"NO_PROXY", ".corp.example"}};
    checked.wrapper = {.path = "/L/s", .found = true, .error = "", .result = {{"status", "11"}}};
    checked.pac.versionService = PacReport::Answer{"https://v/", "DIRECT", "", 1};
    checked.pac.package = PacReport::Answer{"https://f/", "", "no answer within 10 s", 10000};
    const nlohmann::ordered_json full = nlohmann::ordered_json::parse(RenderJson(checked));
    EXPECT_EQ(shapeOf(full), shapeOf(json));
    EXPECT_EQ(full["query"]["package_url"], "https://f/p.pkg");
    EXPECT_EQ(full["package"]["accepted"], false);
    EXPECT_EQ(full["proxy"]["wrapper_sets"]["NO_PROXY"], ".corp.example");
    EXPECT_EQ(full["wrapper"]["result"]["status"], "11");
    EXPECT_EQ(full["wrapper"]["result"]["class"], "");  // a key the file lacks
    for (const char* section :
         {"build", "system", "tls", "proxy", "pac", "query", "package", "wrapper"}) {
        EXPECT_EQ(full[section]["checked"], true) << section;
    }
}

struct SummaryCase : NamedCase {
    std::vector<Problem> problems;
    std::string line;  // without its line feed
};

class ProbeSummaryTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(ProbeSummaryTest, OneLineForAnInventory) {
    Report report = sampleReport();
    report.problems = GetParam().problems;
    const std::string summary = RenderSummary(report);
    EXPECT_EQ(summary, GetParam().line + "\n");
    EXPECT_LE(summary.size(), kSummaryBytes);
}

const std::string kLongStage = std::string(kStageQuery) + ": ";  // 15 bytes
/// A message that fills the line to `bytes` with "a", the line feed included.
std::string filling(size_t bytes) {
    return std::string(bytes - kLongStage.size() - 1, 'a');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeSummaryTest,
    testing::Values(
        SummaryCase{"NoProblem", {}, "ok"},
        SummaryCase{"TheFirstProblemOnly",
                    {{kStageProxy, "no active network device"}, {kStageQuery, "404"}},
                    "proxy discovery: no active network device"},
        SummaryCase{"ControlsEscaped",
                    {{kStageQuery, "a\nb\x1b[2J\xc2\x9b"}},
                    "version query: a\\x0ab\\x1b[2J\\xc2\\x9b"},
        // UTF-8 kept; a byte that starts no character escaped, so the line is UTF-8.
        SummaryCase{"Utf8KeptStrayBytesEscaped",
                    {{kStageQuery, "caf\xc3\xa9 \xff\xe9!"}},
                    "version query: caf\xc3\xa9 \\xff\\xe9!"},
        SummaryCase{"ExactlyFits", {{kStageQuery, filling(200)}}, kLongStage + filling(200)},
        SummaryCase{
            "OneByteOverIsCut", {{kStageQuery, filling(201)}}, kLongStage + filling(197) + "..."},
        // A character of two bytes that would straddle the cut goes whole.
        SummaryCase{"CutBeforeACharacter",
                    {{kStageQuery, filling(196) + "\xc3\xa9" + std::string(10, 'z')}},
                    kLongStage + filling(196) + "..."},
        SummaryCase{"CutAfterACharacter",
                    {{kStageQuery, filling(195) + "\xc3\xa9" + std::string(10, 'z')}},
                    kLongStage + filling(195) + "\xc3\xa9..."},
        // So does an escape.
        SummaryCase{"CutBeforeAnEscape",
                    {{kStageQuery, filling(195) + "\x1b" + "zzz"}},
                    kLongStage + filling(195) + "..."},
        SummaryCase{"FourByteCharacterAtTheCut",
                    {{kStageQuery, filling(194) + "\xf0\x9f\x94\x91" + std::string(10, 'z')}},
                    kLongStage + filling(194) + "..."}),
    CaseName());

// ---- the wrapper's status file ------------------------------------------------------------

struct StatusCase : NamedCase {
    std::string content;
    TextMap values;
};

class WrapperStatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(WrapperStatusTest, ReadsTheWrappersKeys) {
    EXPECT_EQ(ParseWrapperStatus(GetParam().content), GetParam().values);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrapperStatusTest,
    testing::Values(
        StatusCase{"AsTheWrapperWritesIt",
                   "time=2024-05-14T09:31:07Z\nrun=1715679067-9f3a2c1b\nstatus=11\n"
                   "class=download-transient\npanic=Get \"https://f/p\": x=y\nwhat=kestrun 0.1.0\n"
                   "note=\n",
                   {{"time", "2024-05-14T09:31:07Z"},
                    {"run", "1715679067-9f3a2c1b"},
                    {"status", "11"},
                    {"class", "download-transient"},
                    {"panic", "Get \"https://f/p\": x=y"},  // cut at the first "=" only
                    {"what", "kestrun 0.1.0"},
                    {"note", ""}}},
        StatusCase{"OtherKeysAndLinesLeftOut",
                   "status=0\nsecret=1\nno equals sign\n=x\nClass=y",
                   {{"status", "0"}}},
        // The inventory readers take the last value of a key.
        StatusCase{"LastValueWins", "status=1\nstatus=2", {{"status", "2"}}},
        StatusCase{"CarriageReturnKept", "class=x\r\n", {{"class", "x\r"}}},
        StatusCase{"Empty", "", {}}),
    CaseName());

TEST(ProbeRenderTest, JsonIsAsciiWithEveryOtherCharacterEscaped) {
    Report report = sampleReport();
    report.problems = {
        {kStageQuery,
         "proxy refused: \xc2\x9b"
         "31m"},  // U+009B, a C1 control
        {kStageQuery,
         "https://\xe2\x80\xae"
         "example.com/"},                                              // U+202E, an override
        {kStageQuery, "caf\xc3\xa9 \xf0\x9f\x94\x91 \x1b bad \xff"}};  // é, U+1F511, ESC, no UTF-8
    const std::string text = RenderJson(report);
    EXPECT_TRUE(std::all_of(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(text.find(R"("proxy refused: \u009b31m")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("https://\u202eexample.com/")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("caf\u00e9 \ud83d\udd11 \u001b bad \ufffd")"), std::string::npos)
        << text;
    // A reader gets the characters back.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(json["problems"][1]["message"],
              "https://\xe2\x80\xae"
              "example.com/");
}

// ---- what the probe shows of an address -------------------------------------------------

struct AddressCase : NamedCase {
    std::string address;
    std::vector<std::string_view> shownKeys;
    std::string shown;
};

class MaskAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(MaskAddressTest, ShowsNoSecret) {
    EXPECT_EQ(MaskAddress(GetParam().address, GetParam().shownKeys), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskAddressTest,
    testing::Values(
        AddressCase{"NothingSecret",
                    "https://files.example/Tarvex.pkg",
                    {},
                    "https://files.example/Tarvex.pkg"},
        AddressCase{"VersionQueryKeepsRealmAndOrganisation",
                    "https://v.example/api/?orgid=42&realm=prod&token=S3CRET",
                    kShownQueryKeys,
                    "https://v.example/api/?orgid=42&realm=prod&token=xxxxx"},
        AddressCase{"OtherAddressesShowNoValue",
                    "https://v.example/api/?orgid=42&realm=prod",
                    {},
                    "https://v.example/api/?orgid=xxxxx&realm=xxxxx"},
        AddressCase{"SignedPackageAddress",
                    "https://user:pw@files.example/Tarvex.pkg?X-Amz-Credential=AKIA%2F1&"
                    "X-Amz-Signature=abc123",
                    {},
                    "https://user:xxxxx@files.example/Tarvex.pkg?X-Amz-Credential=xxxxx&"
                    "X-Amz-Signature=xxxxx"},
        AddressCase{"UserNameAlone",
                    "https://tok3n@files.example/p.pkg",
                    {},
                    "https://xxxxx@files.example/p.pkg"},
        AddressCase{"EmptyPassword",
                    "https://user:@files.example/",
                    {},
                    "https://user:xxxxx@files.example/"},
        // The last "@" before the query ends the user information, whatever the password holds.
        AddressCase{"PasswordWithAtAndSlash",
                    "https://u:p@s/s@files.example/p.pkg",
                    {},
                    "https://u:xxxxx@files.example/p.pkg"},
        AddressCase{"AtInTheQueryIsAValue",
                    "https://files.example/p.pkg?mail=a@b.example",
                    {},
                    "https://files.example/p.pkg?mail=xxxxx"},
        AddressCase{"BarePieceEmptyPieceAndEmptyValue",
                    "https://f.example/p?S3CRET&&a=&realm=",
                    kShownQueryKeys,
                    "https://f.example/p?xxxxx&&a=xxxxx&realm="},
        // Keys are compared as written: another spelling of a shown key shows nothing.
        AddressCase{"KeysComparedAsWritten",
                    "https://v.example/?Realm=prod&re%61lm=prod",
                    kShownQueryKeys,
                    "https://v.example/?Realm=xxxxx&re%61lm=xxxxx"},
        AddressCase{"FragmentKept",
                    "https://f.example/p?sig=1#part",
                    {},
                    "https://f.example/p?sig=xxxxx#part"},
        AddressCase{"QuestionMarkInFragmentIsNoQuery",
                    "https://f.example/p#a?b=1",
                    {},
                    "https://f.example/p#a?b=1"},
        AddressCase{
            "NoScheme", "user:pw@files.example/p?k=v", {}, "user:xxxxx@files.example/p?k=xxxxx"},
        AddressCase{"Empty", "", {}, ""}),
    CaseName());

struct TextCase : NamedCase {
    std::string text;
    std::vector<AddressShown> known;
    std::string shown;
};

class MaskAddressesInTest : public testing::TestWithParam<TextCase> {};

TEST_P(MaskAddressesInTest, MasksEveryAddressInAText) {
    EXPECT_EQ(MaskAddressesIn(GetParam().text, GetParam().known), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskAddressesInTest,
    testing::Values(
        TextCase{"ErrorOfARequest",
                 R"(Get "https://u:pw@f.example/p.pkg?sig=S": dial tcp: refused)",
                 {},
                 R"(Get "https://u:xxxxx@f.example/p.pkg?sig=xxxxx": dial tcp: refused)"},
        TextCase{"TwoAddressesAndTextAround",
                 "stopped at https://a.example/?t=1 after http://b.example/x?k=2\nend",
                 {},
                 "stopped at https://a.example/?t=xxxxx after http://b.example/x?k=xxxxx\nend"},
        // A known address is replaced whole, a quote or a blank in it included.
        TextCase{"KnownAddressWithQuoteAndBlank",
                 R"(parse "https://f.example/a"b c?sig=S": invalid)",
                 {{R"(https://f.example/a"b c?sig=S)", "https://f.example/a\"b c?sig=xxxxx"}},
                 R"(parse "https://f.example/a"b c?sig=xxxxx": invalid)"},
        // The shown form of a known address is not masked again.
        TextCase{
            "KnownVersionAddressKeepsItsKeys",
            R"(Get "https://v.example/?orgid=42&realm=prod": 404)",
            {{"https://v.example/?orgid=42&realm=prod", "https://v.example/?orgid=42&realm=prod"}},
            R"(Get "https://v.example/?orgid=42&realm=prod": 404)"},
        TextCase{
            "SchemeAfterOtherText", "x1https://t@h.example/", {}, "x1https://xxxxx@h.example/"},
        TextCase{"NoAddress",
                 "Unable to get last agent version: 404 Not Found",
                 {},
                 "Unable to get last agent version: 404 Not Found"},
        TextCase{"NotAScheme", "a :// b", {}, "a :// b"}),
    CaseName());

struct ProxyValueCase : NamedCase {
    std::string value;
    std::string shown;
};

// The proxy values the probe shows go through discovery's own mask.
class MaskProxyValueTest : public testing::TestWithParam<ProxyValueCase> {};

TEST_P(MaskProxyValueTest, MasksTheUserInformation) {
    EXPECT_EQ(netproxy::MaskPassword(GetParam().value), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskProxyValueTest,
    testing::Values(
        ProxyValueCase{"HostPort", "proxy.corp.example:3128", "proxy.corp.example:3128"},
        ProxyValueCase{
            "Password", "http://alice:s3cret@proxy:3128", "http://alice:xxxxx@proxy:3128"},
        ProxyValueCase{
            "PasswordWithoutScheme", "alice:s3cret@proxy:3128", "alice:xxxxx@proxy:3128"},
        ProxyValueCase{"UserNameAlone", "http://tok3n@proxy:3128", "http://xxxxx@proxy:3128"},
        ProxyValueCase{"UserNameAloneWithoutScheme", "tok3n@proxy:3128", "xxxxx@proxy:3128"},
        // As a proxy value is read: the user information runs to the last "@".
        ProxyValueCase{"AtAndSlashInPassword",
                       "http://alice:p@s/s@proxy:3128",
                       "http://alice:xxxxx@proxy:3128"}),
    CaseName());

// ---- the configuration directory ----------------------------------------------------------

struct FileTypeCase : NamedCase {
    mode_t mode;
    std::string error;  // with the system's text for the errno the run's open meets
};

class ConfigFileTypeTest : public testing::TestWithParam<FileTypeCase> {};

TEST_P(ConfigFileTypeTest, TheErrorTheRunsWriteEndsWith) {
    EXPECT_EQ(ConfigFileTypeError(GetParam().mode, "/L/c/.f"), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ConfigFileTypeTest,
    testing::Values(
        FileTypeCase{"Regular", S_IFREG | 0644, ""},
        FileTypeCase{
            "SymbolicLink", S_IFLNK | 0777, "open /L/c/.f: " + std::string(std::strerror(ELOOP))},
        FileTypeCase{
            "Directory", S_IFDIR | 0755, "open /L/c/.f: " + std::string(std::strerror(EISDIR))},
        FileTypeCase{"Fifo", S_IFIFO | 0644, "open /L/c/.f: " + std::string(std::strerror(ENXIO))},
        FileTypeCase{
            "Socket", S_IFSOCK | 0755, "open /L/c/.f: " + std::string(std::strerror(ENXIO))},
        FileTypeCase{"CharacterDevice", S_IFCHR | 0666, "open /L/c/.f: not a regular file"},
        FileTypeCase{"BlockDevice", S_IFBLK | 0660, "open /L/c/.f: not a regular file"}),
    CaseName());

}  // namespace
}  // namespace kestrun::probe
