// Editor windows under a real X server with a window manager (run through with_xvfb.sh): the DPF
// gain's OpenGL editor in a window of its own, a click in it reaching processing, closing by the
// window manager and opening again; sizes and tear-down order on the fault plug-in's view; editors
// that wait to be embedded (XEmbed), checked on screenshots; output values reaching the controller
// of an open editor.
//
// VELMORA_TEST_SCREENSHOT_DIR: when set, the screenshots the checks look at are written there (PPM).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_plugins.h"
#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_plugin.h"

// Xlib last: its macros (Status, None, ...) clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velmora::vst3 {
namespace {

using namespace std::chrono_literals;
using testing::Block;
using testing::bundle;
using testing::CallLog;

// Serves the editor loop until `done` holds or `limit` passes. The limit is generous: a sanitizer build
// on a busy machine can take seconds to map its first OpenGL window.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        vel_vst3_run_editor_loop(10, -1);
    }
    return done();
}

void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Resizes the open editor as its view asks through the frame.
v3_result resize_view(BridgeInstance* instance, int width, int height) {
    v3_view_rect rect{0, 0, width, height};
    auto* frame = static_cast<v3_plugin_frame**>(instance->frame->as_frame());
    return (*reinterpret_cast<v3_plugin_frame_cpp**>(frame))
        ->frame.resize_view(frame, reinterpret_cast<v3_plugin_view**>(instance->view.get()), &rect);
}

// What the screen shows in a rectangle, as 0xRRGGBB per pixel.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    double share_of(uint32_t colour) const {
        if (pixels.empty()) return 0;
        size_t count = 0;
        for (uint32_t pixel : pixels) count += pixel == colour;
        return static_cast<double>(count) / static_cast<double>(pixels.size());
    }
    void save(const std::string& name) const {
        const char* dir = std::getenv("VELMORA_TEST_SCREENSHOT_DIR");
        if (!dir) return;
        std::ofstream out(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        for (uint32_t pixel : pixels) {
            const char rgb[3] = {static_cast<char>(pixel >> 16), static_cast<char>(pixel >> 8),
                                 static_cast<char>(pixel)};
            out.write(rgb, 3);
        }
    }
};

int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

class EditorWindows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through with_xvfb.sh"; }
    void SetUp() override {
        ASSERT_EQ(vel_vst3_global_init(), 0) << vel_vst3_last_error();
        ASSERT_EQ(vel_vst3_global_init(), 0) << "a second set-up on the same thread is fine";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    // The client size of a window as the X server has it now.
    std::pair<int, int> size_of(unsigned long window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return {attributes.width, attributes.height};
    }
    bool viewable(unsigned long window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }
    // The screen over the window's area, from its top left corner: what the user sees there.
    Screenshot screenshot(unsigned long window, int width, int height) {
        Screenshot shot;
        int x = 0, y = 0;
        Window child = 0;
        const Window root = DefaultRootWindow(display_);
        XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child);
        XImage* image = XGetImage(display_, root, x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return shot;
        shot.width = width;
        shot.height = height;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                const unsigned long pixel = XGetPixel(image, column, row);
                const auto channel = [&](unsigned long mask) {
                    return static_cast<uint32_t>((pixel & mask) >> shift_of(mask)) & 0xFF;
                };
                shot.pixels.push_back(channel(image->red_mask) << 16 | channel(image->green_mask) << 8 |
                                      channel(image->blue_mask));
            }
        }
        XDestroyImage(image);
        return shot;
    }
    // Waits until the whole width x height area of the window shows the embedding test editor.
    bool shows_embedded_editor(unsigned long window, int width, int height, const std::string& name) {
        Screenshot shot;
        const bool shown = pump_until([&] {
            shot = screenshot(window, width, height);
            return shot.share_of(testing::kEmbedColour) == 1.0;
        });
        shot.save(name);
        if (std::getenv("VELMORA_TEST_SCREENSHOT_DIR")) {
            const int screen = DefaultScreen(display_);
            screenshot(DefaultRootWindow(display_), DisplayWidth(display_, screen),
                       DisplayHeight(display_, screen))
                .save(name + "-screen");
        }
        if (!shown)
            ADD_FAILURE() << name << ": " << shot.share_of(testing::kEmbedColour) * 100
                          << "% in the editor's colour";
        return shown;
    }
    std::vector<unsigned long> children_of(unsigned long window) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        std::vector<unsigned long> out;
        if (XQueryTree(display_, window, &root, &parent, &children, &count))
            out.assign(children, children + count);
        if (children) XFree(children);
        return out;
    }
    void set_xembed_flags(unsigned long client, long flags) {
        const Atom info = XInternAtom(display_, "_XEMBED_INFO", False);
        const long value[2] = {0, flags};
        XChangeProperty(display_, client, info, info, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(value), 2);
        XSync(display_, False);
    }

    std::string title_of(unsigned long window) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 256, False,
                           AnyPropertyType, &type, &format, &count, &after, &data);
        std::string title = data ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data) XFree(data);
        return title;
    }

    Display* display_ = nullptr;
};

