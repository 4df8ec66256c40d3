// The class ID text of the first class in a bundle's factory (the test gains have one).
#pragma once

#include <cstdio>
#include <string>

#include "vst3/bridge/vst3_module.h"

inline std::string first_class_hex(const std::string& bundle) {
    std::string error;
    auto module = velmora::vst3::Vst3Module::create(bundle, &error);
    if (!module) return {};
    const auto& factory = module->factory();
    v3_class_info info{};
    factory->v1.get_class_info(factory.get(), 0, &info);
    std::string hex;
    for (uint8_t byte : info.class_id) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", byte);
        hex += two;
    }
    return hex;
}
