#include "vst3/host/host_context.h"

#include "vst3/host/host_message.h"

namespace velmora::vst3 {

const v3_host_application_cpp VelHostContext::kApplicationTable{HostObject::kUnknown,
                                                                {get_name, create_instance}};
const v3_plug_interface_support_cpp VelHostContext::kSupportTable{HostObject::kUnknown,
                                                                  {is_plug_interface_supported}};

Face* VelHostContext::find_face(const v3_tuid iid) {
    if (same_iid(iid, v3_funknown_iid) || same_iid(iid, v3_host_application_iid)) return &application_;
    if (same_iid(iid, v3_plug_interface_support_iid)) return &support_;
    return nullptr;
}

v3_result V3_API VelHostContext::get_name(void*, v3_str_128 name) {
    if (!name) return V3_INVALID_ARG;
    constexpr size_t kCapacity = 128;
    size_t i = 0;
    for (; kHostName[i] != '\0' && i < kCapacity - 1; ++i) name[i] = static_cast<int16_t>(kHostName[i]);
    name[i] = 0;
    name[kCapacity - 1] = 0;
    return V3_OK;
}

// Messages and attribute lists are the only objects a plug-in may ask the host to create; class
// and interface ID must both name the object, as in the VST3 SDK's host application.
v3_result V3_API VelHostContext::create_instance(void*, v3_tuid cid, v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (same_iid(cid, v3_message_iid) && same_iid(iid, v3_message_iid)) {
        *obj = (new HostMessage())->as_message();
        return V3_OK;
    }
    if (same_iid(cid, v3_attribute_list_iid) && same_iid(iid, v3_attribute_list_iid)) {
        *obj = (new HostAttributeList())->as_attribute_list();
        return V3_OK;
    }
    return V3_FALSE;
}

// The interfaces of a plug-in that this host calls.
v3_result V3_API VelHostContext::is_plug_interface_supported(void*, const v3_tuid iid) {
    for (const auto* used : {&v3_component_iid, &v3_audio_processor_iid, &v3_edit_controller_iid,
                             &v3_connection_point_iid, &v3_plugin_view_iid}) {
        if (same_iid(iid, *used)) return V3_TRUE;
    }
    return V3_FALSE;
}

}  // namespace velmora::vst3
