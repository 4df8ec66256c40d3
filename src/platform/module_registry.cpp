#include "platform/module_registry.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "common/sys_error.h"

namespace velmora::platform {
namespace {

struct Entry {
    void* handle = nullptr;
    ModuleHooks hooks;
    std::size_t leases = 0;
    std::shared_ptr<const LoadedModule> module;  // the shared object every lease points at
};

// Opening, the hooks and closing all run under this lock, so a library is never opened again
// while its previous load is still being closed.
std::mutex registry_mutex;
std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> entries;
    return entries;
}

void release(const std::string& path) {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(path);
    if (it == registry().end() || --it->second.leases > 0) return;
    Entry entry = std::move(it->second);
    registry().erase(it);
    if (entry.hooks.before_close) entry.hooks.before_close(entry.handle);
    dlclose(entry.handle);
}

std::string dl_error_text() {
    const char* text = dlerror();
    return text ? text : "unknown dynamic loader error";
}

}  // namespace

void* LoadedModule::symbol(const char* name) const { return dlsym(handle_, name); }

Result<ModuleLease> acquire_module(const std::string& path, const ModuleHooks& hooks) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return err(path + ": " + last_sys_error());
    std::string key(real);
    free(real);

    std::lock_guard lock(registry_mutex);
    auto it = registry().find(key);
    if (it == registry().end()) {
        void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return err(dl_error_text());
        std::string error;
        if (hooks.after_open && !hooks.after_open(handle, &error)) {
            dlclose(handle);
            return err(error);
        }
        Entry entry{handle, hooks, 0, std::make_shared<const LoadedModule>(key, handle)};
        it = registry().emplace(key, std::move(entry)).first;
    }
    ++it->second.leases;
    // Each lease shares the module object and gives its count back when it goes.
    const LoadedModule* module = it->second.module.get();
    return ModuleLease(module, [key, keep = it->second.module](const LoadedModule*) { release(key); });
}

std::size_t loaded_module_count() {
    std::lock_guard lock(registry_mutex);
    return registry().size();
}

}  // namespace velmora::platform
