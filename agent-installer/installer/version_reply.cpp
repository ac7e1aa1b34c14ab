#include "agent-installer/installer/version_reply.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/text.h"

namespace kestrun {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

/// Where the reader's text holds a stand-in for a byte that is not UTF-8: for each string
/// token (keys and values, numbered from 0 in input order), the offsets in its unescaped
/// text.
using StringRepairs = std::map<size_t, std::vector<size_t>>;

/// Walks the reply as a stream of JSON events so that every member is seen in input order,
/// duplicates included (a parsed object would keep only one of them).
class ReplyReader : public nlohmann::json_sax<json> {
  public:
    TextMap values;
    std::string typeError;  ///< the first one
    std::string syntaxError;
    bool topIsNull = false;

    ReplyReader(size_t inputSize, const StringRepairs& repairs)
        : inputSize_(inputSize), repairs_(repairs) {}

    bool null() override {
        if (depth_ == 0) topIsNull = true;
        if (inMembers()) values[key_].clear();
        return true;
    }
    bool boolean(bool) override { return scalar("bool"); }
    bool number_integer(number_integer_t) override { return scalar("number"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool string(string_t& value) override {
        repair(value);
        if (inMembers()) {
            values[key_] = value;
            return true;
        }
        return scalar("string");
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) topIsObject_ = true;
        if (inMembers()) noteType("object");
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        repair(name);
        if (inMembers()) key_ = name;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0 || inMembers()) noteType("array");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& exception) override {
        // The reader counts the end of input as one more position.
        if (position > inputSize_) {
            syntaxError = "unexpected end of JSON input";
        } else {
            std::string text = exception.what();
            // "[json.exception.parse_error.101] parse error at ..." without the tag.
            size_t tagEnd = text.find("] ");
            if (text.starts_with("[json.exception") && tagEnd != std::string::npos) {
                text.erase(0, tagEnd + 2);
            }
            syntaxError = "invalid JSON: " + text;
        }
        return false;
    }

  private:
    /// Puts U+FFFD in the place of each stand-in of the next string the reader hands over.
    void repair(string_t& text) {
        auto found = repairs_.find(strings_++);
        if (found == repairs_.end()) return;
        const std::vector<size_t>& offsets = found->second;
        for (auto at = offsets.rbegin(); at != offsets.rend(); ++at) {
            text.replace(*at, 1, kReplacementCharacter);
        }
    }
    bool inMembers() const { return depth_ == 1 && topIsObject_; }
    bool scalar(const char* kind) {
        if (depth_ == 0 || inMembers()) noteType(kind);
        return true;
    }
    void noteType(const char* kind) {
        if (!typeError.empty()) return;
        if (depth_ == 0) {
            typeError = std::string("json: cannot unmarshal ") + kind +
                        " into value of type object of strings";
        } else {
            typeError = std::string("json: cannot unmarshal ") + kind +
                        " into value of type string (member \"" + key_ + "\")";
        }
    }

    size_t inputSize_;
    const StringRepairs& repairs_;
    size_t strings_ = 0;  ///< keys and string values seen, at any depth
    int depth_ = 0;
    bool topIsObject_ = false;
    std::string key_;
};

/// The UTF-16 code unit of the escape "\uXXXX" at `at`, or -1 when there is none.
int escapedUnit(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        if (HexDigitValue(text[i]) < 0) return -1;
        unit = unit * 16 + HexDigitValue(text[i]);
    }
    return unit;
}

/// Length of the JSON number at the start of `text`, or 0 when none starts there.
size_t numberLength(std::string_view text) {
    size_t i = 0;
    auto digits = [&] {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits()) return 0;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digits()) return 0;
    }
    return i;
}

/// Bytes of UTF-8 that the escape "\uXXXX" of `unit` unescapes to (a surrogate, rewritten
/// or paired, is handled by the caller).
size_t escapedLength(int unit) {
    return unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
}

