#pragma once

#include <array>
#include <cstddef>

#include <json/value.h>

namespace gateway {

// The members of a reused event, looked up once: an object's members stay
// where they are while members are only added (a map's nodes do not move),
// so a steady poll sets them without a look-up each. Bind again whenever
// the event is replaced.
template <size_t N>
class EventMembers {
public:
    using Names = const char* const (&)[N];
    void Bind(Json::Value& event, Names names)
    {
        for (size_t i = 0; i < N; ++i)
            slots_[i] = &event[Json::StaticString(names[i])];
    }
    Json::Value& operator[](size_t i) const { return *slots_[i]; }

private:
    std::array<Json::Value*, N> slots_{};
};

} // namespace gateway
