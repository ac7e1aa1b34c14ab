#include "agent-installer/installer/version_reply.h"

#include <gtest/gtest.h>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

struct DecodeCase : NamedCase {
    std::string body;
    TextMap values;
    const char* error;  // "" when the reply decodes
};

class DecodeVersionReplyTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeVersionReplyTest, Decodes) {
    const DecodeCase& c = GetParam();
    VersionReply reply = DecodeVersionReply(c.body);
    EXPECT_EQ(reply.error, c.error) << c.name;
    EXPECT_EQ(reply.values, c.values) << c.name;
}

const char kUrl[] = "https://files.tarvex.example/Tarvex.pkg";

INSTANTIATE_TEST_SUITE_P(
    Replies, DecodeVersionReplyTest,
    testing::Values(
        DecodeCase{"object of strings",
                   R"({"agenturl": "https://files.tarvex.example/Tarvex.pkg", "version": "7.1"})",
                   {{"agenturl", kUrl}, {"version", "7.1"}},
                   ""},
        DecodeCase{"white space around", " \n\t{\"agenturl\":\"x\"}\r\n ", {{"agenturl", "x"}}, ""},
        DecodeCase{"escapes are undone in keys and values",
                   R"({"agent\u0075rl": "a\/b\n\u00e9\"", "": "empty key"})",
                   {{"agenturl", "a/b\n\xc3\xa9\""}, {"", "empty key"}},
                   ""},
        // a lone surrogate escape is valid JSON and stands for U+FFFD
        DecodeCase{"lone surrogates become U+FFFD",
                   R"({"a": "x\ud800y", "b": "\uDC00", "\udbff": "k", "c": "\ud800\u0041"})",
                   {{"a", "x\xef\xbf\xbdy"},
                    {"b", "\xef\xbf\xbd"},
                    {"\xef\xbf\xbd", "k"},
                    {"c",
                     "\xef\xbf\xbd"
                     "A"}},
                   ""},
        DecodeCase{"a surrogate pair stays one character",
                   R"({"a": "\ud83d\ude00", "b": "\ud800\ud83d\ude00", "c": "\ude00\ud83d"})",
                   {{"a", "\xf0\x9f\x98\x80"},
                    {"b", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
                    {"c", "\xef\xbf\xbd\xef\xbf\xbd"}},
                   ""},
        // each byte in a string that is not part of a well-formed UTF-8 character stands for
        // one U+FFFD, also where several bytes make one broken sequence
        DecodeCase{
            "bytes that are not UTF-8 in an unused member",
            "{\"agenturl\": \"x\", \"note\": \"Caf\xe9\", \"bom\": \"\xff\xfe\"}",
            {{"agenturl", "x"}, {"note", "Caf\xef\xbf\xbd"}, {"bom", "\xef\xbf\xbd\xef\xbf\xbd"}},
            ""},
        DecodeCase{"broken sequences give one U+FFFD per byte",
                   "{\"cut\": \"x\xe2\x82\", \"surrogate\": \"\xed\xa0\x80\", "
                   "\"overlong\": \"\xc0\xaf\", \"overlong4\": \"\xf0\x80\x80\x80\", "
                   "\"too large\": \"\xf4\x90\x80\x80\", \"stray\": \"\x80\"}",
                   {{"cut", "x\xef\xbf\xbd\xef\xbf\xbd"},
                    {"surrogate", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                    {"overlong", "\xef\xbf\xbd\xef\xbf\xbd"},
                    {"overlong4", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                    {"too large", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
                    {"stray", "\xef\xbf\xbd"}},
                   ""},
        DecodeCase{"well-formed characters beside a bad byte stay",
                   "{\"k\xe9y\": \"\xc3\xa9\xe9\xf0\x9f\x98\x80\xe2\x82\xac\"}",
                   {{"k\xef\xbf\xbd"
                     "y",
                     "\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80\xe2\x82\xac"}},
                   ""},
        // U+FFFD goes where the byte is in the unescaped text, after escapes of every length
        DecodeCase{"a bad byte after escapes",
                   "{\"a\": \"\\u00e9\\n\\ud800\xe9\\ud83d\\ude00\xff\\u0041\x80\\u0800\xff"
                   "\\u0000\xfe\"}",
                   {{"a",
                     "\xc3\xa9\n\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd"
                     "A\xef\xbf\xbd\xe0\xa0\x80\xef\xbf\xbd" +
                         std::string(1, '\0') + "\xef\xbf\xbd"}},
                   ""},
        DecodeCase{"a bad byte in the package address",
                   "{\"agenturl\": \"https://files.tarvex.example/T\xe4rvex.pkg\"}",
                   {{"agenturl", "https://files.tarvex.example/T\xef\xbf\xbdrvex.pkg"}},
                   ""},
        DecodeCase{
            "bad bytes in strings of members that fail",
            "{\"\xff\": [\"\xfe\"], \"b\": \"\xe9\"}",
            {},
            "json: cannot unmarshal array into value of type string (member \"\xef\xbf\xbd\")"},
        // outside a string such a byte is no JSON
        DecodeCase{"a bad byte after the value",
                   "{\"a\": \"x\"}\xe9",
                   {},
                   "invalid JSON: parse error at line 1, column 11: syntax error while parsing "
                   "value - invalid literal; last read: '\"x\"}\xe9'; expected end of input"},
        DecodeCase{"a bad byte in place of a key",
                   "{\xe9\"a\": \"x\"}",
                   {},
                   "invalid JSON: parse error at line 1, column 2: syntax error while parsing "
                   "object key - invalid literal; last read: '{\xe9'; expected string literal"},
        DecodeCase{"a bad byte at the end of the input",
                   "{\"a\": \"x\xe9",
                   {},
                   "unexpected end of JSON input"},
        DecodeCase{"an escaped backslash before u is no escape",
                   R"({"a": "\\ud800", "b": "\"\ud800\\"})",
                   {{"a", "\\ud800"}, {"b", "\"\xef\xbf\xbd\\"}},
                   ""},
        DecodeCase{"keys are case-sensitive", R"({"AgentURL": "x"})", {{"AgentURL", "x"}}, ""},
        DecodeCase{"last duplicate wins",
                   R"({"agenturl": "a", "agenturl": "b"})",
                   {{"agenturl", "b"}},
                   ""},
        DecodeCase{"null member is the empty text",
                   R"({"agenturl": null, "v": "1"})",
                   {{"agenturl", ""}, {"v", "1"}},
                   ""},
        DecodeCase{"empty object", "{}", {}, ""},
        DecodeCase{"top-level null is an empty map", " null ", {}, ""},
        // a member of another type fails the whole reply, the first one named
        DecodeCase{"number member",
                   R"({"agenturl": 42})",
                   {},
                   "json: cannot unmarshal number into value of type string (member \"agenturl\")"},
        // a number too large for a double is still a number
        DecodeCase{"huge number member",
                   R"({"agenturl": "x", "v": 1e999})",
                   {},
                   "json: cannot unmarshal number into value of type string (member \"v\")"},
        DecodeCase{"huge negative number member",
                   R"({"v": -1.5E+400})",
                   {},
                   "json: cannot unmarshal number into value of type string (member \"v\")"},
        DecodeCase{"huge integer member",
                   "{\"v\": 1" + std::string(400, '0') + "}",
                   {},
                   "json: cannot unmarshal number into value of type string (member \"v\")"},
        DecodeCase{"huge number at the top",
                   "1e999",
                   {},
                   "json: cannot unmarshal number into value of type object of strings"},
        DecodeCase{"first type error wins, other members notwithstanding",
                   R"({"a": "ok", "b": true, "c": [1], "d": {"e": 1}, "f": 1.5})",
                   {},
                   "json: cannot unmarshal bool into value of type string (member \"b\")"},
        DecodeCase{"array member",
                   R"({"agenturl": ["x"]})",
                   {},
                   "json: cannot unmarshal array into value of type string (member \"agenturl\")"},
        DecodeCase{"object member",
                   R"({"agenturl": {"x": "y"}})",
                   {},
                   "json: cannot unmarshal object into value of type string (member \"agenturl\")"},
        DecodeCase{"a bad duplicate fails even when a later one is good",
                   R"({"agenturl": 1, "agenturl": "x"})",
                   {},
                   "json: cannot unmarshal number into value of type string (member \"agenturl\")"},
        // other top-level values
        DecodeCase{"top-level string",
                   R"("x")",
                   {},
                   "json: cannot unmarshal string into value of type object of strings"},
        DecodeCase{"top-level array",
                   R"(["a", "b"])",
                   {},
                   "json: cannot unmarshal array into value of type object of strings"},
        DecodeCase{"top-level number",
                   "12",
                   {},
                   "json: cannot unmarshal number into value of type object of strings"},
        DecodeCase{"top-level bool",
                   "false",
                   {},
                   "json: cannot unmarshal bool into value of type object of strings"},
        // syntax errors win over type errors and store nothing
        DecodeCase{"empty body", "", {}, "unexpected end of JSON input"},
        DecodeCase{"blank body", "  \n", {}, "unexpected end of JSON input"},
        DecodeCase{
            "cut short", R"({"agenturl": "https://files.tar)", {}, "unexpected end of JSON input"},
        DecodeCase{"cut short after a type error",
                   R"({"a": 1, "agenturl": )",
                   {},
                   "unexpected end of JSON input"},
        DecodeCase{"trailing garbage",
                   R"({"agenturl": "x"} x)",
                   {},
                   "invalid JSON: parse error at line 1, column 19: syntax error while parsing "
                   "value - invalid literal; last read: '\"x\"} x'; expected end of input"},
        DecodeCase{"two values",
                   R"({} {})",
                   {},
                   "invalid JSON: parse error at line 1, column 4: syntax error while parsing "
                   "value - unexpected '{'; expected end of input"},
        DecodeCase{"byte-order mark",
                   "\xEF\xBB\xBF{\"agenturl\": \"x\"}",
                   {},
                   "invalid JSON: parse error at line 1, column 1: unexpected byte-order mark"},
        // the rewrites for the reader neither mend nor hide a syntax error
        DecodeCase{"huge number, then a syntax error",
                   R"({"v": 1e999,})",
                   {},
                   "invalid JSON: parse error at line 1, column 13: syntax error while parsing "
                   "object key - unexpected '}'; expected string literal"},
        DecodeCase{"lone surrogate in a string with a control character",
                   "{\"a\": \"\\ud800\x01\"}",
                   {},
                   "invalid JSON: parse error at line 1, column 14: syntax error while parsing "
                   "value - invalid string: control character U+0001 (SOH) must be escaped to "
                   "\\u0001; last read: '\"\\ufffd<U+0001>'"},
        DecodeCase{"HTML error page",
                   "<html>oops</html>",
                   {},
                   "invalid JSON: parse error at line 1, column 1: syntax error while parsing "
                   "value - invalid literal; last read: '<'"}),
    CaseName());

}  // namespace
}  // namespace kestrun
