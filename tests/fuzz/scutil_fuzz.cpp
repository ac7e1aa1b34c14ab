// The reader of `scutil --proxy`, the PAC choice and the masked PAC address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "netproxy/scutil.h"

using namespace kestrun::netproxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    ScutilProxy read = ParseScutilProxy(text);
    if (!read.read) {
        // Nothing read, nothing kept.
        if (!(read == ScutilProxy{})) abort();
    }
    for (const std::string& value : {read.proxyAutoConfigEnable, read.proxyAutoConfigUrl,
                                     read.proxyAutoDiscoveryEnable, read.fallBackAllowed}) {
        if (kestrun::TrimAsciiSpace(value) != value || value.find('\n') != std::string::npos) {
            abort();
        }
    }

    PacChoice choice = ChoosePac(read);
    if (choice.kind == PacChoice::Kind::kUse) {
        const std::string lower = kestrun::AsciiLower(choice.url);
        if (!lower.starts_with("http://") && !lower.starts_with("https://")) abort();
    }
    if ((choice.kind == PacChoice::Kind::kNotUsed) == choice.reason.empty()) abort();
    if (!read.read && choice.kind != PacChoice::Kind::kNone) abort();

    // The masked address shows nothing after its first "?" or "#" but the mask.
    std::string masked = MaskUrlQuery(text);
    if (size_t cut = masked.find_first_of("?#"); cut != std::string::npos) {
        if (masked.substr(cut + 1) != kestrun::kPasswordMask) abort();
    }
    const size_t query = text.find_first_of("?#");
    if (query != std::string_view::npos && query + 1 < text.size()) {
        // Whatever the query held, the shown address is the same.
        std::string other(text.substr(0, query + 1));
        other += "s3cret";
        if (MaskUrlQuery(other) != masked) abort();
    }
    return 0;
}
