/*
 * Sends titles from a background thread through a queue with room for one. Offering overwrites
 * that place under the mutex and wakes the thread, which takes the title out, sends it with the
 * mutex released and looks again. The stop flag goes through the same mutex and wake-up.
 */
#include "streaming/title_sender.h"

#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/sys_error.h"
#include "common/thread_name.h"
#include "streaming/metadata.h"

namespace velmora::streaming {

void send_live_title(const LiveTitleTarget& target, const std::string& title) {
    auto status = update_stream_title(target.server_url, target.mount, target.source_password, title,
                                      target.protocol, target.shoutcast_sid);
    if (status)
        log::info(log::kLib, "Now-Playing → Stream: '{}' → {}", title, *status);
    else
        log::warn(log::kLib, "Now-Playing-Push fehlgeschlagen: {}", status.error());
}

std::unique_ptr<TitleSender> TitleSender::start(LiveTitleTarget target, std::string& error) {
    std::unique_ptr<TitleSender> sender(new TitleSender());
    try {
        // The thread gets its own share of the queue and its own target, because after a detach it
        // outlives this object.
        sender->thread_ = std::thread(run, sender->queue_, std::move(target));
    } catch (const std::system_error& e) {
        error = sys_error_text(e.code().value());
        return nullptr;
    }
    return sender;
}

TitleSender::~TitleSender() {
    bool sending;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopped = true;
        queue_->next.reset();
        // Read under the same lock that sets the stop flag: false here means the thread can start
        // no further send, so joining it is brief.
        sending = queue_->sending;
    }
    queue_->changed.notify_one();
    // A thread that is not sending sees the stop as soon as it wakes; one that is sends no more after
    // its current title, and holds nothing but its own share of the queue.
    if (sending)
        thread_.detach();
    else
        thread_.join();
}

void TitleSender::offer(std::string title) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->next = std::move(title);
    }
    queue_->changed.notify_one();
}

void TitleSender::run(std::shared_ptr<Queue> queue, LiveTitleTarget target) {
    set_current_thread_name("title-sender");
    std::unique_lock lock(queue->mutex);
    for (;;) {
        // The predicate is tested before sleeping, so a title or a stop that came during a send,
        // when nobody was waiting, is not missed.
        queue->changed.wait(lock, [&] { return queue->stopped || queue->next.has_value(); });
        if (queue->stopped) return;
        std::string title = std::move(*queue->next);
        // A moved-from optional still has a value; without the reset the next wait would end at
        // once and send a spent string.
        queue->next.reset();
        queue->sending = true;
        lock.unlock();
        send_live_title(target, title);
        lock.lock();
        queue->sending = false;
    }
}

}  // namespace velmora::streaming
