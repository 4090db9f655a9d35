// The transmission check: the bootloader compares our CRC of everything sent
// since the last check with its own.
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

int16_t check_crc(int16_t verbose)
{
    send_command(CMD_CHECK_CRC);
    const uint16_t crc = tx_crc;  // covers the frame just sent
    link_send(uint8_t(crc & 0xFF));
    link_send(uint8_t(crc >> 8));  // and now tx_crc is 0 again
    const int16_t reply = link_receive(TIMEOUT_REPLY);
    if (verbose) {
        if (reply == REPLY_OK)
            con_printf("CRC: o.k.\n");
        else if (reply == REPLY_ERROR)
            con_printf("CRC: error !\n");
        else if (reply == REPLY_NOT_IMPLEMENTED)
            con_printf("CRC: not implemented\n");
    }
    return reply;
}
