#include "probe/render.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent-installer/installer/installer.h"
#include "common/text.h"
#include "probe/explain.h"
#include "probe/wrapper_status.h"

namespace kestrun::probe {
namespace {

using Json = nlohmann::ordered_json;

/// A section of the text: its title and its labelled values (a value may take several lines),
/// or a note in their place ("skipped (--no-query)").
struct Section {
    std::string title;
    std::string note;
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;

    void add(std::string label, std::string value) {
        rows.push_back({std::move(label), {std::move(value)}});
    }
    void add(std::string label, std::vector<std::string> values) {
        if (values.empty()) values.push_back("none");
        rows.push_back({std::move(label), std::move(values)});
    }
};

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

std::string orNone(const std::string& value) {
    return value.empty() ? "none" : value;
}

std::vector<std::string> variableLines(const TextMap& variables) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : variables) lines.push_back(name + "=" + value);
    return lines;
}

std::string routeText(const RouteReport& route) {
    if (!route.error.empty()) return route.url + ": refused: " + route.error;
    return route.url + ": " + (route.via == "direct" ? "direct" : "through " + route.via);
}

std::string directoryText(const DirectoryFacts& directory) {
    return directory.path + ": " + directory.state +
           (directory.problem.empty() ? "" : ": " + directory.problem);
}

void buildRows(const Report& report, Section& build) {
    build.add("version", report.build.version);
    build.add("commit", report.build.commit);
    build.add("what", report.build.what);
    build.add("architecture", report.build.architecture);
    build.add("proxy rule", ProxyRule(report.build.httpsViaHttpProxy));
    build.add("package signer", report.build.teamId.empty()
                                    ? "any signature macOS trusts"
                                    : "a Developer ID of team " + report.build.teamId);
    build.add("https only", yesNo(report.build.httpsOnly));
    build.add("package limit", DescribeBytes(report.build.maxPackageBytes));
}

void systemRows(const Report& report, Section& system) {
    const SystemFacts& facts = report.system.facts;
    system.add("os", orNone(facts.os));
    system.add("hardware", orNone(facts.hardware));
    system.add("translated", facts.translated ? yesNo(*facts.translated) : "unknown");
    system.add("user", (facts.user.empty() ? "" : facts.user + " ") + "(uid " +
                           std::to_string(facts.uid) + ")");
    system.add("log directory", directoryText(report.system.logs));
    system.add("config directory", directoryText(report.system.config));
    system.add("leftovers", report.system.leftovers);
}

void tlsRows(const Report& report, Section& tls) {
    const TlsReport& tlsReport = report.tls;
    tls.add("libcurl", orNone(tlsReport.libcurl));
    tls.add("backend", tlsReport.backend);
    tls.add("secure transport", tlsReport.secureTransport);
    tls.add("trust", tlsReport.trust);
    tls.add("http/2", yesNo(tlsReport.http2));
    tls.add("https:// proxy", tlsReport.httpsProxyError.empty()
                                  ? "usable"
                                  : "unusable: " + tlsReport.httpsProxyError);
}

void proxyRows(const Report& report, Section& proxy) {
    const ProxyReport& proxyReport = report.proxy;
    std::vector<std::string> services;
    for (const netproxy::ServiceRecord& service : proxyReport.services) {
        std::string line = service.service.empty() ? "(no name)" : service.service;
        line += service.device.empty() ? ": no device" : ": device " + service.device;
        if (service.disabled) line += ", disabled";
        services.push_back(std::move(line));
    }
    proxy.add("services", std::move(services));
    proxy.add("active device", orNone(proxyReport.activeDevice));
    proxy.add("chosen service",
              (proxyReport.chosenService.empty() ? "none" : proxyReport.chosenService) + " (" +
                  proxyReport.reason + ")");
    proxy.add("exported", variableLines(proxyReport.exported));
    proxy.add("environment", variableLines(proxyReport.environment));
    proxy.add("wrapper sets", variableLines(proxyReport.wrapperSets));
    proxy.add("version service", proxyReport.versionService ? routeText(*proxyReport.versionService)
                                                            : "unknown (no realm given)");
    if (proxyReport.package) proxy.add("package", routeText(*proxyReport.package));
}

