#include "probe/render.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agent-installer/installer/installer.h"
#include "common/text.h"
#include "probe/explain.h"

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

std::vector<Section> sections(const Report& report) {
    std::vector<Section> out;

    Section& build = out.emplace_back(Section{"build", {}, {}});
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

    const SystemFacts& facts = report.system.facts;
    Section& system = out.emplace_back(Section{"system", {}, {}});
    system.add("os", orNone(facts.os));
    system.add("hardware", orNone(facts.hardware));
    system.add("translated", facts.translated ? yesNo(*facts.translated) : "unknown");
    system.add("user", (facts.user.empty() ? "" : facts.user + " ") + "(uid " +
                           std::to_string(facts.uid) + ")");
    system.add("log directory", directoryText(report.system.logs));
    system.add("config directory", directoryText(report.system.config));
    system.add("leftovers", report.system.leftovers);

    const TlsReport& tlsReport = report.tls;
    Section& tls = out.emplace_back(Section{"tls", {}, {}});
    tls.add("libcurl", orNone(tlsReport.libcurl));
    tls.add("backend", tlsReport.backend);
    tls.add("secure transport", tlsReport.secureTransport);
    tls.add("trust", tlsReport.trust);
    tls.add("http/2", yesNo(tlsReport.http2));
    tls.add("https:// proxy", tlsReport.httpsProxyError.empty()
                                  ? "usable"
                                  : "unusable: " + tlsReport.httpsProxyError);

    const ProxyReport& proxyReport = report.proxy;
    Section& proxy = out.emplace_back(Section{"proxy", {}, {}});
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
    proxy.add("version service", proxyReport.versionService ? routeText(*proxyReport.versionService)
                                                            : "unknown (no realm given)");
    if (proxyReport.package) proxy.add("package", routeText(*proxyReport.package));

    Section& query = out.emplace_back(Section{"query", {}, {}});
    if (!report.query) {
        query.note = "skipped (--no-query)";
    } else {
        if (!report.query->url.empty()) query.add("address", report.query->url);
        if (!report.query->statusText.empty()) query.add("status", report.query->statusText);
        if (report.query->error.empty()) {
            query.add("package address", report.query->packageUrl);
        } else {
            query.add("error", report.query->error);
        }
    }

    Section& package = out.emplace_back(Section{"package", {}, {}});
    if (!report.package) {
        package.note = "not checked (no --package)";
    } else {
        package.add("path", report.package->path);
        package.add("status", orNone(report.package->status));
        package.add("verdict", report.package->error.empty() ? "accepted"
                                                             : "refused: " + report.package->error);
    }

    Section& problems = out.emplace_back(Section{"problems", {}, {}});
    if (report.problems.empty()) problems.note = "none";
    for (const Problem& found : report.problems) problems.add(found.stage, found.message);
    return out;
}

Json routeJson(const std::optional<RouteReport>& route) {
    if (!route) return nullptr;
    return {{"url", route->url}, {"via", route->via}, {"error", route->error}};
}

Json directoryJson(const DirectoryFacts& directory) {
    return {{"path", directory.path}, {"state", directory.state}, {"problem", directory.problem}};
}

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
    Json json;
    const BuildFacts& build = report.build;
    json["build"] = {{"version", build.version},
                     {"commit", build.commit},
                     {"what", build.what},
                     {"architecture", build.architecture},
                     {"https_via_http_proxy", build.httpsViaHttpProxy},
                     {"team_id", build.teamId},
                     {"https_only", build.httpsOnly},
                     {"max_package_bytes", build.maxPackageBytes}};
    const SystemFacts& facts = report.system.facts;
    json["system"] = {{"os", facts.os},
                      {"hardware", facts.hardware},
                      {"translated", facts.translated ? Json(*facts.translated) : Json(nullptr)},
                      {"user", facts.user},
                      {"uid", facts.uid},
                      {"log_directory", directoryJson(report.system.logs)},
                      {"config_directory", directoryJson(report.system.config)},
                      {"leftovers", report.system.leftovers}};
    const TlsReport& tls = report.tls;
    json["tls"] = {{"libcurl", tls.libcurl},
                   {"ssl", tls.sslVersion},
                   {"backend", tls.backend},
                   {"secure_transport", tls.secureTransport},
                   {"trust", tls.trust},
                   {"http2", tls.http2},
                   {"https_proxy_usable", tls.httpsProxyError.empty()},
                   {"https_proxy_error", tls.httpsProxyError}};
    const ProxyReport& proxy = report.proxy;
    Json services = Json::array();
    for (const netproxy::ServiceRecord& service : proxy.services) {
        services.push_back({{"name", service.service},
                            {"hardware_port", service.hardwarePort},
                            {"device", service.device},
                            {"disabled", service.disabled}});
    }
    json["proxy"] = {{"services", std::move(services)},
                     {"active_device", proxy.activeDevice},
                     {"chosen_service", proxy.chosenService},
                     {"reason", proxy.reason},
                     {"exported", proxy.exported},
                     {"environment", proxy.environment},
                     {"version_service", routeJson(proxy.versionService)},
                     {"package", routeJson(proxy.package)}};
    if (report.query) {
        json["query"] = {{"url", report.query->url},
                         {"status", report.query->statusText},
                         {"package_url", report.query->packageUrl},
                         {"error", report.query->error}};
    } else {
        json["query"] = nullptr;
    }
    if (report.package) {
        json["package"] = {{"path", report.package->path},
                           {"status", report.package->status},
                           {"accepted", report.package->error.empty()},
                           {"error", report.package->error}};
    } else {
        json["package"] = nullptr;
    }
    Json problems = Json::array();
    for (const Problem& found : report.problems) {
        problems.push_back({{"stage", found.stage}, {"message", found.message}});
    }
    json["problems"] = std::move(problems);
    // ASCII only: every other character as "\uXXXX" (a pair of them above U+FFFF), so that
    // no reader shows a C1 control or a bidirectional override raw; bytes that are not UTF-8
    // become U+FFFD.
    return json.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

}  // namespace kestrun::probe
