#include "common/fatal.h"

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"

namespace kestrun {
namespace {

struct FrameCase {
    const char* frame;  // a backtrace_symbols line
    const char* shown;
};

class TraceFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(TraceFrameTest, NameWithoutTemplatesOrParameters) {
    EXPECT_EQ(TraceFrame(GetParam().frame), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TraceFrameTest,
    testing::Values(
        // glibc: a C++ function
        FrameCase{"/usr/bin/"
                  "kestrun(_ZN7kestrun5FatalENSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"
                  "+0x5c) [0x55d0c3a1b2c4]",
                  "kestrun::Fatal"},
        // a member of a class template with templated parameters, the case that filled logs
        FrameCase{"build/kestrun(_ZNSt3mapINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES5_"
                  "St4lessIS5_ESaISt4pairIKS5_S5_EEEixERS9_+0x3a) [0x1]",
                  "std::map::operator[]"},
        // a function template with a return type
        FrameCase{"prog(_Z3maxIiET_S0_S0_+0x10) [0x1]", "max"},
        // an anonymous namespace and a const member
        FrameCase{"prog(_ZNK12_GLOBAL__N_11S1fEv+0x4) [0x1]", "(anonymous namespace)::S::f"},
        // a lambda's call operator
        FrameCase{"prog(_ZZN7kestrun3runEvENKUlPKcE_clES1_+0x8) [0x1]",
                  "kestrun::run()::{lambda(char const*)#1}::operator()"},
        // operators whose name holds brackets
        FrameCase{"prog(_ZlsRSoRK1S+0x1) [0x1]", "operator<<"},
        // a C function, and a frame without a symbol
        FrameCase{"/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f]",
                  "__libc_start_main"},
        FrameCase{"/usr/bin/kestrun(+0x1f2a) [0x55d0c3a1b2c4]", "kestrun+0x1f2a"},
        // macOS's form
        FrameCase{"3   kestrun                             0x0000000100003f2c "
                  "_ZN7kestrun5FatalENSt3__112basic_stringIcNS0_11char_traitsIcEENS0_"
                  "9allocatorIcEEEE + 31",
                  "kestrun::Fatal"},
        FrameCase{"4   libdyld.dylib                       0x00007fff2035 start + 1", "start"},
        FrameCase{"", "?"}));

TEST(FatalTest, TraceIsShortAndOneFrameALine) {
    try {
        Fatal("stop");
    } catch (const FatalError& fatal) {
        EXPECT_EQ(fatal.message(), "stop");
        const std::string& trace = fatal.trace();
        ASSERT_TRUE(trace.starts_with("stack trace:\n")) << trace;
        std::vector<std::string_view> lines = SplitLines(trace);
        EXPECT_LE(lines.size(), 1u + 16u) << trace;
        EXPECT_GE(lines.size(), 2u) << trace;
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i].starts_with("  ")) << lines[i];
            EXPECT_EQ(lines[i].find('<'), std::string_view::npos) << lines[i];
        }
        EXPECT_NE(trace.find("kestrun::Fatal"), std::string::npos) << trace;
        return;
    }
    FAIL() << "Fatal returned";
}

}  // namespace
}  // namespace kestrun
