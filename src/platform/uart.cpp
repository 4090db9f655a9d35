// An 8250/16550 register model. The host's code programs and polls it as it
// would a real UART; the bytes go to whatever Line stands behind the base.
#include "platform/clock.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/test_hooks.h"
#include "platform/trace.h"
#include "platform/uart16550.h"

namespace {

// Register reads and writes become calls on the Line that stands behind the port's I/O base. A
// table keyed by base owns each port's Line and keeps the stored register values; line status is
// not stored but asked of the Line at every read. Data bytes go straight through, and the divisor
// and format follow when LCR is written with DLAB clear. line_install starts the port from default
// registers, so it has to come before the port is programmed.
struct Uart {
    std::unique_ptr<Line> line;
    uint8_t lcr = 0;
    uint8_t dll = 0x0C;  // a PC BIOS leaves 9600 baud
    uint8_t dlm = 0;
    uint8_t ier = 0;
    uint8_t mcr = 0;
    uint32_t exact_rate = 0;  // 0: the divisor's rate
};

// The bases in use: the four COM ports and debug mode's 0, so a few slots
// looked through in order cost less than any lookup structure, and a
// register access allocates nothing.
struct Slot {
    uint16_t base = 0;
    bool used = false;
    Uart uart;
};
constexpr int SLOTS = 8;
Slot slots[SLOTS];
LineFactory debug_factory = nullptr;
void (*trace_sink)(const UartAccess&) = nullptr;

// A line that carries nothing: what debug mode has when no target is linked.
class DeadLine final : public Line {
public:
    void set_format(uint32_t, uint8_t) override {}
    void set_modem(uint8_t) override {}
    void flush(bool, bool) override {}
    // Reporting ready keeps a sender from waiting for a transmitter that does not exist.
    bool tx_ready() override { return true; }
    bool tx_empty() override { return true; }
    void send(uint8_t) override {}
    bool rx_ready() override { return false; }
    uint8_t take() override { return 0; }
    // Nothing can arrive, so the wait lasts the full time and the caller's timeouts still run out.
    void wait(int64_t deadline_us, bool) override { clock_sleep_until(deadline_us); }
};

Slot* slot_at(uint16_t base)
{
    for (Slot& s : slots)
        if (s.used && s.base == base) return &s;
    return nullptr;
}

// The slot of base, taken when there is none yet. With every slot taken the
// last one is given up: only a test can use that many bases.
Uart& uart_slot(uint16_t address)
{
    const uint16_t base = uint16_t(address & ~7u);
    if (Slot* s = slot_at(base)) return s->uart;
    Slot* free = &slots[SLOTS - 1];
    for (Slot& s : slots)
        if (!s.used) {
            free = &s;
            break;
        }
    free->uart = Uart{};
    free->base = base;
    free->used = true;
    return free->uart;
}

Uart& uart_for(uint16_t address)
{
    Uart& u = uart_slot(address);
    if (!u.line) u.line = std::make_unique<DeadLine>();
    return u;
}

// Only the bits asked for are asked of the line: TEMT in particular may cost
// the line a write of what it holds back, which a poll for THRE before each
// byte of a stream must not.
uint8_t line_status(Uart& u, uint8_t bits)
{
    uint8_t lsr = 0;
    if ((bits & LSR_DATA_READY) && u.line->rx_ready()) lsr |= LSR_DATA_READY;
    if ((bits & LSR_THR_EMPTY) && u.line->tx_ready()) lsr |= LSR_THR_EMPTY;
    if ((bits & LSR_TX_EMPTY) && u.line->tx_empty()) lsr |= LSR_TX_EMPTY;
    return lsr;
}

void apply_format(Uart& u)
{
    unsigned divisor = unsigned(u.dlm) << 8 | u.dll;
    // This also keeps the division below from dividing by zero, and 115200 / 65536 still gives 1
    // baud. The power-on latch of 0x0C gives 115200 / 12 = 9600.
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
        value = line_status(u, LSR_DATA_READY | LSR_THR_EMPTY | LSR_TX_EMPTY);
    } else {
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
        case UART_IER:
            value = (u.lcr & LCR_DLAB) ? u.dlm : u.ier;
            break;
        case UART_FCR:
            value = 0xC1;
            break;  // IIR: FIFOs on, no interrupt pending
        case UART_LCR:
            value = u.lcr;
            break;
        case UART_MCR:
            value = u.mcr;
            break;
        default:
            value = 0xFF;
            break;
        }
    }
    if (trace_sink) trace_sink({false, offset, value});
    return value;
}

