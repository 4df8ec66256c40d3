// VelComponentHandler: the component handler given to a plug-in's edit controller. Edits the
// plug-in's editor makes (performEdit, on the editor thread) wait in a list until the audio thread
// moves them into the next block's parameter changes (drain_edits).
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

class ParameterChanges;

class VelComponentHandler : public HostObject {
  public:
    VelComponentHandler();

    void* as_handler() { return &face_; }

    // Moves every pending edit, in arrival order and each at sample offset 0, into `changes`.
    void drain_edits(ParameterChanges& changes);

    static v3_result V3_API begin_edit(void* self, v3_param_id id);
    static v3_result V3_API perform_edit(void* self, v3_param_id id, double value);
    static v3_result V3_API end_edit(void* self, v3_param_id id);
    static v3_result V3_API restart_component(void* self, int32_t flags);

  private:
    using Edits = std::vector<std::pair<v3_param_id, double>>;

    Face* find_face(const v3_tuid iid) override;

    struct Table : v3_funknown {
        v3_component_handler handler;
    };
    static const Table kTable;

    Face face_{&kTable, this};
    std::mutex mutex_;
    Edits pending_;
    // The list taken at the previous block, kept with its storage so that swapping it in for the
    // pending list allocates nothing.
    Edits taken_;
};

}  // namespace velmora::vst3
