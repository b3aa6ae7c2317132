#pragma once

#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace unidata {

// The two clocks a data device reads: local wall time at one-second
// resolution (round stamps, data age) and seconds since the epoch (change
// report periods). Tests swap them to walk the time-dependent rules.
struct DeviceClock {
    boost::posix_time::ptime (*local_now)();
    std::time_t (*epoch_now)();
};

inline boost::posix_time::ptime system_local_now()
{
    return boost::posix_time::second_clock::local_time();
}

inline std::time_t system_epoch_now() { return std::time(nullptr); }

inline DeviceClock& device_clock()
{
    static DeviceClock clock{&system_local_now, &system_epoch_now};
    return clock;
}

} // namespace unidata