TEST_F(EditorWindows, ClickReachesProcessingAndTheWindowManagerClosesTheEditor) {
    const std::string cid = testing::class_hex(bundle(testing::kGain), "Velmora Test Gain");
    auto loaded = load_plugin(bundle(testing::kGain), cid, "Gain Editor Ü", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgePlugin& plugin = *loaded;
    BridgeInstance* instance = plugin.handle();

    ASSERT_TRUE(open_view(plugin));
    EXPECT_EQ(vel_vst3_is_editor_open(instance), 1);
    const unsigned long window = instance->window;
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(open_view(plugin)) << "opening an open editor succeeds";
    EXPECT_EQ(instance->window, window) << "and makes no second window";

    ASSERT_TRUE(pump_until([&] { return viewable(window); })) << "the editor window is shown";
    EXPECT_EQ(size_of(window), std::make_pair(320, 160)) << "the view's own size";
    EXPECT_EQ(title_of(window), "Gain Editor Ü");
    pump_for(300ms);  // let the editor draw and settle

    // x = 80 of 320 is gain 0.5 in this editor.
    ASSERT_EQ(run("xdotool mousemove --window " + std::to_string(window) + " 80 80 click 1"), 0);
    Block input(480);
    bool halved = false;
    pump_until([&] {
        Block block = input;
        EXPECT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 480), 0);
        if (block.left[3] == input.left[3]) return false;
        // The block where the gain changed carried the edit as a parameter change.
        EXPECT_EQ(instance->input_changes->count(), 1);
        EXPECT_NEAR(block.left[3], input.left[3] * 0.5f, 1e-2f);
        halved = true;
        return true;
    });
    EXPECT_TRUE(halved) << "the click reached processing";

    // The window manager closes the window as if the user clicked its close button.
    ASSERT_EQ(run("wmctrl -i -c " + std::to_string(window)), 0);
    ASSERT_TRUE(pump_until([&] { return vel_vst3_is_editor_open(instance) == 0; }));
    EXPECT_FALSE(instance->view);
    EXPECT_FALSE(instance->frame);

    // Opening again makes a new view and window, which closes from the program.
    ASSERT_TRUE(open_view(plugin));
    ASSERT_NE(instance->window, 0u);
    ASSERT_TRUE(pump_until([&] { return viewable(instance->window); }));
    pump_for(200ms);
    const unsigned long second = instance->window;
    vel_vst3_close_editor(instance);
    EXPECT_EQ(vel_vst3_is_editor_open(instance), 0);
    XSync(display_, False);
    EXPECT_FALSE(viewable(second));
    vel_vst3_close_editor(instance);  // closing a closed editor does nothing

    // Unloading with the editor open tears the editor down first.
    ASSERT_TRUE(open_view(plugin));
    pump_for(200ms);
}

