// Loading a plug-in: module, component, processor set up as a stereo 32-bit effect, controller,
// then active and processing.
#include <memory>

#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"
#include "vst3/bridge/class_id.h"
#include "vst3/bridge/last_error.h"
#include "vst3/host/memory_stream.h"

namespace velmora::vst3 {
namespace {

constexpr size_t kEventCapacity = 50;

bool all_zero(const v3_tuid id) {
    for (size_t i = 0; i < sizeof(v3_tuid); ++i)
        if (id[i] != 0) return false;
    return true;
}

BridgeInstance* fail(const char* text) {
    set_last_error(text);
    return nullptr;
}

// The controller: a class of its own when the component names one the factory creates, else the
// component itself when it is one, else none.
void find_controller(BridgeInstance& instance) {
    // Starts as zeros, so a component that answers V3_OK without writing an id counts as naming no
    // class.
    v3_tuid controller_id = {};
    if (instance.component->comp.get_controller_class_id(instance.component.get(), controller_id) == V3_OK &&
        !all_zero(controller_id)) {
        const FactoryPtr& factory = instance.module->factory();
        void* object = nullptr;
        if (factory->v1.create_instance(factory.get(), controller_id, v3_edit_controller_iid, &object) ==
                V3_OK &&
            object) {
            // create_instance hands the object over already counted for the caller, so that
            // reference is taken over and no further one is added.
            instance.controller = BridgeInstance::ControllerPtr::adopt(object);
            instance.controller->base.initialize(instance.controller.get(),
                                                 instance.host_context->as_host_application());
            instance.controller_separate = true;
        }
    }
    // Also reached when the factory could not create the named class. controller_separate stays
    // false on this path, so join_controller does not connect the component to itself.
    if (!instance.controller)
        instance.controller = instance.component.query<v3_edit_controller_cpp>(v3_edit_controller_iid);
}

// Gives the controller its handler, a connection with the component in both directions when they
// are two objects, and the component's present state, so that it does not start from values of its
// own.
void join_controller(BridgeInstance& instance) {
    auto& controller = instance.controller;
    controller->ctrl.set_component_handler(
        controller.get(), static_cast<v3_component_handler**>(instance.handler->as_handler()));
    if (instance.controller_separate) {
        auto component_point = instance.component.query<v3_connection_point_cpp>(v3_connection_point_iid);
        auto controller_point = controller.query<v3_connection_point_cpp>(v3_connection_point_iid);
        if (component_point && controller_point) {
            component_point->point.connect(component_point.get(),
                                           static_cast<v3_connection_point**>(controller_point.get()));
            controller_point->point.connect(controller_point.get(),
                                            static_cast<v3_connection_point**>(component_point.get()));
            // Stored only after both sides were found and told to connect, so a filled pair marks
            // a connection that has to be parted later.
            instance.component_point = std::move(component_point);
            instance.controller_point = std::move(controller_point);
        }
    }
    HostRef<MemoryStream> stream = make_host<MemoryStream>();
    auto* bstream = static_cast<v3_bstream**>(stream->as_stream());
    if (instance.component->comp.get_state(instance.component.get(), bstream) == V3_OK) {
        // Writing left the position at the end of the data; without the rewind the controller
        // would find nothing to read.
        stream->rewind();
        controller->ctrl.set_component_state(controller.get(), bstream);
    }
}

}  // namespace

// Builds the plug-in step by step and gives out the record only at the end; an earlier return
// drops the record and the references it holds. Once initialize has succeeded, a failing step also
// calls terminate before it returns, and a new step that can fail has to do the same. name may be
// null, the path and the class id may not.
BridgeInstance* load(const char* bundle_path, const char* cid_hex, double sample_rate, const char* name) {
    if (!bundle_path || !cid_hex) return fail("bundle_path or cid_hex null");

    std::string module_error;
    auto module = Vst3Module::create(bundle_path, &module_error);
    if (!module) return fail(("Module::create failed: " + module_error).c_str());

    v3_tuid class_id;
    if (!parse_cid_hex(cid_hex, class_id)) return fail("invalid cid_hex");

    void* object = nullptr;
    const FactoryPtr& factory = module->factory();
    if (factory->v1.create_instance(factory.get(), class_id, v3_component_iid, &object) != V3_OK || !object)
        return fail("createInstance<IComponent> failed");

    auto instance = std::make_unique<BridgeInstance>();
    // module is the record's first member and therefore destroyed last, after the pointers to
    // objects whose code lives in it.
    instance->module = std::move(module);
    instance->component = BridgeInstance::ComponentPtr::adopt(object);
    instance->sample_rate = sample_rate;
    instance->name = name ? name : "";
    instance->host_context = make_host<VelHostContext>();
    instance->handler = make_host<VelComponentHandler>();

    auto& component = instance->component;
    if (component->base.initialize(component.get(), instance->host_context->as_host_application()) != V3_OK)
        return fail("component.initialize failed");

    instance->processor = component.query<v3_audio_processor_cpp>(v3_audio_processor_iid);
    if (!instance->processor) {
        component->base.terminate(component.get());
        return fail("component has no IAudioProcessor");
    }
    auto& processor = instance->processor;

    // An arrangement is a set of speaker bits for one bus. Stereo is thus one bus with two bits
    // set, and the counts passed below are 1, not 2.
    v3_speaker_arrangement input_arrangement = V3_SPEAKER_L | V3_SPEAKER_R;
    v3_speaker_arrangement output_arrangement = V3_SPEAKER_L | V3_SPEAKER_R;
    processor->proc.set_bus_arrangements(processor.get(), &input_arrangement, 1, &output_arrangement, 1);
    // VST3 buses start out inactive, so the first input and the first output bus are switched on
    // here.
    component->comp.activate_bus(component.get(), V3_AUDIO, V3_INPUT, 0, true);
    component->comp.activate_bus(component.get(), V3_AUDIO, V3_OUTPUT, 0, true);

    // Tells the plug-in the largest block to expect, 1024 frames by the record's default. VST3
    // wants this setup while the component is inactive, so it has to stay ahead of set_active.
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, instance->max_block_size, sample_rate};
    if (processor->proc.setup_processing(processor.get(), &setup) != V3_OK) {
        component->base.terminate(component.get());
        return fail("setupProcessing failed");
    }

    find_controller(*instance);
    if (instance->controller) join_controller(*instance);

    instance->input_changes = make_host<ParameterChanges>();
    instance->output_changes = make_host<ParameterChanges>();
    instance->input_events = make_host<EventList>(kEventCapacity);
    instance->output_events = make_host<EventList>(kEventCapacity);

    // VST3 expects the component to be active before processing is switched on; the lists for
    // process() are already in place by then.
    component->comp.set_active(component.get(), true);
    processor->proc.set_processing(processor.get(), true);
    // From here on the caller owns the record and gives it back through vel_vst3_unload.
    return instance.release();
}

}  // namespace velmora::vst3

extern "C" BridgeInstance* vel_vst3_load(const char* bundle_path, const char* cid_hex, double sample_rate,
                                         const char* name) {
    return velmora::vst3::load(bundle_path, cid_hex, sample_rate, name);
}

// Answers the rate given at load, without asking the plug-in; null gives 0.0.
extern "C" double vel_vst3_get_sample_rate(BridgeInstance* instance) {
    return instance ? instance->sample_rate : 0.0;
}
