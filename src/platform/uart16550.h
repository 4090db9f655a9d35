// The register layout of an 8250/16550 UART, as offsets from its I/O base:
// shared by the code that programs the UART and the model that plays it.
#pragma once

#include <cstdint>

enum : uint8_t {
    UART_DATA = 0,  // RBR (read), THR (write); DLL while DLAB is set
    UART_IER = 1,   // interrupt enable; DLM while DLAB is set
    UART_FCR = 2,   // FIFO control (write); IIR (read)
    UART_LCR = 3,   // line control; bit 7 is DLAB
    UART_MCR = 4,   // modem control
    UART_LSR = 5,   // line status (read)

    LCR_DLAB = 0x80,
    LSR_DATA_READY = 0x01,
    LSR_THR_EMPTY = 0x20,
    LSR_TX_EMPTY = 0x40
};