std::string pacAnswerText(const PacReport::Answer& found) {
    return found.asked + ": " +
           (found.error.empty() ? "\"" + found.answer + "\"" : "no answer: " + found.error) + " (" +
           std::to_string(found.millis) + " ms)";
}

void pacRows(const Report& report, Section& pac) {
    const PacReport& pacReport = report.pac;
    if (!pacReport.scutilRead) {
        pac.note = "none (scutil --proxy gave nothing)";
        return;
    }
    pac.add("scutil",
            std::vector<std::string>{"ProxyAutoConfigEnable " + orNone(pacReport.enable),
                                     "ProxyAutoConfigURLString " + orNone(pacReport.url),
                                     "ProxyAutoDiscoveryEnable " + orNone(pacReport.autoDiscovery),
                                     "FallBackAllowed " + orNone(pacReport.fallBackAllowed)});
    pac.add("state", pacReport.state + (pacReport.reason.empty() ? "" : ": " + pacReport.reason));
    if (pacReport.fetched) {
        pac.add("script",
                std::to_string(pacReport.size) + " bytes" +
                    (pacReport.loadMillis < 0
                         ? ""
                         : ", loaded in " + std::to_string(pacReport.loadMillis) + " ms"));
    }
    for (const auto& [label, answer] : {std::pair{"version service", &pacReport.versionService},
                                        std::pair{"package", &pacReport.package}}) {
        if (*answer) pac.add(label, pacAnswerText(**answer));
    }
}

void queryRows(const Report& report, Section& query) {
    if (!report.query) {
        query.note = "skipped (--no-query)";
        return;
    }
    if (!report.query->url.empty()) query.add("address", report.query->url);
    if (!report.query->statusText.empty()) query.add("status", report.query->statusText);
    if (report.query->error.empty()) {
        query.add("package address", report.query->packageUrl);
    } else {
        query.add("error", report.query->error);
    }
}

void packageRows(const Report& report, Section& package) {
    if (!report.package) {
        package.note = "not checked (no --package)";
        return;
    }
    package.add("path", report.package->path);
    package.add("status", orNone(report.package->status));
    package.add("verdict",
                report.package->error.empty() ? "accepted" : "refused: " + report.package->error);
}

void wrapperRows(const Report& report, Section& wrapper) {
    const WrapperReport& wrapperReport = report.wrapper;
    if (wrapperReport.path.empty()) {
        wrapper.note = "not checked (--status-file \"\")";
    } else if (!wrapperReport.found) {
        wrapper.note = "no run recorded (no " + wrapperReport.path + ")";
    } else {
        wrapper.add("status file", wrapperReport.path);
        if (!wrapperReport.error.empty()) {
            wrapper.add("error", wrapperReport.error);
            return;
        }
        for (std::string_view key : kWrapperStatusKeys) {
            wrapper.add(std::string(key),
                        orNone(ValueOrEmpty(wrapperReport.result, std::string(key))));
        }
    }
}

void problemRows(const Report& report, Section& problems) {
    if (report.problems.empty()) problems.note = "none";
    for (const Problem& found : report.problems) problems.add(found.stage, found.message);
}

/// The text's sections in their order: each title and the function that fills it in.
using FillSection = void (*)(const Report&, Section&);
constexpr std::pair<const char*, FillSection> kTextSections[] = {
    {"build", buildRows},     {"system", systemRows},   {"tls", tlsRows},
    {"proxy", proxyRows},     {"pac", pacRows},         {"query", queryRows},
    {"package", packageRows}, {"wrapper", wrapperRows}, {"problems", problemRows},
};

std::vector<Section> sections(const Report& report) {
    std::vector<Section> out;
    for (const auto& [title, fill] : kTextSections) {
        fill(report, out.emplace_back(Section{title, {}, {}}));
    }
    return out;
}

