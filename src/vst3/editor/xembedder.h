// The host side of the XEmbed protocol for the editor windows of one X display connection.
//
// Many plug-in editors create their own window inside the editor window on an X connection of their
// own and wait for the embedder: it tells them they are embedded (the "embedded notify", carrying
// the embedder's window and the protocol version) and maps them as their _XEMBED_INFO asks. Editors
// that map themselves and know nothing of XEmbed are mapped as well, which changes nothing for them.
// The editor windows select substructure events, so that every child created in or reparented into
// them shows up here, and property changes are selected on each client to follow its mapped flag.
#pragma once

#include <vector>

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace velmora::vst3 {

class XEmbedder {
  public:
    // The X event mask an editor window needs for embedding.
    static long embedder_event_mask();

    explicit XEmbedder(Display* display);

    // Serves an event of the connection. is_embedder(window) tells whether a window is an open
    // editor window. Events of other windows are left alone.
    template <class IsEmbedder>
    void handle(const XEvent& event, IsEmbedder is_embedder);

    // The editor window is about to go: its clients are forgotten.
    void forget_embedder(unsigned long embedder);

    // Sizes every client of the editor window to the view's size.
    void resize_clients(unsigned long embedder, int width, int height);

  private:
    struct Client {
        unsigned long window;
        unsigned long embedder;
    };

    // What an event means for embedding, before looking at which windows are editors.
    struct Change {
        enum Kind { Unrelated, Created, Reparented, Destroyed, InfoChanged } kind = Unrelated;
        unsigned long window = 0;
        unsigned long parent = 0;
    };
    Change classify(const XEvent& event) const;
    void embed(unsigned long client, unsigned long embedder);
    void forget(unsigned long client);
    void follow_mapped_flag(const Client& client);
    const Client* find(unsigned long client) const;

    Display* display_;
    unsigned long xembed_ = 0;  // X11 Atoms
    unsigned long xembed_info_ = 0;
    std::vector<Client> clients_;
};

template <class IsEmbedder>
void XEmbedder::handle(const XEvent& event, IsEmbedder is_embedder) {
    const Change change = classify(event);
    switch (change.kind) {
        case Change::Created:
            if (is_embedder(change.parent) && !find(change.window)) embed(change.window, change.parent);
            break;
        case Change::Reparented:
            if (!is_embedder(change.parent)) {
                forget(change.window);  // taken out of an editor window, or never in one
            } else if (const Client* known = find(change.window);
                       !known || known->embedder != change.parent) {
                forget(change.window);
                embed(change.window, change.parent);
            }
            break;
        case Change::Destroyed:
            forget(change.window);
            break;
        case Change::InfoChanged:
            if (const Client* client = find(change.window)) follow_mapped_flag(*client);
            break;
        case Change::Unrelated:
            break;
    }
}

}  // namespace velmora::vst3
