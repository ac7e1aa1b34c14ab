#include "agent-installer/args.h"

#include <gtest/gtest.h>

#include "tests/unit/case_name.h"

namespace kestrun {
namespace {

struct ArgsCase : NamedCase {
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
        ArgsCase{"program path without = ignored like any element without =",
                 {"/usr/local/bin/kestrun", "realm=prod", "orgid=42", "-v"},
                 {{"realm", "prod"}, {"orgid", "42"}}},
        ArgsCase{"everything from a second = on dropped",
                 {"k", "realm=prod=x", "name=ab=c"},
                 {{"realm", "prod"}, {"name", "ab"}}},
        ArgsCase{
            "empty key and empty value stored", {"k", "=x", "orgid="}, {{"", "x"}, {"orgid", ""}}},
        ArgsCase{"later element wins",
                 {"k", "realm=dev", "realm=prod", "orgid=1"},
                 {{"realm", "prod"}, {"orgid", "1"}}},
        ArgsCase{"element 0 counts when it holds =",
                 {"/opt/a=b/tool", "realm=dev"},
                 {{"/opt/a", "b/tool"}, {"realm", "dev"}}},
        ArgsCase{"bytes kept: blanks, case, quotes, line feeds, non UTF 8",
                 {"k", " Site = main a b", "q=\"x\"", "nl=a\nb", "raw=\xff\xfe"},
                 {{" Site ", " main a b"}, {"q", "\"x\""}, {"nl", "a\nb"}, {"raw", "\xff\xfe"}}},
        ArgsCase{"no arguments at all", {}, {}}),
    CaseName());

struct ValidateCase : NamedCase {
    TextMap args;
    std::string problem;
};

class ValidateArgsMapTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateArgsMapTest, ReportsFirstProblem) {
    EXPECT_EQ(ValidateArgsMap(GetParam().args), GetParam().problem);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateArgsMapTest,
    ::testing::Values(
        ValidateCase{"nothing", {}, "Realm is required"},
        ValidateCase{"no realm", {{"orgid", "1"}}, "Realm is required"},
        ValidateCase{"realm in another case", {{"realm", "Prod"}}, "Invalid realm"},
        ValidateCase{"realm with a blank", {{"realm", "prod "}, {"orgid", "1"}}, "Invalid realm"},
        ValidateCase{"empty realm", {{"realm", ""}, {"orgid", "1"}}, "Invalid realm"},
        ValidateCase{"no orgid", {{"realm", "stage"}}, "OrganizationId is required"},
        ValidateCase{"empty orgid", {{"realm", "dev"}, {"orgid", ""}}, ""},
        ValidateCase{"stage", {{"realm", "stage"}, {"orgid", "7"}}, ""},
        ValidateCase{"prod with more", {{"realm", "prod"}, {"orgid", "42"}, {"x", "y"}}, ""}),
    CaseName());

}  // namespace
}  // namespace kestrun
