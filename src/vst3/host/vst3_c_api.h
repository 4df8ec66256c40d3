// The VST3 C interface definitions (DPF's "travesty" headers) plus the one host interface they lack.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/bstream.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/events.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/message.h>
#include <travesty/view.h>

// IPlugInterfaceSupport: lets a plug-in ask which of its interfaces the host makes use of.
struct v3_plug_interface_support {
    v3_result(V3_API* is_plug_interface_supported)(void* self, const v3_tuid iid);
};

static constexpr const v3_tuid v3_plug_interface_support_iid =
    V3_ID(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1C, 0xCCB56FEA);

struct v3_plug_interface_support_cpp : v3_funknown {
    v3_plug_interface_support support;
};

// The C++ rendering of IBStream, which the headers leave out.
struct v3_bstream_cpp : v3_funknown {
    v3_bstream stream;
};

namespace velmora::vst3 {
inline bool same_iid(const v3_tuid a, const v3_tuid b) { return v3_tuid_match(a, b); }
}  // namespace velmora::vst3
