// The serial link: the port and rate the run hands it, the UART programmed
// through its registers, and single bytes in and out with tick timeouts.
#include "link/link.h"
#include "link/reset.h"

#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/trace.h"
#include "platform/uart16550.h"
#include "results.h"

const uint16_t com_ports[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
uint16_t port_base = 0;
uint32_t baud_rate = 115200;
bool one_wire = false;

namespace {

uint16_t tx_crc = 0;  // CRC-16/ARC over every byte sent since it last went out
// RESULT_DEVICE once the device failed; the link then touches it no more.
int16_t fault = 0;

// --one-wire: every byte sent comes back on the same line before anything
// the bootloader says, so the bytes sent wait here for their echo. The
// queue lets a block go out at the line rate; only a host that runs this
// far ahead of its echo waits for one before it sends more.
enum { ECHO_QUEUE_SIZE = 4096, ECHO_SLACK_TICKS = 4 };
uint8_t echo_queue[ECHO_QUEUE_SIZE];
size_t echo_head = 0;
size_t echo_count = 0;

// A device that failed has said why on stderr; the run ends once the
// callers have returned, with whatever it was doing left as it is.
bool failed_now()
{
    if (!fault && port_lost(port_base)) fault = RESULT_DEVICE;
    return fault != 0;
}

// Registers of a failed device read as 0: no byte, no room to send.
uint8_t reg_read(uint8_t offset)
{
    if (fault) return 0;
    const uint8_t value = uart_read(uint16_t(port_base + offset));
    return failed_now() ? 0 : value;
}

// LSR, of which the caller tests only bits.
uint8_t status_read(uint8_t bits)
{
    if (fault) return 0;
    const uint8_t value = uart_read_status(port_base, bits);
    return failed_now() ? 0 : value;
}

void reg_write(uint8_t offset, uint8_t value)
{
    if (fault) return;
    uart_write(uint16_t(port_base + offset), value);
    failed_now();
}

// Waits until LSR shows all of bits, or the tick count reaches deadline
// (with relative: that many ticks from the first look that found them
// missing).
bool line_status_by(uint8_t bits, int32_t deadline, bool relative)
{
    if (status_read(bits) == bits) return true;
    if (relative) deadline += tick_count();
    do {
        if (fault || tick_count() - deadline >= 0) return false;
        wait_for_transmitter(port_base, (bits & LSR_TX_EMPTY) != 0, deadline);
        if (failed_now()) return false;
    } while (status_read(bits) != bits);
    return true;
}

// Ticks the bytes still on their way back may take: their time on the line
// at the current rate (18.2 ticks a second, 10 bits a byte) and an adapter's
// latency.
int32_t echo_wait_ticks()
{
    const uint32_t rate = baud_rate ? baud_rate : 1;
    return int32_t((uint64_t(echo_count) * 182u + rate - 1) / rate) + ECHO_SLACK_TICKS;
}

void echo_missing()
{
    diag_printf("one-wire line: the byte sent (%02X) did not come back within %ld ticks: with --one-wire the "
                "adapter's RX must hear its own TX on the line to the target; check that both are joined at the "
                "target's pin, or leave --one-wire out for a board with RX and TX apart",
                unsigned(echo_queue[echo_head]), long(echo_wait_ticks()));
    fault = RESULT_DEVICE;
}

void echo_differs(uint8_t sent, uint8_t heard)
{
    diag_printf("one-wire line fault: avrload sent %02X and heard %02X back: something else drove the line while "
                "it sent (the target answered too early, a collision) or the wiring is faulty; nothing of this "
                "transfer is confirmed",
                unsigned(sent), unsigned(heard));
    fault = RESULT_DEVICE;
}

// Reads the oldest outstanding echo, which has arrived, and holds it
// against the byte sent.
void take_echo()
{
    trace_echo(true);
    const uint8_t heard = reg_read(UART_DATA);
    trace_echo(false);
    if (fault) return;
    const uint8_t sent = echo_queue[echo_head];
    echo_head = (echo_head + 1) % ECHO_QUEUE_SIZE;
    --echo_count;
    if (heard != sent) echo_differs(sent, heard);
}

// Waits for the oldest outstanding echo and takes it.
void await_echo()
{
    const int32_t deadline = tick_count() + echo_wait_ticks();
    while (!status_read(LSR_DATA_READY)) {
        if (fault) return;
        if (tick_count() - deadline >= 0) return echo_missing();
        wait_for_byte(port_base, deadline);
        if (failed_now()) return;
    }
    take_echo();
}

// Every echo still outstanding, before a reply may be taken.
void await_echoes()
{
    while (echo_count > 0 && !fault) await_echo();
}

void crc16_update(uint8_t byte)
{
    tx_crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) tx_crc = (tx_crc & 1) ? uint16_t((tx_crc >> 1) ^ 0xA001) : uint16_t(tx_crc >> 1);
}

int16_t send_within(uint8_t byte, int32_t deadline, bool relative)
{
    if (!line_status_by(LSR_THR_EMPTY, deadline, relative)) return fault ? fault : int16_t(RESULT_TIMEOUT);
    if (one_wire && echo_count == ECHO_QUEUE_SIZE) await_echo();
    if (fault) return fault;
    reg_write(UART_DATA, byte);
    crc16_update(byte);
    if (one_wire) {
        echo_queue[(echo_head + echo_count) % ECHO_QUEUE_SIZE] = byte;
        ++echo_count;
    }
    return fault;
}

int16_t transmitter_stuck()
{
    diag_printf("%s: the transmitter took no byte for %d ticks (about 10 s): the device is stuck (flow control "
                "held off, or a hung adapter); unplug it or reset it, then run again",
                port_name(port_base), int(LINK_STUCK_TICKS));
    fault = RESULT_DEVICE;
    return fault;
}

void say_port(const LinkSettings& settings, int16_t port_index)
{
    if (settings.port_given && port_index != settings.port_number - 1)
        diag_printf("option /C%d: COM ports are 1 to 4, so COM1 is used; name any other port with /S, "
                    "e.g. %s",
                    int(settings.port_number), system_text(TEXT_DEVICE_EXAMPLE));
    if (settings.debug)
        diag_printf("debug mode (/D): talking to the built-in simulated target, not a board");
    else if (settings.bare)
        diag_printf("waking the bootloader on %s at %ld baud; avrload --help lists the options",
                    settings.device[0] ? "the /S device" : port_name(com_ports[port_index]), long(baud_rate));
}

}  // namespace

