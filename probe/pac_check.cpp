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

/// A finder that asks `evaluator` each address once, as the run does: a failed answer sends
/// every later request direct (or fails it where the Mac forbids a direct connection).
PacFinder recordingFinder(std::shared_ptr<netproxy::PacEvaluator> evaluator,
                          std::shared_ptr<PacAnswers> answers, bool fallBackAllowed,
                          std::string url) {
    return [evaluator, answers, fallBackAllowed, url](const std::string& asked,
                                                      const std::string& host) -> PacLookup {
        auto failed = [&](const std::string& error) {
            return fallBackAllowed ? PacLookup{"DIRECT", ""}
                                   : PacLookup{"", PacForbidsDirect(url, error)};
        };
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
                return failed(known.error);
            }
        }
        const Clock::time_point asking = Clock::now();
        netproxy::PacAnswer answer = evaluator->Find(asked, host);
        all.push_back({asked, answer.answer, answer.error, millisSince(asking)});
        answers->last = all.size() - 1;
        if (answer.error.empty()) return {std::move(answer.answer), ""};
        return failed(answer.error);
    };
}

void copyScutilKeys(const netproxy::ScutilProxy& scutil, PacReport& pac) {
    pac.scutilRead = scutil.read;
    pac.enable = scutil.proxyAutoConfigEnable;
    pac.url =
        scutil.proxyAutoConfigUrl.empty() ? "" : netproxy::MaskUrlQuery(scutil.proxyAutoConfigUrl);
    pac.autoDiscovery = scutil.proxyAutoDiscoveryEnable;
    pac.fallBackAllowed = scutil.fallBackAllowed;
}

/// The look when the run would not ask the PAC: a proxy variable or a manual proxy wins.
void notAsked(const netproxy::ProxyDiscovery& discovery, const netproxy::PacChoice& choice,
              PacLook& look) {
    PacReport& pac = look.report;
    pac.state = "not asked";
    if (discovery.variables.empty()) {
        pac.reason = "a proxy variable names a proxy, which the run follows";
        return;
    }
    pac.reason = "the service kestrun follows has a manual proxy on, which the run follows";
    if (choice.kind != netproxy::PacChoice::Kind::kWpad) {
        look.problems.push_back(
            {kStageProxy, "a manual proxy and the proxy auto-configuration " + pac.url +
                              " are both on: kestrun follows the manual proxy, the Mac's own "
                              "apps the proxy auto-configuration"});
    }
}

/// Why the PAC at hand cannot be used: the run then goes direct, or ends when the Mac forbids
/// a direct connection.
void cannotUse(const netproxy::PacChoice& choice, const std::string& reason, PacLook& look) {
    PacReport& pac = look.report;
    pac.state = "not used";
    pac.reason = reason;
    look.problems.push_back({kStageProxy, choice.fallBackAllowed
                                              ? "proxy auto-configuration " + pac.url +
                                                    " cannot be used (" + reason +
                                                    "): kestrun connects directly"
                                              : PacForbidsDirect(choice.url, reason)});
}

}  // namespace

PacLook LookAtPac(const netproxy::ProxyDiscovery& discovery, const ProxyEnvironment& proxies,
                  std::shared_ptr<PacAnswers> answers, const ToolRunner& runTool) {
    PacLook look;
    PacReport& pac = look.report;
    const netproxy::ScutilProxy scutil = netproxy::ProxyGetScutil(runTool);
    copyScutilKeys(scutil, pac);
    const netproxy::PacChoice choice = netproxy::ChoosePac(scutil);
    using Kind = netproxy::PacChoice::Kind;
    pac.state = "none";
    if (choice.kind == Kind::kNone) return look;
    if (!PacMayApply(discovery, proxies)) {
        notAsked(discovery, choice, look);
        return look;
    }
    if (choice.kind == Kind::kWpad) {
        pac.state = "WPAD only";
        look.problems.push_back(
            {kStageProxy,
             "proxy auto-discovery (WPAD) is on for this Mac and no proxy auto-configuration "
             "address is set: kestrun does not use WPAD and connects directly"});
        return look;
    }
    if (choice.kind == Kind::kNotUsed) {
        cannotUse(choice, choice.reason, look);
        return look;
    }
    LoadedPac loaded = LoadPac(discovery, choice.url);
    pac.fetched = loaded.fetched;
    pac.size = loaded.size;
    if (!loaded.error.empty()) {
        cannotUse(choice, loaded.error, look);
        return look;
    }
    pac.loadMillis = loaded.loadTime.count();
    pac.state = "used";
    look.finder = recordingFinder(std::move(loaded.evaluator), std::move(answers),
                                  choice.fallBackAllowed, choice.url);
    return look;
}

}  // namespace kestrun::probe
