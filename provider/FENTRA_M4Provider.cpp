/*
 * Connects the plug-in to its device class: get_providers returns a list holding one factory,
 * whose create() makes devices that the caller must delete.
 */
#include "provider/FENTRA_M4Provider.h"

#include <utility>

#include "device/FENTRA_M4.h"

FENTRA_M4Provider::~FENTRA_M4Provider() = default;

SMDSPDevice* FENTRA_M4Provider::create() const { return new FENTRA_M4(); }

std::vector<std::shared_ptr<Provider>> get_providers()
{
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<Provider> provider = std::make_shared<FENTRA_M4Provider>();
    providers.push_back(std::move(provider));
    return providers;
}
