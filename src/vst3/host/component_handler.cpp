/*
 * Collects parameter edits from the plug-in's controller and passes them on to the next block.
 * perform_edit appends under the mutex, and drain_edits swaps the full list for an emptied one,
 * then fills the parameter changes without the lock. Only one thread may drain, since taken_ is
 * read unlocked.
 */
#include "vst3/host/component_handler.h"

#include "vst3/host/parameter_changes.h"

namespace velmora::vst3 {
namespace {
constexpr size_t kPreparedEdits = 64;
}

const VelComponentHandler::Table VelComponentHandler::kTable{
    HostObject::kUnknown, {begin_edit, perform_edit, end_edit, restart_component}};

VelComponentHandler::VelComponentHandler() {
    // The lists trade places at each non-empty drain, so both need the storage; up to 64 waiting
    // edits need no allocation.
    pending_.reserve(kPreparedEdits);
    taken_.reserve(kPreparedEdits);
}

Face* VelComponentHandler::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_component_handler_iid)) return &face_;
    return nullptr;
}

void VelComponentHandler::drain_edits(ParameterChanges& changes) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        taken_.clear();
        std::swap(pending_, taken_);
    }
    for (const auto& [id, value] : taken_) {
        int32_t index = 0;
        void* queue = changes.add_parameter_data(id, &index);
        // An edit for which no queue is available is dropped, not kept for the next block.
        if (!queue) continue;
        auto* table = *static_cast<v3_param_value_queue_cpp**>(queue);
        int32_t point = 0;
        table->queue.add_point(queue, 0, value, &point);
    }
}

v3_result V3_API VelComponentHandler::begin_edit(void*, v3_param_id) { return V3_OK; }

v3_result V3_API VelComponentHandler::perform_edit(void* self, v3_param_id id, double value) {
    auto* handler = owner_of<VelComponentHandler>(self);
    std::lock_guard lock(handler->mutex_);
    handler->pending_.emplace_back(id, value);
    return V3_OK;
}

v3_result V3_API VelComponentHandler::end_edit(void*, v3_param_id) { return V3_OK; }

v3_result V3_API VelComponentHandler::restart_component(void*, int32_t) { return V3_OK; }

}  // namespace velmora::vst3
