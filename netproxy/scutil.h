#pragma once

// The Mac's effective proxy state as `scutil --proxy` prints it, and what it says about proxy
// auto-configuration (a PAC script): pure functions of the printed text.

#include <string>
#include <string_view>

namespace kestrun::netproxy {

/// The top-level keys of `scutil --proxy` that proxy auto-configuration needs, as printed.
struct ScutilProxy {
    bool read = false;  ///< the output was one whole dictionary; otherwise nothing below is set
    std::string proxyAutoConfigEnable{};     ///< "1" when a PAC is switched on
    std::string proxyAutoConfigUrl{};        ///< ProxyAutoConfigURLString
    std::string proxyAutoDiscoveryEnable{};  ///< "1" when WPAD is switched on
    std::string fallBackAllowed{};           ///< "0" forbids a direct connection

    bool operator==(const ScutilProxy&) const = default;
};

/// Reads `scutil --proxy` output: a "<dictionary> {" line, "key : value" lines, and "}" closing
/// it. Only the dictionary's own keys count; a nested block ("__SCOPED__ : <dictionary> {",
/// "ExceptionsList : <array> {") is passed over to its closing "}". Keys and values are trimmed
/// of ASCII blanks; a later key replaces an earlier one. Anything else (no dictionary, text
/// before it, a dictionary that never closes) reads as nothing: `read` stays false.
ScutilProxy ParseScutilProxy(std::string_view output);

/// What the run does about proxy auto-configuration.
struct PacChoice {
    enum class Kind {
        kNone,     ///< no PAC and no WPAD: nothing to say
        kUse,      ///< fetch and evaluate the PAC at `url`
        kNotUsed,  ///< a PAC is on but its address cannot be used: `reason`
        kWpad,     ///< only WPAD is on, which kestrun does not do
    };
    Kind kind = Kind::kNone;
    std::string url{};     ///< the PAC address as scutil printed it (kUse, kNotUsed)
    std::string reason{};  ///< why it is not used (kNotUsed)
    /// WPAD is on as well; said once no PAC is used.
    bool wpad = false;
    /// False when FallBackAllowed is exactly "0": a PAC that cannot be used ends the run.
    bool fallBackAllowed = true;
};

/// The choice `scutil` leads to. A PAC is used when ProxyAutoConfigEnable is "1" and its
/// address starts with http:// or https:// (in any letter case); a blank or "(null)" address,
/// a file: address or any other is not used, with the reason.
PacChoice ChoosePac(const ScutilProxy& scutil);

/// `url` as every message shows it (tokens travel in PAC addresses): after its first "?" or "#",
/// the query and fragment become kPasswordMask, and a password in the user information before
/// them is masked (MaskPassword). A blank address reads "\"\"", so that a log line still shows
/// one.
std::string MaskUrlQuery(std::string_view url);

}  // namespace kestrun::netproxy
