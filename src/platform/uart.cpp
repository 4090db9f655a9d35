// An 8250/16550 register model. The host's code programs and polls it as it
// would a real UART; the bytes go to whatever Line stands behind the base.
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "platform/uart16550.h"

#include <map>

namespace {

struct Uart {
    std::unique_ptr<Line> line;
    uint8_t lcr = 0;
    uint8_t dll = 0x0C;  // a PC BIOS leaves 9600 baud
    uint8_t dlm = 0;
    uint8_t ier = 0;
    uint8_t mcr = 0;
    uint32_t exact_rate = 0;  // 0: the divisor's rate
};

std::map<uint16_t, Uart> uarts;
LineFactory debug_factory = nullptr;
void (*trace_sink)(const UartAccess&) = nullptr;

// A line that carries nothing: what debug mode has when no target is linked.
class DeadLine final : public Line {
public:
    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t) override {}
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
};

Uart& uart_for(uint16_t address)
{
    Uart& u = uarts[uint16_t(address & ~7u)];
    if (!u.line) u.line = std::make_unique<DeadLine>();
    return u;
}

int64_t next_tick_boundary()
{
    return clock_tick_start_us(clock_tick_at(clock_now_us()) + 1);
}

// Polling without spinning. link_receive tests LSR, reads the clock, tests
// again and so on. Once that loop has gone round once with nothing to see
// (empty LSR, clock, empty LSR, clock), the second clock read sleeps until a
// byte comes or the tick changes, which is all the loop could notice. The
// first round never sleeps, so a timeout of 0 costs nothing, and a send after
// a timed-out receive is not delayed.
enum PollStage { POLL_NONE, POLL_EMPTY_ONCE, POLL_CLOCK_ONCE, POLL_EMPTY_AGAIN };
PollStage poll_stage = POLL_NONE;
Uart* polled_uart = nullptr;

bool temt_polled = false;  // the last access was an LSR read that saw the transmitter busy

uint8_t line_status(Uart& u)
{
    bool tx_wait = false;
    if (!u.line->tx_ready()) {
        // A transmitter wait: sleep until the line has taken a byte.
        u.line->wait(next_tick_boundary(), true);
        tx_wait = true;
    } else if (temt_polled && !u.line->tx_empty()) {
        // Waiting for the line to fall silent (before reprogramming it):
        // look again in a millisecond rather than at once.
        const int64_t soon = clock_now_us() + 1000;
        const int64_t tick = next_tick_boundary();
        clock_sleep_until(soon < tick ? soon : tick);
    }
    const bool dr = u.line->rx_ready();
    // A loop that waits for the transmitter reads the clock too (for its
    // deadline); it has slept above and must not get the receiver's naps.
    if (dr || tx_wait) {
        poll_stage = POLL_NONE;
    } else {
        poll_stage = poll_stage == POLL_CLOCK_ONCE ? POLL_EMPTY_AGAIN : POLL_EMPTY_ONCE;
        polled_uart = &u;
    }
    uint8_t lsr = 0;
    if (dr) lsr |= LSR_DATA_READY;
    if (u.line->tx_ready()) lsr |= LSR_THR_EMPTY;
    if (u.line->tx_empty()) lsr |= LSR_TX_EMPTY | LSR_THR_EMPTY;
    temt_polled = !(lsr & LSR_TX_EMPTY);
    return lsr;
}

void apply_format(Uart& u)
{
    unsigned divisor = unsigned(u.dlm) << 8 | u.dll;
    if (divisor == 0) divisor = 65536;  // what a 16550 does with a zero latch
    u.line->set_format(u.exact_rate ? u.exact_rate : 115200u / divisor, uint8_t(u.lcr & ~LCR_DLAB));
}

}  // namespace

uint8_t uart_read(uint16_t address)
{
    Uart& u = uart_for(address);
    const uint8_t offset = address & 7;
    uint8_t value = 0;
    if (offset == UART_LSR) {
        value = line_status(u);
    } else {
        poll_stage = POLL_NONE;
        temt_polled = false;
        switch (offset) {
        case UART_DATA:
            if (u.lcr & LCR_DLAB) {
                value = u.dll;
            } else {
                // Only a byte that was there goes into the trace, not the 0
                // that an empty receiver reads as.
                const bool traced = wire_trace_on() && u.line->rx_ready();
                value = u.line->take();
                if (traced) trace_byte(false, value);
            }
            break;
        case UART_IER: value = (u.lcr & LCR_DLAB) ? u.dlm : u.ier; break;
        case UART_FCR: value = 0xC1; break;  // IIR: FIFOs on, no interrupt pending
        case UART_LCR: value = u.lcr; break;
        case UART_MCR: value = u.mcr; break;
        default: value = 0xFF; break;
        }
    }
    if (trace_sink) trace_sink({false, offset, value});
    return value;
}

void uart_write(uint16_t address, uint8_t value)
{
    Uart& u = uart_for(address);
    const uint8_t offset = address & 7;
    if (trace_sink) trace_sink({true, offset, value});
    poll_stage = POLL_NONE;
    temt_polled = false;
    switch (offset) {
    case UART_DATA:
        if (u.lcr & LCR_DLAB) {
            u.dll = value;
        } else {
            u.line->send(value);
            trace_byte(true, value);
        }
        break;
    case UART_IER:
        if (u.lcr & LCR_DLAB) u.dlm = value;
        else u.ier = value;
        break;
    case UART_FCR:
        if (value & 0x06) u.line->flush(value & 0x02, value & 0x04);
        break;
    case UART_LCR: {
        const bool latch_closed = (u.lcr & LCR_DLAB) && !(value & LCR_DLAB);
        u.lcr = value;
        if (latch_closed || !(value & LCR_DLAB)) apply_format(u);
        break;
    }
    case UART_MCR:
        trace_modem(u.mcr, value);
        u.mcr = value;
        u.line->set_modem(value);
        break;
    default: break;
    }
}

void uart_clock_read()
{
    // A loop that reads the clock between line-status reads waits for a
    // byte, not for the line to fall silent: it must not get the
    // millisecond naps of a TEMT wait, which no arriving byte ends and which
    // would hold back the last bytes of a block still waiting to be written.
    temt_polled = false;
    if (poll_stage == POLL_EMPTY_ONCE) {
        poll_stage = POLL_CLOCK_ONCE;
    } else if (poll_stage == POLL_EMPTY_AGAIN) {
        trace_waiting();  // the trace is current whenever the host waits
        polled_uart->line->wait(next_tick_boundary(), false);
        poll_stage = POLL_CLOCK_ONCE;
    } else {
        poll_stage = POLL_NONE;
    }
}

void line_install(uint16_t base, std::unique_ptr<Line> line)
{
    poll_stage = POLL_NONE;
    polled_uart = nullptr;
    Uart& u = uarts[uint16_t(base & ~7u)];
    u = Uart{};
    u.line = std::move(line);
}

void port_set_exact_rate(uint16_t base, uint32_t baud)
{
    Uart& u = uart_for(base);
    u.exact_rate = baud;
    u.line->demand_exact_rate();
}

Line* line_at(uint16_t base)
{
    auto it = uarts.find(uint16_t(base & ~7u));
    return it == uarts.end() ? nullptr : it->second.line.get();
}

void line_close_all()
{
    poll_stage = POLL_NONE;
    polled_uart = nullptr;
    uarts.clear();
}

void line_set_debug_factory(LineFactory factory) { debug_factory = factory; }

LineFactory line_debug_factory() { return debug_factory; }

void uart_trace_to(void (*sink)(const UartAccess&)) { trace_sink = sink; }