int16_t link_open(const LinkSettings& settings)
{
    baud_rate = settings.rate;
    if (!settings.exact_rate) {
        if (baud_rate < 2) baud_rate = 2;
        if (baud_rate > 115200) baud_rate = 115200;
    }
    int16_t port_index = int16_t(settings.port_number - 1);
    if (uint16_t(port_index) > 3) port_index = 0;
    say_port(settings, port_index);
    con_printf("COM %d at %ld Baud:  ", port_index + 1, long(baud_rate));

    if (settings.device[0]) port_set_path(com_ports[port_index], settings.device);

    one_wire = settings.one_wire;
    if (settings.trace) wire_trace_start();  // from the drain of uart_init on
    if (!settings.debug) port_base = com_ports[port_index];
    const int opened = port_open(port_base);
    if (opened != 0) return opened == RESULT_ABORTED ? int16_t(RESULT_ABORTED) : int16_t(RESULT_ERROR);
    if (settings.exact_rate) port_set_exact_rate(port_base, baud_rate);
    if (uart_init() != 0) return fault;
    reset_board();  // --reset: the bootloader's window opens now
    return failed_now() ? fault : port_index;
}

int16_t uart_init()
{
    if (!line_status_by(LSR_THR_EMPTY | LSR_TX_EMPTY, LINK_STUCK_TICKS, true))
        return fault ? fault : transmitter_stuck();
    while (status_read(LSR_DATA_READY)) reg_read(UART_DATA);
    reg_write(UART_LCR, 0x87);
    // an exact rate (--baud) takes the place of whatever the divisor gives
    const uint32_t divisor = baud_rate <= 115200u ? 115200u / baud_rate : 1u;
    reg_write(UART_DATA, uint8_t(divisor & 0xFF));
    reg_write(UART_IER, uint8_t(divisor >> 8));
    reg_write(UART_LCR, 0x03);
    reg_write(UART_IER, 0x00);
    reg_write(UART_MCR, 0x00);
    reg_write(UART_FCR, 0x07);
    return fault;
}

int16_t link_send(uint8_t byte)
{
    const int16_t sent = send_within(byte, LINK_STUCK_TICKS, true);
    return sent == RESULT_TIMEOUT ? transmitter_stuck() : sent;
}

int16_t link_send_by(uint8_t byte, int32_t deadline) { return send_within(byte, deadline, false); }

int16_t link_receive(int16_t timeout)
{
    // The clock is read right after each wait, before the receiver: a byte
    // that arrives at the timeout's tick boundary is left for the next call.
    await_echoes();
    const int32_t start = tick_count();
    for (int32_t now = start;;) {
        if (status_read(LSR_DATA_READY)) {
            const uint8_t byte = reg_read(UART_DATA);
            return fault ? fault : byte;
        }
        if (fault) return fault;
        if (now - start >= int32_t(timeout)) return RESULT_TIMEOUT;
        wait_for_byte(port_base, now + 1);
        if (failed_now()) return fault;
        now = tick_count();
        if (now - start >= int32_t(timeout)) return RESULT_TIMEOUT;
    }
}

int16_t link_pending()
{
    // Echoes that have come are not the bootloader's; one still on its way
    // means nothing of the bootloader's can be waiting yet.
    while (echo_count > 0 && status_read(LSR_DATA_READY)) take_echo();
    if (echo_count > 0 || fault) return 0;
    return status_read(LSR_DATA_READY) ? 1 : 0;
}

int16_t link_failed() { return fault; }

uint16_t link_tx_crc() { return tx_crc; }

// CRC-16/ARC: reflected polynomial 0xA001, initial 0, no final XOR. Sending
// the register low byte first would bring it back to 0 by itself; the
// restart says so, and holds for a CRC that did not all go out.
int16_t link_send_crc()
{
    const uint16_t crc = tx_crc;
    if (link_send(uint8_t(crc & 0xFF)) == 0) link_send(uint8_t(crc >> 8));
    tx_crc = 0;
    return fault;
}

void link_crc_restart() { tx_crc = 0; }

void link_reset()
{
    port_base = 0;
    baud_rate = 115200;
    tx_crc = 0;
    fault = 0;
    one_wire = false;
    echo_head = 0;
    echo_count = 0;
}

STATE_RESET(RESET_TOOL, link_reset)
