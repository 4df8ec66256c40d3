/*
 * Runs the page in a WebKit view inside a GTK window and answers its calls. Page files come from
 * the embedded assets through a custom URI scheme, and navigation elsewhere is refused. A script
 * message is checked for origin, parsed, checked for permission and then run as a command, a
 * native dialog or a desktop launch; a dialog's reply is sent long after the handler has returned.
 * The callbacks share one Shell, which must be complete before the first page load starts.
 */
#include "shell/webview_shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "common/log.h"
#include "shell/native_dialogs.h"
#include "shell/url_permission.h"

namespace velmora::shell {

namespace {

// The same name stands in `messageHandlers.velmora` of the page script and in the signal detail
// `::velmora`; change all three together, or calls do not arrive.
constexpr const char* kMessageHandler = "velmora";

// Handed to the signal and scheme callbacks as a raw pointer, so it is never freed. `window` and
// `view` are null until run_webview_shell has made the widgets.
struct Shell {
    const AppContext* ctx = nullptr;
    ShellSetup setup;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
};

// An answer the page waits for; kept alive across a dialog.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;

    // Takes its own references because the signal's arguments are only lent for the duration of
    // the handler, while a dialog answers later.
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const std::string& text) const {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

std::string user_data_dir() {
    return (std::filesystem::path(g_get_user_data_dir()) / "velmora-studio" / "webview").string();
}

std::string user_cache_dir() {
    return (std::filesystem::path(g_get_user_cache_dir()) / "velmora-studio" / "webview").string();
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<Shell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = webkit_uri_scheme_request_get_path(request);
    // A request for the bare origin means the start page: with a main window url of "index.html"
    // the key becomes "/index.html".
    if (key.empty() || key == "/") key = "/" + shell->ctx->main_window().url;
    // Another host under the same scheme, an unknown key and a failed decompression all end in the
    // not-found error below.
    const EmbeddedAsset* asset = uri.starts_with(kAppOrigin) ? find_asset(shell->ctx->assets, key) : nullptr;
    std::optional<std::string> plain = asset ? decompress(*asset) : std::nullopt;
    if (!plain) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file: %s", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gssize size = static_cast<gssize>(plain->size());
    // g_bytes_new copies the data, so `plain` may go out of scope while WebKit is still reading
    // the stream.
    GBytes* bytes = g_bytes_new(plain->data(), plain->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type_for(key)).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to the default handling, for
// example of responses.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A null URI is refused as well. The first load of the start page passes through here
            // too.
            if (uri && navigation_allowed(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                log::warn(log::kLib, "Navigation weg von der Seite verweigert");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Links that open a new window go to the desktop through the page's URL opener.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        default:
            return FALSE;
    }
}

// A script message from the page: one call of `__SHELL__`.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // Each path below ends in one `send`, at once or from a dialog callback, since the page awaits
    // an answer to each call.
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

    // Only the embedded page may talk to the program; anything else (a page the window should never have
    // reached) gets no answer beyond a refusal.
    const char* page = webkit_web_view_get_uri(shell->view);
    if (!page || !navigation_allowed(page) || !jsc_value_is_string(value)) {
        pending->send(reply_error("Aufruf von fremder Herkunft verweigert"));
        return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    auto request = parse_page_request(text);
    g_free(text);
    if (!request) {
        pending->send(reply_error(request.error()));
        return TRUE;
    }

    // Invoke has no facility, so it skips this test and goes straight to the command handler. A
    // confirm, for one, needs "ask" of "dialog".
    if (auto fo = facility_of(request->op);
        fo && !is_permitted(*shell->ctx, shell->ctx->main_window().label, fo->facility, fo->operation)) {
        pending->send(reply_error("Shell-Funktion nicht erlaubt"));
        return TRUE;
    }

    switch (request->op) {
        case PageOp::Invoke:
            // Runs inside the signal handler on the GTK thread, so a slow command holds up the
            // window until it returns.
            pending->send(reply_command(shell->setup.commands(request->name, request->args)));
            break;
        case PageOp::PickFolder:
            // The dialog functions return at once; the captured `pending` then keeps the reply
            // alive until the user answers. A cancelled choice reaches the page as null.
            pick_folder(shell->window, request->title, request->default_path,
                        [pending](std::optional<std::string> path) {
                            pending->send(reply_value(path ? json::Value(*path) : json::Value(nullptr)));
                        });
            break;
        case PageOp::Message:
            show_message(shell->window, request->text, [pending] { pending->send(reply_value(nullptr)); });
            break;
        case PageOp::Confirm:
            ask_yes_no(shell->window, request->text,
                       [pending](bool yes) { pending->send(reply_value(yes)); });
            break;
        case PageOp::OpenUrl: {
            // The permission above covers the operation, not the address: a "file:" address is
            // still refused here.
            if (!url_may_be_opened(request->url)) {
                pending->send(reply_error("URL nicht erlaubt: nur http, https, mailto und tel"));
                break;
            }
            auto opened = open_with_desktop(request->url);
            pending->send(opened ? reply_value(nullptr) : reply_error(opened.error()));
            break;
        }
    }
    return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    // _exit runs no destructors or atexit handlers, so before_exit is the last chance for work at
    // closing.
    if (shell->setup.before_exit) shell->setup.before_exit();
    // Every setting was saved when it was made; nothing else needs to end in order.
    _exit(0);
}

GdkPixbuf* icon_pixbuf(const AppContext& ctx) {
    const int n = ctx.window_icon_size;
    GBytes* bytes = g_bytes_new(ctx.window_icon_rgba.data(), ctx.window_icon_rgba.size());
    // Eight bits for each of four channels, rows without padding: a size of 64 means 256 bytes a
    // row, and the buffer must hold 64 * 64 * 4 = 16384 bytes. The pixbuf keeps its own reference
    // to the bytes; the caller owns the pixbuf.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, n, n, n * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

bool navigation_allowed(std::string_view uri) { return uri.starts_with(kAppOrigin); }

// Returns only when start-up fails; once the main loop runs, the process ends through _exit.
Status run_webview_shell(const AppContext& ctx, ShellSetup setup) {
    if (!gtk_init_check(nullptr, nullptr)) return err("GTK konnte nicht starten (kein Display?)");
    const WindowConfig& cfg = ctx.main_window();

    auto* shell = new Shell{&ctx, std::move(setup), nullptr, nullptr};  // lives until the process ends

    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", user_data_dir().c_str(),
                                        "base-cache-directory", user_cache_dir().c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_register_uri_scheme(web, kAppScheme, serve_asset, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The with-reply form is what makes postMessage return a promise in the page, on which `send`
    // in the core script relies.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                                nullptr)) {
        return err("Script-Message-Handler konnte nicht registriert werden");
    }
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_script_message),
                     shell);
    const gchar* allow[] = {"velmora://app/*", nullptr};
    for (const auto& script : ctx.injected_scripts) {
        // Document start puts `__SHELL__` in place before the page's own scripts run. List order
        // is run order, so the core script has to come first. Frames inside the page get none of
        // them.
        WebKitUserScript* user_script =
            webkit_user_script_new(script.source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    if (!shell->setup.test_page_script.empty()) {
        // Runs once the document is parsed, so unlike the scripts above it can reach the page's
        // elements.
        WebKitUserScript* user_script = webkit_user_script_new(
            shell->setup.test_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }

    // Context and content manager can only be set while the view is being constructed.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    shell->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Scales 0..255 to the 0..1 that GDK expects: 51 becomes 0.2.
    const GdkRGBA bg{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0,
                     cfg.background.a / 255.0};
    webkit_web_view_set_background_color(view, &bg);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = GTK_WINDOW(window);
    gtk_window_set_title(shell->window, cfg.title.c_str());
    gtk_window_set_default_size(shell->window, cfg.width, cfg.height);
    GdkGeometry min_size{};
    min_size.min_width = cfg.min_width;
    min_size.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(shell->window, nullptr, &min_size, GDK_HINT_MIN_SIZE);
    if (cfg.center) gtk_window_set_position(shell->window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(shell->window, cfg.resizable);
    GdkPixbuf* icon = icon_pixbuf(ctx);
    gtk_window_set_icon(shell->window, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), shell);

    // Loading comes last: the scheme, the scripts, the policy handler and both Shell pointers must
    // be in place when the first request and message arrive.
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + cfg.url).c_str());
    gtk_widget_show_all(window);
    gtk_main();
    _exit(0);
}

}  // namespace velmora::shell
