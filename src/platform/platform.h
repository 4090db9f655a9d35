// What the rest of avrload may ask of the machine it runs on.
//
// The tool is written as if it drove an 8250/16550 UART through its I/O
// registers, counted ticks of an 18.2 Hz system timer and polled a keyboard.
// This layer gives exactly that on POSIX: a register model of a 16550 whose
// line is a real serial device (or the simulated target, or a test peer), a
// tick count from the monotonic clock, the terminal (or whatever stdin is) as
// the keyboard, and stdout as the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- UART registers -------------------------------------------------------

// Port base 0 means "no port selected" (debug mode): its registers reach the
// simulated target built into the program.
enum { UART_NO_PORT = 0 };

// Name the device file behind a port base (COM1..COM4 default to
// /dev/ttyS0..3). Takes effect at the next port_open. The text is copied.
void port_set_path(uint16_t base, const char* path);

// Open the device behind a port base, lock it against other runs and take it
// over as a raw line. On failure prints "avrload: <path>: <why>" on stderr
// and returns RESULT_ERROR; nothing has been sent. A key that ends the wait
// for the device (--wait) gives RESULT_ABORTED. Base 0 opens the built-in
// simulated target and never fails. Returns 0 on success.
int port_open(uint16_t base);

// From the next programming of the line format on, the line behind base runs
// at exactly baud, whatever the divisor says, and a device that refuses the
// rate or reads back another one says so on stderr and counts as lost
// (port_lost). Lasts until the next port_open at that base.
void port_set_exact_rate(uint16_t base, uint32_t baud);

// One register access each, at base + offset (offset 0..7). A read of RBR
// takes the byte out of the receiver; a read of LSR reports DR, THRE, TEMT.
// Neither ever sleeps.
uint8_t uart_read(uint16_t address);
void uart_write(uint16_t address, uint8_t value);
// A read of LSR at base that looks only at the bits given (LSR_DATA_READY,
// LSR_THR_EMPTY, LSR_TX_EMPTY; the others read as 0): what a poll tests is
// all it costs the line.
uint8_t uart_read_status(uint16_t base, uint8_t bits);

// The one place the host sleeps: a loop that polls the UART at base calls
// one of these in each round that found nothing, with the tick at which it
// looks again whatever happened. (On a PC polling a real UART they would
// return at once.)
// Until a byte arrives or tick begins.
void wait_for_byte(uint16_t base, int32_t tick);
// Until the transmitter takes a byte (until_empty: until everything handed
// over has left the line) or tick begins.
void wait_for_transmitter(uint16_t base, bool until_empty, int32_t tick);

// 1 once the device behind base went away or refused its settings (it has
// said why on stderr); the caller ends the run. 0 otherwise.
int port_lost(uint16_t base);

// From now on, write every byte sent and received through the UART, in hex
// with its tick and direction, to stderr (the wire trace, /T).
void wire_trace_start();

// ---- Clock ----------------------------------------------------------------

// Whole ticks of 1/18.2 s since the program started; never falls back.
int32_t tick_count();

// ---- Keyboard -------------------------------------------------------------

// Nonzero when a key is waiting. On a terminal, puts it into non-canonical
// mode without echo until key_release. Keys come only from a terminal: when
// stdin is a pipe or a file it is never read, and no key ever comes.
int key_waiting();

// Read one key without echo, waiting for it. Returns at once (with -1) when
// no key can ever come (stdin no terminal, at end of file or closed).
int key_read();

// Give the terminal back its own settings; harmless when nothing was changed.
void key_release();

// mingw-w64 reads a printf attribute as Microsoft's formats; its C99 printf
// (__USE_MINGW_ANSI_STDIO) is what the program uses.
#ifdef __MINGW32__
#define AVRLOAD_PRINTF gnu_printf
#else
#define AVRLOAD_PRINTF printf
#endif

// ---- Console ----------------------------------------------------------------

// Formatted text to stdout, flushed at once so in-place updates show live.
void con_printf(const char* format, ...) __attribute__((format(AVRLOAD_PRINTF, 1, 2)));

// A diagnostic of our own on stderr, as "avrload: <text>\n".
void diag_printf(const char* format, ...) __attribute__((format(AVRLOAD_PRINTF, 1, 2)));

// ---- Files and memory -------------------------------------------------------

FILE* file_open(const char* name);  // for reading, mode "rb"; nullptr on failure
// One line of at most size - 1 bytes, NUL-terminated, like fgets, but a
// line ends at LF, CR LF or a lone CR. The number of bytes read (a NUL among
// them included); 0 when nothing could be read (end of file or a read
// error).
int file_read_line(char* buffer, int size, FILE* file);
int file_failed(FILE* file);  // nonzero when a read error happened
void file_close(FILE* file);

// What stands at a name: nothing that can be looked at (missing, or a
// directory we may not search), a regular file, a directory, or something
// else (a device, a pipe).
enum { FILE_MISSING = 0, FILE_REGULAR = 1, FILE_DIRECTORY = 2, FILE_OTHER = 3 };
int file_kind(const char* name);

void* mem_alloc(size_t size);  // nullptr on failure
void mem_free(void* block);

// ---- Command line and ending ------------------------------------------------

// The arguments behind the program's name, as main received them.
void args_set(int count, char** values);
int args_count();
const char* args_value(int index);

// What main does first: standard descriptors that the caller closed are
// opened on the null device, the arguments kept, the signals handled, and
// debug mode given its simulated target.
void program_start(int argc, char** argv);

// The one way the program ends, with this status: program_cleanup, then the
// process ends. Only main calls it (a signal has its own end).
[[noreturn]] void program_exit(int status);

// What the end of the program does before the process ends: the terminal
// gets its settings back, the port is drained, restored and released, the
// trace and the console are written out. (Tests call it after a run.)
void program_cleanup();

// The file whose program stream is going out (nullptr: none), so that a
// signal, or the end of a run that stopped inside the stream, can say the
// flash is now partly written. The name is copied.
void flash_writing(const char* name);

// The device behind a port base, for messages ("the simulated target" for 0).
const char* port_name(uint16_t base);

// ---- This system's words ------------------------------------------------------

// The texts of --help and of the messages that name what only this system
// has: its serial ports, how they are named and found, and how a run is
// interrupted. One set per system (port_<os>.cpp); the rest of the text is
// the same everywhere.
enum SystemText {
    TEXT_PORT_NUMBER_HELP,    // /Cn in --help
    TEXT_DEVICE_HELP,         // /Sdevice in --help
    TEXT_DEVICE_MISSING,      // /S with nothing behind it
    TEXT_DEVICE_EXAMPLE,      // a /S option as a message's example
    TEXT_LIST_HELP,           // --list in --help
    TEXT_INTERRUPTED_STATUS,  // the interruptions' lines of --help's exit statuses
    TEXT_PORT_BY_NAME,        // the other way to name one of several adapters
    TEXT_NO_MODEM_LINES,      // what a port without modem lines usually is
    TEXT_ISP_PORT_EXAMPLE,    // the serial port of an Arduino used as ISP programmer
    SYSTEM_TEXT_COUNT
};
const char* system_text(SystemText which);

// The folder of bootloader images that comes with the program itself, ""
// where there is none: on Windows the release ZIP's firmware folder beside
// avrload.exe; POSIX installs them into the data folder instead.
const char* firmware_beside_program();

// A path as one word for this system's shell: quoted where it must be.
void shell_word(const char* path, char* text, size_t size);
