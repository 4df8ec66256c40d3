// One loaded plug-in as the bridge keeps it. Created only by vel_vst3_load, freed only by
// vel_vst3_unload. The record holds one counted reference on every object it names.
#pragma once

#include <memory>
#include <string>

#include "vst3/bridge/vst3_module.h"
#include "vst3/editor/plug_frame.h"
#include "vst3/host/com_ptr.h"
#include "vst3/host/component_handler.h"
#include "vst3/host/event_list.h"
#include "vst3/host/host_context.h"
#include "vst3/host/host_object.h"
#include "vst3/host/parameter_changes.h"

namespace velmora::vst3 {
class EditorLoop;
}

struct BridgeInstance {
    using ComponentPtr = velmora::vst3::ComPtr<v3_component_cpp>;
    using ProcessorPtr = velmora::vst3::ComPtr<v3_audio_processor_cpp>;
    using ControllerPtr = velmora::vst3::ComPtr<v3_edit_controller_cpp>;
    using PointPtr = velmora::vst3::ComPtr<v3_connection_point_cpp>;
    using ViewPtr = velmora::vst3::ComPtr<v3_plugin_view_cpp>;

    std::shared_ptr<velmora::vst3::Vst3Module> module;
    ComponentPtr component;
    ProcessorPtr processor;
    ControllerPtr controller;
    velmora::vst3::HostRef<velmora::vst3::VelComponentHandler> handler;
    velmora::vst3::HostRef<velmora::vst3::VelHostContext> host_context;
    bool controller_separate = false;
    // The connection points joined at load (separate controller only), parted before terminate.
    PointPtr component_point;
    PointPtr controller_point;
    ViewPtr view;
    velmora::vst3::HostRef<velmora::vst3::VelPlugFrame> frame;
    unsigned long window = 0;  // the editor's top-level X window; 0 while no editor is open
    // The loop of the thread that opened the editor (its display holds the window); closing goes
    // through it whichever thread closes, so the loop never keeps a pointer to a freed instance.
    velmora::vst3::EditorLoop* editor_loop = nullptr;
    double sample_rate = 0;
    int32_t max_block_size = 1024;
    std::string name;

    // The lists handed to process(), made once and cleared for every block.
    velmora::vst3::HostRef<velmora::vst3::ParameterChanges> input_changes;
    velmora::vst3::HostRef<velmora::vst3::ParameterChanges> output_changes;
    velmora::vst3::HostRef<velmora::vst3::EventList> input_events;
    velmora::vst3::HostRef<velmora::vst3::EventList> output_events;
};

namespace velmora::vst3 {
// Closes the instance's editor, if open (view removed, window destroyed, frame released).
void close_editor(BridgeInstance& instance);
}  // namespace velmora::vst3
