// Which front end a real `kestrovan` process runs, told by what its environment names, and
// what it maps: the console must not load a GUI library, a window must come up in the window
// program, and a display that cannot be reached leaves the session to the console.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/ChildProcess.h"

namespace kvtest {
namespace {

struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* platform;  // QT_QPA_PLATFORM, or nullptr for none
    const char* display;   // DISPLAY, or nullptr for none
    bool window;           // a window opens
    bool gui;              // Qt Gui is mapped
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class FrontEnd : public testing::TestWithParam<Case> {};

std::string Maps(pid_t pid) {
    return ReadText("/proc/" + std::to_string(pid) + "/maps");
}

TEST_P(FrontEnd, RunsWhereTheEnvironmentPoints) {
    const Case& c = GetParam();
    ::unsetenv("WAYLAND_DISPLAY");
    for (auto [variable, value] :
         {std::pair{"QT_QPA_PLATFORM", c.platform}, std::pair{"DISPLAY", c.display}}) {
        if (value) {
            ::setenv(variable, value, 1);
        } else {
            ::unsetenv(variable);
        }
    }
    std::string pattern = (fs::temp_directory_path() / "kv-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    std::vector<std::string> argv = {KESTROVAN_BIN, "/port:" + std::to_string(FreeUdpPort())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    {
        Process p(argv, dir, dir / "log");
        ASSERT_TRUE(p.Started());
        const auto up = [&] {
            return c.window ? Maps(p.Pid()).find("libQt6Widgets") != std::string::npos
                            : p.Log().find("Ready.. listening at") != std::string::npos;
        };
        EXPECT_TRUE(WaitUntil([&] { return up() || !p.Running(); }, Scaled(30s)) && up())
            << p.Log();
        const std::string maps = Maps(p.Pid());
        EXPECT_NE(maps.find("libQt6Core"), std::string::npos);
        EXPECT_EQ(maps.find("libQt6Gui") != std::string::npos, c.gui) << maps;
        const fs::path exe = fs::read_symlink("/proc/" + std::to_string(p.Pid()) + "/exe");
        EXPECT_EQ(exe.filename() == "kestrovan-window", c.window || c.gui) << exe;
        EXPECT_TRUE(p.Running()) << p.Log();
    }
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, FrontEnd,
    testing::Values(Case{"ConsoleAsked", {"/console"}, "offscreen", ":0", false, false},
                    Case{"NoDisplay", {}, nullptr, nullptr, false, false},
                    Case{"Window", {}, "offscreen", nullptr, true, true},
                    Case{"DisplayUnreachable", {}, nullptr, ":65000", false, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