uint8_t uart_read_status(uint16_t base, uint8_t bits)
{
    Uart& u = uart_for(base);
    const uint8_t value = line_status(u, bits);
    if (trace_sink) trace_sink({false, UART_LSR, value});
    return value;
}

void uart_write(uint16_t address, uint8_t value)
{
    Uart& u = uart_for(address);
    const uint8_t offset = address & 7;
    // A write is recorded before it takes effect, a read only after, since its value is not known
    // earlier.
    if (trace_sink) trace_sink({true, offset, value});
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
        if (u.lcr & LCR_DLAB)
            u.dlm = value;
        else
            u.ier = value;
        break;
    case UART_FCR:
        if (value & 0x06) u.line->flush(value & 0x02, value & 0x04);
        break;
    case UART_LCR: {
        // The divisor is two separate bytes, so nothing is passed on while DLAB is set and it may
        // be half written. LCR 0x83, DLL 1, DLM 0, then LCR 0x03 calls set_format once, with
        // 115200 and 0x03.
        const bool latch_closed = (u.lcr & LCR_DLAB) && !(value & LCR_DLAB);
        u.lcr = value;
        if (latch_closed || !(value & LCR_DLAB)) apply_format(u);
        break;
    }
    case UART_MCR:
        // Has to run before mcr is overwritten, because the trace compares the old value with the
        // new one.
        trace_modem(u.mcr, value);
        u.mcr = value;
        u.line->set_modem(value);
        break;
    default:
        break;
    }
}

// Waits at most once, up to the start of the given tick, so the caller has to check the line
// status again afterwards.
void wait_for_byte(uint16_t base, int32_t tick)
{
    Uart& u = uart_for(base);
    if (u.line->rx_ready()) return;
    trace_waiting();  // the trace is current whenever the host waits
    u.line->wait(clock_tick_start_us(tick), false);
}

void wait_for_transmitter(uint16_t base, bool until_empty, int32_t tick)
{
    Uart& u = uart_for(base);
    const int64_t deadline_us = clock_tick_start_us(tick);
    // A full transmitter is waited for first, even when until_empty is set; the wait for the last
    // bits happens only in a call that finds it ready.
    if (!u.line->tx_ready())
        u.line->wait(deadline_us, true);
    else if (until_empty && !u.line->tx_empty())
        u.line->wait_silent(deadline_us);
}

int port_lost(uint16_t base)
{
    // line_at rather than uart_for, so that asking about an untouched base does not create a port;
    // such a base counts as not lost.
    const Line* line = line_at(base);
    return line && line->lost() ? 1 : 0;
}

void line_install(uint16_t base, std::unique_ptr<Line> line)
{
    Uart& u = uart_slot(base);
    u = Uart{};
    u.line = std::move(line);
}

void port_set_exact_rate(uint16_t base, uint32_t baud)
{
    Uart& u = uart_for(base);
    // Only stored here: the rate reaches set_format at the next LCR write with DLAB clear. 0 goes
    // back to the divisor.
    u.exact_rate = baud;
    u.line->demand_exact_rate();
}

Line* line_at(uint16_t base)
{
    const Slot* s = slot_at(uint16_t(base & ~7u));
    return s ? s->uart.line.get() : nullptr;
}

void line_close_all()
{
    for (Slot& s : slots) s = Slot{};
}

void line_release_all()
{
    for (Slot& s : slots)
        if (s.used && s.uart.line) s.uart.line->release();
}

void line_set_debug_factory(LineFactory factory) { debug_factory = factory; }

LineFactory line_debug_factory() { return debug_factory; }

void uart_trace_to(void (*sink)(const UartAccess&)) { trace_sink = sink; }

void uart_reset()
{
    line_close_all();
    trace_sink = nullptr;
    debug_factory = nullptr;
}

STATE_RESET(RESET_LINES, uart_reset)
