/*
 * Opens a VST3 bundle or a bare library and obtains its plug-in factory. Vst3Module::create
 * resolves the path to a library file, leases that file from the module registry together with the
 * entry and exit hooks, and then looks up and calls GetPluginFactory. Each step that fails writes
 * its reason to *error, which must not be null, and a lease already held is given up on return.
 */
#include "vst3/bridge/vst3_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace velmora::vst3 {
namespace {

#if defined(__x86_64__)
constexpr char kArchFolder[] = "x86_64-linux";
#elif defined(__aarch64__)
constexpr char kArchFolder[] = "aarch64-linux";
#elif defined(__i386__)
constexpr char kArchFolder[] = "i386-linux";
#else
#error "unknown VST3 architecture folder"
#endif

using ModuleEntryFn = bool (*)(void*);
using ModuleExitFn = bool (*)();
using GetPluginFactoryFn = void* (*)();

bool call_module_entry(void* handle, std::string* error) {
    auto entry = reinterpret_cast<ModuleEntryFn>(dlsym(handle, "ModuleEntry"));
    if (!entry) {
        *error = "The shared library does not export the required 'ModuleEntry' function";
        return false;
    }
    if (!entry(handle)) {
        *error = "Calling 'ModuleEntry' failed";
        return false;
    }
    return true;
}

void call_module_exit(void* handle) {
    // ModuleExit is optional here: a library without it is closed without the call, and its result
    // is ignored.
    if (auto exit = reinterpret_cast<ModuleExitFn>(dlsym(handle, "ModuleExit"))) exit();
}

}  // namespace

const platform::ModuleHooks& vst3_module_hooks() {
    static const platform::ModuleHooks hooks{call_module_entry, call_module_exit};
    return hooks;
}

std::string module_file_of(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path bundle(path);
    // With the error_code overload a path that is missing or cannot be examined does not throw; it
    // is returned unchanged, and opening it then reports the problem.
    if (!fs::is_directory(bundle, ec)) return path;
    // A trailing slash leaves filename() empty, so the name then comes from the parent path:
    // "/x/Foo.vst3" and "/x/Foo.vst3/" both lead to Contents/x86_64-linux/Foo.so on x86-64.
    fs::path name = bundle.filename().empty() ? bundle.parent_path().filename() : bundle.filename();
    return (bundle / "Contents" / kArchFolder / name.replace_extension(".so")).string();
}

std::shared_ptr<Vst3Module> Vst3Module::create(const std::string& path, std::string* error) {
    auto lease = platform::acquire_module(module_file_of(path), vst3_module_hooks());
    if (!lease) {
        *error = lease.error();
        return nullptr;
    }
    auto get_factory = reinterpret_cast<GetPluginFactoryFn>((*lease)->symbol("GetPluginFactory"));
    if (!get_factory) {
        *error = "The shared library does not export the required 'GetPluginFactory' function";
        return nullptr;
    }
    FactoryPtr factory = FactoryPtr::adopt(get_factory());
    if (!factory) {
        *error = "GetPluginFactory returned nullptr";
        return nullptr;
    }
    return std::shared_ptr<Vst3Module>(new Vst3Module(std::move(*lease), std::move(factory)));
}

}  // namespace velmora::vst3
