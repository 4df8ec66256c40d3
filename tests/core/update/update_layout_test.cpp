// The per-user install: the installer entry, recognising an installed program, switching versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/update/install_layout.h"
#include "core/update/package_archive.h"
#include "core/update/update_service.h"
#include "support/temp_home.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LayoutTest : public ::testing::Test {
  protected:
    testing::TempHome home;
    InstallLayout layout = InstallLayout::for_user();

    // A full package as the release tool makes it; `skip` leaves one file out.
    fs::path package(const std::string& version, const std::string& skip = "") {
        std::string tag = version + skip;
        std::replace(tag.begin(), tag.end(), '/', '-');
        const fs::path tree = home.root() / ("tree-" + tag);
        for (const char* f : {kProgramPath, kHelperPath})
            if (skip != f) write(tree / f, "#!/bin/sh\n", fs::perms(0755));
        if (skip != "VERSION") write(tree / "VERSION", version + "\n");
        const fs::path file = home.root() / ("p-" + tag + ".tar.zst");
        EXPECT_TRUE(write_package(tree, file));
        return file;
    }
};

TEST_F(LayoutTest, InstallerPutsThePackageInPlaceAndMarksTheFirstStart) {
    auto installed = install_package(package("1.0.0"));
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "1.0.0");
    EXPECT_EQ(layout.root, home.data() / "app");
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    auto state = layout.read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->installed_version, "1.0.0");
    EXPECT_EQ(state->pending_hook, PendingHook::FirstInstall);
    // Launcher and desktop entry point at `current`, so an update leaves them alone.
    EXPECT_EQ(fs::read_symlink(home.root() / ".local/bin/velmora-studio"),
              layout.current_link() / kProgramPath);
    const std::string desktop = read(home.root() / ".local/share/applications/velmora-studio.desktop");
    EXPECT_NE(desktop.find("Exec=\"" + (layout.current_link() / kProgramPath).string() + "\""),
              std::string::npos)
        << desktop;

    // A program inside the installed version folder belongs to the install; anything else does not.
    auto opened = open_install(layout.current_link() / kProgramPath);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->state.installed_version, "1.0.0");
    EXPECT_FALSE(open_install(home.root() / "build/bin/velmora-studio"));
    EXPECT_FALSE(open_install(layout.root / "1.0.0-other/bin/velmora-studio"));
}

TEST_F(LayoutTest, ANewerPackageBecomesCurrentAndTheRunningOneIsNotReplaced) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    ASSERT_TRUE(install_package(package("1.1.0")));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.1.0");
    EXPECT_TRUE(fs::exists(layout.version_dir("1.0.0") / kProgramPath));
    auto again = install_package(package("1.1.0"));
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("bereits installiert"), std::string::npos) << again.error();
    EXPECT_TRUE(fs::exists(layout.version_dir("1.1.0") / kProgramPath));
}

TEST_F(LayoutTest, InstallerRefusesIncompletePackagesAndChangesNothing) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    for (const std::string& skip :
         {std::string("VERSION"), std::string(kProgramPath), std::string(kHelperPath)}) {
        SCOPED_TRACE(skip);
        EXPECT_FALSE(install_package(package("2.0.0", skip)));
        EXPECT_FALSE(fs::exists(layout.version_dir("2.0.0")));
        EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    }
    EXPECT_FALSE(install_package(home.root() / "missing.tar.zst"));
}

TEST_F(LayoutTest, NoInstallWithoutAReadableState) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    const fs::path program = layout.current_link() / kProgramPath;
    write(layout.state_file(), "{kaputt");
    EXPECT_FALSE(open_install(program));
    fs::remove(layout.state_file());
    auto opened = open_install(program);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("nicht über den Update-Dienst installiert"), std::string::npos);
}

TEST_F(LayoutTest, SwitchingToAnIncompleteVersionKeepsTheOldOneCurrent) {
    ASSERT_TRUE(install_package(package("1.0.0")));
    fs::create_directories(layout.version_dir("1.1.0") / "bin");
    EXPECT_FALSE(layout.switch_current("1.1.0"));
    EXPECT_FALSE(layout.switch_current("9.9.9"));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    ASSERT_TRUE(install_package(package("1.1.0")));
    ASSERT_TRUE(layout.switch_current("1.0.0"));
    EXPECT_EQ(fs::read_symlink(layout.current_link()), "1.0.0");
    for (const auto& e : fs::directory_iterator(layout.root))
        EXPECT_NE(e.path().filename().string().rfind(".current", 0), 0u) << "no temporary link left behind";
}

}  // namespace
}  // namespace velmora::update
