/*
 * Finds plug-in entries below a list of root folders and collects what the probe says about each.
 * scan_plugins builds the roots and scan_roots_now walks them one after another; walk_scan_dir
 * calls itself for plain folders and hands plug-in entries to probe_bundle. A single ScanResult is
 * passed down the whole walk, so a failed entry adds an error and the walk goes on. Sorting waits
 * until the last root is done, because it mixes the plug-ins of all roots.
 */
#include "vst3/discovery/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/log.h"
#include "common/text.h"
#include "vst3/bridge/vst3_module.h"

namespace velmora::vst3 {
namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return lossy_utf8(p.native()); }

bool is_plugin_entry_name(const fs::path& name) {
    // A name that is not valid UTF-8 counts as empty text, as the page would show it.
    const std::string text = is_valid_utf8(name.native()) ? name.native() : std::string();
    // Applied to entries met inside a folder, not to the folder a walk starts from, so the root
    // ~/.vst3 is walked although its own name ends this way.
    return unicode_lower(text).ends_with(".vst3");
}

}  // namespace

json::Value to_json(const ScanResult& result) {
    json::Array errors;
    for (const auto& e : result.errors)
        errors.push_back(json::Object().set("path", e.path).set("reason", e.reason));
    json::Array roots;
    for (const auto& r : result.scanned_paths) roots.push_back(r);
    json::Object o;
    o.set("plugins", to_json(result.plugins));
    o.set("errors", std::move(errors));
    o.set("scanned_paths", std::move(roots));
    return o;
}

std::vector<fs::path> scan_roots(const std::vector<std::string>& custom_paths) {
    std::vector<fs::path> roots{"/usr/lib/vst3", "/usr/local/lib/vst3"};
    // An empty HOME counts as unset; joined with ".vst3" it would give a path relative to the
    // working directory.
    if (const char* home = std::getenv("HOME"); home && home[0]) roots.push_back(fs::path(home) / ".vst3");
    for (const auto& p : custom_paths) roots.emplace_back(p);
    return roots;
}

Result<std::vector<PluginInfo>> probe_bundle(const fs::path& entry, const ProbeSettings& probe) {
    std::error_code ec;
    fs::path binary = entry;
    // A failed query also answers false, so the entry itself then goes to the probe, whose failure
    // becomes the reason. For a bundle folder the two checks below tell a missing architecture
    // folder from a missing binary without starting a probe.
    if (fs::is_directory(entry, ec)) {
        binary = module_file_of(entry.string());
        const fs::path arch_folder = binary.parent_path();
        const std::string where = fmt::format("Contents/{}", path_text(arch_folder.filename()));
        if (!fs::is_directory(arch_folder, ec)) return err(fmt::format("Bundle hat keinen Ordner {}", where));
        if (!fs::is_regular_file(binary, ec))
            return err(fmt::format("Bundle hat keine .so-Binary in {}", where));
    }
    log::debug(kScannerLog, "lade VST3-Binary: {}", path_text(binary));
    return run_probe(probe.program, entry, binary, probe.timeout);
}

void walk_scan_dir(const fs::path& folder, ScanResult& result, uint32_t depth, const ProbeSettings& probe) {
    // Roots start at 0, so a plug-in lying in a folder eight levels down is still found and a
    // ninth level is not read. As links are followed, this is also what ends a link that points
    // back to a parent folder.
    if (depth > 8) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::debug(kScannerLog, "read_dir({}) Fehler: {}", path_text(folder), ec.message());
        return;
    }
    // Advances with increment(ec) because ++ would throw on a read error; what was found before
    // the error stays in the result.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        if (is_plugin_entry_name(entry.filename())) {
            auto found = probe_bundle(entry, probe);
            if (found)
                for (auto& info : *found) result.plugins.push_back(std::move(info));
            else
                result.errors.push_back({path_text(entry), found.error()});
            continue;
        }
        std::error_code type_ec;
        // Files and broken links answer false here and are passed over without an error entry.
        if (fs::is_directory(entry, type_ec)) walk_scan_dir(entry, result, depth + 1, probe);
    }
}

void sort_plugins(std::vector<PluginInfo>& plugins) {
    struct Keyed {
        std::string vendor, name;
        PluginInfo info;
    };
    std::vector<Keyed> keyed;
    // The keys are lowered once per plug-in instead of in each comparison. Braces evaluate from
    // left to right, so vendor and name are read before info is moved from.
    for (auto& info : plugins)
        keyed.push_back({unicode_lower(info.vendor), unicode_lower(info.name), std::move(info)});
    // Vendors "ACME" and "acme" compare equal and are then ordered by name, while "Émile" comes
    // after "Zeta" because the first byte of "é" (0xC3) is above "z" (0x7A).
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.vendor, a.name) < std::tie(b.vendor, b.name);
    });
    plugins.clear();
    for (auto& k : keyed) plugins.push_back(std::move(k.info));
}

ScanResult scan_roots_now(const std::vector<fs::path>& roots, const ProbeSettings& probe) {
    ScanResult result;
    for (const auto& root : roots) {
        result.scanned_paths.push_back(path_text(root));
        std::error_code ec;
        if (!fs::exists(root, ec)) {
            log::debug(kScannerLog, "VST3-Scan-Pfad existiert nicht: {}", path_text(root));
            continue;
        }
        walk_scan_dir(root, result, 0, probe);
    }
    sort_plugins(result.plugins);
    log::info(kScannerLog, "VST3-Scan fertig: {} Plugins, {} Fehler", result.plugins.size(),
              result.errors.size());
    return result;
}

ScanResult scan_plugins(const std::vector<std::string>& custom_paths, const ProbeSettings& probe) {
    return scan_roots_now(scan_roots(custom_paths), probe);
}

}  // namespace velmora::vst3
