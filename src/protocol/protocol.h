// The bootloader's wire protocol: the bytes with a fixed meaning, the command
// codes, the timeouts, and the exchanges the host makes before any transfer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "results.h"

// Bytes with a fixed meaning.
enum : uint8_t {
    BYTE_ESCAPE = 0xA5,   // in a data stream: A5 A5 is a data A5, A5 FF ends it
    BYTE_COMMAND = 0xA6,  // first byte of every command frame
    REPLY_NOT_IMPLEMENTED = 0xA7,
    REPLY_VALUE = 0xA8,           // a value answer follows
    REPLY_BLOCK_ACCEPTED = 0xA9,  // a block of a program stream was taken
    REPLY_OK = 0xAA,              // also the wake-up acknowledgement
    REPLY_ERROR = 0xAB
};

// Command codes, the second byte of a frame.
enum : uint8_t {
    CMD_GET_VERSION = 0,
    CMD_GET_BUFFER_SIZE = 1,
    CMD_GET_SIGNATURE = 2,
    CMD_GET_FLASH_SIZE = 3,
    CMD_PROGRAM = 4,
    CMD_FINISH = 5,
    CMD_CHECK_CRC = 6,
    CMD_VERIFY = 7
};

// Timeouts in ticks of 1/18.2 s.
enum : int16_t {
    TIMEOUT_POLL = 1,    // the wake-up acknowledgement
    TIMEOUT_REPLY = 9,   // each byte of an answer, the CRC and verify replies
    TIMEOUT_BLOCK = 180  // each block acknowledgement, the reply to an end pair
};

// Framing. send_command: 0, or RESULT_DEVICE when the device failed;
// read_answer: the value, RESULT_TIMEOUT, RESULT_ERROR or RESULT_DEVICE.
int16_t send_command(uint8_t command);
int32_t read_answer();

// Connection.
enum { PASSWORD_OPTION_SIZE = 82, PASSWORD_SIZE = 130 };

// What the command line says about the wake-up, read once by the run control.
struct WakeSettings {
    char password_option[PASSWORD_OPTION_SIZE] = {};  // /I as typed; empty: the built-in password
    int16_t limit_seconds = 0;                        // /W: give up after this many seconds; 0 or less: never
    bool identify = false;                            // --identify: ask for an Arduino-type bootloader when giving up
};

// The password the wake-up sends: /I with its \nnn escapes decoded, or the
// built-in one when /I is absent or empty. password holds PASSWORD_SIZE bytes.
void set_password(const char* option, char* password);
int16_t decode_octal_escape(const char* text);
int16_t send_string(const char* text);

// Sends the password once per tick until the bootloader acknowledges it,
// with the spinner going on from spinner. 0 connected; RESULT_ABORTED ended
// by a key or by /W (said); RESULT_DEVICE the device failed or the line
// echoes (said).
int16_t connect(const WakeSettings& settings, const char* password, int16_t spinner);

// Device information: what the four queries answered, each a value or a
// negative result (RESULT_TIMEOUT: not answered, RESULT_ERROR: refused).
struct DeviceInfo {
    int32_t version = RESULT_TIMEOUT;
    int32_t signature = RESULT_TIMEOUT;
    int32_t buffer = RESULT_TIMEOUT;  // the block size
    int32_t flash = RESULT_TIMEOUT;   // "Size available"
};
// Asks and prints them. 0, or RESULT_DEVICE when the device failed (the
// lines not yet printed are left out).
int16_t show_device_info(DeviceInfo* info);
// The name the Target line gives a signature; "" for a part it does not name.
const char* device_name(int32_t signature);
// Row `row` of the table of parts the Target line names; 0 past its end.
int device_table_row(size_t row, int32_t* signature, const char** name);

// Transmission check. Returns the reply byte (or RESULT_TIMEOUT, or
// RESULT_DEVICE) so the run can fold the verdict into its exit status;
// nothing else uses it.
int16_t check_crc(int16_t verbose);
