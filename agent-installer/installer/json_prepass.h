#pragma once

// The pass over a version reply's JSON text before nlohmann's reader reads it. The reply's rules
// accept three things that the reader rejects; each is rewritten in place, length for length, so
// that positions in the reader's error messages stay true (the text one quotes may show a
// rewrite). The cases named below are those of tests/unit/version_reply_test.cpp.
//
// (a) A lone surrogate escape, in a key or a string value: "\uD800" to "\uDBFF" not directly
//     followed by an escape of "\uDC00" to "\uDFFF", or one of the latter on its own. Its four
//     hex digits become "fffd", so the reader unescapes it to U+FFFD; a proper pair stays one
//     character. Pinned by "lone surrogates become U+FFFD", "a surrogate pair stays one
//     character", "an escaped backslash before u is no escape" and "lone surrogate in a string
//     with a control character"; end to end by
//     test_install_query.py::test_lone_surrogate_escape_is_valid_json.
// (b) A number too large for a double (strtod gives infinity: "1e999", "-1.5E+400", a 1 with
//     400 zeros). Everything after its sign becomes "0." and zeros, so the reader still reads a
//     number, which the decoder then refuses as it refuses any number. Pinned by "huge number
//     member", "huge negative number member", "huge integer member", "huge number at the top"
//     and "huge number, then a syntax error"; end to end by
//     test_install_query.py::test_version_replies[number-too-large-for-a-double].
// (c) Bytes that are not UTF-8 inside a key or a string value. Each byte that is not part of a
//     well-formed UTF-8 character becomes "?", and its offset in that string's unescaped text
//     goes into the returned StringRepairs, for the decoder to put U+FFFD there: one U+FFFD per
//     bad byte, also where several bytes form one broken sequence ("\xe2\x82" cut short gives
//     two). Outside a string such a byte stays the syntax error it is. Pinned by "bytes that are
//     not UTF-8 in an unused member", "broken sequences give one U+FFFD per byte", "well-formed
//     characters beside a bad byte stay", "a bad byte after escapes", "a bad byte in the package
//     address", "bad bytes in strings of members that fail", "a bad byte after the value", "a
//     bad byte in place of a key" and "a bad byte at the end of the input"; end to end by
//     test_install_query.py::test_bytes_that_are_not_utf8_inside_strings_become_u_fffd.
//
// The pass follows the reader's tokens and stops at the first thing the reader will reject
// anyway, so no rewrite reaches a place the reader would not read as the same token.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kestrun {

/// Where the rewritten text holds a stand-in for a byte that is not UTF-8: for each string token
/// (keys and values, numbered from 0 in input order), the offsets in its unescaped text.
using StringRepairs = std::map<size_t, std::vector<size_t>>;

/// Rewrites `text` in place for the reader as above, and returns where U+FFFD goes in the
/// strings the reader will hand over.
StringRepairs PatchForReader(std::string& text);

}  // namespace kestrun