Json routeJson(const std::optional<RouteReport>& route) {
    const RouteReport shown = route.value_or(RouteReport{});
    return {{"checked", route.has_value()},
            {"url", shown.url},
            {"via", shown.via},
            {"error", shown.error}};
}

Json directoryJson(const DirectoryFacts& directory) {
    return {{"path", directory.path}, {"state", directory.state}, {"problem", directory.problem}};
}

Json buildJson(const Report& report) {
    const BuildFacts& build = report.build;
    return {{"checked", true},
            {"version", build.version},
            {"commit", build.commit},
            {"what", build.what},
            {"architecture", build.architecture},
            {"https_via_http_proxy", build.httpsViaHttpProxy},
            {"team_id", build.teamId},
            {"https_only", build.httpsOnly},
            {"max_package_bytes", build.maxPackageBytes}};
}

Json systemJson(const Report& report) {
    const SystemFacts& facts = report.system.facts;
    return {{"checked", true},
            {"os", facts.os},
            {"hardware", facts.hardware},
            {"translated", facts.translated ? Json(*facts.translated) : Json(nullptr)},
            {"user", facts.user},
            {"uid", facts.uid},
            {"log_directory", directoryJson(report.system.logs)},
            {"config_directory", directoryJson(report.system.config)},
            {"leftovers", report.system.leftovers}};
}

Json tlsJson(const Report& report) {
    const TlsReport& tls = report.tls;
    return {{"checked", true},
            {"libcurl", tls.libcurl},
            {"ssl", tls.sslVersion},
            {"backend", tls.backend},
            {"secure_transport", tls.secureTransport},
            {"trust", tls.trust},
            {"http2", tls.http2},
            {"https_proxy_usable", tls.httpsProxyError.empty()},
            {"https_proxy_error", tls.httpsProxyError}};
}

Json proxyJson(const Report& report) {
    const ProxyReport& proxy = report.proxy;
    Json services = Json::array();
    for (const netproxy::ServiceRecord& service : proxy.services) {
        services.push_back({{"name", service.service},
                            {"hardware_port", service.hardwarePort},
                            {"device", service.device},
                            {"disabled", service.disabled}});
    }
    return {{"checked", true},
            {"services", std::move(services)},
            {"active_device", proxy.activeDevice},
            {"chosen_service", proxy.chosenService},
            {"reason", proxy.reason},
            {"exported", proxy.exported},
            {"environment", proxy.environment},
            {"wrapper_sets", Json(proxy.wrapperSets)},
            {"version_service", routeJson(proxy.versionService)},
            {"package", routeJson(proxy.package)}};
}

Json pacAnswerJson(const std::optional<PacReport::Answer>& answer) {
    const PacReport::Answer shown = answer.value_or(PacReport::Answer{});
    return {{"checked", answer.has_value()},
            {"asked", shown.asked},
            {"answer", shown.answer},
            {"error", shown.error},
            {"ms", shown.millis}};
}

Json pacJson(const Report& report) {
    const PacReport& pac = report.pac;
    return {{"checked", true},
            {"scutil_read", pac.scutilRead},
            {"enable", pac.enable},
            {"url", pac.url},
            {"auto_discovery", pac.autoDiscovery},
            {"fallback_allowed", pac.fallBackAllowed},
            {"state", pac.state},
            {"reason", pac.reason},
            {"fetched", pac.fetched},
            {"size", pac.size},
            {"load_ms", pac.loadMillis},
            {"version_service", pacAnswerJson(pac.versionService)},
            {"package", pacAnswerJson(pac.package)}};
}

Json queryJson(const Report& report) {
    const QueryReport query = report.query.value_or(QueryReport{});
    return {{"checked", report.query.has_value()},
            {"url", query.url},
            {"status", query.statusText},
            {"package_url", query.packageUrl},
            {"error", query.error}};
}

