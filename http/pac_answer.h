#pragma once

// The answer of a proxy auto-configuration script (FindProxyForURL): the proxies to try for one
// request, in order. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy_env.h"

namespace kestrun {

/// One entry of a PAC answer that kestrun can try.
struct PacEntry {
    /// none: DIRECT. Otherwise the proxy: scheme "http" (PROXY, HTTP), "https" (HTTPS),
    /// "socks4a" (SOCKS4) or "socks5" (SOCKS, SOCKS5), the port written or the scheme's default.
    std::optional<ProxyUrl> proxy;
    /// The entry as messages name it: its keyword in capitals and the address as written
    /// ("PROXY proxy.corp.example:3128", "DIRECT").
    std::string text;
};

/// The entries of `answer`, a ";"-separated list of "DIRECT", "PROXY h:p", "HTTP h:p",
/// "HTTPS h:p", "SOCKS h:p", "SOCKS4 h:p" and "SOCKS5 h:p", in order. Keywords are read in any
/// letter case; blanks around entries and between keyword and address are ignored; empty
/// entries are passed over. An entry kestrun cannot read (an unknown keyword, an address that
/// ParseProxyUrl refuses, one with user information, a path or more than one word, "DIRECT"
/// with an address) is skipped. An answer without any entry at all (empty, blanks and ";"
/// only) means DIRECT; one whose every entry was skipped gives none.
std::vector<PacEntry> ParsePacAnswer(std::string_view answer);

}  // namespace kestrun
