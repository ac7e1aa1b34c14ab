// The query encoder (installer.cpp): the output uses only the kept characters, "+", "%XX", "=",
// "&", and decodes back to the parameters in name order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent-installer/installer/installer.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    abort();  // lower-case or other digits are never written
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) abort();
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
            if (!kept) abort();
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Input: name NUL value NUL name NUL value ...
    kestrun::TextMap params;
    std::vector<std::string> pieces(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            pieces.emplace_back();
        } else {
            pieces.back() += static_cast<char>(data[i]);
        }
    }
    for (size_t i = 0; i + 1 < pieces.size(); i += 2) params[pieces[i]] = pieces[i + 1];

    const std::string query = kestrun::EncodeQuery(params);
    kestrun::TextMap decoded;
    size_t start = 0;
    if (!query.empty()) {
        for (;;) {
            size_t end = query.find('&', start);
            std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
            size_t equals = pair.find('=');
            if (equals == std::string::npos) abort();
            decoded[unescape(pair.substr(0, equals))] = unescape(pair.substr(equals + 1));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (decoded != params) abort();
    return 0;
}
