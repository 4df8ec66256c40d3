#include "vst3/chain/gui_thread.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "vst3/bridge/bridge.h"

namespace velmora {

// The descriptor that wakes the editor loop for a command.
class WakeFd {
  public:
    WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~WakeFd() {
        if (fd_ >= 0) close(fd_);
    }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    int fd() const { return fd_; }
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] auto written = write(fd_, &one, sizeof one);
    }
    void clear() {
        uint64_t value;
        [[maybe_unused]] auto read_bytes = read(fd_, &value, sizeof value);
    }

  private:
    int fd_;
};

namespace {

// The longest the loop sleeps with an editor open and nothing to do: commands, X events, the
// editors' descriptors and their timers all wake it earlier. With no editor open it sleeps until a
// command comes.
constexpr int kIdleWaitMs = 100;

void answer(GuiReply& reply, Status status) {
    // Dropped when the command stopped waiting.
    reply.try_send(std::move(status));
}

void carry_out(gui::Load& load) {
    // The slot's previous plug-in goes before the new one loads, also when that load fails.
    take_plugin(*load.holder).reset();
    auto loaded = vst3::load_plugin(load.bundle_path, load.cid_hex, load.name, load.sample_rate);
    if (!loaded) {
        answer(load.reply, err(loaded.error()));
        return;
    }
    // Whatever a command put into the slot meanwhile is destroyed here, on this thread.
    store_loaded_plugin(*load.chain, load.slot, std::move(*loaded), std::move(load.identity)).reset();
    answer(load.reply, ok_status());
}

void carry_out(gui::OpenEditor& open) {
    // The holder is locked only to read the handle, so the chain worker never waits for an editor;
    // the plug-in cannot go meanwhile, since plug-ins are destroyed on this thread only.
    BridgeInstance* handle = nullptr;
    std::string name;
    {
        std::lock_guard lock(open.holder->mutex);
        if (open.holder->plugin) {
            handle = open.holder->plugin->handle();
            name = open.holder->plugin->name();
        }
    }
    answer(open.reply, handle ? vst3::open_view(handle, name) : err("Kein Plugin im Slot"));
}

void carry_out(gui::CloseEditor& close) {
    BridgeInstance* handle = nullptr;
    {
        std::lock_guard lock(close.holder->mutex);
        if (close.holder->plugin) handle = close.holder->plugin->handle();
    }
    if (handle) vel_vst3_close_editor(handle);
}

void carry_out(gui::Dispose& dispose) {
    vst3::BridgePlugin gone = std::move(dispose.plugin);  // destroyed here
}

void carry_out(gui::Run& run) {
    if (run.task) run.task();
}

void shut_down(gui::Shutdown& shutdown) {
    if (auto chain = shutdown.chain.lock()) {
        for (ChainSlot& slot : chain->slots) take_plugin(*slot.plugin).reset();
    }
    vel_vst3_global_uninit();
    log::info(kGuiLog, "vst3-gui-Thread beendet");
}

void carry_out(gui::Shutdown&) {}  // handled by the loop itself

void gui_thread_loop(Receiver<GuiCommand> commands, std::shared_ptr<WakeFd> wake) {
    const int32_t rc = vel_vst3_global_init();
    log::info(kGuiLog, "vst3-gui: Bridge-global_init rc={}", rc);
    for (;;) {
        vel_vst3_run_editor_loop(kIdleWaitMs, wake->fd());
        // Cleared before the queue is read: a command sent after the read wakes the next pass.
        wake->clear();
        GuiCommand command;
        RecvStatus status;
        while ((status = commands.try_recv(command)) == RecvStatus::Ok) {
            if (auto* shutdown = std::get_if<gui::Shutdown>(&command)) {
                shut_down(*shutdown);
                return;
            }
            std::visit([](auto& message) { carry_out(message); }, command);
            command = gui::Run{};  // what the message still owns goes now, not with the next one
        }
        if (status == RecvStatus::Disconnected) {
            // Nobody can send any more, not even Shutdown.
            gui::Shutdown last;
            shut_down(last);
            return;
        }
    }
}

}  // namespace

GuiSender::GuiSender(Sender<GuiCommand> sender, std::shared_ptr<WakeFd> wake)
    : sender_(std::move(sender)), wake_(std::move(wake)) {}

Status GuiSender::send(GuiCommand command) {
    if (sender_.try_send(command) != SendStatus::Ok) return err("sending on a closed channel");
    wake_->wake();
    return ok_status();
}

GuiThread::~GuiThread() {
    sender.send(gui::Shutdown{chain});
    if (thread.joinable()) thread.join();
}

Result<std::shared_ptr<GuiThread>> spawn_gui_thread() {
    auto gui = std::make_shared<GuiThread>();
    auto wake = std::make_shared<WakeFd>();
    if (wake->fd() < 0) {
        return err(fmt::format("vst3-gui spawn fehlgeschlagen: {}",
                               std::error_code(errno, std::system_category()).message()));
    }
    auto [tx, rx] = make_channel<GuiCommand>(std::numeric_limits<size_t>::max());
    gui->sender = GuiSender(std::move(tx), wake);
    try {
        gui->thread = std::thread(gui_thread_loop, std::move(rx), wake);
    } catch (const std::system_error& e) {
        return err(fmt::format("vst3-gui spawn fehlgeschlagen: {}", e.what()));
    }
    pthread_setname_np(gui->thread.native_handle(), "vst3-gui");
    return gui;
}

void close_all_editors(PluginWorker& worker, GuiThread& gui) {
    for (uint32_t slot = 0; slot < kChainSlots; ++slot) {
        auto holder = slot_plugin(worker, slot);
        if (holder) gui.sender.send(gui::CloseEditor{*holder});
    }
}

void connect_editor_thread(PluginWorker& worker, GuiThread& gui) {
    gui.chain = worker.shared;
    set_plugin_disposal(worker, [sender = gui.sender](vst3::BridgePlugin plugin) mutable {
        // When the editor thread is gone the plug-in is destroyed here instead.
        sender.send(gui::Dispose{std::move(plugin)});
    });
}

}  // namespace velmora
