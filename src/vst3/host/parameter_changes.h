// IParameterChanges with its IParamValueQueues, allocated once per plug-in instance and cleared for
// each block. A point added at an offset that a queue already holds is appended after it, so that
// every edit reaches the plug-in in the order it was made.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

class ParameterChanges : public HostObject {
  public:
    ParameterChanges();

    void* as_changes() { return &face_; }
    void clear();

    // Host-side access for the bridge and its tests.
    int32_t count() const { return static_cast<int32_t>(used_); }
    // The queue of `id`, created when missing (index into the list in *index); null when full.
    void* add_parameter_data(v3_param_id id, int32_t* index);
    v3_param_id queue_id(int32_t index) const { return queues_[index]->id; }
    const std::vector<std::pair<int32_t, double>>& queue_points(int32_t index) const {
        return queues_[index]->points;
    }

  private:
    struct Queue;
    struct QueueFace {
        const void* table;
        Queue* queue;
    };
    struct Queue {
        QueueFace face;
        ParameterChanges* owner = nullptr;
        v3_param_id id = 0;
        std::vector<std::pair<int32_t, double>> points;  // (sample offset, normalised value)
    };

    Face* find_face(const v3_tuid iid) override;

    static int32_t V3_API get_param_count(void* self);
    static v3_param_value_queue** V3_API get_param_data(void* self, int32_t index);
    static v3_param_value_queue** V3_API add_param_data(void* self, v3_param_id* id, int32_t* index);

    static v3_result V3_API queue_query(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API queue_ref(void* self);
    static uint32_t V3_API queue_unref(void* self);
    static v3_param_id V3_API queue_get_param_id(void* self);
    static int32_t V3_API queue_get_point_count(void* self);
    static v3_result V3_API queue_get_point(void* self, int32_t index, int32_t* offset, double* value);
    static v3_result V3_API queue_add_point(void* self, int32_t offset, double value, int32_t* index);

    struct Table : v3_funknown {
        v3_param_changes changes;
    };
    struct QueueTable : v3_funknown {
        v3_param_value_queue queue;
    };
    static const Table kTable;
    static const QueueTable kQueueTable;

    Face face_{&kTable, this};
    std::vector<std::unique_ptr<Queue>> queues_;  // queues stay where they are while the list grows
    size_t used_ = 0;
};

}  // namespace velmora::vst3
