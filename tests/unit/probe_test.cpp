// The probe's own decisions: its command line, how it explains a proxy choice and a TLS setup,
// and the two forms of its report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "probe/command_line.h"
#include "probe/explain.h"
#include "probe/render.h"
#include "probe/report.h"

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

}  // namespace
}  // namespace kestrun::probe
