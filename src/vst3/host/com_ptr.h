// A counted reference to an object of a plug-in. `Vtbl` is the C++ rendering of the object's
// interface table (v3_component_cpp and so on); the object pointer is the address of the object's
// table pointer, as the VST3 ABI passes it.
#pragma once

#include <utility>

#include "vst3/host/vst3_c_api.h"

namespace velmora::vst3 {

template <class Vtbl>
class ComPtr {
  public:
    ComPtr() = default;
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr adopt(void* object) {
        ComPtr p;
        p.object_ = object;
        return p;
    }
    // Takes a reference of its own.
    static ComPtr share(void* object) {
        ComPtr p;
        p.object_ = object;
        if (object) unknown(object)->ref(object);
        return p;
    }

    ComPtr(const ComPtr& other) : object_(other.object_) {
        if (object_) unknown(object_)->ref(object_);
    }
    ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    void reset() {
        if (void* object = std::exchange(object_, nullptr)) unknown(object)->unref(object);
    }

    void* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    const Vtbl* operator->() const { return *static_cast<Vtbl* const*>(object_); }

    // The same object as another interface, or an empty pointer when it does not offer it.
    template <class Other>
    ComPtr<Other> query(const v3_tuid iid) const {
        void* out = nullptr;
        if (!object_ || unknown(object_)->query_interface(object_, iid, &out) != V3_OK) return {};
        return ComPtr<Other>::adopt(out);
    }

  private:
    static const v3_funknown* unknown(void* object) { return *static_cast<v3_funknown* const*>(object); }
    void* object_ = nullptr;
};

}  // namespace velmora::vst3
