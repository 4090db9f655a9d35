// The bootloader's wire protocol: the bytes with a fixed meaning, the command
// codes, the timeouts, and the exchanges the host makes before any transfer.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Framing.
void send_command(uint8_t command);
int32_t read_answer();

// Connection.
extern char password[130];
void set_password();
int16_t decode_octal_escape(const char* text);
void send_string(const char* text);
void connect();
void connect_reset();  // tests: the built-in password again

// Device information.
extern uint16_t buffer_size;
extern int32_t buffer_reply;  // the answer to the block-size query; negative: none
extern int32_t flash_size;    // "Size available"; negative: the query was not answered
extern int32_t target_signature;  // negative: the query was not answered
void show_device_info();
void device_info_reset();  // tests: nothing known about the target
// Row `row` of the table of parts the Target line names; 0 past its end.
int device_table_row(size_t row, int32_t* signature, const char** name);

// Transmission check. Returns the reply byte (or RESULT_TIMEOUT) so the run
// can fold the verdict into its exit status; nothing else uses it.
int16_t check_crc(int16_t verbose);
