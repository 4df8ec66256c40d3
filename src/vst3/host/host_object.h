// Base of the objects the host hands to plug-ins: an atomic reference count that starts at 1 (the
// creator's reference), self-deletion at 0, and interface lookup through "faces". A face is what a
// plug-in holds as an interface pointer: a pointer to the interface table followed by a pointer back
// to the object, so one object can offer several interfaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "vst3/host/vst3_c_api.h"

namespace velmora::vst3 {

class HostObject;

struct Face {
    const void* table;
    HostObject* owner;
};

class HostObject {
  public:
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;

    uint32_t add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t release() {
        const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    // The funknown part of every interface table of a host object.
    static v3_result V3_API query_thunk(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref_thunk(void* self);
    static uint32_t V3_API unref_thunk(void* self);
    static constexpr v3_funknown kUnknown{query_thunk, ref_thunk, unref_thunk};

  protected:
    HostObject() = default;
    virtual ~HostObject() = default;

    // The face that answers `iid`, or null. FUnknown must be answered by the object's first face.
    virtual Face* find_face(const v3_tuid iid) = 0;

    template <class T>
    static T* owner_of(void* self) {
        return static_cast<T*>(static_cast<Face*>(self)->owner);
    }

  private:
    std::atomic<uint32_t> refs_{1};
};

// The host's own reference to a host object.
template <class T>
class HostRef {
  public:
    HostRef() = default;
    explicit HostRef(T* adopted) : object_(adopted) {}
    ~HostRef() { reset(); }
    HostRef(HostRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    HostRef& operator=(HostRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    HostRef(const HostRef&) = delete;
    HostRef& operator=(const HostRef&) = delete;

    void reset() {
        if (T* object = std::exchange(object_, nullptr)) object->release();
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

template <class T, class... Args>
HostRef<T> make_host(Args&&... args) {
    return HostRef<T>(new T(std::forward<Args>(args)...));
}

}  // namespace velmora::vst3
