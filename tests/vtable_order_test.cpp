// The host and the plug-in agree on the virtual operations by their slot in
// the virtual table, so the order is part of the contract. A virtual member
// pointer carries its slot's byte offset (Itanium C++ ABI; the Arm variant
// moves the "virtual" mark from the pointer to the adjustment).
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "device/FENTRA_M4.h"

namespace {

struct MemberPointer {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
};

template <typename F>
long Slot(F f)
{
    static_assert(sizeof(F) == sizeof(MemberPointer), "Itanium member pointer");
    MemberPointer mp;
    std::memcpy(&mp, &f, sizeof(mp));
#if defined(__arm__) || defined(__aarch64__)
    if ((mp.adj & 1) == 0)
        return -1; // not virtual
    return static_cast<long>(mp.ptr / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
    if ((mp.ptr & 1) == 0)
        return -1;
    return static_cast<long>((mp.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

using Base = UniDataDevice<FENTRA_M4_Data_t, SPModbus, 5156>;

TEST(VirtualTable, HostOperationsKeepTheirSlots)
{
    using LoadString = int (VDeviceInterface::*)(const std::string&);
    using LoadBytes = int (VDeviceInterface::*)(const unsigned char*, int);
    EXPECT_EQ(Slot(&VDeviceInterface::Get_Value), 0);
    EXPECT_EQ(Slot(static_cast<LoadString>(&VDeviceInterface::LoadFromCache)), 1);
    EXPECT_EQ(Slot(static_cast<LoadBytes>(&VDeviceInterface::LoadFromCache)), 2);
    EXPECT_EQ(Slot(&VDeviceInterface::DataId), 3);
    EXPECT_EQ(Slot(&VDeviceInterface::DeviceType), 4);
    EXPECT_EQ(Slot(&VDeviceInterface::DeviceIoControl), 5);
    EXPECT_EQ(Slot(&VDeviceInterface::RoundDone), 6);
    EXPECT_EQ(Slot(&VDeviceInterface::UseControllerDb), 7);
    // Slots 8 and 9: the complete and the deleting destructor.
    EXPECT_EQ(Slot(&SMDVDevice::Reset), 10);
    EXPECT_EQ(Slot(&SMDVDevice::InitV), 11);
    EXPECT_EQ(Slot(&SMDVDevice::Init), 12);
    EXPECT_EQ(Slot(&SMDVDevice::InitSetting), 13);
    EXPECT_EQ(Slot(&SMDVDevice::IsSupportDevice), 14);
    EXPECT_EQ(Slot(&SMDVDevice::GetChildVDevice), 15);
    EXPECT_EQ(Slot(&SMDVDevice::GetAllChildVDevices), 16);
    EXPECT_EQ(Slot(&SMDVDevice::SendSP), 17);
    EXPECT_EQ(Slot(&SMDVDevice::SendDelayData), 18);
    EXPECT_EQ(Slot(&SMDVDevice::SendDoData), 19);
    EXPECT_EQ(Slot(&SMDVDevice::ReadDi), 20);
    EXPECT_EQ(Slot(&SMDVDevice::ReadAi), 21);
    EXPECT_EQ(Slot(&SMDVDevice::Get_SP_Value), 22);
    EXPECT_EQ(Slot(&SMDSPDevice::RefreshStatus), 23);
    EXPECT_EQ(Slot(&SMDSPDevice::process), 24);
    EXPECT_EQ(Slot(&SMDSPDevice::IsProcessing), 25);
    EXPECT_EQ(Slot(&SMDSPDevice::IsStalled), 26);
    EXPECT_EQ(Slot(&SMDSPDevice::SendData), 27);
    EXPECT_EQ(Slot(&SMDSPDevice::SendParityData), 28);
    EXPECT_EQ(Slot(&SMDSPDevice::OpenPort), 29);
    EXPECT_EQ(Slot(&SMDSPDevice::ClosePort), 30);
    EXPECT_EQ(Slot(&SPModbus::process_payload), 31);
    EXPECT_EQ(Slot(&SPModbus::on_error), 32);
}

TEST(VirtualTable, TemplateHooksComeAfterTheHostOperations)
{
    EXPECT_EQ(Slot(&Base::RunCheckThreshold), 33);
    EXPECT_EQ(Slot(&Base::GenJsonData), 34);
    // The driver adds no slot of its own: its overrides reuse the inherited ones.
    EXPECT_EQ(Slot(&FENTRA_M4::GenJsonData), 34);
    EXPECT_EQ(Slot(&FENTRA_M4::process_payload), 31);
    EXPECT_EQ(Slot(&FENTRA_M4::Get_Value), 0);
}

} // namespace
