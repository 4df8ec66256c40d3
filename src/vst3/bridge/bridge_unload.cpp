// Tearing a plug-in down, in the order the VST3 life cycle asks for.
#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"

extern "C" void vel_vst3_unload(BridgeInstance* instance) {
    if (!instance) return;
    velmora::vst3::close_editor(*instance);
    if (instance->processor) instance->processor->proc.set_processing(instance->processor.get(), false);
    if (instance->component) instance->component->comp.set_active(instance->component.get(), false);
    // Parted before either side terminates, so that neither keeps a pointer to the other.
    if (instance->component_point && instance->controller_point) {
        auto& component_point = instance->component_point;
        auto& controller_point = instance->controller_point;
        component_point->point.disconnect(component_point.get(),
                                          static_cast<v3_connection_point**>(controller_point.get()));
        controller_point->point.disconnect(controller_point.get(),
                                           static_cast<v3_connection_point**>(component_point.get()));
    }
    instance->component_point.reset();
    instance->controller_point.reset();
    if (instance->controller && instance->controller_separate)
        instance->controller->base.terminate(instance->controller.get());
    instance->controller.reset();
    instance->handler.reset();
    if (instance->component) instance->component->base.terminate(instance->component.get());
    // The processor is the component's own interface: given up first, so the component's last
    // reference is the one that frees it.
    instance->processor.reset();
    instance->component.reset();
    instance->host_context.reset();
    instance->module.reset();
    delete instance;
}
