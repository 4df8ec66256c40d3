/*
 * Keeps named values and message ids for plug-ins and gives them back through the C interface. The
 * static functions receive a face pointer and reach their object through owner_of. Setters of the
 * attribute list put one of four value types into a map, and getters succeed just when the name
 * exists with the type they ask for. A message owns one attribute list from construction on and
 * lends it out, so what a caller gets from either object depends on that object staying alive.
 */
#include "vst3/host/host_message.h"

#include <algorithm>
#include <cstring>

namespace velmora::vst3 {

const HostAttributeList::Table HostAttributeList::kTable{
    HostObject::kUnknown,
    {set_int, get_int, set_float, get_float, set_string, get_string, set_binary, get_binary}};

Face* HostAttributeList::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_attribute_list_iid)) return &face_;
    return nullptr;
}

template <class T>
const T* HostAttributeList::find(const char* id) const {
    // A missing name and a value of another type both give null: after set_int under "gain", a
    // get_float of "gain" finds no double and answers V3_FALSE.
    if (!id) return nullptr;
    auto it = values_.find(id);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
}

v3_result V3_API HostAttributeList::set_int(void* self, const char* id, int64_t value) {
    if (!id) return V3_INVALID_ARG;
    // Setting a name again replaces its old value, even one of a different type.
    owner_of<HostAttributeList>(self)->values_[id] = value;
    return V3_OK;
}

v3_result V3_API HostAttributeList::get_int(void* self, const char* id, int64_t* value) {
    const auto* found = owner_of<HostAttributeList>(self)->find<int64_t>(id);
    if (!found || !value) return V3_FALSE;
    *value = *found;
    return V3_OK;
}

v3_result V3_API HostAttributeList::set_float(void* self, const char* id, double value) {
    if (!id) return V3_INVALID_ARG;
    owner_of<HostAttributeList>(self)->values_[id] = value;
    return V3_OK;
}

v3_result V3_API HostAttributeList::get_float(void* self, const char* id, double* value) {
    const auto* found = owner_of<HostAttributeList>(self)->find<double>(id);
    if (!found || !value) return V3_FALSE;
    *value = *found;
    return V3_OK;
}

v3_result V3_API HostAttributeList::set_string(void* self, const char* id, const int16_t* text) {
    if (!id || !text) return V3_INVALID_ARG;
    size_t length = 0;
    while (text[length] != 0) ++length;
    // The terminating NUL is stored too, so a three-unit text takes four entries and even an empty
    // text has size 1.
    owner_of<HostAttributeList>(self)->values_[id] = Text(text, text + length + 1);
    return V3_OK;
}

v3_result V3_API HostAttributeList::get_string(void* self, const char* id, int16_t* text,
                                               uint32_t size_bytes) {
    const auto* found = owner_of<HostAttributeList>(self)->find<Text>(id);
    const size_t capacity = size_bytes / sizeof(int16_t);
    if (!found || !text || capacity == 0) return V3_FALSE;
    // With size_bytes 7 the capacity is 3 units, while a stored "abc" has 4 with its NUL: three
    // are copied and the last is overwritten, leaving "ab". Neither operand can be 0 here, so
    // text[n - 1] exists.
    const size_t n = std::min(capacity, found->size());
    std::copy_n(found->begin(), n, text);
    text[n - 1] = 0;  // a text cut short still ends in NUL
    return V3_OK;
}

v3_result V3_API HostAttributeList::set_binary(void* self, const char* id, const void* data, uint32_t size) {
    if (!id || (!data && size > 0)) return V3_INVALID_ARG;
    const auto* bytes = static_cast<const uint8_t*>(data);
    owner_of<HostAttributeList>(self)->values_[id] = Bytes(bytes, bytes + size);
    return V3_OK;
}

// Lends a pointer into the list's own storage instead of copying, so it holds only until that name
// is set again or the list is destroyed.
v3_result V3_API HostAttributeList::get_binary(void* self, const char* id, const void** data,
                                               uint32_t* size) {
    const auto* found = owner_of<HostAttributeList>(self)->find<Bytes>(id);
    if (!found || !data || !size) return V3_FALSE;
    *data = found->data();
    *size = static_cast<uint32_t>(found->size());
    return V3_OK;
}

const HostMessage::Table HostMessage::kTable{HostObject::kUnknown,
                                             {get_message_id, set_message_id, get_attributes}};

HostMessage::HostMessage() : attributes_(make_host<HostAttributeList>()) {}

Face* HostMessage::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_message_iid)) return &face_;
    return nullptr;
}

const char* V3_API HostMessage::get_message_id(void* self) {
    auto* m = owner_of<HostMessage>(self);
    // Null tells a message without an id from one whose id is empty. The pointer is good until the
    // next set_message_id.
    return m->has_id_ ? m->id_.c_str() : nullptr;
}

void V3_API HostMessage::set_message_id(void* self, const char* id) {
    auto* m = owner_of<HostMessage>(self);
    m->has_id_ = id != nullptr;
    m->id_ = id ? id : "";
}

// The caller receives the list without a reference of its own, as the VST3 SDK's message does.
v3_attribute_list** V3_API HostMessage::get_attributes(void* self) {
    return static_cast<v3_attribute_list**>(owner_of<HostMessage>(self)->attributes_->as_attribute_list());
}

}  // namespace velmora::vst3