/// Rewrites, in place and length for length, what nlohmann rejects but the reply's rules
/// accept: a lone surrogate escape (a high one not followed by a low one, or a low one on
/// its own) becomes "\ufffd", so the text holds U+FFFD there; a number too large for a
/// double becomes "0.00...", still a number; inside a string, each byte that is not part of
/// a well-formed UTF-8 character becomes the stand-in "?", whose place in the unescaped text
/// goes into the returned repairs, so that U+FFFD can take it. That is one U+FFFD per byte,
/// also where several bytes form one broken sequence ("\xe2\x82" cut short gives two), as
/// a decoder that steps over one byte at a time reads it; outside a string such a byte stays
/// the syntax error it is. The walk follows the reader's tokens and stops at the first thing
/// the reader will reject anyway, so no rewrite reaches a place the reader would not read as
/// the same token. Equal lengths keep the positions in an error message true; the text it
/// quotes may show a rewrite.
StringRepairs patchForReader(std::string& text) {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    static constexpr std::string_view kEscapes = "\"\\/bfnrt";
    StringRepairs repairs;
    size_t strings = 0;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}' || c == '[' ||
            c == ']' || c == ':' || c == ',') {
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            size_t end = i;
            while (end < text.size() && text[end] >= 'a' && text[end] <= 'z') ++end;
            std::string_view word = std::string_view(text).substr(i, end - i);
            if (std::find(std::begin(kWords), std::end(kWords), word) == std::end(kWords)) {
                return repairs;
            }
            i = end;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t length = numberLength(std::string_view(text).substr(i));
            if (length == 0) return repairs;
            std::string token = text.substr(i, length);
            // Overflowing takes at least five characters ("2e308"), so "0." fits.
            if (std::isinf(std::strtod(token.c_str(), nullptr))) {
                size_t sign = token[0] == '-' ? 1 : 0;
                text.replace(i + sign, length - sign, "0." + std::string(length - sign - 2, '0'));
            }
            i += length;
        } else if (c == '"') {
            const size_t string = strings++;
            size_t unescaped = 0;  // bytes of the string's unescaped text so far
            for (++i;; ++i) {
                if (i >= text.size() || static_cast<unsigned char>(text[i]) < 0x20) return repairs;
                if (text[i] == '"') break;
                if (static_cast<unsigned char>(text[i]) >= 0x80) {
                    if (size_t length = Utf8CharLength(std::string_view(text).substr(i))) {
                        i += length - 1;
                        unescaped += length;
                    } else {
                        text[i] = '?';
                        repairs[string].push_back(unescaped++);
                    }
                    continue;
                }
                if (text[i] != '\\') {
                    ++unescaped;
                    continue;
                }
                if (i + 1 < text.size() && kEscapes.find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                    ++unescaped;
                    continue;
                }
                int unit = escapedUnit(text, i);
                if (unit < 0) return repairs;
                bool high = unit >= 0xd800 && unit <= 0xdbff;
                bool low = unit >= 0xdc00 && unit <= 0xdfff;
                int next = high ? escapedUnit(text, i + 6) : -1;
                if (high && next >= 0xdc00 && next <= 0xdfff) {
                    i += 11;  // a proper pair: one character of four bytes
                    unescaped += 4;
                } else {
                    if (high || low) {
                        text.replace(i + 2, 4, "fffd");
                        unit = 0xfffd;
                    }
                    i += 5;
                    unescaped += escapedLength(unit);
                }
            }
            ++i;
        } else {
            return repairs;
        }
    }
    return repairs;
}

}  // namespace

VersionReply DecodeVersionReply(std::string_view body) {
    // nlohmann skips a leading byte-order mark, which is no part of JSON text.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return {{}, "invalid JSON: parse error at line 1, column 1: unexpected byte-order mark"};
    }
    std::string text(body);
    const StringRepairs repairs = patchForReader(text);
    ReplyReader reader(text.size(), repairs);
    bool valid = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json,
                                 /*strict=*/true);
    VersionReply reply;
    if (!valid) {
        reply.error = reader.syntaxError.empty() ? "invalid JSON" : reader.syntaxError;
    } else if (!reader.typeError.empty()) {
        reply.error = reader.typeError;
    } else if (!reader.topIsNull) {
        reply.values = std::move(reader.values);
    }
    return reply;
}

}  // namespace kestrun
