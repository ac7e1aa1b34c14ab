#pragma once

// The build's identity as the program can read it: the text what(1) prints for the binary.

#include <string_view>

namespace kestrun {

/// "<program> <version> (<commit>) <signers accepted>, <schemes fetched>": what(1)'s line.
std::string_view WhatText();

/// The commit the binary was built from, or "unknown".
std::string_view BuildCommit();

}  // namespace kestrun
