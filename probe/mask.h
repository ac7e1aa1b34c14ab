#pragma once

// What the probe shows of an address or a proxy value: everything an inventory may hold, and
// no secret. A password, a lone user name (often a token) and the values of a query are
// replaced by kPasswordMask; the names (scheme, host, path, the query's keys) stay readable.

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::probe {

/// The query keys whose values the version service's address shows: the realm and the
/// organisation, which the admin gave and needs to see.
inline const std::vector<std::string_view> kShownQueryKeys = {"realm", "orgid"};

/// `address` with its user information masked ("user:xxxxx@", or "xxxxx@" for a user name
/// alone) and every value of its query masked ("key=xxxxx"; a piece without "=" is masked
/// whole), except the values of the keys in `shownKeys`. The user information ends at the last
/// "@" before the query or the fragment, so a password holding "/" is masked whole. Scheme,
/// host, port, path and fragment are kept as written.
std::string MaskAddress(std::string_view address,
                        const std::vector<std::string_view>& shownKeys = {});

/// A known address and the form a text shows instead.
struct AddressShown {
    std::string address;
    std::string shown;
};

/// `text` with each occurrence of a `known` address replaced by its shown form, and every
/// other address in it ("scheme://" up to a blank or a double quote) passed through
/// MaskAddress without shown keys.
std::string MaskAddressesIn(std::string_view text, const std::vector<AddressShown>& known = {});

}  // namespace kestrun::probe
