// What the target is: bootloader version, signature and name, block size and
// the flash it offers.
#include "protocol/protocol.h"
#include "platform/platform.h"

#include <cstddef>

uint16_t buffer_size = 0;

namespace {

struct Device {
    int32_t signature;
    const char* name;
};

const Device device_table[] = {
    {0x1E9007, "ATtiny13"}, {0x1E910A, "ATtiny2313"}, {0x1E9206, "ATtiny45"}, {0x1E9307, "ATmega8"},
    {0x1E9403, "ATmega16"}, {0x1E9406, "ATmega168"},  {0x1E9502, "ATmega32"}, {0x1E9609, "ATmega644"},
};

const char* device_name(int32_t signature)
{
    for (const Device& d : device_table)
        if (d.signature == signature) return d.name;
    return "";
}

int32_t query(uint8_t command)
{
    send_command(command);
    return read_answer();
}

}  // namespace

// A failed answer (-1 timeout, -2 error) is shown like a value; the run goes on.
void show_device_info()
{
    const int32_t version = query(CMD_GET_VERSION);
    con_printf("Bootloader V%lX.%lX\n", (unsigned long)uint32_t(version >> 8), (unsigned long)uint32_t(version & 0xFF));

    const int32_t signature = query(CMD_GET_SIGNATURE);
    con_printf("Target: %06lX %s\n", (unsigned long)uint32_t(signature), device_name(signature));

    const int32_t buffer = query(CMD_GET_BUFFER_SIZE);
    buffer_size = uint16_t(buffer);
    con_printf("Buffer: %ld Byte\n", long(buffer));

    const int32_t flash = query(CMD_GET_FLASH_SIZE);
    con_printf("Size available: %ld Byte\n", long(flash));
}
