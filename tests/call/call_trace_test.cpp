/*
 * Runs CallTrace against several values of the DUETLINE_TRACE environment variable and checks what
 * reaches stderr. Each row sets or clears the variable before building the trace, then records one
 * step without a detail and one with it. The variable belongs to the whole process, so it is
 * cleared again at the end.
 */
#include "call/call_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace duetline {
namespace {

// Off unless asked for; then one whole line per step, with the time, the role and the detail.
TEST(CallTrace, WritesOneLinePerStepOnlyWhenAsked) {
    struct Case {
        const char* setting;  // nullptr: unset
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        // The unset row has to clear the variable explicitly, since the shell running the tests
        // may have exported it.
        if (c.setting != nullptr) {
            ::setenv("DUETLINE_TRACE", c.setting, 1);
        } else {
            ::unsetenv("DUETLINE_TRACE");
        }
        const CallTrace trace = CallTrace::fromEnvironment(CallRole::Joiner);
        EXPECT_EQ(trace.enabled(), c.on);
        testing::internal::CaptureStderr();
        trace.step("Connected");
        trace.step("Call lost", "connection not established");
        const std::string written = testing::internal::GetCapturedStderr();
        if (!c.on) {
            EXPECT_EQ(written, "");
            continue;
        }
        // regex_match must consume the entire capture, so an extra line or a missing final newline
        // fails too.
        EXPECT_TRUE(std::regex_match(
            written, std::regex("duetline trace +[0-9]+\\.[0-9]{3} s joiner: Connected\n"
                                "duetline trace +[0-9]+\\.[0-9]{3} s joiner: Call lost: "
                                "connection not established\n")))
            << written;
    }
    ::unsetenv("DUETLINE_TRACE");
}

}  // namespace
}  // namespace duetline
