// The internal-error exit, reached on purpose through the test build of the
// program (xr71-internal-error), which fails as its bench starts: the
// message, the status, and on a terminal the modes as they were.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "support/e2e/child.h"

namespace {

const char* const SAID = "xr71: internal error: a fault put in by the test build (xr71-internal-error)\n";

TEST(InternalError, FromAPipeItIsSaidOnceOnStandardErrorWithStatusFour) {
    e2e::OtherBuild faulty(XR71_INTERNAL_ERROR_BINARY);
    e2e::PipedRun run = e2e::run_piped({}, "q");
    ASSERT_TRUE(run.status);
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 4) << *run.status << " " << run.err;
    EXPECT_EQ(run.err, SAID);
    EXPECT_EQ(run.out, "") << "the bench printed nothing before it failed";
}

TEST(InternalError, OnATerminalTheModesAreRestoredBeforeTheMessage) {
    e2e::OtherBuild faulty(XR71_INTERNAL_ERROR_BINARY);
    e2e::PtyChild child({});
    ASSERT_TRUE(child.started());
    const std::optional<int> status = child.wait_exit();
    ASSERT_TRUE(status) << child.screen();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
    EXPECT_NE(child.screen().find("xr71: internal error: a fault put in by the test build"), std::string::npos)
        << child.screen();
    std::string why;
    EXPECT_TRUE(e2e::same_modes(child.modes(), child.modes_before(), &why)) << why;
}

// The program as users get it has no such fault: the same run quits cleanly.
TEST(InternalError, TheProgramAsBuiltForUsersDoesNotFail) {
    e2e::PipedRun run = e2e::run_piped({}, "q");
    ASSERT_TRUE(run.status);
    EXPECT_TRUE(WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
    EXPECT_EQ(run.err, "");
}

}  // namespace
