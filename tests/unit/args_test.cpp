#include "agent-installer/args.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

struct ArgsCase {
    std::vector<std::string> argv;
    TextMap expected;
};

class BuildArgsMapTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(BuildArgsMapTest, BuildsMap) {
    EXPECT_EQ(BuildArgsMap(GetParam().argv), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BuildArgsMapTest,
    ::testing::Values(
        // program path without "=" is ignored, like any element without "="
        ArgsCase{{"/usr/local/bin/kestrun", "realm=prod", "orgid=42", "-v"},
                 {{"realm", "prod"}, {"orgid", "42"}}},
        // everything from a second "=" on is dropped
        ArgsCase{{"k", "realm=prod=x", "name=ab=c"}, {{"realm", "prod"}, {"name", "ab"}}},
        // empty key and empty value are both stored
        ArgsCase{{"k", "=x", "orgid="}, {{"", "x"}, {"orgid", ""}}},
        // later element wins
        ArgsCase{{"k", "realm=dev", "realm=prod", "orgid=1"}, {{"realm", "prod"}, {"orgid", "1"}}},
        // element 0 counts when it holds "="
        ArgsCase{{"/opt/a=b/tool", "realm=dev"}, {{"/opt/a", "b/tool"}, {"realm", "dev"}}},
        // bytes kept: blanks, case, quotes, line feeds, non-UTF-8
        ArgsCase{{"k", " Site = main a b", "q=\"x\"", "nl=a\nb", "raw=\xff\xfe"},
                 {{" Site ", " main a b"}, {"q", "\"x\""}, {"nl", "a\nb"}, {"raw", "\xff\xfe"}}},
        ArgsCase{{}, {}}));

struct ValidateCase {
    TextMap args;
    std::string problem;
};

class ValidateArgsMapTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateArgsMapTest, ReportsFirstProblem) {
    EXPECT_EQ(ValidateArgsMap(GetParam().args), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateArgsMapTest,
    ::testing::Values(ValidateCase{{}, "Realm is required"},
                      ValidateCase{{{"orgid", "1"}}, "Realm is required"},
                      ValidateCase{{{"realm", "Prod"}}, "Invalid realm"},
                      ValidateCase{{{"realm", "prod "}, {"orgid", "1"}}, "Invalid realm"},
                      ValidateCase{{{"realm", ""}, {"orgid", "1"}}, "Invalid realm"},
                      ValidateCase{{{"realm", "stage"}}, "OrganizationId is required"},
                      ValidateCase{{{"realm", "dev"}, {"orgid", ""}}, ""},
                      ValidateCase{{{"realm", "stage"}, {"orgid", "7"}}, ""},
                      ValidateCase{{{"realm", "prod"}, {"orgid", "42"}, {"x", "y"}}, ""}));

}  // namespace
}  // namespace kestrun
