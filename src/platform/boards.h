// What the run control asks of the platform for real boards: the list of
// serial ports, the check of a usb: text, and the wait for a device. Plain
// functions; serial_list.h and devwait.h have the rest.
#pragma once

#include <cstddef>
#include <cstdint>

// One line per serial port on stdout, fields separated by tabs, "-" where
// the system has nothing: path, by-id name, vendor:product, serial, maker,
// product (on Windows: COM port, "-", the USB ids, serial, the driver's
// maker, the name the Device Manager shows). A note on stderr when there is
// none.
void serial_list_print();

// 0 when the text is usb:SERIAL, usb:VVVV:PPPP or usb:VVVV:PPPP:SERIAL with hex
// ids; RESULT_ERROR with why filled in otherwise.
int usb_text_check(const char* wanted, char* why, size_t why_size);

// --wait: how long port_open waits for a missing device; 0 (the start
// value) means no wait.
void port_set_wait(int32_t seconds);
int32_t port_wait_seconds();
