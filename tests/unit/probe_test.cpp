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
    EXPECT_TRUE(line.json);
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

TEST(ProbeExplainTest, ChoiceReason) {
    const std::vector<netproxy::ProxySetting> wifi = {
        {.service = "Wi-Fi", .protocol = "https", .device = "en0"}};
    EXPECT_EQ(ChoiceReason("en0", wifi), "the first enabled service on the active device en0");
    EXPECT_EQ(ChoiceReason("en0", {}), "no enabled service on the active device en0");
    EXPECT_EQ(ChoiceReason("", wifi),
              "no active device: the first enabled service without a device");
    EXPECT_EQ(ChoiceReason("", {}), "no active device, and no enabled service without a device");
}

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
                        "problems\n  version query     Get \"https://x/\": proxyconnect: "
                        "refused\n  installation      bad "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(ProbeRenderTest, JsonHasTheSevenKeysInOrder) {
    Report report = sampleReport();
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(RenderJson(report));
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "build", "system", "tls", "proxy", "query", "package", "problems"}));
    EXPECT_TRUE(json["query"].is_null());
    EXPECT_TRUE(json["package"].is_null());
    EXPECT_TRUE(json["system"]["translated"].is_null());
    EXPECT_EQ(json["build"]["max_package_bytes"], 65536);
    EXPECT_EQ(json["proxy"]["services"][1]["disabled"], true);
    EXPECT_EQ(json["problems"][0],
              (nlohmann::ordered_json{{"stage", "version query"},
                                      {"message", "Get \"https://x/\": proxyconnect: refused"}}));
    // Text that is not UTF-8 does not stop the report.
    EXPECT_EQ(json["problems"][1]["message"], "bad \xef\xbf\xbd byte");

    report.query = QueryReport{
        .url = "https://v/", .statusText = "200 OK", .packageUrl = "https://f/p.pkg", .error = ""};
    report.package =
        PackageReport{.path = "p.pkg", .status = "Status: no signature", .error = "refused"};
    json = nlohmann::ordered_json::parse(RenderJson(report));
    EXPECT_EQ(json["query"]["package_url"], "https://f/p.pkg");
    EXPECT_EQ(json["package"]["accepted"], false);
}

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
