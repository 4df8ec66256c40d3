// The module registry: one real load per file however it is reached, hooks once per real load.
#include "platform/module_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "test_plugins.h"
#include "vst3/bridge/vst3_module.h"

namespace velmora::platform {
namespace {

using vst3::testing::CallLog;

// Checks that module leases are counted per real file: a path and a symlink to it share one load,
// which ends only when the last lease is reset. The plug-in modules log their entry and exit
// calls, and count() tallies those lines to show how often the hooks really ran.
// loaded_module_count() covers the whole registry, so the exact counts hold only while nothing
// else in the process has a lease.
int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(ModuleRegistry, OneLoadPerRealFileWithEntryAndExitOnce) {
    // Has to exist before the first load, because it sets the environment variable naming the file
    // the modules log to.
    CallLog log;
    const std::string file = vst3::module_file_of(vst3::testing::bundle(vst3::testing::kFault));
    // The process id keeps test processes running side by side from sharing a link; a leftover of
    // the same name is removed first, since create_symlink fails on an existing path.
    const auto link =
        std::filesystem::temp_directory_path() / ("velmora-link-" + std::to_string(getpid()) + ".so");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(file, link);

    auto first = acquire_module(file, vst3::vst3_module_hooks());
    ASSERT_TRUE(first) << first.error();
    auto second = acquire_module(link.string(), vst3::vst3_module_hooks());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*first)->handle(), (*second)->handle());
    EXPECT_EQ(loaded_module_count(), 1u);
    EXPECT_NE((*first)->symbol("GetPluginFactory"), nullptr);

    // Drops the lease inside the result. The other lease keeps the module loaded, so no exit is
    // logged yet.
    first->reset();
    EXPECT_EQ(loaded_module_count(), 1u);
    EXPECT_EQ(count(log.lines(), "ModuleExit"), 0);
    second->reset();
    EXPECT_EQ(loaded_module_count(), 0u);
    EXPECT_EQ(count(log.lines(), "ModuleEntry"), 1);
    EXPECT_EQ(count(log.lines(), "ModuleExit"), 1);

    // A new lease after the last one went is a new real load.
    auto again = acquire_module(link.string(), vst3::vst3_module_hooks());
    ASSERT_TRUE(again);
    again->reset();
    EXPECT_EQ(count(log.lines(), "ModuleEntry"), 2);
    std::filesystem::remove(link);
}

TEST(ModuleRegistry, FailedLoadsLeaveNothing) {
    auto missing = acquire_module("/nonexistent/module.so", vst3::vst3_module_hooks());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "/nonexistent/module.so: No such file or directory (os error 2)");

    auto not_a_library = acquire_module("/etc/hostname", {});
    ASSERT_FALSE(not_a_library);
    EXPECT_NE(not_a_library.error().find("/etc/hostname"), std::string::npos) << not_a_library.error();

    CallLog log;
    const std::string refusing = vst3::module_file_of(vst3::testing::bundle("velmora_test_entry_false"));
    // Here the library itself loads but its entry function reports failure, so the load is undone
    // and the registry count is back at 0.
    auto refused = acquire_module(refusing, vst3::vst3_module_hooks());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Calling 'ModuleEntry' failed");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ModuleEntry"})
        << "no ModuleExit without a started module";
    EXPECT_EQ(loaded_module_count(), 0u);
}

}  // namespace
}  // namespace velmora::platform