TEST_F(EditorWindows, SmallViewsAreEnlargedAndResizeKeepsThePlace) {
    CallLog log;
    const std::string fault = bundle(testing::kFault);
    auto loaded = load_plugin(fault, testing::class_hex(fault, "Fault Self Controller"), "", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgeInstance* instance = loaded->handle();
    ASSERT_TRUE(open_view(*loaded));
    const unsigned long window = instance->window;
    ASSERT_TRUE(pump_until([&] { return viewable(window); }));
    EXPECT_EQ(size_of(window), std::make_pair(200, 100)) << "a view asking for 150 x 60";
    EXPECT_EQ(title_of(window), "");
    EXPECT_GE(log.find("view: attached X11EmbedWindowID"), 0);
    // The view's timer fires and signals a descriptor the view watches: both served by the loop.
    EXPECT_TRUE(pump_until([&] { return log.find("view: fd") >= 0; })) << "timer and descriptor served";
    EXPECT_LT(log.find("view: timer"), log.find("view: fd"));

    EXPECT_EQ(resize_view(instance, 640, 480), V3_OK);
    EXPECT_TRUE(pump_until([&] { return size_of(window) == std::make_pair(640, 480); }));
    EXPECT_GE(log.find("view: onSize 640x480"), 0);
    auto* frame = static_cast<v3_plugin_frame**>(instance->frame->as_frame());
    EXPECT_EQ((*reinterpret_cast<v3_plugin_frame_cpp**>(frame))->frame.resize_view(frame, nullptr, nullptr),
              V3_FALSE);

    BridgePlugin gone = std::move(*loaded);  // unloaded at the end of this scope with the editor open
    { BridgePlugin unloading = std::move(gone); }
    const int removed = log.find("view: removed");
    ASSERT_GE(removed, 0);
    EXPECT_LT(log.find("view: setFrame null"), removed) << "the view lets go of the frame first";
    EXPECT_GE(log.find("view: setFrame null"), 0);
    EXPECT_LT(removed, log.find("Fault Self Controller: setProcessing 0"));
    EXPECT_GE(log.find("view: timer handler gone"), 0) << "the run loop gave its references back";
    EXPECT_GE(log.find("view: fd handler gone"), 0);
    XSync(display_, False);
    EXPECT_FALSE(viewable(window));
}

TEST_F(EditorWindows, TwoEditorsCloseIndependently) {
    const std::string fault = bundle(testing::kFault);
    const std::string cid = testing::class_hex(fault, "Fault Self Controller");
    auto first = load_plugin(fault, cid, "first", 48000.0);
    auto second = load_plugin(fault, cid, "second", 48000.0);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(open_view(*first));
    ASSERT_TRUE(open_view(*second));
    const unsigned long first_window = first->handle()->window;
    const unsigned long second_window = second->handle()->window;
    EXPECT_NE(first_window, second_window);
    ASSERT_TRUE(pump_until([&] { return viewable(first_window) && viewable(second_window); }));

    ASSERT_EQ(run("wmctrl -i -c " + std::to_string(second_window)), 0);
    ASSERT_TRUE(pump_until([&] { return vel_vst3_is_editor_open(second->handle()) == 0; }));
    EXPECT_EQ(vel_vst3_is_editor_open(first->handle()), 1);
    EXPECT_TRUE(viewable(first_window));
}

TEST_F(EditorWindows, ViewWithoutASizeGetsTheDefaultAndABadNameTheFallbackTitle) {
    const std::string fault = bundle(testing::kFault);
    auto loaded =
        load_plugin(fault, testing::class_hex(fault, "Fault View Without Size"), "bad \xff", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(open_view(*loaded));
    const unsigned long window = loaded->handle()->window;
    ASSERT_TRUE(pump_until([&] { return viewable(window); }));
    EXPECT_EQ(size_of(window), std::make_pair(800, 600));
    EXPECT_EQ(title_of(window), "VST3 Plugin");
}

TEST_F(EditorWindows, ViewsThatCannotBeShownLeaveNothingBehind) {
    const std::string fault = bundle(testing::kFault);
    struct Case {
        const char* class_name;
        const char* error;
    };
    for (const Case& c :
         {Case{"Fault View Without X11", "open_view: plugin does not support X11EmbedWindowID platform"},
          Case{"Fault View Attach Fails", "open_view: view.attached failed"}}) {
        SCOPED_TRACE(c.class_name);
        CallLog log;
        auto loaded = load_plugin(fault, testing::class_hex(fault, c.class_name), "V", 48000.0);
        ASSERT_TRUE(loaded) << loaded.error();
        auto opened = open_view(*loaded);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
        EXPECT_EQ(vel_vst3_is_editor_open(loaded->handle()), 0);
        EXPECT_FALSE(loaded->handle()->view);
        EXPECT_FALSE(loaded->handle()->frame);
        EXPECT_GE(log.find("view: gone"), 0) << "the view was released";
    }
}

TEST_F(EditorWindows, ControllerWithoutEditor) {
    const std::string fault = bundle(testing::kFault);
    auto loaded = load_plugin(fault, testing::class_hex(fault, "Fault Separate Controller"), "S", 48000.0);
    ASSERT_TRUE(loaded);
    auto opened = open_view(*loaded);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "open_view: createView(editor) returned NULL");
    EXPECT_EQ(vel_vst3_is_editor_open(loaded->handle()), 0);
}

// An editor that creates its window unmapped and shows itself only when told it is embedded.
TEST_F(EditorWindows, EmbeddedEditorIsShownOverTheViewAfterReopeningAndResizing) {
    CallLog log;
    const std::string embed = bundle(testing::kEmbed);
    auto loaded = load_plugin(embed, testing::class_hex(embed, "Embed Editor"), "Embed", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgeInstance* instance = loaded->handle();

    for (const char* round : {"first", "reopened"}) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(open_view(*loaded));
        const unsigned long window = instance->window;
        ASSERT_TRUE(pump_until([&] { return viewable(window); }));
        EXPECT_TRUE(shows_embedded_editor(window, 300, 200, std::string("embed-") + round));
        const auto clients = children_of(window);
        ASSERT_EQ(clients.size(), 1u) << "the editor's own window inside ours";
        EXPECT_TRUE(viewable(clients[0]));
        EXPECT_GE(log.find("embed: embedded notify embedder=" + std::to_string(window) + " version=0"), 0);

        vel_vst3_close_editor(instance);
        const int removed = log.find("embed: removed");
        ASSERT_GE(removed, 0);
        EXPECT_LT(log.find("embed: setFrame null"), removed);
        EXPECT_GE(log.find("embed: setFrame null"), 0);
        XSync(display_, False);
        EXPECT_FALSE(viewable(window));
        log.clear();
    }

    ASSERT_TRUE(open_view(*loaded));
    const unsigned long window = instance->window;
    ASSERT_TRUE(shows_embedded_editor(window, 300, 200, "embed-before-resize"));
    // The editor leaves its own window as it is: the host keeps it at the view's size.
    EXPECT_EQ(resize_view(instance, 420, 260), V3_OK);
    EXPECT_TRUE(pump_until([&] { return size_of(window) == std::make_pair(420, 260); }));
    const auto clients = children_of(window);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(pump_until([&] { return size_of(clients[0]) == std::make_pair(420, 260); }));
    EXPECT_TRUE(shows_embedded_editor(window, 420, 260, "embed-resized"));
}

// An editor that never maps itself: the host maps and unmaps it as the mapped flag of its
// _XEMBED_INFO says, also when the flag changes while it is embedded.
TEST_F(EditorWindows, HostFollowsTheMappedFlagOfTheEmbeddedEditor) {
    const std::string embed = bundle(testing::kEmbed);
    auto loaded = load_plugin(embed, testing::class_hex(embed, "Embed Editor Passive"), "Passive", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(open_view(*loaded));
    const unsigned long window = loaded->handle()->window;
    ASSERT_TRUE(shows_embedded_editor(window, 300, 200, "embed-passive"));
    const auto clients = children_of(window);
    ASSERT_EQ(clients.size(), 1u);
    const unsigned long client = clients[0];

    set_xembed_flags(client, 0);
    EXPECT_TRUE(pump_until([&] { return !viewable(client); })) << "flag cleared: unmapped";
    EXPECT_TRUE(viewable(window));
    set_xembed_flags(client, 1);
    EXPECT_TRUE(pump_until([&] { return viewable(client); })) << "flag set again: mapped";
}

// A window of another client reparented into the editor window is embedded too; without
// _XEMBED_INFO it is simply mapped.
TEST_F(EditorWindows, WindowReparentedIntoTheEditorIsEmbedded) {
    const std::string fault = bundle(testing::kFault);
    auto loaded = load_plugin(fault, testing::class_hex(fault, "Fault Self Controller"), "R", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(open_view(*loaded));
    const unsigned long window = loaded->handle()->window;
    ASSERT_TRUE(pump_until([&] { return viewable(window); }));

    const Window client = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 40, 0, 0, 0);
    XReparentWindow(display_, client, window, 10, 10);
    XSync(display_, False);
    EXPECT_TRUE(pump_until([&] { return viewable(client); }));

    const Atom xembed = XInternAtom(display_, "_XEMBED", False);
    bool notified = false;
    pump_until([&] {
        XEvent event;
        while (XCheckTypedWindowEvent(display_, client, ClientMessage, &event)) {
            if (event.xclient.message_type == xembed && event.xclient.data.l[1] == 0) {
                EXPECT_EQ(static_cast<unsigned long>(event.xclient.data.l[3]), window);
                EXPECT_EQ(event.xclient.data.l[4], 0);
                notified = true;
            }
        }
        return notified;
    });
    EXPECT_TRUE(notified) << "the embedded notify reached the reparented window";
    XDestroyWindow(display_, client);
    XSync(display_, False);
}

// The plug-in reports each block's peak as an output parameter; its controller receives the
// block's last value while the editor is open, and nothing while it is closed.
TEST_F(EditorWindows, ControllerOfAnOpenEditorReceivesTheOutputValues) {
    const std::string embed = bundle(testing::kEmbed);
    auto loaded = load_plugin(embed, testing::class_hex(embed, "Embed Editor"), "Meter", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgeInstance* instance = loaded->handle();
    auto& controller = instance->controller;
    const auto received = [&] {
        return controller->ctrl.get_parameter_normalised(controller.get(), testing::kEmbedPeakId);
    };
    const auto process_level = [&](float level) {
        Block block = Block::two_levels(480, 0.05f, level);
        ASSERT_EQ(vel_vst3_process(instance, block.left.data(), block.right.data(), 480), 0);
    };

    process_level(0.9f);
    pump_for(100ms);
    EXPECT_EQ(received(), 0.0) << "no editor open: nothing reaches the controller";

    ASSERT_TRUE(open_view(*loaded));
    pump_for(100ms);
    EXPECT_EQ(received(), 0.0) << "a value from before the editor opened is stale";
    for (float level : {0.8f, 0.2f, 0.5f}) {
        process_level(level);
        EXPECT_TRUE(pump_until([&] { return std::abs(received() - level) < 1e-6; }))
            << "level " << level << " arrived as " << received();
    }

    vel_vst3_close_editor(instance);
    process_level(0.3f);
    pump_for(100ms);
    EXPECT_NEAR(received(), 0.5, 1e-6) << "closed again: nothing more";
}

// As in the chain: blocks are processed on a thread of their own while this thread, the editor
// thread, opens and closes the editor and hands the values on.
TEST_F(EditorWindows, OutputValuesFollowTheLevelOfBlocksProcessedOnAnotherThread) {
    const std::string embed = bundle(testing::kEmbed);
    auto loaded = load_plugin(embed, testing::class_hex(embed, "Embed Editor"), "Meter", 48000.0);
    ASSERT_TRUE(loaded) << loaded.error();
    BridgeInstance* instance = loaded->handle();
    auto& controller = instance->controller;
    const auto received = [&] {
        return controller->ctrl.get_parameter_normalised(controller.get(), testing::kEmbedPeakId);
    };

    std::atomic<float> level{0.7f};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread audio([&] {
        while (!stop) {
            Block block = Block::two_levels(480, 0.0f, level.load());
            if (vel_vst3_process(instance, block.left.data(), block.right.data(), 480) != 0) ++failures;
            std::this_thread::sleep_for(1ms);
        }
    });

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(open_view(*loaded));
        for (float next : {0.7f, 0.2f, 0.45f}) {
            level = next;
            EXPECT_TRUE(pump_until([&] { return std::abs(received() - next) < 1e-6; }))
                << "level " << next << " arrived as " << received();
        }
        vel_vst3_close_editor(instance);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace velmora::vst3
