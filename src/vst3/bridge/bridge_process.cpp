// Processing one block. The plug-in reads the caller's buffers and writes per-thread scratch
// buffers that start as a copy of the input; its output is copied back only when it succeeds, and
// then the output parameters it reported are handed on towards its editor.
// Nothing is allocated once the scratch buffers have grown to the largest block.
#include <algorithm>
#include <vector>

#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"
#include "vst3/bridge/last_error.h"

namespace {
thread_local std::vector<float> scratch_left;
thread_local std::vector<float> scratch_right;

// The last point of each output queue is the parameter's value at the end of the block (points are
// kept in time order).
void publish_output_values(BridgeInstance& instance) {
    const auto& changes = *instance.output_changes;
    for (int32_t i = 0; i < changes.count(); ++i) {
        const auto& points = changes.queue_points(i);
        if (!points.empty()) instance.output_values.publish(changes.queue_id(i), points.back().second);
    }
}
}  // namespace

extern "C" int32_t vel_vst3_process(BridgeInstance* instance, float* left, float* right,
                                    int32_t num_samples) {
    using velmora::vst3::set_last_error;
    if (!instance || !instance->processor) {
        set_last_error("no processor");
        return 1;
    }
    if (num_samples < 0) {
        set_last_error("num_samples < 0");
        return 1;
    }
    if (num_samples > instance->max_block_size) {
        set_last_error("num_samples > max_block_size");
        return 1;
    }

    const auto frames = static_cast<size_t>(num_samples);
    scratch_left.resize(frames);
    scratch_right.resize(frames);
    std::copy_n(left, frames, scratch_left.data());
    std::copy_n(right, frames, scratch_right.data());

    float* inputs[2] = {left, right};
    float* outputs[2] = {scratch_left.data(), scratch_right.data()};
    v3_audio_bus_buffers input_bus{};
    input_bus.num_channels = 2;
    input_bus.channel_buffers_32 = inputs;
    v3_audio_bus_buffers output_bus{};
    output_bus.num_channels = 2;
    output_bus.channel_buffers_32 = outputs;

    instance->input_changes->clear();
    instance->output_changes->clear();
    instance->input_events->clear();
    instance->output_events->clear();
    instance->handler->drain_edits(*instance->input_changes);

    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = V3_SAMPLE_32;
    data.nframes = num_samples;
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &input_bus;
    data.outputs = &output_bus;
    data.input_params = static_cast<v3_param_changes**>(instance->input_changes->as_changes());
    data.output_params = static_cast<v3_param_changes**>(instance->output_changes->as_changes());
    data.input_events = static_cast<v3_event_list**>(instance->input_events->as_event_list());
    data.output_events = static_cast<v3_event_list**>(instance->output_events->as_event_list());
    data.ctx = nullptr;

    auto& processor = instance->processor;
    if (processor->proc.process(processor.get(), &data) != V3_OK) return 1;
    publish_output_values(*instance);
    std::copy_n(scratch_left.data(), frames, left);
    std::copy_n(scratch_right.data(), frames, right);
    return 0;
}
