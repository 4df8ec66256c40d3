// The scan as the program runs it: velmora-invoke processes over a test root that holds the DPF plug-ins,
// the fault plug-in, broken modules, factories that crash or hang, bundles without a module, deep and
// looping folders. Each call is a fresh program start, so the cache is read back from the file.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "support/file_bytes.h"
#include "support/temp_home.h"
#include "test_paths.h"
#include "vst3/bridge/vst3_module.h"

namespace velmora::vst3 {
namespace {

namespace fs = std::filesystem;
using testing::plugin_binary;
using testing::plugin_bundle;

using velmora::testing::read_all;

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Invocation {
    int exit_code = -1;
    json::Value answer;  // the answer line
    std::string log;     // standard error
};

// One program start that runs one command, with the info log on.
Invocation invoke(const fs::path& scratch, const std::string& name, const std::string& arg = "{}") {
    const fs::path out = scratch / "out", err = scratch / "err";
    const std::string command = "VELMORA_LOG=info " + quoted(VELMORA_INVOKE) + " " + quoted(name) + " " +
                                quoted(arg) + " >" + quoted(out.string()) + " 2>" + quoted(err.string());
    Invocation inv;
    const int status = std::system(command.c_str());
    inv.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto parsed = json::parse(read_all(out));
    EXPECT_TRUE(parsed.value) << name << ": " << read_all(out);
    if (parsed.value) inv.answer = *parsed.value;
    inv.log = read_all(err);
    return inv;
}

// Builds the test root; paths are relative to it.
void build_root(const fs::path& root) {
    auto link_bundle = [&](const std::string& module, const fs::path& where) {
        fs::create_directories(root / where);
        fs::create_directory_symlink(plugin_bundle(module), root / where / (module + ".vst3"));
    };
    link_bundle("velmora_test_gain", "dpf");
    link_bundle("velmora_test_gain_plain", "dpf");
    link_bundle("velmora_test_fault", "fault");
    for (auto m : {"velmora_test_no_factory", "velmora_test_factory_null", "velmora_test_entry_false"})
        link_bundle(m, "broken");
    for (auto m : {"velmora_test_factory_crash", "velmora_test_factory_hang", "velmora_test_factory_negative",
                   "velmora_test_factory_odd"})
        link_bundle(m, "faulty");
    // A single module file, its suffix in capitals.
    fs::create_symlink(plugin_binary("velmora_test_gain_plain"), root / "Single.VST3");
    // A bundle without the Linux module folder; what lies below it is never searched.
    link_bundle("velmora_test_gain", "NoArch.vst3/Contents/x86_64-win");
    // A bundle whose module folder holds no module.
    fs::create_directories(root / "NoBinary.vst3/Contents/x86_64-linux");
    std::ofstream(root / "NoBinary.vst3/Contents/x86_64-linux/readme.txt") << "no module here";
    // Nine levels below the root is the deepest entry found; ten is too deep.
    link_bundle("velmora_test_gain_plain", "deep/2/3/4/5/6/7/8");
    link_bundle("velmora_test_gain", "deeper/2/3/4/5/6/7/8/9");
    // A folder that contains itself.
    fs::create_directories(root / "loop");
    fs::create_directory_symlink(root / "loop", root / "loop/again");
}

// The names of a test module's audio processor classes, read through the host's own module loading.
std::vector<std::string> audio_class_names(const std::string& module) {
    std::string error;
    auto loaded = Vst3Module::create(plugin_bundle(module).string(), &error);
    EXPECT_TRUE(loaded) << error;
    std::vector<std::string> names;
    if (!loaded) return names;
    const auto& factory = loaded->factory();
    for (int32_t i = 0; i < factory->v1.num_classes(factory.get()); ++i) {
        v3_class_info info{};
        if (factory->v1.get_class_info(factory.get(), i, &info) == V3_OK &&
            std::string(info.category) == "Audio Module Class")
            names.emplace_back(info.name);
    }
    return names;
}

// Processes still running one of the test root's modules. Any process may end while its command line
// is read, and the read then fails: such a process is gone and not counted.
int probes_left_for(const fs::path& root) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string cmdline = read_whole_file(entry.path() / "cmdline").bytes;
        if (cmdline.find(root.string()) != std::string::npos &&
            cmdline.find("velmora-vst3-probe") != std::string::npos)
            ++count;
    }
    return count;
}

