// The wake-up password this build was configured with (cmake
// -DAVRLOAD_PASSWORD=...). Every test that wakes a target takes it from
// here, so the suite holds whatever password the build chose.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#ifndef AVRLOAD_PASSWORD
#error "AVRLOAD_PASSWORD (the wake-up password, a string) must be set by the build"
#endif

inline const std::string build_password = AVRLOAD_PASSWORD;

inline std::vector<uint8_t> build_password_bytes() { return {build_password.begin(), build_password.end()}; }
