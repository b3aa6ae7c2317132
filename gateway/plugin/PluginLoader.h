#pragma once

// Loads a device plug-in: dlopen, get_providers, the serial-device provider.

#include <memory>
#include <string>
#include <vector>

#include "host/Provider.h"
#include "host/SMDSPDevice.h"

namespace gateway {

class PluginLoader {
public:
    PluginLoader() = default;
    ~PluginLoader(); // Close
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // False with a one-line message: the dlopen error, a missing
    // get_providers, an exception from it, or no serial-device provider.
    bool Load(const std::string& path, std::string* error);
    // A new device from the provider; the caller deletes it before Close.
    SMDSPDevice* Create(std::string* error) const;
    // Releases the providers, then unloads the library.
    void Close();

private:
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    std::shared_ptr<SMDSPDeviceProvider> serial_;
};

} // namespace gateway
