/*
 * Embeds the windows that plug-ins create inside an editor window and keeps them in step with it.
 * The handle template passes each event through classify, then calls embed, forget or
 * follow_mapped_flag depending on which windows are editors. The list of clients is the shared
 * state: only windows in it are resized or have their mapped flag followed. Clients usually belong
 * to another X connection and can vanish between two requests, so requests to them run under an
 * ErrorTrap.
 */
#include "vst3/editor/xembedder.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <optional>

#include "platform/x11/x_errors.h"

namespace velmora::vst3 {
namespace {

constexpr long kProtocolVersion = 0;
constexpr long kEmbeddedNotify = 0;   // XEMBED_EMBEDDED_NOTIFY
constexpr long kMappedFlag = 1 << 0;  // XEMBED_MAPPED

struct EmbedInfo {
    long version;
    long flags;
};

// The client's _XEMBED_INFO (protocol version, flags); none when it has none.
std::optional<EmbedInfo> read_info(Display* display, Window client, Atom info_atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<EmbedInfo> info;
    // The length of 2 counts 32-bit units, just enough for version and flags. Xlib returns format
    // 32 data as an array of long, even where long has 64 bits, hence the cast below.
    if (XGetWindowProperty(display, client, info_atom, 0, 2, False, info_atom, &type, &format, &count, &after,
                           &data) == Success &&
        type == info_atom && format == 32 && count >= 2) {
        const auto* longs = reinterpret_cast<const long*>(data);
        info = EmbedInfo{longs[0], longs[1]};
    }
    // Data can be returned even when the type or format does not match, so it is freed whatever
    // the checks said.
    if (data) XFree(data);
    return info;
}

void send_embedded_notify(Display* display, Window client, Window embedder, long version, Atom xembed) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = xembed;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = kEmbeddedNotify;
    event.xclient.data.l[2] = 0;
    // The message carries the embedder's window, so the client learns who embeds it.
    event.xclient.data.l[3] = static_cast<long>(embedder);
    event.xclient.data.l[4] = version;
    XSendEvent(display, client, False, NoEventMask, &event);
}

}  // namespace

long XEmbedder::embedder_event_mask() { return SubstructureNotifyMask; }

XEmbedder::XEmbedder(Display* display)
    : display_(display),
      xembed_(XInternAtom(display, "_XEMBED", False)),
      xembed_info_(XInternAtom(display, "_XEMBED_INFO", False)) {}

// Only translates the event; whether the windows concern an editor is decided in handle. A parent
// of 0 means the event carries none.
XEmbedder::Change XEmbedder::classify(const XEvent& event) const {
    switch (event.type) {
        case CreateNotify:
            return {Change::Created, event.xcreatewindow.window, event.xcreatewindow.parent};
        case ReparentNotify:
            return {Change::Reparented, event.xreparent.window, event.xreparent.parent};
        case DestroyNotify:
            return {Change::Destroyed, event.xdestroywindow.window, 0};
        case PropertyNotify:
            if (event.xproperty.atom == xembed_info_) return {Change::InfoChanged, event.xproperty.window, 0};
            return {};
        default:
            return {};
    }
}

// Property changes are selected before the info is read, so that a flag set in between is not missed.
// A client that is gone before it is embedded leaves nothing behind.
void XEmbedder::embed(unsigned long client, unsigned long embedder) {
    platform::x11::ErrorTrap trap(display_);
    // Event masks are kept per connection, so this does not disturb what the plug-in selected on
    // its own window.
    XSelectInput(display_, client, PropertyChangeMask);
    const auto info = read_info(display_, client, xembed_info_);
    // The lower of both versions is used: a client that states 1 is answered with 0, and one
    // without the property is treated as version 0.
    const long version = std::min(info ? info->version : kProtocolVersion, kProtocolVersion);
    send_embedded_notify(display_, client, embedder, version, xembed_);
    // A client that has the property but not the mapped flag stays unmapped until a later property
    // change sets the flag.
    if (!info || (info->flags & kMappedFlag)) XMapWindow(display_, client);
    // The list is not searched for duplicates here; handle calls embed only for a window that is
    // not in it or has just been forgotten.
    if (!trap.failed()) clients_.push_back({client, embedder});
}

void XEmbedder::forget(unsigned long client) {
    // An unknown window is no error: handle also calls this for windows that were never embedded.
    std::erase_if(clients_, [&](const Client& c) { return c.window == client; });
}

void XEmbedder::forget_embedder(unsigned long embedder) {
    std::erase_if(clients_, [&](const Client& c) { return c.embedder == embedder; });
}

// A client without the property (any more) stays as it is.
void XEmbedder::follow_mapped_flag(const Client& client) {
    // The client may be destroyed before its DestroyNotify has been read, and then these requests
    // fail harmlessly in the trap.
    platform::x11::ErrorTrap trap(display_);
    const auto info = read_info(display_, client.window, xembed_info_);
    if (!info) return;
    if (info->flags & kMappedFlag)
        XMapWindow(display_, client.window);
    else
        XUnmapWindow(display_, client.window);
}

void XEmbedder::resize_clients(unsigned long embedder, int width, int height) {
    // One trap covers the whole pass, so a client that has vanished does not keep the others from
    // being resized.
    platform::x11::ErrorTrap trap(display_);
    for (const Client& client : clients_) {
        if (client.embedder == embedder)
            XResizeWindow(display_, client.window, static_cast<unsigned>(width),
                          static_cast<unsigned>(height));
    }
}

const XEmbedder::Client* XEmbedder::find(unsigned long client) const {
    auto it =
        std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) { return c.window == client; });
    // The pointer leads into the vector and is valid only until the next embed or forget.
    return it == clients_.end() ? nullptr : &*it;
}

}  // namespace velmora::vst3
