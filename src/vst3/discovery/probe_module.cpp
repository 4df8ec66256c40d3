/*
 * Loads one plug-in module, asks its factory for the classes and answers the audio ones as plug-in
 * entries. The lease keeps the library loaded while the factory is in use, and the texts are
 * copied into strings, so the result stays valid after the unloading.
 */
#include "vst3/discovery/probe_module.h"

#include <fmt/format.h>

#include "common/text.h"
#include "platform/module_registry.h"
#include "vst3/host/com_ptr.h"
#include "vst3/bridge/vst3_module.h"

namespace velmora::vst3 {

namespace {
using GetPluginFactoryFn = void* (*)();
}

std::string fixed_c_string(const char* array, size_t size) {
    size_t length = 0;
    while (length < size && array[length] != '\0') ++length;
    std::string_view bytes(array, length);
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string latin1;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            latin1 += static_cast<char>(c);
        } else {
            // A byte from 0x80 up becomes two UTF-8 bytes: 0xFC gives 0xC3 0xBC.
            latin1 += static_cast<char>(0xC0 | (c >> 6));
            latin1 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return latin1;
}

std::string cid_hex(const v3_tuid id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < sizeof(v3_tuid); ++i) {
        // The cast to unsigned keeps both digit indexes within 0 to 15 whatever the sign of the
        // element type.
        const auto byte = static_cast<uint8_t>(id[i]);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

Result<std::vector<PluginInfo>> probe_module(const std::string& entry, const std::string& binary) {
    auto lease = platform::acquire_module(binary, vst3_module_hooks());
    if (!lease) return err(fmt::format("dlopen fehlgeschlagen: {}", lease.error()));

    auto get_factory = reinterpret_cast<GetPluginFactoryFn>((*lease)->symbol("GetPluginFactory"));
    if (!get_factory) return err("GetPluginFactory-Export fehlt");
    // Released before the lease: the factory goes before ModuleExit and the library's closing.
    auto factory = ComPtr<v3_plugin_factory_cpp>::adopt(get_factory());
    if (!factory) return err("GetPluginFactory lieferte NULL");

    std::string vendor;
    v3_factory_info factory_info{};
    // A factory that refuses its info only leaves the vendor empty; the classes are still read.
    if (factory->v1.get_factory_info(factory.get(), &factory_info) == V3_OK)
        vendor = fixed_c_string(factory_info.vendor, sizeof factory_info.vendor);

    // A count of zero is a success with an empty list; only a negative one is an error.
    const int32_t count = factory->v1.num_classes(factory.get());
    if (count < 0) return err(fmt::format("countClasses lieferte {}", count));

    std::vector<PluginInfo> found;
    const std::string binary_text = lossy_utf8(binary);
    for (int32_t i = 0; i < count; ++i) {
        v3_class_info info{};
        // A class whose record can't be read is skipped, so the others are still found.
        if (factory->v1.get_class_info(factory.get(), i, &info) != V3_OK) continue;
        std::string category = fixed_c_string(info.category, sizeof info.category);
        if (category != kAudioModuleClass) continue;
        // The vendor is the factory's, the same for each class. The SDK version stays empty
        // because this basic class record has no field for it.
        found.push_back({entry, binary_text, fixed_c_string(info.name, sizeof info.name), vendor,
                         std::move(category), cid_hex(info.class_id), ""});
    }
    return found;
}

}  // namespace velmora::vst3
