// IEventList with room for a fixed number of events, allocated once per plug-in instance and
// cleared for each block.
#pragma once

#include <vector>

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

class EventList : public HostObject {
  public:
    explicit EventList(size_t capacity);

    void* as_event_list() { return &face_; }
    void clear() { events_.clear(); }
    size_t size() const { return events_.size(); }

  private:
    Face* find_face(const v3_tuid iid) override;
    static uint32_t V3_API get_event_count(void* self);
    static v3_result V3_API get_event(void* self, int32_t index, v3_event* event);
    static v3_result V3_API add_event(void* self, v3_event* event);

    struct Table : v3_funknown {
        v3_event_list list;
    };
    static const Table kTable;

    Face face_{&kTable, this};
    size_t capacity_;
    std::vector<v3_event> events_;
};

}  // namespace velmora::vst3
