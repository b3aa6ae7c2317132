#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "HostApi.h"

// The host's packed local time: 7 bytes, year in native byte order.
#pragma pack(push, 1)
struct ttime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)

static_assert(sizeof(ttime) == 7, "ttime is 7 packed bytes");

// A not-a-date-time or special value gives all zero bytes.
SMD_HOST_API ttime get_ttime(boost::posix_time::ptime t);
