#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kestrun {

/// A gtest name from a case's description: anything but letters and digits becomes "_".
inline std::string TestNameOf(std::string description) {
    for (char& c : description) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return description;
}

/// Names parametrised cases after their `name` field.
struct CaseName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& info) const {
        return TestNameOf(info.param.name);
    }
};

}  // namespace kestrun
