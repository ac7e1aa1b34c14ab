#include "http/http_status.h"

#include <algorithm>
#include <iterator>

#include "common/text.h"

namespace kestrun {
namespace {

/// A status code and its standard reason phrase.
struct ReasonEntry {
    int code;
    std::string_view phrase;
};

/// Every code with a standard reason phrase, by code ascending.
constexpr ReasonEntry kReasonPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

static_assert(std::ranges::is_sorted(kReasonPhrases, {}, &ReasonEntry::code));

int leadingCode(std::string_view text) {
    if (text.size() < 3 || !IsAllDigits(text.substr(0, 3))) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) code = code * 10 + (text[i] - '0');
    // "2000" is no code: the three digits must stand alone.
    if (text.size() > 3 && text[3] != ' ') return 0;
    return code;
}

}  // namespace

std::string_view ReasonPhrase(int code) {
    const auto* found = std::ranges::lower_bound(kReasonPhrases, code, {}, &ReasonEntry::code);
    if (found == std::end(kReasonPhrases) || found->code != code) return "";
    return found->phrase;
}

StatusLine ParseStatusLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    StatusLine status;
    size_t blank = line.find(' ');
    std::string_view after =
        blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
    if (line.starts_with("HTTP/1.")) {
        status.statusText = std::string(after);
        status.code = leadingCode(after);
        return status;
    }
    // HTTP/2 and later: libcurl writes "HTTP/2 200 " without a reason phrase.
    std::string_view digits = after.substr(0, after.find(' '));
    status.code = leadingCode(digits);
    if (status.code != 0) {
        status.statusText = std::string(digits) + " " + std::string(ReasonPhrase(status.code));
    } else {
        status.statusText = std::string(after);
    }
    return status;
}

std::string_view ReasonOf(std::string_view statusText) {
    size_t blank = statusText.find(' ');
    return blank == std::string_view::npos ? std::string_view() : statusText.substr(blank + 1);
}

}  // namespace kestrun
