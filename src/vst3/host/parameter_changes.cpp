/*
 * Collects parameter edits as one queue of points per parameter id, in storage that is reused from
 * block to block. The first used_ entries of queues_ are live and the rest are spares waiting for
 * an id. An edit first finds or starts its queue through add_parameter_data and then goes in
 * through queue_add_point; a reader walks the live queues by index. The queue functions receive a
 * QueueFace, not a Face, so owner_of must not be used on their self pointer.
 */
#include "vst3/host/parameter_changes.h"

#include <algorithm>

namespace velmora::vst3 {
namespace {
// Enough for a plug-in's edits within one block without growing; more still fit, at a cost.
constexpr size_t kPreparedQueues = 32;
constexpr size_t kPreparedPoints = 16;
}  // namespace

const ParameterChanges::Table ParameterChanges::kTable{HostObject::kUnknown,
                                                       {get_param_count, get_param_data, add_param_data}};
const ParameterChanges::QueueTable ParameterChanges::kQueueTable{
    {queue_query, queue_ref, queue_unref},
    {queue_get_param_id, queue_get_point_count, queue_get_point, queue_add_point}};

ParameterChanges::ParameterChanges() {
    // The queues and room for their points are allocated up front, so a block with up to 32
    // parameters and 16 points each needs no further heap allocation here.
    queues_.reserve(kPreparedQueues);
    for (size_t i = 0; i < kPreparedQueues; ++i) {
        auto queue = std::make_unique<Queue>();
        queue->points.reserve(kPreparedPoints);
        queues_.push_back(std::move(queue));
    }
}

void ParameterChanges::clear() {
    // Emptying a vector keeps its capacity, so the next block reuses the memory. Queue pointers
    // from the previous block still point at a queue, but it may come to stand for another
    // parameter.
    for (size_t i = 0; i < used_; ++i) queues_[i]->points.clear();
    used_ = 0;
}

Face* ParameterChanges::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_param_changes_iid)) return &face_;
    return nullptr;
}

void* ParameterChanges::add_parameter_data(v3_param_id id, int32_t* index) {
    // An id that is already live gets its existing queue back, so one parameter never takes two
    // entries in a block.
    for (size_t i = 0; i < used_; ++i) {
        if (queues_[i]->id == id) {
            if (index) *index = static_cast<int32_t>(i);
            return &queues_[i]->face;
        }
    }
    // With 32 ids live, a 33rd allocates a queue, which then stays as a spare for later blocks.
    if (used_ == queues_.size()) {
        auto queue = std::make_unique<Queue>();
        queue->points.reserve(kPreparedPoints);
        queues_.push_back(std::move(queue));
    }
    Queue& queue = *queues_[used_];
    // A spare still carries its previous id and a new queue has no table yet, so all of this is
    // set before the pointer is handed out.
    queue.face = QueueFace{&kQueueTable, &queue};
    queue.owner = this;
    queue.id = id;
    queue.points.clear();
    if (index) *index = static_cast<int32_t>(used_);
    ++used_;
    return &queue.face;
}

int32_t V3_API ParameterChanges::get_param_count(void* self) {
    return owner_of<ParameterChanges>(self)->count();
}

v3_param_value_queue** V3_API ParameterChanges::get_param_data(void* self, int32_t index) {
    auto* changes = owner_of<ParameterChanges>(self);
    if (index < 0 || index >= changes->count()) return nullptr;
    return reinterpret_cast<v3_param_value_queue**>(&changes->queues_[index]->face);
}

v3_param_value_queue** V3_API ParameterChanges::add_param_data(void* self, v3_param_id* id, int32_t* index) {
    if (!id) return nullptr;
    return static_cast<v3_param_value_queue**>(
        owner_of<ParameterChanges>(self)->add_parameter_data(*id, index));
}

// A queue lives and dies with its list: its references are the list's.
v3_result V3_API ParameterChanges::queue_query(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_param_value_queue_iid)) {
        queue_ref(self);
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API ParameterChanges::queue_ref(void* self) {
    // Counting on the list means that a plug-in holding just a queue keeps the whole list alive.
    return static_cast<QueueFace*>(self)->queue->owner->add_ref();
}

uint32_t V3_API ParameterChanges::queue_unref(void* self) {
    return static_cast<QueueFace*>(self)->queue->owner->release();
}

v3_param_id V3_API ParameterChanges::queue_get_param_id(void* self) {
    return static_cast<QueueFace*>(self)->queue->id;
}

int32_t V3_API ParameterChanges::queue_get_point_count(void* self) {
    return static_cast<int32_t>(static_cast<QueueFace*>(self)->queue->points.size());
}

v3_result V3_API ParameterChanges::queue_get_point(void* self, int32_t index, int32_t* offset,
                                                   double* value) {
    const auto& points = static_cast<QueueFace*>(self)->queue->points;
    if (index < 0 || static_cast<size_t>(index) >= points.size()) return V3_INVALID_ARG;
    if (offset) *offset = points[index].first;
    if (value) *value = points[index].second;
    return V3_OK;
}

// Points stay sorted by offset; a point at an offset already present goes after the ones there.
v3_result V3_API ParameterChanges::queue_add_point(void* self, int32_t offset, double value, int32_t* index) {
    auto& points = static_cast<QueueFace*>(self)->queue->points;
    // upper_bound gives the first point with a larger offset: adding 64 to offsets 0, 64, 128
    // inserts at index 2, behind the existing 64.
    auto at = std::upper_bound(points.begin(), points.end(), offset,
                               [](int32_t o, const std::pair<int32_t, double>& p) { return o < p.first; });
    at = points.insert(at, {offset, value});
    if (index) *index = static_cast<int32_t>(at - points.begin());
    return V3_OK;
}

}  // namespace velmora::vst3
