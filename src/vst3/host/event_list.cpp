/*
 * Holds the events of one block in storage reserved up front, which callers fill and read through
 * the interface table.
 */
#include "vst3/host/event_list.h"

namespace velmora::vst3 {

const EventList::Table EventList::kTable{HostObject::kUnknown, {get_event_count, get_event, add_event}};

// The capacity is kept separately because reserve may allocate more than asked for.
EventList::EventList(size_t capacity) : capacity_(capacity) { events_.reserve(capacity); }

Face* EventList::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_event_list_iid)) return &face_;
    return nullptr;
}

uint32_t V3_API EventList::get_event_count(void* self) {
    return static_cast<uint32_t>(owner_of<EventList>(self)->events_.size());
}

v3_result V3_API EventList::get_event(void* self, int32_t index, v3_event* event) {
    const auto& events = owner_of<EventList>(self)->events_;
    // The sign is checked before the cast, which would turn -1 into a huge index. With 3 events, 0
    // to 2 are valid.
    if (!event || index < 0 || static_cast<size_t>(index) >= events.size()) return V3_INVALID_ARG;
    *event = events[index];
    return V3_OK;
}

v3_result V3_API EventList::add_event(void* self, v3_event* event) {
    auto* list = owner_of<EventList>(self);
    if (!event) return V3_INVALID_ARG;
    if (list->events_.size() >= list->capacity_) return V3_NOMEM;  // full: the list never grows
    list->events_.push_back(*event);
    return V3_OK;
}

}  // namespace velmora::vst3
