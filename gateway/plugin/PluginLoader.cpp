/*
 * Opens a shared library, calls its entry point for a list of providers and keeps the first that
 * can make serial devices. Load starts by closing what was loaded before, and whenever it returns
 * false nothing stays loaded. Create then draws devices from the kept provider until Close.
 */
#include "gateway/plugin/PluginLoader.h"

#include <dlfcn.h>

#include <exception>

extern "C" {
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
}

namespace gateway {

namespace {
constexpr const char* kEntryPoint = "get_providers";
}

PluginLoader::~PluginLoader() { Close(); }

bool PluginLoader::Load(const std::string& path, std::string* error)
{
    Close();
    // GLOBAL: the plug-in resolves the host classes and jsoncpp from us.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle_) {
        const char* why = ::dlerror();
        *error = "cannot load plug-in: " + std::string(why ? why : path);
        return false;
    }
    ::dlerror();
    // The dlerror call before this cleared any older message, so text read after a failed lookup
    // belongs to that lookup.
    void* sym = ::dlsym(handle_, kEntryPoint);
    if (!sym) {
        const char* why = ::dlerror();
        *error = "plug-in " + path + " has no " + kEntryPoint + (why ? std::string(": ") + why : "");
        // Only after the message is built: dlclose may overwrite the text dlerror returned.
        Close();
        return false;
    }
    GetProvidersFn get_providers;
    static_assert(sizeof(get_providers) == sizeof(sym), "function and data pointers differ");
    *reinterpret_cast<void**>(&get_providers) = sym;
    try {
        providers_ = get_providers();
    } catch (const std::exception& e) {
        *error = std::string(kEntryPoint) + " failed: " + e.what();
        Close();
        return false;
    }
    for (const auto& p : providers_) {
        // A failed cast leaves serial_ empty, so running out of providers leaves none set.
        serial_ = std::dynamic_pointer_cast<SMDSPDeviceProvider>(p);
        if (serial_)
            return true;
    }
    *error = "plug-in " + path + " offers no serial-device provider";
    Close();
    return false;
}

SMDSPDevice* PluginLoader::Create(std::string* error) const
{
    if (!serial_) {
        *error = "no plug-in loaded";
        return nullptr;
    }
    try {
        SMDSPDevice* dev = serial_->create();
        if (!dev)
            *error = "the provider made no device";
        return dev;
    } catch (const std::exception& e) {
        *error = std::string("the provider failed: ") + e.what();
        return nullptr;
    }
}

void PluginLoader::Close()
{
    // Both hold references to objects whose destructors may be library code, so they go before
    // dlclose unmaps it.
    serial_.reset();
    providers_.clear();
    if (handle_) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

} // namespace gateway
