// The README shows `xr71 --help` as it is; scripts/update-readme-help.py
// brings it up to date after a setting is added or changed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/settings.h"

namespace {

TEST(Readme, ShowsTheUsageThatHelpPrints) {
    const std::string path = std::string(XR71_SOURCE_DIR) + "/README.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("```\n" + app::usage_text() + "```\n"), std::string::npos)
        << "README.md's copy of xr71 --help is out of date: run scripts/update-readme-help.py build/xr71";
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
