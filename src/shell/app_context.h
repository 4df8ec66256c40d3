// The configuration the desktop shell starts from: who the program is, its one window, the embedded front
// end, the scripts injected into the page and what the page may call of the shell's own facilities.
// Every value is fixed when the program is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_assets.h"

namespace velmora::shell {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct Rgba {
    uint8_t r, g, b, a;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;  // a path into the embedded asset set
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool center = true;
    Rgba background{0, 0, 0, 255};
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, visible = true, focus = true;
    bool fullscreen = false, maximized = false, always_on_top = false, skip_taskbar = false;
    bool drag_drop = true, zoom_hotkeys = false;
};

// A script the shell runs in the page before the page's own scripts.
struct InjectedScript {
    std::string name;
    std::string source;
};

// One facility of the shell and the operations window `main` may call of it.
struct FacilityPermission {
    std::string facility;
    std::vector<std::string> operations;
    std::vector<std::string> windows;  // windows the grant is bound to
};

struct AppContext {
    std::string product_name;
    std::string version;
    SemVer semver;
    std::string description;
    std::string package_name;
    std::vector<std::string> authors;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string frontend_dist;
    std::vector<std::string> icons;
    std::vector<uint8_t> window_icon_rgba;  // 32 x 32, RGBA, rows from the top
    int window_icon_size = 0;
    AssetSet assets;
    std::vector<std::string> script_hashes;
    std::vector<std::string> inline_script_hashes;
    std::vector<InjectedScript> injected_scripts;
    std::string content_security_policy;  // empty: none is set
    std::vector<FacilityPermission> permissions;

    const WindowConfig& main_window() const { return windows.front(); }
};

AppContext build_app_context(const AssetSet& assets);
AppContext app_context(const AssetSet& assets);

// Whether a window may call one operation of one of the shell's facilities.
bool is_permitted(const AppContext& ctx, std::string_view window, std::string_view facility,
                  std::string_view operation);

}  // namespace velmora::shell
