// --expect=PART: a production line names the chip it means to program, and a
// board with another one is refused before anything but the device queries
// has been sent to it.
#pragma once

#include <cstdint>

// The option table's check: a part name of the device table (any case) or
// a signature of six hex digits (0x allowed). nullptr when it can be used.
const char* check_expect_value(const char* value);

// After the device queries: true when no part is expected (text, the
// option's value, is empty) or the target's signature is the expected one;
// else says which is which on stderr.
bool target_as_expected(const char* text, int32_t signature);

enum { EXPECT_OPTION_SIZE = 32 };
