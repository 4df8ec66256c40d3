/*
 * Implements the reference-counting and lookup entries that the interface tables share: each call
 * goes from the face to its owner, so all faces of an object use one count.
 */
#include "vst3/host/host_object.h"

namespace velmora::vst3 {

v3_result V3_API HostObject::query_thunk(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    HostObject* owner = static_cast<Face*>(self)->owner;
    Face* face = owner->find_face(iid);
    if (!face) {
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    // This reference belongs to the caller, who gives it back through the returned face.
    owner->add_ref();
    *obj = face;
    return V3_OK;
}

uint32_t V3_API HostObject::ref_thunk(void* self) { return static_cast<Face*>(self)->owner->add_ref(); }

uint32_t V3_API HostObject::unref_thunk(void* self) { return static_cast<Face*>(self)->owner->release(); }

}  // namespace velmora::vst3
