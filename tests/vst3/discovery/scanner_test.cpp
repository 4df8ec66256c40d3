// The order of the plug-in list and the scan roots.
#include "vst3/discovery/scanner.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace velmora::vst3 {
namespace {

// Arguments come vendor first, while the braces follow the record's own field order: bundle path,
// binary path, name, vendor, category, class id, SDK version. Swapping two of these strings would
// still compile.
PluginInfo entry(std::string vendor, std::string name, std::string bundle = "") {
    return {std::move(bundle), "", std::move(name), std::move(vendor), "Audio Module Class", "", ""};
}

// Takes the list by value, so the in-place sort works on a copy and the const case table stays as
// written. An entry prints as "vendor/name", with "@bundle" added only if a bundle was given,
// which tells apart entries that differ in nothing but case.
std::vector<std::string> order(std::vector<PluginInfo> list) {
    sort_plugins(list);
    std::vector<std::string> out;
    for (const auto& p : list)
        out.push_back(p.vendor + "/" + p.name + (p.bundle_path.empty() ? "" : "@" + p.bundle_path));
    return out;
}

TEST(SortPlugins, VendorThenNameLowerCasedByteOrderStable) {
    struct Case {
        const char* label;
        std::vector<PluginInfo> input;
        std::vector<std::string> sorted;
    };
    // The bytes decide: "z" is 7A and sorts before C3 A4. Lower-casing turns C3 84 into C3 A4, so
    // the last letters "a" and "b" settle that case; unchanged, C3 84 would come first.
    const Case cases[] = {
        {"beta after Alpha", {entry("beta", "x"), entry("Alpha", "y")}, {"Alpha/y", "beta/x"}},
        {"vendors equal but for case: by name",
         {entry("ACME", "b"), entry("acme", "A")},
         {"acme/A", "ACME/b"}},
        {"empty vendor first", {entry("a", "a"), entry("", "z")}, {"/z", "a/a"}},
        {"z before \xC3\xA4 (bytes, no locale)",
         {entry("\xC3\xA4rger", "x"), entry("zed", "x")},
         {"zed/x", "\xC3\xA4rger/x"}},
        {"\xC3\x84 lower-cased like \xC3\xA4",
         {entry("\xC3\x84"
                "b",
                "2"),
          entry("\xC3\xA4"
                "a",
                "1")},
         {"\xC3\xA4"
          "a/1",
          "\xC3\x84"
          "b/2"}},
        {"prefix first", {entry("v", "Gain Pro"), entry("v", "Gain")}, {"v/Gain", "v/Gain Pro"}},
        {"equal but for case: walk order kept",
         {entry("V", "Gain", "1"), entry("v", "GAIN", "2"), entry("v", "gain", "3")},
         {"V/Gain@1", "v/GAIN@2", "v/gain@3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(order(c.input), c.sorted) << c.label;
}

TEST(ScanRoots, StandardFoldersThenCustomPathsAsStored) {
    velmora::testing::TempHome home;
    // Spaces, a duplicate and a variable reference must all come back untouched: nothing is
    // trimmed, merged or expanded.
    const std::vector<std::string> custom = {" /spaced ", "/dup", "/dup", "$HOME/x"};
    auto roots = scan_roots(custom);
    std::vector<std::string> texts;
    for (const auto& r : roots) texts.push_back(r.string());
    EXPECT_EQ(texts, (std::vector<std::string>{"/usr/lib/vst3", "/usr/local/lib/vst3",
                                               (home.root() / ".vst3").string(), " /spaced ", "/dup", "/dup",
                                               "$HOME/x"}));
    home.set("HOME", std::nullopt);
    EXPECT_EQ(scan_roots({}).size(), 2u) << "without a home folder there is no per-user root";
}

}  // namespace
}  // namespace velmora::vst3
