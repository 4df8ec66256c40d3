// Reading one module's classes: the text and ID conversions, the probe's steps on real modules (in this
// process for the modules that return), and the probe process with its crash, hang and garbage cases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../test_plugins.h"
#include "platform/module_registry.h"
#include "test_paths.h"
#include "vst3/discovery/probe_module.h"
#include "vst3/discovery/probe_process.h"

namespace velmora::vst3 {
namespace {

namespace fs = std::filesystem;
using testing::plugin_binary;
using testing::plugin_bundle;

TEST(FixedCString, EndsAtNulAndFallsBackToLatin1) {
    struct Case {
        const char* label;
        std::string bytes;  // the array, exactly its size
        std::string text;
    };
    // The lengths given keep the NULs inside the strings. 0xC3 opens a two-byte sequence, but 0x28
    // cannot continue it, so the whole text is read as Latin-1: 0xC3 becomes U+00C3, in UTF-8 C3
    // 83, and 0x28 stays "(".
    const Case cases[] = {
        {"stops at the first NUL", std::string("Gain\0Junk", 9), "Gain"},
        {"no NUL: every byte", std::string(64, 'x'), std::string(64, 'x')},
        {"UTF-8 kept", "Sch\xC3\xB6n", "Sch\xC3\xB6n"},
        {"0xE9 is U+00E9", std::string("Caf\xE9\0", 5), "Caf\xC3\xA9"},
        {"invalid UTF-8: every byte Latin-1", "\xC3\x28", "\xC3\x83("},
        {"empty", std::string(4, '\0'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_c_string(c.bytes.data(), c.bytes.size()), c.text) << c.label;
}

TEST(CidHex, UpperCaseTwoDigitsPerByteInStoredOrder) {
    v3_tuid id{};
    id[0] = 0x0A;
    // Where char is signed this value is negative, and widening it before printing would give
    // FFFFFFB1 instead of B1. The comparison and the length of 32 both guard against that.
    id[1] = static_cast<char>(0xB1);
    id[15] = static_cast<char>(0xFF);
    EXPECT_EQ(cid_hex(id), "0AB1" + std::string(26, '0') + "FF");
    EXPECT_EQ(cid_hex(id).size(), 32u);
}

// Modules that return from every call are probed in this process, with their call log.
TEST(ProbeModule, FailuresOfTheModuleAndItsFactory) {
    struct Case {
        const char* module;
        std::string error;
        bool released;  // a factory was obtained and must be released before ModuleExit
    };
    // A negative class count is an error and not an empty module, and a refused ModuleEntry is
    // reported as a failed dlopen.
    const Case cases[] = {
        {"velmora_test_no_factory", "GetPluginFactory-Export fehlt", false},
        {"velmora_test_factory_null", "GetPluginFactory lieferte NULL", false},
        {"velmora_test_factory_negative", "countClasses lieferte -3", true},
        {"velmora_test_entry_false", "dlopen fehlgeschlagen: Calling 'ModuleEntry' failed", false},
    };
    for (const auto& c : cases) {
        // Each case gets a log of its own, so the positions found belong to this module alone;
        // find answers -1 for a call that is not in it.
        testing::CallLog log;
        auto found = probe_module(plugin_bundle(c.module).string(), plugin_binary(c.module).string());
        ASSERT_FALSE(found) << c.module;
        EXPECT_EQ(found.error(), c.error) << c.module;
        EXPECT_EQ(platform::loaded_module_count(), 0u) << c.module << ": module still loaded";
        const int exit = log.find("ModuleExit");
        if (std::string(c.module) == "velmora_test_entry_false") {
            EXPECT_EQ(exit, -1) << "no ModuleExit after a refused ModuleEntry";
            continue;
        }
        EXPECT_GE(exit, 0) << c.module;
        if (c.released) {
            const int released = log.find("factory released");
            EXPECT_GE(released, 0) << c.module;
            // The factory's code lives in the module, so a release after ModuleExit could run code
            // whose module is already torn down. The positions in the log show the order.
            EXPECT_LT(released, exit) << c.module << ": factory must go before ModuleExit";
        }
    }
}

TEST(ProbeModule, KeepsAudioClassesWithTheirNamesVendorAndIds) {
    testing::CallLog log;
    const std::string entry = plugin_bundle("velmora_test_factory_odd").string();
    auto found = probe_module(entry, plugin_binary("velmora_test_factory_odd").string());
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u);  // the controller class and the class whose information fails are left out
    const PluginInfo& first = (*found)[0];
    // The name fills 64 characters with no NUL, so reading has to stop at the array's size.
    EXPECT_EQ(first.name, std::string(64, 'N'));
    EXPECT_EQ(first.vendor, "");  // the factory gives no factory information
    EXPECT_EQ(first.category, "Audio Module Class");
    EXPECT_EQ(first.cid_hex, "0AB14F64640000000000000000000000");
    EXPECT_EQ(first.bundle_path, entry);
    EXPECT_EQ(first.binary_path, plugin_binary("velmora_test_factory_odd").string());
    EXPECT_EQ(first.sdk_version, "");
    EXPECT_EQ((*found)[1].name, "Caf\xC3\xA9 Hall");
    EXPECT_EQ((*found)[1].cid_hex, "0AB14F64640000000000000000000003");
    EXPECT_LT(log.find("factory released"), log.find("ModuleExit"));
    EXPECT_EQ(platform::loaded_module_count(), 0u);
}

// A probe program stand-in for answers the real probe never gives.
class FakeProbe {
  public:
    explicit FakeProbe(const std::string& script) {
        // The process id keeps test processes running at once apart, and the counter does the same
        // for scripts within one process.
        path_ = fs::temp_directory_path() /
                ("velmora-fake-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        // The unnamed stream closes at the end of this statement. That matters because Linux
        // refuses to execute a file that is still open for writing. The execute permission set
        // next is what lets run_probe start the script.
        std::ofstream(path_) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path_, fs::perms::owner_all);
    }
    ~FakeProbe() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path path_;
};

TEST(ProbeProcess, RealProbeAnswersThroughItsOwnOutputOnly) {
    // The odd module prints to standard output itself; the answer must stay readable.
    const fs::path entry = plugin_bundle("velmora_test_factory_odd");
    auto found = run_probe(probe_program(), entry, plugin_binary("velmora_test_factory_odd"));
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[1].name, "Caf\xC3\xA9 Hall");
    EXPECT_EQ((*found)[0].bundle_path, entry.string());

    auto gain =
        run_probe(probe_program(), plugin_bundle("velmora_test_gain"), plugin_binary("velmora_test_gain"));
    ASSERT_TRUE(gain) << gain.error();
    ASSERT_EQ(gain->size(), 1u);
    EXPECT_EQ((*gain)[0].name, "Velmora Test Gain");
    EXPECT_EQ((*gain)[0].vendor, "Velmora Tests");
    EXPECT_EQ((*gain)[0].cid_hex,
              testing::class_hex(plugin_bundle("velmora_test_gain"), "Velmora Test Gain"));

    // A failure the probe can report itself arrives unchanged, without the "Plugin-Prüfprozess"
    // wording used when the process crashed, hung or gave no usable answer.
    auto reported = run_probe(probe_program(), plugin_bundle("velmora_test_no_factory"),
                              plugin_binary("velmora_test_no_factory"));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error(), "GetPluginFactory-Export fehlt");
}

TEST(ProbeProcess, CrashHangAndGarbageBecomeReasons) {
    using namespace std::chrono_literals;
    // The crash takes place in the child, so this process lives on and only learns the signal that
    // ended it.
    auto crash = run_probe(probe_program(), plugin_bundle("velmora_test_factory_crash"),
                           plugin_binary("velmora_test_factory_crash"));
    ASSERT_FALSE(crash);
    EXPECT_EQ(crash.error(), "Plugin-Prüfprozess abgestürzt (Signal 11: Segmentation fault)");

    // The limit of 1 s keeps the test short, and the message repeats it.
    auto hang = run_probe(probe_program(), plugin_bundle("velmora_test_factory_hang"),
                          plugin_binary("velmora_test_factory_hang"), 1s);
    ASSERT_FALSE(hang);
    EXPECT_EQ(hang.error(), "Plugin-Prüfprozess antwortete nicht binnen 1 s und wurde beendet");

    struct Case {
        const char* label;
        std::string script;
        std::string error;
    };
    // The expected texts are compared as prefixes, so "garbage" needs no exact parser message. In
    // the wrong record the missing bundle_path is reported rather than the number given as name.
    // With exit code 3 even a well-formed answer is refused. In the kill case $$ is the shell's
    // own process id.
    const Case cases[] = {
        {"not JSON", "printf 'garbage'", "Plugin-Prüfprozess lieferte keine gültige Antwort: "},
        {"wrong record", "printf '{\"plugins\":[{\"name\":1}]}'",
         "Plugin-Prüfprozess lieferte keine gültige Antwort: plugins[0]: missing field `bundle_path`"},
        {"exit code", "printf '{\"plugins\":[]}'; exit 3",
         "Plugin-Prüfprozess endete mit Exit-Code 3 ohne Antwort"},
        {"killed", "kill -KILL $$", "Plugin-Prüfprozess abgestürzt (Signal 9: Killed)"},
        // The probe ends but leaves a child holding the answer pipe open: the answer still counts, and
        // the child goes with the probe's process group.
        {"lingering child", "sleep 30 & printf '{\"plugins\":[]}'", ""},
    };
    for (const auto& c : cases) {
        FakeProbe fake(c.script);
        const auto started = std::chrono::steady_clock::now();
        auto answer = run_probe(fake.path(), "/x.vst3", "/x.so", 20s);
        // 15 s lies below both the 20 s limit and the child's 30 s sleep, so a run that waited for
        // the lingering child to close the answer pipe would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.label;
        if (c.error.empty()) {
            EXPECT_TRUE(answer) << c.label << ": " << answer.error();
            continue;
        }
        ASSERT_FALSE(answer) << c.label;
        EXPECT_EQ(answer.error().substr(0, c.error.size()), c.error) << c.label;
    }

    // A program that cannot be started gets a message of its own with its path and the system's
    // reason, distinct from one that ran and failed.
    auto missing = run_probe("/nonexistent/velmora-vst3-probe", "/x.vst3", "/x.so");
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error(),
        "Plugin-Prüfprozess konnte nicht gestartet werden: /nonexistent/velmora-vst3-probe: No such file or "
        "directory (os error 2)");
}

}  // namespace
}  // namespace velmora::vst3
