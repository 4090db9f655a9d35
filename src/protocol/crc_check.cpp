// The transmission check: the bootloader compares our CRC of everything sent
// since the last check with its own.
#include "link/link.h"
#include "platform/platform.h"
#include "protocol/protocol.h"

int16_t check_crc(int16_t verbose)
{
    // The CRC covers the frame just sent; the next check starts from 0.
    if (send_command(CMD_CHECK_CRC) != 0 || link_send_crc() != 0) return link_failed();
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
