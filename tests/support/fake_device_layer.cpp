/*
 * Plays the part of a sound server from values a test has set: device lists, defaults and errors
 * are handed back as they stand at the time of the call. A built stream makes no sound; it shares
 * a control block with the streams list, through which the test delivers blocks and sees playing,
 * pausing and release. The list keeps the block alive after the stream is gone.
 */
#include "fake_device_layer.h"

namespace velmora::testing {

using namespace audio_dev;

namespace {
class FakeStream : public CaptureStream {
  public:
    explicit FakeStream(std::shared_ptr<FakeStreamControl> c, std::optional<std::string> start_error)
        : control_(std::move(c)), start_error_(std::move(start_error)) {}
    ~FakeStream() override {
        // The hook runs before released is set, so a block delivered from within it still reaches
        // the callback if the stream is playing.
        if (control_->on_release) control_->on_release();
        control_->released = true;
    }
    Status play() override {
        // A failed start leaves playing false, so deliver drops its blocks.
        if (start_error_) return err(*start_error_);
        control_->playing = true;
        return ok_status();
    }
    Status pause() override {
        ++control_->pauses;
        control_->playing = false;
        return ok_status();
    }

  private:
    std::shared_ptr<FakeStreamControl> control_;
    std::optional<std::string> start_error_;
};
}  // namespace

DeviceInfo FakeDeviceLayer::device(std::string name, uint16_t channels, uint32_t rate, SampleFormat format) {
    DeviceInfo d;
    // The key has to be built before name is moved from.
    d.key = "fake:" + name;
    d.name = std::move(name);
    d.config = DeviceConfig{channels, rate, format};
    return d;
}

std::optional<DeviceInfo> FakeDeviceLayer::default_device(Direction dir) {
    return dir == Direction::Output ? default_output : default_input;
}

Result<std::vector<DeviceInfo>> FakeDeviceLayer::devices(Direction dir) {
    const auto& error = dir == Direction::Output ? output_enum_error : input_enum_error;
    if (error) return err(*error);
    return dir == Direction::Output ? outputs : inputs;
}

Result<std::unique_ptr<CaptureStream>> FakeDeviceLayer::build_capture_stream(const DeviceInfo& device,
                                                                             const DeviceConfig& config,
                                                                             std::chrono::milliseconds,
                                                                             DataCallback on_data,
                                                                             ErrorCallback on_error) {
    // A failed build adds nothing to streams.
    if (build_error) return err(*build_error);
    auto control = std::make_shared<FakeStreamControl>();
    control->device = device;
    control->config = config;
    control->on_data = std::move(on_data);
    control->on_error = std::move(on_error);
    streams.push_back(control);
    // The stream copies start_error here, so setting it later affects only streams built
    // afterwards.
    return std::unique_ptr<CaptureStream>(new FakeStream(control, start_error));
}

}  // namespace velmora::testing
