// The test plug-ins of the test build and what the host tests need to know of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vst3/bridge/bridge_instance.h"
#include "vst3/bridge/vst3_module.h"

namespace velmora::vst3::testing {

inline std::filesystem::path plugin_dir() { return VELMORA_TEST_PLUGIN_DIR; }

inline std::string bundle(const std::string& name) { return (plugin_dir() / (name + ".vst3")).string(); }

inline const std::string kGain = "velmora_test_gain";
inline const std::string kGainPlain = "velmora_test_gain_plain";
inline const std::string kFault = "velmora_test_fault";
inline const std::string kEmbed = "velmora_test_embed";

// What the embedding test plug-in's editor paints itself in (0xRRGGBB), and the id of the output
// parameter that carries each block's peak.
inline constexpr uint32_t kEmbedColour = 0x3FA96B;
inline constexpr v3_param_id kEmbedPeakId = 7;

// The class ID text of the class named `class_name` in a bundle's factory.
inline std::string class_hex(const std::string& bundle_path, const std::string& class_name) {
    std::string error;
    auto module = Vst3Module::create(bundle_path, &error);
    EXPECT_TRUE(module) << error;
    if (!module) return {};
    const auto& factory = module->factory();
    for (int32_t i = 0; i < factory->v1.num_classes(factory.get()); ++i) {
        v3_class_info info{};
        factory->v1.get_class_info(factory.get(), i, &info);
        if (class_name == info.name && std::string(info.category) == "Audio Module Class") {
            static const char digits[] = "0123456789ABCDEF";
            std::string hex;
            for (uint8_t byte : info.class_id) {
                hex += digits[byte >> 4];
                hex += digits[byte & 15];
            }
            return hex;
        }
    }
    ADD_FAILURE() << "no class " << class_name << " in " << bundle_path;
    return {};
}

// The id of the controller's parameter with this title.
inline v3_param_id param_id_by_title(BridgeInstance& instance, const std::string& title) {
    auto& controller = instance.controller;
    EXPECT_TRUE(controller);
    if (!controller) return 0;
    for (int32_t i = 0; i < controller->ctrl.get_parameter_count(controller.get()); ++i) {
        v3_param_info info{};
        controller->ctrl.get_parameter_info(controller.get(), i, &info);
        std::string text;
        for (int c = 0; c < 128 && info.title[c]; ++c) text += static_cast<char>(info.title[c]);
        if (text == title) return info.param_id;
    }
    ADD_FAILURE() << "no parameter " << title;
    return 0;
}

// An edit as the plug-in's editor makes it, through the component handler the host gave it.
inline void edit_parameter(BridgeInstance& instance, v3_param_id id, double normalised) {
    VelComponentHandler::perform_edit(instance.handler->as_handler(), id, normalised);
}

// The call log the test modules write (VELMORA_TEST_PLUGIN_LOG), fresh for each test.
class CallLog {
  public:
    CallLog() {
        path_ = std::filesystem::temp_directory_path() /
                ("velmora-calls-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log");
        std::filesystem::remove(path_);
        setenv("VELMORA_TEST_PLUGIN_LOG", path_.c_str(), 1);
    }
    ~CallLog() {
        unsetenv("VELMORA_TEST_PLUGIN_LOG");
        std::filesystem::remove(path_);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    void clear() const { std::filesystem::remove(path_); }
    // Index of the first line equal to `line`, or -1.
    int find(const std::string& line) const {
        const auto all = lines();
        for (size_t i = 0; i < all.size(); ++i)
            if (all[i] == line) return static_cast<int>(i);
        return -1;
    }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// A stereo test signal of `frames` frames.
struct Block {
    explicit Block(int frames) : left(frames), right(frames) {
        for (int i = 0; i < frames; ++i) {
            left[i] = 0.5f * static_cast<float>((i % 97) - 48) / 48.0f;
            right[i] = 0.25f * static_cast<float>((i % 31) - 15) / 15.0f;
        }
    }
    // A block whose peak is `first` in its first half and `second` (on the right channel, negative)
    // in its second half.
    static Block two_levels(int frames, float first, float second) {
        Block block(frames);
        for (int i = 0; i < frames; ++i) {
            const float level = i < frames / 2 ? first : second;
            block.left[i] = 0.5f * level;
            block.right[i] = -level;
        }
        return block;
    }
    std::vector<float> left, right;
};

}  // namespace velmora::vst3::testing
