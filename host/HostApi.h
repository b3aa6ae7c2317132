#pragma once

// Symbols of the host framework are resolved by the plug-in from the process
// that loads it, so they keep default visibility even when a plug-in is built
// with -fvisibility=hidden.
#define SMD_HOST_API __attribute__((visibility("default")))