Json packageJson(const Report& report) {
    const PackageReport package = report.package.value_or(PackageReport{});
    return {{"checked", report.package.has_value()},
            {"path", package.path},
            {"status", package.status},
            {"accepted", report.package.has_value() && package.error.empty()},
            {"error", package.error}};
}

Json wrapperJson(const Report& report) {
    const WrapperReport& wrapper = report.wrapper;
    Json result = Json::object();
    for (std::string_view key : kWrapperStatusKeys) {
        result[std::string(key)] = ValueOrEmpty(wrapper.result, std::string(key));
    }
    return {{"checked", !wrapper.path.empty()},
            {"status_file", wrapper.path},
            {"found", wrapper.found},
            {"error", wrapper.error},
            {"result", std::move(result)}};
}

Json problemsJson(const Report& report) {
    Json problems = Json::array();
    for (const Problem& found : report.problems) {
        problems.push_back({{"stage", found.stage}, {"message", found.message}});
    }
    return problems;
}

/// The JSON's keys after "schema", in their order, and the function that gives each value.
using SectionJson = Json (*)(const Report&);
constexpr std::pair<const char*, SectionJson> kJsonSections[] = {
    {"build", buildJson},     {"system", systemJson},   {"tls", tlsJson},
    {"proxy", proxyJson},     {"pac", pacJson},         {"query", queryJson},
    {"package", packageJson}, {"wrapper", wrapperJson}, {"problems", problemsJson},
};

}  // namespace

std::string RenderText(const Report& report) {
    const std::vector<Section> all = sections(report);
    size_t width = 0;
    for (const Section& section : all) {
        for (const auto& [label, values] : section.rows) width = std::max(width, label.size());
    }
    std::string text;
    for (const Section& section : all) {
        text += section.title + (section.note.empty() ? "" : ": " + section.note) + "\n";
        for (const auto& [label, values] : section.rows) {
            std::string head = "  " + label + std::string(width - label.size() + 2, ' ');
            for (const std::string& value : values) {
                text += head + EscapeControlBytes(value) + "\n";
                head.assign(head.size(), ' ');
            }
        }
    }
    return text;
}

std::string RenderJson(const Report& report) {
    // Every section is an object of the same keys whatever was checked: "checked" says
    // whether the probe looked, and a section it did not look at has its empty values.
    Json json;
    json["schema"] = kJsonSchema;
    for (const auto& [key, value] : kJsonSections) json[key] = value(report);
    // ASCII only: every other character as "\uXXXX" (a pair of them above U+FFFF), so that
    // no reader shows a C1 control or a bidirectional override raw; bytes that are not UTF-8
    // become U+FFFD.
    return json.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

std::string RenderSummary(const Report& report) {
    if (report.problems.empty()) return "ok\n";
    const Problem& first = report.problems.front();
    const std::string text = first.stage + ": " + first.message;
    // The line as whole pieces (a character, or the escape of one), so that a cut falls
    // between two of them.
    std::vector<std::string> pieces;
    for (size_t i = 0; i < text.size();) {
        const size_t length = std::max<size_t>(1, Utf8CharLength(std::string_view(text).substr(i)));
        const std::string character = text.substr(i, length);
        std::string piece = EscapeControlBytes(character);
        if (length == 1 && static_cast<unsigned char>(character[0]) >= 0x80 && piece == character) {
            // A byte that starts no UTF-8 character: an inventory may refuse the line for it.
            static constexpr char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(character[0]);
            piece = std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0x0f];
        }
        pieces.push_back(std::move(piece));
        i += length;
    }
    static constexpr std::string_view kCut = "...";
    std::string line;
    size_t total = 0;
    for (const std::string& piece : pieces) total += piece.size();
    // The line feed counts: kSummaryBytes - 1 bytes of text at most.
    const bool cut = total > kSummaryBytes - 1;
    const size_t room = kSummaryBytes - 1 - (cut ? kCut.size() : 0);
    for (const std::string& piece : pieces) {
        if (line.size() + piece.size() > room) break;
        line += piece;
    }
    if (cut) line += kCut;
    return line + "\n";
}

}  // namespace kestrun::probe
