/*
 * Assembles the shell's start configuration from literals, the given assets and generated scripts,
 * and answers permission queries against it. The window label, the window names in the grants and
 * the names passed to is_permitted are compared as exact text, so a change to one has to be made
 * in the others too. Fields not set here keep their defaults from the header.
 */
#include "shell/app_context.h"

#include <algorithm>

#include "shell/shell_scripts.h"
#include "shell/window_icon.h"

namespace velmora::shell {

namespace {

WindowConfig main_window_config() {
    WindowConfig w;
    w.label = "main";
    w.title = "Velmora Studio";
    w.url = "index.html";
    w.width = 900;
    w.height = 680;
    w.min_width = 720;
    w.min_height = 560;
    w.center = true;
    w.background = Rgba{0x0b, 0x0e, 0x14, 255};  // the page's darkest background: no white flash
    return w;
}

// The facilities the page may call, each bound to window `main` only.
std::vector<FacilityPermission> main_window_permissions() {
    // Must equal the label set in main_window_config, or no grant would match that window.
    const std::vector<std::string> main = {"main"};
    return {
        {"dialog", {"message", "ask", "open", "save"}, main},
        {"opener", {"open_url", "reveal_item_in_dir"}, main},
    };
}

}  // namespace

AppContext build_app_context(const AssetSet& assets) {
    AppContext ctx;
    ctx.product_name = "Velmora Studio";
    ctx.version = VELMORA_VERSION_TEXT;
    ctx.semver = SemVer{0, 1, 8};
    ctx.description = "Velmora Studio — Desktop Encoder für Internet-Radio";
    ctx.package_name = "velmora-studio";
    ctx.authors = {"Velmora Audio <studio@velmora.example>"};
    ctx.identifier = "fm.velmora.studio";
    // AppContext::main_window returns the front element, so this list must never be empty.
    ctx.windows = {main_window_config()};
    ctx.frontend_dist = "../dist";
    ctx.icons = {"icons/icon.png"};
    ctx.window_icon_size = kWindowIconSize;
    ctx.window_icon_rgba = draw_window_icon();
    // Copies just the views: the asset table and its bytes must outlive the context, whereas the
    // script hash below becomes a string of its own.
    ctx.assets = assets;
    ctx.script_hashes = {std::string(assets.i18n_script_hash)};
    ctx.injected_scripts = {
        {"core", core_script(Transport::WebKitMessage)},
        {"dialog", dialog_script()},
        {"opener", url_opener_script()},
    };
    ctx.permissions = main_window_permissions();
    return ctx;
}

AppContext app_context(const AssetSet& assets) { return build_app_context(assets); }

// Denies by default: window and operation must both be listed in the same grant. For "main",
// "opener", "open_url" the dialog grant is skipped and the opener grant matches; "save" with
// "opener" is refused, because it is listed under dialog.
bool is_permitted(const AppContext& ctx, std::string_view window, std::string_view facility,
                  std::string_view operation) {
    for (const auto& grant : ctx.permissions) {
        if (grant.facility != facility) continue;
        const bool window_ok =
            std::find(grant.windows.begin(), grant.windows.end(), window) != grant.windows.end();
        const bool op_ok =
            std::find(grant.operations.begin(), grant.operations.end(), operation) != grant.operations.end();
        if (window_ok && op_ok) return true;
    }
    return false;
}

}  // namespace velmora::shell
