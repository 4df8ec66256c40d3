// A loaded VST3 module: its shared library (a lease from the module registry) and its plug-in
// factory. The library stays loaded while any Vst3Module of it lives.
#pragma once

#include <memory>
#include <string>

#include "platform/module_registry.h"
#include "vst3/host/com_ptr.h"

namespace velmora::vst3 {

using FactoryPtr = ComPtr<v3_plugin_factory_cpp>;

class Vst3Module {
  public:
    // Loads the module of a bundle folder or of a single module file. Null with the reason in
    // *error when the library cannot be loaded or offers no factory.
    static std::shared_ptr<Vst3Module> create(const std::string& path, std::string* error);

    const FactoryPtr& factory() const { return factory_; }

  private:
    Vst3Module(platform::ModuleLease lease, FactoryPtr factory)
        : lease_(std::move(lease)), factory_(std::move(factory)) {}

    platform::ModuleLease lease_;
    FactoryPtr factory_;  // declared after the lease: released before the library can close
};

// The shared library inside a bundle folder (Contents/<arch>-linux/<bundle name>.so); any other
// path is taken as the library itself.
std::string module_file_of(const std::string& path);

// ModuleEntry after opening (false fails the load), ModuleExit before closing.
const platform::ModuleHooks& vst3_module_hooks();

}  // namespace velmora::vst3
