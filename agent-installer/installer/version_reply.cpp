#include "agent-installer/installer/version_reply.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent-installer/installer/json_prepass.h"

namespace kestrun {
namespace {

using nlohmann::json;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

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

}  // namespace

VersionReply DecodeVersionReply(std::string_view body) {
    // nlohmann skips a leading byte-order mark, which is no part of JSON text.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return {{}, "invalid JSON: parse error at line 1, column 1: unexpected byte-order mark"};
    }
    std::string text(body);
    const StringRepairs repairs = PatchForReader(text);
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
