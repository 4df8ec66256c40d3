/*
 * Passes packets between threads under one mutex and keeps frames_ equal to the sum of the queued
 * packets' frames.
 */
#include "platform/pulse/packet_queue.h"

namespace velmora::pulse {

void PacketQueue::push(Packet packet) {
    std::lock_guard lock(mutex_);
    frames_ += packet.frames();
    packets_.push_back(std::move(packet));
    // The newest packet stays even if it alone exceeds the limit. With a limit of 1000, packets of
    // 480, 480 and 480 make 1440, so the oldest goes and 960 remain.
    while (frames_ > max_frames_ && packets_.size() > 1) {
        frames_ -= packets_.front().frames();
        packets_.pop_front();
    }
}

Result<uint32_t> PacketQueue::next_frames() {
    std::lock_guard lock(mutex_);
    if (failure_) return err(*failure_);
    return packets_.empty() ? 0u : packets_.front().frames();
}

std::optional<Packet> PacketQueue::pop() {
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return std::nullopt;
    Packet p = std::move(packets_.front());
    packets_.pop_front();
    frames_ -= p.frames();
    return p;
}

void PacketQueue::fail(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = text;
}

std::optional<std::string> PacketQueue::failure() {
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace velmora::pulse
