#pragma once

#include <cstddef>
#include <cstdint>

#include "host/ttime.h"

// The measurement record: a storage and transfer format (forwarded, kept in
// the device history, restored from the cache). 15 bytes, no padding, native
// (little-endian) byte order.
#pragma pack(push, 1)
struct FENTRA_M4_Data_t {
    uint32_t data_id;    // the device instance's data id
    int16_t temperature; // tenths of a degree, input register 0
    int16_t humidity;    // tenths of a percent, input register 1
    ttime update_time;   // local time of the round
};
#pragma pack(pop)

static_assert(sizeof(FENTRA_M4_Data_t) == 15, "record is 15 bytes");
static_assert(offsetof(FENTRA_M4_Data_t, data_id) == 0, "data_id at 0");
static_assert(offsetof(FENTRA_M4_Data_t, temperature) == 4, "temperature at 4");
static_assert(offsetof(FENTRA_M4_Data_t, humidity) == 6, "humidity at 6");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) == 8, "update_time at 8");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) + offsetof(ttime, month) == 10, "month at 10");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) + offsetof(ttime, day) == 11, "day at 11");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) + offsetof(ttime, hour) == 12, "hour at 12");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) + offsetof(ttime, minute) == 13, "minute at 13");
static_assert(offsetof(FENTRA_M4_Data_t, update_time) + offsetof(ttime, second) == 14, "second at 14");
