#pragma once

// What parametrised tests share: the cases' names, in messages and in test names.

#include <gtest/gtest.h>

#include <cctype>
#include <concepts>
#include <ostream>
#include <string>

namespace kestrun {

/// Base of a case struct whose first member is the case's name ("tunnel refused").
struct NamedCase {
    const char* name;
};

/// gtest prints a named case as its name. Found through the base class (argument-dependent
/// lookup looks in the namespaces of base classes), and preferred over gtest's own printer as
/// the more constrained template.
template <typename Case>
requires std::derived_from<Case, NamedCase>
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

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
