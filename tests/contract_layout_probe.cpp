// Sizes and alignments of the plug-in contract's types, as one build sees
// them. Compiled twice into contract_layout_test: with the build's time and
// file-offset widths, and with the C library's defaults (CONTRACT_PROBE
// names the function).

#include <sys/types.h>

#include <ctime>

#include "device/FENTRA_M4.h"
#include "device/FENTRA_M4_Data.h"
#include "host/HostServices.h"
#include "host/Provider.h"
#include "host/SMDController.h"
#include "host/SMDSPDevice.h"
#include "host/SMDVDevice.h"
#include "host/SPModbus.h"
#include "host/VDeviceInterface.h"
#include "host/ttime.h"
#include "tests/contract_layout.h"

#define FENTRA_TYPE(T) {#T, sizeof(T), alignof(T)}

ContractLayout CONTRACT_PROBE()
{
    ContractLayout l;
    l.time_t_bytes = sizeof(std::time_t);
    l.off_t_bytes = sizeof(off_t);
    l.types = {
        FENTRA_TYPE(ttime),
        FENTRA_TYPE(FENTRA_M4_Data_t),
        FENTRA_TYPE(boost::posix_time::ptime),
        FENTRA_TYPE(rule_value),
        FENTRA_TYPE(SMDVDevice::BAOSetting),
        FENTRA_TYPE(VDeviceInterface),
        FENTRA_TYPE(SMDVDevice),
        FENTRA_TYPE(SMDSPDevice),
        FENTRA_TYPE(ModbusLink),
        FENTRA_TYPE(ModbusRequest),
        FENTRA_TYPE(SPModbus),
        FENTRA_TYPE(SMDController),
        FENTRA_TYPE(HostServices),
        FENTRA_TYPE(Provider),
        FENTRA_TYPE(SMDSPDeviceProvider),
        FENTRA_TYPE(FENTRA_M4),
    };
    return l;
}
