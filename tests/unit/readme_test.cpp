// The README shows `xr71 --help` as it is; scripts/update-readme-help.py
// brings it up to date after a setting is added or changed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/exit_status.h"
#include "app/settings.h"

namespace {

std::string readme() {
    std::ifstream in(std::string(XR71_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Readme, ShowsTheUsageThatHelpPrints) {
    const std::string path = std::string(XR71_SOURCE_DIR) + "/README.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("```\n" + app::usage_text() + "```\n"), std::string::npos)
        << "README.md's copy of xr71 --help is out of date: run scripts/update-readme-help.py build/xr71";
}

TEST(Readme, ShowsTheScriptLanguageThatHelpScriptPrints) {
    EXPECT_NE(readme().find("### Host scripts"), std::string::npos);
    EXPECT_NE(readme().find("```\n" + app::script_help_text() + "```\n"), std::string::npos)
        << "README.md's copy of xr71 --help-script is out of date: run scripts/update-readme-help.py build/xr71";
}

// The README's table of exit statuses is the program's, row by row.
TEST(Readme, ExitStatusesAreTheProgramsTable) {
    const std::string text = readme();
    const size_t start = text.find("## Exit statuses");
    ASSERT_NE(start, std::string::npos);
    std::string table = "| Status | When |\n|---|---|\n";
    for (const app::ExitStatusInfo& e : app::EXIT_STATUSES)
        table += std::string("| ") + e.status + " | " + e.when + " |\n";
    EXPECT_EQ(text.substr(text.find("| Status", start), table.size()), table);
}

TEST(Readme, OpensWithTheTwoSetUpCommands) {
    std::ifstream in(std::string(XR71_SOURCE_DIR) + "/README.md");
    std::string title, fence, run, test;
    std::getline(in, title);
    std::getline(in, fence);  // blank line
    std::getline(in, fence);
    std::getline(in, run);
    std::getline(in, test);
    EXPECT_EQ(fence, "```");
    EXPECT_EQ(run.rfind("./run.sh", 0), 0u) << run;
    EXPECT_EQ(test.rfind("./test.sh", 0), 0u) << test;
}

}  // namespace
