// The latest-version query: which package the realm's version service offers.

#include "agent-installer/installer/installer.h"

#include <chrono>

#include "agent-installer/installer/build_settings.h"
#include "agent-installer/installer/url_template.h"
#include "agent-installer/installer/version_reply.h"
#include "common/fatal.h"
#include "common/text.h"
#include "http/http_client.h"
#include "http/url.h"

namespace kestrun {
namespace {

/// The version service's address; "%s" receives the realm (a build setting).
constexpr std::string_view agentVersionUrlTemplate = KESTRUN_VERSION_URL_TEMPLATE;

static_assert(HasOneRealmPlaceholder(agentVersionUrlTemplate),
              "KESTRUN_VERSION_URL_TEMPLATE needs exactly one %s (for the realm) and no other "
              "% directive");
static_assert(IsHttpsTemplate(agentVersionUrlTemplate),
              "KESTRUN_VERSION_URL_TEMPLATE must start with https://");

/// The version reply is a small JSON object (a few hundred bytes); a larger one is cut here,
/// which keeps memory bounded whatever the server sends.
constexpr size_t kMaxReplySize = 1024 * 1024;

/// Why a reply cut at kMaxReplySize did not decode: the cut, not the end of the text.
std::string replyTooLarge() {
    return "version reply larger than the limit of " + DescribeBytes(kMaxReplySize);
}

std::string formatTemplate(std::string_view realm) {
    std::string out;
    for (size_t i = 0; i < agentVersionUrlTemplate.size(); ++i) {
        char c = agentVersionUrlTemplate[i];
        if (c == '%') {
            ++i;
            if (agentVersionUrlTemplate[i] == 's')
                out += realm;
            else
                out += '%';
        } else {
            out += c;
        }
    }
    return out;
}

bool keptAsIs(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string escape(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (keptAsIs(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            AppendPercentEscaped(out, c);
        }
    }
    return out;
}

}  // namespace

std::string EncodeQuery(const TextMap& params) {
    // std::map with std::string keys iterates in byte order: the order the encoding needs.
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        query += escape(name);
        query += '=';
        query += escape(value);
    }
    return query;
}

UrlResult VersionServiceUrl(const TextMap& argsMap, const std::string& realm) {
    return ReplaceUrlQuery(formatTemplate(realm), EncodeQuery(argsMap));
}

std::string getAgentVersionURL(const TextMap& argsMap, const std::string& realm) {
    UrlResult url = VersionServiceUrl(argsMap, realm);
    if (!url.error.empty()) Fatal(url.error);
    return url.url;
}

HttpClient InstallationClient(const ProxyEnvironment& proxies, HttpLimits limits) {
    return HttpClient(limits, proxies, kRequestSchemes);
}

ProxyEnvironment ProxyEnvironmentAfterExport(const netproxy::ProxyDiscovery& discovery,
                                             const netproxy::EnvironmentLookup& environment) {
    return ReadProxyEnvironment([&](const char* name) -> const char* {
        const TextMap& exported = discovery.variables;
        if (auto found = exported.find(name); found != exported.end()) return found->second.c_str();
        return environment(name);
    });
}

VersionQuery QueryLatestVersion(const TextMap& argsMap, const ProxyEnvironment& proxies) {
    UrlResult url = VersionServiceUrl(argsMap, ValueOrEmpty(argsMap, "realm"));
    if (!url.error.empty()) {
        VersionQuery unasked;
        unasked.error = std::move(url.error);
        return unasked;
    }
    return QueryVersionService(url.url, proxies);
}

VersionQuery QueryVersionService(const std::string& url, const ProxyEnvironment& proxies) {
    VersionQuery query;
    query.url = url;

    HttpLimits limits;
    limits.overall = std::chrono::seconds(60);
    HttpClient client = InstallationClient(proxies, limits);
    std::string body;
    bool cut = false;
    HttpOutcome outcome = client.Get(
        query.url, [](const StatusLine& head) { return head.code == 200; },
        [&body, &cut](std::string_view piece) -> std::string {
            if (body.size() + piece.size() > kMaxReplySize) {
                cut = true;
                return replyTooLarge();
            }
            body.append(piece);
            return {};
        });
    if (!outcome.error.empty()) {
        query.error = std::move(outcome.error);
        return query;
    }
    query.statusText = outcome.head.statusText;
    if (outcome.head.code != 200) {
        query.error = "Unable to get last agent version: " + outcome.head.statusText;
        return query;
    }
    // A body cut short (time limit, connection lost) is not reported: what arrived is decoded.
    // One cut at the limit names the limit when what arrived is no reply.
    VersionReply reply = DecodeVersionReply(body);
    if (!reply.error.empty()) {
        query.error = cut ? replyTooLarge() : std::move(reply.error);
        return query;
    }
    query.reply = std::move(reply.values);
    return query;
}

TextMap getAgentLatestVersion(const TextMap& argsMap, const ProxyEnvironment& proxies) {
    const std::string url = getAgentVersionURL(argsMap, ValueOrEmpty(argsMap, "realm"));
    VersionQuery query = QueryVersionService(url, proxies);
    if (!query.error.empty()) Fatal(std::move(query.error));
    return std::move(query.reply);
}

}  // namespace kestrun
