#include "agent-installer/installer/proxy_auto_config.h"

#include <chrono>
#include <utility>

#include "agent-installer/installer/build_settings.h"
#include "common/fatal.h"
#include "common/output.h"
#include "http/http_client.h"
#include "netproxy/scutil.h"

namespace kestrun {
namespace {

constexpr std::string_view kScriptTooLarge = "the script is larger than 1 MiB";

/// The client's errors name the address as `Get "<url>": ...`; the address is shown masked.
std::string maskedGetError(const std::string& error) {
    static constexpr std::string_view kOpen = "Get \"";
    if (!error.starts_with(kOpen)) return error;
    const size_t close = error.find("\": ", kOpen.size());
    if (close == std::string::npos) return error;
    return std::string(kOpen) +
           netproxy::MaskUrlQuery(
               std::string_view(error).substr(kOpen.size(), close - kOpen.size())) +
           error.substr(close);
}

std::string notUsedLine(const std::string& url, const std::string& reason) {
    return "Proxy auto-configuration " + netproxy::MaskUrlQuery(url) + " not used: " + reason +
           "; connecting directly";
}

constexpr std::string_view kWpadLine =
    "Proxy auto-discovery (WPAD) is on for this Mac; kestrun does not use it; connecting directly";

/// A PAC at `url` cannot be used for `reason`: the run goes direct after saying so, or ends when
/// the Mac forbids a direct connection.
void cannotUse(const netproxy::PacChoice& choice, const std::string& reason) {
    if (!choice.fallBackAllowed) Fatal(PacForbidsDirect(choice.url, reason));
    Log(notUsedLine(choice.url, reason));
}

}  // namespace

PacScript FetchPacScript(const std::string& url) {
    HttpLimits limits;
    limits.overall = std::chrono::seconds(30);
    // No proxy settings: the script's server is often on loopback or the local network.
    const SchemePolicy schemes = kRequestSchemes == SchemePolicy::kHttpsOnly
                                     ? SchemePolicy::kHttpsOrLoopbackHttp
                                     : SchemePolicy::kHttpAndHttps;
    HttpClient client(limits, ProxyEnvironment{}, schemes);
    PacScript script;
    HttpOutcome outcome = client.Get(
        url, [](const StatusLine& head) { return head.code == 200; },
        [&script](std::string_view piece) -> std::string {
            if (piece.size() > kMaxPacScriptBytes - script.text.size()) {
                return std::string(kScriptTooLarge);
            }
            script.text.append(piece);
            return {};
        });
    if (!outcome.error.empty()) {
        script.error = maskedGetError(outcome.error);
    } else if (outcome.head.code != 200) {
        script.error = "the server answered " + outcome.head.statusText;
    } else if (!outcome.bodyError.empty()) {
        script.error = outcome.bodyError == kScriptTooLarge
                           ? outcome.bodyError
                           : "the script was cut short: " + maskedGetError(outcome.bodyError);
    }
    if (!script.error.empty()) script.text.clear();
    return script;
}

std::string PacForbidsDirect(const std::string& url, const std::string& reason) {
    return "proxy auto-configuration " + netproxy::MaskUrlQuery(url) + " cannot be used (" +
           reason + "), and this Mac does not allow a direct connection";
}

bool PacMayApply(const netproxy::ProxyDiscovery& discovery, const ProxyEnvironment& proxies) {
    return discovery.variables.empty() && proxies.httpsProxy.empty() && proxies.httpProxy.empty();
}

LoadedPac LoadPac(const netproxy::ProxyDiscovery& discovery, const std::string& url) {
    LoadedPac pac;
    std::string error;
    pac.evaluator = netproxy::PacEvaluator::Start(PacHostFactsOf(discovery), error);
    if (!pac.evaluator) {
        pac.error = "the script evaluator could not be started: " + error;
        return pac;
    }
    PacScript script = FetchPacScript(url);
    if (!script.error.empty()) {
        pac.error = std::move(script.error);
    } else {
        pac.fetched = true;
        pac.size = script.text.size();
        const auto loading = std::chrono::steady_clock::now();
        pac.error = pac.evaluator->Load(script.text);
        pac.loadTime = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - loading);
    }
    if (!pac.error.empty()) pac.evaluator.reset();
    return pac;
}

RunPac::RunPac(std::string url, bool fallBackAllowed,
               std::unique_ptr<netproxy::PacEvaluator> evaluator)
    : url_(std::move(url)), fallBackAllowed_(fallBackAllowed), evaluator_(std::move(evaluator)) {}

std::shared_ptr<RunPac> RunPac::SetUp(const netproxy::ProxyDiscovery& discovery,
                                      const ProxyEnvironment& proxies, const ToolRunner& runTool) {
    if (!PacMayApply(discovery, proxies)) return nullptr;
    const netproxy::PacChoice choice = netproxy::ChoosePac(netproxy::ProxyGetScutil(runTool));
    using Kind = netproxy::PacChoice::Kind;
    if (choice.kind == Kind::kNone) return nullptr;
    if (choice.kind != Kind::kUse) {
        if (choice.kind == Kind::kNotUsed) cannotUse(choice, choice.reason);
        if (choice.wpad) Log(kWpadLine);
        return nullptr;
    }
    LoadedPac pac = LoadPac(discovery, choice.url);
    if (!pac.error.empty()) {
        cannotUse(choice, pac.error);
        return nullptr;
    }
    Log("Proxy auto-configuration: " + netproxy::MaskUrlQuery(choice.url));
    return std::make_shared<RunPac>(choice.url, choice.fallBackAllowed, std::move(pac.evaluator));
}

PacLookup RunPac::Find(const std::string& url, const std::string& host) {
    if (failed_) return {"DIRECT", ""};
    if (auto known = answers_.find(url); known != answers_.end()) return {known->second, ""};
    netproxy::PacAnswer answer = evaluator_->Find(url, host);
    if (!answer.error.empty()) {
        if (!fallBackAllowed_) return {"", PacForbidsDirect(url_, answer.error)};
        Log(notUsedLine(url_, answer.error));
        failed_ = true;
        evaluator_.reset();
        return {"DIRECT", ""};
    }
    answers_[url] = answer.answer;
    return {std::move(answer.answer), ""};
}

netproxy::PacHostFacts PacHostFactsOf(const netproxy::ProxyDiscovery& discovery) {
    netproxy::PacHostFacts facts;
    facts.myAddresses = discovery.activeAddresses;
    for (const std::string& address : discovery.activeAddresses) {
        if (address.find(':') == std::string::npos) {
            facts.myIpAddress = address;
            break;
        }
    }
    return facts;
}

}  // namespace kestrun
