// Which adapter each port of a gang leads to, so that one adapter named
// twice (by its path, a /dev/serial/by-id link, or a usb: text) is refused
// before anything runs.
#pragma once

#include <string>
#include <vector>

// "" when every port leads to an adapter of its own; else a message naming
// the first two ports that lead to one.
std::string gang_same_adapter(const std::vector<std::string>& ports);