TEST(ScanEndToEnd, BrokenPluginsBecomeErrorsAndTheCacheComesBackAtTheNextStart) {
    velmora::testing::TempHome home;
    const fs::path root = home.root() / "scan-root";
    build_root(root);
    const std::string r = root.string() + "/";

    // The custom path is saved by one program start and used by the next one's scan.
    auto set = invoke(home.root(), "set_vst3_settings",
                      json::write_compact(json::Object().set(
                          "args", json::Object().set("custom_scan_paths", json::Array{root.string()}))));
    ASSERT_EQ(set.exit_code, 0) << json::write_compact(set.answer);

    const auto started = std::chrono::system_clock::now();
    auto scan = invoke(home.root(), "rescan_vst3_plugins");
    ASSERT_EQ(scan.exit_code, 0) << "the program must survive the scan: " << scan.log;
    const json::Value& result = *scan.answer.get("value");

    std::vector<std::string> roots;
    for (const auto& p : result.get("scanned_paths")->as_array()) roots.push_back(p.as_string());
    EXPECT_EQ(roots, (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3",
                                               (home.root() / ".vst3").string(), root.string()}));

    // Only the test root's entries: the machine's own plug-in folders may hold others.
    std::vector<std::pair<std::string, std::string>> found;  // vendor, name
    std::multimap<std::string, std::string> bundles_by_name;
    for (const auto& p : result.get("plugins")->as_array()) {
        const std::string bundle = p.get("bundle_path")->as_string();
        if (bundle.rfind(r, 0) != 0) continue;
        found.emplace_back(p.get("vendor")->as_string(), p.get("name")->as_string());
        bundles_by_name.emplace(p.get("name")->as_string(), bundle.substr(r.size()));
        if (bundle == r + "Single.VST3") {
            EXPECT_EQ(p.get("binary_path")->as_string(), bundle);
        }
    }
    // The vendor-less odd module first, then every class of vendor "Velmora Tests" by lower-cased name; the
    // fault module's classes are read from its own factory.
    std::vector<std::string> named = audio_class_names("velmora_test_fault");
    for (const char* gain : {"Velmora Test Gain", "Velmora Test Gain Plain", "Velmora Test Gain Plain",
                             "Velmora Test Gain Plain"})
        named.push_back(gain);
    std::stable_sort(named.begin(), named.end(), [](const std::string& a, const std::string& b) {
        return ascii_lower(a) < ascii_lower(b);
    });
    std::vector<std::pair<std::string, std::string>> expected = {{"", "Caf\xC3\xA9 Hall"},
                                                                 {"", std::string(64, 'N')}};
    for (const auto& name : named) expected.emplace_back("Velmora Tests", name);
    EXPECT_EQ(found, expected);
    auto plain = bundles_by_name.equal_range("Velmora Test Gain Plain");
    std::multiset<std::string> plain_bundles;
    for (auto it = plain.first; it != plain.second; ++it) plain_bundles.insert(it->second);
    EXPECT_EQ(plain_bundles,
              (std::multiset<std::string>{"Single.VST3", "deep/2/3/4/5/6/7/8/velmora_test_gain_plain.vst3",
                                          "dpf/velmora_test_gain_plain.vst3"}));
    EXPECT_EQ(bundles_by_name.find("Velmora Test Gain")->second, "dpf/velmora_test_gain.vst3");

    std::map<std::string, std::string> errors;
    for (const auto& e : result.get("errors")->as_array()) {
        const std::string path = e.get("path")->as_string();
        if (path.rfind(r, 0) == 0) errors[path.substr(r.size())] = e.get("reason")->as_string();
    }
    const std::map<std::string, std::string> expected_errors = {
        {"broken/velmora_test_no_factory.vst3", "GetPluginFactory-Export fehlt"},
        {"broken/velmora_test_factory_null.vst3", "GetPluginFactory lieferte NULL"},
        {"broken/velmora_test_entry_false.vst3", "dlopen fehlgeschlagen: Calling 'ModuleEntry' failed"},
        {"faulty/velmora_test_factory_crash.vst3",
         "Plugin-Prüfprozess abgestürzt (Signal 11: Segmentation fault)"},
        {"faulty/velmora_test_factory_hang.vst3",
         "Plugin-Prüfprozess antwortete nicht binnen 10 s und wurde beendet"},
        {"faulty/velmora_test_factory_negative.vst3", "countClasses lieferte -3"},
        {"NoArch.vst3", "Bundle hat keinen Ordner Contents/x86_64-linux"},
        {"NoBinary.vst3", "Bundle hat keine .so-Binary in Contents/x86_64-linux"},
    };
    EXPECT_EQ(errors, expected_errors);
    EXPECT_EQ(probes_left_for(root), 0) << "the hanging probe must be gone";
    const size_t plugin_count = result.get("plugins")->as_array().size();
    EXPECT_NE(scan.log.find(fmt::format("VST3-Scan fertig: {} Plugins, {} Fehler", plugin_count,
                                        result.get("errors")->as_array().size())),
              std::string::npos)
        << scan.log;

    // The cache file holds the sorted list and the time of the scan, nothing of the errors.
    auto file = json::parse(read_all(home.config() / "vst3-settings.json"));
    ASSERT_TRUE(file.value);
    EXPECT_EQ(*file.value->get("cached_plugins"), *result.get("plugins"));
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    const uint64_t time = file.value->get("last_scan_unix")->as_uint();
    EXPECT_GE(time, uint64_t(seconds(started)));
    EXPECT_LE(time, uint64_t(seconds(std::chrono::system_clock::now())));

    // The next start reads it back.
    auto listed = invoke(home.root(), "list_vst3_plugins");
    ASSERT_EQ(listed.exit_code, 0);
    EXPECT_NE(listed.log.find(fmt::format("VST3-Cache geladen: {} Plugins, 1 Custom-Pfade", plugin_count)),
              std::string::npos)
        << listed.log;
    EXPECT_EQ(*listed.answer.get("value"), *result.get("plugins"));
    auto settings = invoke(home.root(), "get_vst3_settings");
    EXPECT_EQ(settings.answer.get("value")->get("last_scan_unix")->as_uint(), time);
}

}  // namespace
}  // namespace velmora::vst3
