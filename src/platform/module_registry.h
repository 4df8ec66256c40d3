// Loaded shared libraries, one real load per file: every user of a library (plug-in instances, the
// scanner) takes a counted lease on it; the library is opened on the first lease and closed when
// the last one goes. Hooks run once per real load, right after opening and right before closing.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/result.h"

namespace velmora::platform {

struct ModuleHooks {
    // Called once after the library was opened; false fails the load (error text in *error) and
    // closes the library again without calling before_close.
    bool (*after_open)(void* handle, std::string* error) = nullptr;
    // Called once before the library is closed.
    void (*before_close)(void* handle) = nullptr;
};

class LoadedModule {
  public:
    LoadedModule(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
    const std::string& path() const { return path_; }  // the canonical path the registry keys on
    void* handle() const { return handle_; }
    void* symbol(const char* name) const;

  private:
    std::string path_;
    void* handle_;
};

// A lease on a loaded library; the library stays loaded while any lease on it lives.
using ModuleLease = std::shared_ptr<const LoadedModule>;

// Opens `path` (dlopen with RTLD_NOW | RTLD_LOCAL) or takes another lease on it when it is loaded
// already. The error is the loader's own text.
Result<ModuleLease> acquire_module(const std::string& path, const ModuleHooks& hooks);

// Number of libraries currently loaded through the registry.
std::size_t loaded_module_count();

}  // namespace velmora::platform
