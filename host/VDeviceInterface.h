#pragma once

#include <stdexcept>
#include <string>

#include "HostApi.h"

// Root of the host's device chain. The order of the virtual operations here
// and in the derived host classes is the slot order plug-ins are built with.
class SMD_HOST_API VDeviceInterface {
public:
    // Answers a value query; a query that cannot be answered throws
    // std::out_of_range with the reason.
    virtual double Get_Value(unsigned int /*index*/, const std::string& /*name*/) const
    {
        throw std::out_of_range("数据未就绪");
    }
    virtual int LoadFromCache(const std::string& s)
    {
        return LoadFromCache(reinterpret_cast<const unsigned char*>(s.data()),
                             static_cast<int>(s.size()));
    }
    virtual int LoadFromCache(const unsigned char* data, int len);
    virtual unsigned int DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                int& out_used);
    virtual void RoundDone();
    virtual bool UseControllerDb() const { return use_controller_db_; }
    virtual ~VDeviceInterface();

    unsigned int data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};
