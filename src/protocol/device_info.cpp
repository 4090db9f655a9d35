// What the target is: bootloader version, signature and name, block size and
// the flash it offers.
#include "platform/platform.h"
#include "protocol/protocol.h"

#include "results.h"

#include <cstddef>

namespace {

struct Device {
    int32_t signature;
    const char* name;
};

// The signatures as the datasheets give them (manufacturer 0x1E, then the
// part's two bytes). The first eight rows are the parts this tool has always
// named, in their old order; the A, PA and similar variants of a part share
// its signature and so print the name of the first row that has it.
const Device device_table[] = {
    {0x1E9007, "ATtiny13"},
    {0x1E910A, "ATtiny2313"},
    {0x1E9206, "ATtiny45"},
    {0x1E9307, "ATmega8"},
    {0x1E9403, "ATmega16"},
    {0x1E9406, "ATmega168"},
    {0x1E9502, "ATmega32"},
    {0x1E9609, "ATmega644"},
    // ATmega48/88/168/328 family
    {0x1E9205, "ATmega48"},
    {0x1E920A, "ATmega48P"},
    {0x1E9210, "ATmega48PB"},
    {0x1E930A, "ATmega88"},
    {0x1E930F, "ATmega88P"},
    {0x1E9316, "ATmega88PB"},
    {0x1E940B, "ATmega168P"},
    {0x1E9415, "ATmega168PB"},
    {0x1E9514, "ATmega328"},
    {0x1E950F, "ATmega328P"},
    {0x1E9516, "ATmega328PB"},
    // ATmega164/324/644/1284 family
    {0x1E940F, "ATmega164A"},
    {0x1E940A, "ATmega164P"},
    {0x1E9515, "ATmega324A"},
    {0x1E9508, "ATmega324P"},
    {0x1E9511, "ATmega324PA"},
    {0x1E9517, "ATmega324PB"},
    {0x1E960A, "ATmega644P"},
    {0x1E9706, "ATmega1284"},
    {0x1E9705, "ATmega1284P"},
    // older parts with external memory interfaces
    {0x1E9306, "ATmega8515"},
    {0x1E9308, "ATmega8535"},
    {0x1E9404, "ATmega162"},
    {0x1E9602, "ATmega64"},
    {0x1E9702, "ATmega128"},
    // ATmega640/1280/1281/2560/2561
    {0x1E9608, "ATmega640"},
    {0x1E9703, "ATmega1280"},
    {0x1E9704, "ATmega1281"},
    {0x1E9801, "ATmega2560"},
    {0x1E9802, "ATmega2561"},
    // USB parts
    {0x1E9587, "ATmega32U4"},
    // ATtiny parts
    {0x1E910B, "ATtiny24"},
    {0x1E9207, "ATtiny44"},
    {0x1E930C, "ATtiny84"},
    {0x1E9108, "ATtiny25"},
    {0x1E930B, "ATtiny85"},
    {0x1E910C, "ATtiny261"},
    {0x1E9208, "ATtiny461"},
    {0x1E930D, "ATtiny861"},
    {0x1E920D, "ATtiny4313"},
    {0x1E9215, "ATtiny441"},
    {0x1E9315, "ATtiny841"},
    {0x1E9412, "ATtiny1634"},
};

}  // namespace

const char* device_name(int32_t signature)
{
    for (const Device& d : device_table)
        if (d.signature == signature) return d.name;
    return "";
}

namespace {

int32_t query(uint8_t command)
{
    if (send_command(command) != 0) return RESULT_DEVICE;
    return read_answer();
}

}  // namespace

// A failed answer (-1 timeout, -2 error) is shown like a value; the run goes
// on. A device that failed shows nothing more.
int16_t show_device_info(DeviceInfo* info)
{
    *info = DeviceInfo{};
    const int32_t version = query(CMD_GET_VERSION);
    if (version == RESULT_DEVICE) return RESULT_DEVICE;
    info->version = version;
    con_printf("Bootloader V%lX.%lX\n", (unsigned long)uint32_t(version >> 8), (unsigned long)uint32_t(version & 0xFF));

    const int32_t signature = query(CMD_GET_SIGNATURE);
    if (signature == RESULT_DEVICE) return RESULT_DEVICE;
    info->signature = signature;
    con_printf("Target: %06lX %s\n", (unsigned long)uint32_t(signature), device_name(signature));

    const int32_t buffer = query(CMD_GET_BUFFER_SIZE);
    if (buffer == RESULT_DEVICE) return RESULT_DEVICE;
    info->buffer = buffer;
    con_printf("Buffer: %ld Byte\n", long(buffer));

    const int32_t flash = query(CMD_GET_FLASH_SIZE);
    if (flash == RESULT_DEVICE) return RESULT_DEVICE;
    info->flash = flash;
    con_printf("Size available: %ld Byte\n", long(flash));
    return 0;
}

int device_table_row(size_t row, int32_t* signature, const char** name)
{
    if (row >= sizeof device_table / sizeof device_table[0]) return 0;
    *signature = device_table[row].signature;
    *name = device_table[row].name;
    return 1;
}
