// The title sender of a running stream: a thread of its own that sends titles to the stream's server,
// so that whoever finds a title (the push listener, the watcher, the start of a stream) hands it over
// at once and never waits for the server, however slow its admin interface answers. Only the newest
// title matters: titles overtaken while a send is under way are dropped, the last one is always sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velmora {

// The running stream's connection data exactly as start_stream received them (not trimmed).
struct LiveTitleTarget {
    std::string server_url;
    std::string mount;
    std::string source_password;
    std::string protocol;
    std::optional<uint32_t> shoutcast_sid;  // title updates of the Shoutcast families address this stream
};

namespace streaming {

// Sends one title to the target on this thread and logs the outcome; a failure is not retried.
void send_live_title(const LiveTitleTarget& target, const std::string& title);

class TitleSender {
  public:
    // Starts the thread "title-sender"; fails with the system's error text when it cannot.
    static std::unique_ptr<TitleSender> start(LiveTitleTarget target, std::string& error);

    TitleSender(const TitleSender&) = delete;
    TitleSender& operator=(const TitleSender&) = delete;
    // Ends the thread without waiting for the server: an idle thread is joined; a send under way runs
    // to its end (bounded by the title update's time-outs) on its own, and nothing is sent after it.
    ~TitleSender();

    // Hands the title over without waiting; it replaces a title handed over before and not yet sent.
    void offer(std::string title);

  private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<std::string> next;
        bool sending = false;
        bool stopped = false;
    };
    TitleSender() = default;
    static void run(std::shared_ptr<Queue> queue, LiveTitleTarget target);

    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();  // shared with the thread
    std::thread thread_;
};

}  // namespace streaming
}  // namespace velmora
