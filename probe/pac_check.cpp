#include "probe/pac_check.h"

#include <chrono>
#include <utility>

#include "agent-installer/installer/proxy_auto_config.h"
#include "netproxy/scutil.h"

namespace kestrun::probe {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

PacLook LookAtPac(const netproxy::ProxyDiscovery& discovery, const ProxyEnvironment& proxies,
                  std::shared_ptr<PacAnswers> answers, const ToolRunner& runTool) {
    PacLook look;
    PacReport& pac = look.report;
    const netproxy::ScutilProxy scutil = netproxy::ProxyGetScutil(runTool);
    pac.scutilRead = scutil.read;
    pac.enable = scutil.proxyAutoConfigEnable;
    pac.url =
        scutil.proxyAutoConfigUrl.empty() ? "" : netproxy::MaskUrlQuery(scutil.proxyAutoConfigUrl);
    pac.autoDiscovery = scutil.proxyAutoDiscoveryEnable;
    pac.fallBackAllowed = scutil.fallBackAllowed;
    const netproxy::PacChoice choice = netproxy::ChoosePac(scutil);
    using Kind = netproxy::PacChoice::Kind;
    auto problem = [&look](std::string message) {
        look.problems.push_back({kStageProxy, std::move(message)});
    };
    pac.state = "none";
    if (choice.kind == Kind::kNone) return look;

    if (!PacMayApply(discovery, proxies)) {
        pac.state = "not asked";
        pac.reason = discovery.variables.empty()
                         ? "a proxy variable names a proxy, which the run follows"
                         : "the service kestrun follows has a manual proxy on, which the run "
                           "follows";
        if (!discovery.variables.empty() && choice.kind != Kind::kWpad) {
            problem("a manual proxy and the proxy auto-configuration " + pac.url +
                    " are both on: kestrun follows the manual proxy, the Mac's own apps the "
                    "proxy auto-configuration");
        }
        return look;
    }
    // Why the PAC at hand cannot be used: the run then goes direct, or ends when the Mac
    // forbids a direct connection.
    auto cannotUse = [&](const std::string& reason) {
        pac.state = "not used";
        pac.reason = reason;
        problem(choice.fallBackAllowed
                    ? "proxy auto-configuration " + pac.url + " cannot be used (" + reason +
                          "): kestrun connects directly"
                    : PacForbidsDirect(choice.url, reason));
    };
    if (choice.kind == Kind::kWpad) {
        pac.state = "WPAD only";
        problem(
            "proxy auto-discovery (WPAD) is on for this Mac and no proxy auto-configuration "
            "address is set: kestrun does not use WPAD and connects directly");
        return look;
    }
    if (choice.kind == Kind::kNotUsed) {
        cannotUse(choice.reason);
        return look;
    }
    LoadedPac loaded = LoadPac(discovery, choice.url);
    pac.fetched = loaded.fetched;
    pac.size = loaded.size;
    if (!loaded.error.empty()) {
        cannotUse(loaded.error);
        return look;
    }
    pac.loadMillis = loaded.loadTime.count();
    std::shared_ptr<netproxy::PacEvaluator> evaluator = std::move(loaded.evaluator);
    pac.state = "used";
    // Each address asked once, as the run asks; a failed answer sends every later request direct
    // (or fails it where the Mac forbids a direct connection), as in the run.
    const bool fallBackAllowed = choice.fallBackAllowed;
    const std::string url = choice.url;
    look.finder = [evaluator, answers, fallBackAllowed, url](const std::string& asked,
                                                             const std::string& host) -> PacLookup {
        std::vector<PacReport::Answer>& all = answers->asked;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].asked == asked && all[i].error.empty()) {
                answers->last = i;
                return {all[i].answer, ""};
            }
        }
        for (const PacReport::Answer& known : all) {
            if (!known.error.empty()) {
                answers->last.reset();
                return fallBackAllowed ? PacLookup{"DIRECT", ""}
                                       : PacLookup{"", PacForbidsDirect(url, known.error)};
            }
        }
        const Clock::time_point asking = Clock::now();
        netproxy::PacAnswer answer = evaluator->Find(asked, host);
        all.push_back({asked, answer.answer, answer.error, millisSince(asking)});
        answers->last = all.size() - 1;
        if (answer.error.empty()) return {std::move(answer.answer), ""};
        return fallBackAllowed ? PacLookup{"DIRECT", ""}
                               : PacLookup{"", PacForbidsDirect(url, answer.error)};
    };
    return look;
}

}  // namespace kestrun::probe
