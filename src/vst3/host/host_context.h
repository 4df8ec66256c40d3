// VelHostContext: the host context given to a plug-in's component and controller. It names the host
// ("Velmora Studio"), creates the message and attribute-list objects that component and controller
// exchange, and tells which plug-in interfaces the host uses.
#pragma once

#include "vst3/host/host_object.h"

namespace velmora::vst3 {

inline constexpr char kHostName[] = "Velmora Studio";

class VelHostContext : public HostObject {
  public:
    // As IHostApplication: what initialize() receives.
    v3_funknown** as_host_application() { return reinterpret_cast<v3_funknown**>(&application_); }

    static v3_result V3_API get_name(void* self, v3_str_128 name);
    static v3_result V3_API create_instance(void* self, v3_tuid cid, v3_tuid iid, void** obj);
    static v3_result V3_API is_plug_interface_supported(void* self, const v3_tuid iid);

  private:
    Face* find_face(const v3_tuid iid) override;

    static const v3_host_application_cpp kApplicationTable;
    static const v3_plug_interface_support_cpp kSupportTable;

    Face application_{&kApplicationTable, this};
    Face support_{&kSupportTable, this};
};

}  // namespace velmora::vst3
