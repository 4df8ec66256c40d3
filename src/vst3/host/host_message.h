// The message objects that component and controller exchange through their connection points:
// IMessage (an id and an attribute list) and IAttributeList (named integers, floats, UTF-16 texts
// and byte blocks). Plug-ins create both through the host context's createInstance.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

class HostAttributeList : public HostObject {
  public:
    void* as_attribute_list() { return &face_; }

  private:
    Face* find_face(const v3_tuid iid) override;
    static v3_result V3_API set_int(void* self, const char* id, int64_t value);
    static v3_result V3_API get_int(void* self, const char* id, int64_t* value);
    static v3_result V3_API set_float(void* self, const char* id, double value);
    static v3_result V3_API get_float(void* self, const char* id, double* value);
    static v3_result V3_API set_string(void* self, const char* id, const int16_t* text);
    static v3_result V3_API get_string(void* self, const char* id, int16_t* text, uint32_t size_bytes);
    static v3_result V3_API set_binary(void* self, const char* id, const void* data, uint32_t size);
    static v3_result V3_API get_binary(void* self, const char* id, const void** data, uint32_t* size);

    struct Table : v3_funknown {
        v3_attribute_list list;
    };
    static const Table kTable;

    using Text = std::vector<int16_t>;  // UTF-16 code units with the terminating NUL
    using Bytes = std::vector<uint8_t>;
    using Value = std::variant<int64_t, double, Text, Bytes>;
    template <class T>
    const T* find(const char* id) const;

    Face face_{&kTable, this};
    std::map<std::string, Value> values_;
};

class HostMessage : public HostObject {
  public:
    HostMessage();
    void* as_message() { return &face_; }

  private:
    Face* find_face(const v3_tuid iid) override;
    static const char* V3_API get_message_id(void* self);
    static void V3_API set_message_id(void* self, const char* id);
    static v3_attribute_list** V3_API get_attributes(void* self);

    struct Table : v3_funknown {
        v3_message message;
    };
    static const Table kTable;

    Face face_{&kTable, this};
    std::string id_;
    bool has_id_ = false;
    HostRef<HostAttributeList> attributes_;
};

}  // namespace velmora::vst3
