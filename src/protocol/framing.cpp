// Command frames and value answers.
#include "link/link.h"
#include "protocol/protocol.h"
#include "results.h"

int16_t send_command(uint8_t command)
{
    if (link_send(BYTE_COMMAND) != 0) return link_failed();
    return link_send(command);
}

// The reader's state is one number: the two waiting states lie above every
// length byte, so no length can be mistaken for them.
namespace {
enum : int16_t { AWAITING_MARKER = 257, AWAITING_LENGTH = 256 };
}

// A8, a length L of 1..4, L - 1 value bytes (most significant first), AA.
// Anything before the A8 is passed over; AB there is a refusal. Reads nothing
// beyond the byte that ends the answer.
int32_t read_answer()
{
    int32_t value = 0;
    int16_t state = AWAITING_MARKER;
    for (;;) {
        const int16_t byte = link_receive(TIMEOUT_REPLY);
        if (byte < 0) return byte;  // RESULT_TIMEOUT or RESULT_DEVICE
        if (state == AWAITING_MARKER) {
            if (byte == REPLY_ERROR) return RESULT_ERROR;
            if (byte == REPLY_VALUE) state = AWAITING_LENGTH;
        } else if (state == AWAITING_LENGTH) {
            state = byte;
        } else if (state >= 2 && state <= 4) {
            value = value * 256 + byte;
            --state;
        } else if (state == 1) {
            return byte == REPLY_OK ? value : RESULT_ERROR;
        } else {
            return RESULT_ERROR;
        }
    }
}
