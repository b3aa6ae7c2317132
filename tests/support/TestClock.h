/*
 * Swaps the functions behind unidata::device_clock() for two that return static values, and puts
 * the saved ones back on destruction. Each new TestClock resets both values, so a time moved by
 * one test does not reach the next.
 */
#pragma once

#include <ctime>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "unidata/DeviceClock.h"

// Replaces the device clocks while it lives; both read the values set here.
class TestClock {
public:
    TestClock() : saved_(unidata::device_clock())
    {
        local() = boost::posix_time::time_from_string("2025-01-01 00:00:00");
        // Not the same moment as the local time: this one lies in November 2023.
        epoch() = 1700000000;
        unidata::device_clock() = {&LocalNow, &EpochNow};
    }
    ~TestClock() { unidata::device_clock() = saved_; }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    static boost::posix_time::ptime& local()
    {
        static boost::posix_time::ptime t;
        return t;
    }
    static std::time_t& epoch()
    {
        static std::time_t t;
        return t;
    }

private:
    static boost::posix_time::ptime LocalNow() { return local(); }
    static std::time_t EpochNow() { return epoch(); }
    unidata::DeviceClock saved_;
};
