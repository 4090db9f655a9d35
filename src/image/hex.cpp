// The Intel HEX reader: data records (type 00) copied into a 64 KB image that
// starts out as erased flash (0xFF), placed by their 16-bit address.
//
// The reader itself is lenient on purpose: it never looks at checksums, skips
// every other record type and stops quietly at the first line that is not a
// record. load_image adds the checks that keep a wrong image from being
// programmed: a file is sent whole or not at all, so it refuses (before
// anything is sent) a file with no data, a wrong or missing checksum, text
// behind a record's checksum (a lost line end: two records on one line), a
// read error, a line it cannot read with records after it, a record cut short
// at the end (a file still being written), and data that belong above 64 KB.
// Junk text after all the data, or a file without its end record, is warned
// about and loads; blank lines and a DOS end mark after the data are normal.
#include "image/image.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "results.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

enum {
    TOP_OF_IMAGE = IMAGE_SIZE - 1  // 0xFFFE: the last address the image holds
};

// The loader's state, in one place: load_image starts it afresh for every
// file, read_hex_record and the checks below write the line fields, and
// hex_reset puts it back to the program's start.
struct HexState {
    // The last line (or piece of an over-long line) read_hex_record read,
    // kept so that load_image can look at the fields the reader does not use.
    char hex_line[HEX_LINE_SIZE];
    uint16_t record_type;  // of the last line whose header was readable
    uint16_t record_count;
    uint8_t record_data[RECORD_DATA_SIZE];
    unsigned long line_number;  // the line of the file the last piece belongs to
    bool line_ended;            // the last piece ended with its line end
    bool piece_continues;       // the last piece is not the start of its line
    bool tail_checked;          // the rest of this line follows a checksum: only blanks may follow
    bool end_record_seen;

    // The load in progress.
    const char* load_name;
    int16_t load_outcome;
    unsigned long bytes_placed;
    uint16_t bottom_address;  // the lowest address placed
};

static HexState hex;

void hex_reset() { hex = HexState{}; }

uint16_t parse_hex_digits(const char* text, uint16_t* value, uint16_t count)
{
    uint16_t result = 0;
    uint16_t converted = 0;
    while (converted < count) {
        uint16_t c = uint8_t(text[converted]);
        uint16_t digit;
        // ':' to '?' follow '9' in ASCII and so pass as 10 to 15; a NUL or any
        // other code below '0' wraps to a large value and stops the number.
        if (c >= 0x61)
            digit = uint16_t(c - 0x57);
        else if (c >= 0x41)
            digit = uint16_t(c - 0x37);
        else
            digit = uint16_t(c - 0x30);
        if (digit >= 16) break;
        result = uint16_t(result * 16 + digit);
        converted++;
    }
    *value = result;
    return uint16_t(count - converted);
}

// One piece of the file into hex_line. A NUL byte would end the text early
// and hide the rest of its line (a second record, say), so it is read as
// 0x01, which is no digit, no blank and no ':' either.
static bool read_piece(FILE* file)
{
    const int length = file_read_line(hex.hex_line, HEX_LINE_SIZE, file);
    if (length <= 0) return false;
    if (strlen(hex.hex_line) == size_t(length)) return true;
    for (int i = 0; i < length; i++)
        if (hex.hex_line[i] == '\0') hex.hex_line[i] = '\x01';
    return true;
}

int16_t read_hex_record(FILE* file, uint16_t* address, uint8_t* data)
{
    uint16_t count;
    uint16_t type;
    uint16_t byte;

    if (!read_piece(file)) return RESULT_END_OF_FILE;
    if (hex.hex_line[0] != ':') return RESULT_ERROR;
    if (parse_hex_digits(hex.hex_line + 1, &count, 2)) return RESULT_ERROR;
    if (parse_hex_digits(hex.hex_line + 3, address, 4)) return RESULT_ERROR;
    if (parse_hex_digits(hex.hex_line + 7, &type, 2)) return RESULT_ERROR;
    hex.record_type = type;
    hex.record_count = count;
    if (type != 0) return 0;
    // Each pair is reached only when every character before it was a digit,
    // so no read goes past the line's NUL.
    for (uint16_t i = 0; i < count; i++) {
        if (parse_hex_digits(hex.hex_line + 9 + 2 * i, &byte, 2)) return RESULT_ERROR;
        data[i] = uint8_t(byte);
    }
    return int16_t(count);
}

// ---- Diagnostics ------------------------------------------------------------

// A warned line is loaded; a refused one keeps the whole file from being sent,
// since a part of it would be missing or wrong on the board.
static void report_line(unsigned long line, bool refused, const char* format, va_list args)
{
    char what[200];
    vsnprintf(what, sizeof what, format, args);
    diag_printf("%s: line %lu: %s%s", hex.load_name, line, what,
                refused ? "; the file is refused, nothing of it is sent" : "");
    if (refused)
        hex.load_outcome = LOAD_REFUSED;
    else if (hex.load_outcome == LOAD_OK)
        hex.load_outcome = LOAD_WARNED;
}

static void warn_line(unsigned long line, const char* format, ...) __attribute__((format(printf, 2, 3)));

static void warn_line(unsigned long line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_line(line, false, format, args);
    va_end(args);
}

static void refuse_line(unsigned long line, const char* format, ...) __attribute__((format(printf, 2, 3)));

static void refuse_line(unsigned long line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    report_line(line, true, format, args);
    va_end(args);
}

// Line numbers count real lines: the pieces of a line longer than the buffer
// share its number.
static void count_piece()
{
    hex.piece_continues = !hex.line_ended;
    if (hex.line_ended) hex.line_number++;
    const size_t length = strlen(hex.hex_line);
    hex.line_ended = length > 0 && (hex.hex_line[length - 1] == '\n' || hex.hex_line[length - 1] == '\r');
}

static bool is_blank(char c)
{
    // 0x1A is the end-of-file mark DOS editors leave behind the last line.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0x1A;
}

static bool text_is_blank(const char* text)
{
    for (const char* p = text; *p; p++)
        if (!is_blank(*p)) return false;
    return true;
}

// A piece read from the file that holds nothing but white space.
static bool piece_is_blank() { return text_is_blank(hex.hex_line); }

static bool note_read_error(FILE* file)
{
    if (!file_failed(file)) return false;
    refuse_line(hex.line_ended ? hex.line_number + 1 : hex.line_number, "read error");
    return true;
}

static bool piece_is_record()
{
    const char* p = hex.hex_line;
    while (*p && is_blank(*p)) p++;
    return *p == ':';
}

// Loading has stopped at the first piece of a line, in hex.hex_line. White
// space or junk text up to the end of the file costs no firmware; a record
// after it would be left out, so then the file is refused, and so is a record
// cut short in the last line: that is what a file still being written looks
// like, and its last bytes would be missing. Reads on only until it knows
// which, one piece at a time in the same buffer.
static void check_rest_of_file(FILE* file)
{
    const unsigned long stop_line = hex.line_number;
    const bool stop_blank = piece_is_blank();
    const bool stop_record = hex.hex_line[0] == ':';

    unsigned long junk_line = 0;  // the first later line that is no record and not blank
    while (read_piece(file)) {
        count_piece();
        // Any piece that reads as a record counts, one in the rest of an
        // over-long stop line too: it would be left out all the same.
        if (!piece_is_record()) {
            if (!junk_line && !piece_is_blank()) junk_line = hex.line_number;
            continue;
        }
        if (stop_blank)
            refuse_line(stop_line, "a blank line, and records follow from line %lu", hex.line_number);
        else
            refuse_line(stop_line, "not a well-formed record, and records follow from line %lu", hex.line_number);
        return;
    }
    if (note_read_error(file)) return;
    if (stop_blank) {
        if (junk_line)
            warn_line(stop_line,
                      "a blank line ends the loading; what follows from line %lu is no record and is not "
                      "loaded",
                      junk_line);
        return;
    }
    if (stop_record)
        refuse_line(stop_line, "a record cut short at the end of the file (was it still being written?)");
    else
        warn_line(stop_line, "not a well-formed record; this last line is not loaded");
}

// ---- Checks on records the reader passes ---------------------------------------

// What an ELF file made for an AVR keeps above the flash, by its extended
// linear address: avr-objcopy copies every section unless told otherwise.
struct ElfSection {
    uint16_t high;  // extended linear address
    const char* what;
    const char* section;
};
static const ElfSection elf_sections[] = {
    {0x0081, "EEPROM data", ".eeprom"},
    {0x0082, "fuse settings", ".fuse"},
    {0x0083, "lock bits", ".lock"},
    {0x0084, "the signature", ".signature"},
};

// Types 02 and 04 move the data after them to another 64 KB segment, which
// this image cannot hold; placing that data by its 16-bit address would
// program it at the wrong place. Only a zero base is harmless.
static bool extended_address_ok()
{
    if (hex.record_type != 2 && hex.record_type != 4) return true;
    const bool linear = hex.record_type == 4;
    const char* kind = linear ? "extended linear address" : "extended segment address";
    uint16_t byte;
    uint32_t value = 0;
    for (uint16_t i = 0; i < hex.record_count; i++) {
        if (parse_hex_digits(hex.hex_line + 9 + 2 * i, &byte, 2)) {
            refuse_line(hex.line_number, "%s record without a readable address", kind);
            return false;
        }
        value = (value << 8 | byte) & 0xFFFFFF;
    }
    if (value == 0) return true;
    if (hex.record_count == 2) {
        for (const ElfSection& e : elf_sections)
            if (linear && value == e.high) {
                refuse_line(hex.line_number,
                            "%s (extended address 0x%04X, the %s section of an ELF file): not flash; make the "
                            "HEX file without it: avr-objcopy -R %s",
                            e.what, unsigned(e.high), e.section, e.section);
                return false;
            }
        const uint32_t base = linear ? value << 16 : value << 4;
        if (base >= 0x10000) {
            refuse_line(hex.line_number,
                        "data above 64 KiB (extended address 0x%lX): avrload programs parts up to 64 KiB",
                        (unsigned long)base);
            return false;
        }
    }
    refuse_line(hex.line_number,
                "%s %.*s is not supported: the data after it would be programmed at "
                "the wrong address",
                kind, 2 * hex.record_count, hex.hex_line + 9);
    return false;
}

// Behind the checksum of a record the loader reads (data, end, and the
// extended addresses) only blanks may stand: anything else is most likely
// the next record, its line end lost, and would be dropped. The types the
// loader passes over are passed over whatever they hold.
static bool tail_ok()
{
    hex.tail_checked = false;
    const uint16_t type = hex.record_type;
    if (type != 0 && type != 1 && type != 2 && type != 4) return true;
    const char* tail = hex.hex_line + 9;
    uint16_t value;
    // A data record with bytes got here with all its digits read already.
    if (type == 0 && hex.record_count > 0)
        tail += 2 * hex.record_count + 2;
    else
        for (uint16_t i = 0; i <= hex.record_count; i++, tail += 2)
            if (parse_hex_digits(tail, &value, 2)) return true;  // no checksum to look behind
    if (type == 1) hex.end_record_seen = true;
    hex.tail_checked = true;
    if (text_is_blank(tail)) return true;
    refuse_line(hex.line_number, "text after the checksum (two records on one line?)");
    return false;
}

// A piece that continues a line longer than the buffer.
static bool rest_of_line_ok()
{
    if (!hex.tail_checked || piece_is_blank()) return true;
    refuse_line(hex.line_number, "text after the checksum (two records on one line?)");
    return false;
}

static bool checksum_ok(uint16_t address, const uint8_t* data, uint16_t count)
{
    uint16_t given;
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    for (uint16_t i = 0; i < count; i++) sum += data[i];
    uint8_t expected = uint8_t(-sum);

    bool missing = parse_hex_digits(hex.hex_line + 9 + 2 * count, &given, 2) != 0;
    if (!missing && given == expected) return true;
    if (missing)
        refuse_line(hex.line_number, "data record without a checksum");
    else
        refuse_line(hex.line_number, "wrong checksum %02X (%02X expected)", unsigned(given), unsigned(expected));
    return false;
}

// Copies a record into the image. Bytes meant for 0xFFFF and above have no
// place in it: the bytes up to 0xFFFE are kept, the rest left out.
static void place_record(uint8_t* image, uint16_t* top_address, uint16_t address, const uint8_t* data, uint16_t count)
{
    uint32_t last = uint32_t(address) + count - 1;
    uint16_t fit = count;
    if (last > TOP_OF_IMAGE) {
        fit = address > TOP_OF_IMAGE ? 0 : uint16_t(TOP_OF_IMAGE - address + 1);
        warn_line(hex.line_number, "record %04X-%04lX reaches past %04X; its last %u byte(s) are left out",
                  unsigned(address), (unsigned long)last, unsigned(TOP_OF_IMAGE), unsigned(count - fit));
    }
    if (fit == 0) return;
    if (hex.bytes_placed == 0 || address < hex.bottom_address) hex.bottom_address = address;
    hex.bytes_placed += fit;
    memcpy(image + address, data, fit);
    if (uint16_t(address + fit - 1) > *top_address) *top_address = uint16_t(address + fit - 1);
}

// ---- Loading ----------------------------------------------------------------

// Only regular files: a directory cannot be read, and a FIFO or a device may
// block on opening or never end (and a pipe could not be read a second time
// for the verify). The kind is checked before opening so that nothing blocks.
// Ahead of the run a file that does not open is named on stderr at once, so
// that nobody waits on a board for a typo; at its turn the transfer prints
// the console line without trying again.
static FILE* open_hex_file(const char* name, bool ahead)
{
    const int kind = file_kind(name);
    const char* why = nullptr;
    if (kind == FILE_DIRECTORY) why = "is a directory, not a HEX file";
    if (kind == FILE_OTHER) why = "is not a regular file";
    FILE* file = nullptr;
    if (!why) {
        errno = 0;
        file = file_open(name);
        if (!file) why = errno ? strerror(errno) : "cannot be opened";
    }
    if (file) return file;
    if (ahead) {
        diag_printf("%s: cannot be opened (%s); nothing of it will be sent", name, why);
    } else {
        con_printf("File %s open failed !\n", name);
        diag_printf("%s: %s", name, why);
    }
    return nullptr;
}

static void begin_load(const char* name)
{
    hex.load_name = name;
    hex.line_number = 0;
    hex.line_ended = true;
    hex.piece_continues = false;
    hex.tail_checked = false;
    hex.end_record_seen = false;
    hex.load_outcome = LOAD_OK;
    hex.bytes_placed = 0;
    hex.bottom_address = 0;
}

static int16_t read_records(FILE* file, uint8_t* image, uint16_t* top_address)
{
    uint16_t address;
    for (;;) {
        int16_t count = read_hex_record(file, &address, hex.record_data);
        if (count == RESULT_END_OF_FILE) {
            note_read_error(file);
            break;
        }
        count_piece();
        if (hex.piece_continues) {
            // What the reader made of the rest of a long line means nothing.
            if (!rest_of_line_ok()) return LOAD_REFUSED;
            continue;
        }
        if (count == RESULT_ERROR) {
            check_rest_of_file(file);
            break;
        }
        if (count == 0) {
            if (!extended_address_ok() || !tail_ok()) return LOAD_REFUSED;
            continue;
        }
        if (!checksum_ok(address, hex.record_data, uint16_t(count)) || !tail_ok()) return LOAD_REFUSED;
        place_record(image, top_address, address, hex.record_data, uint16_t(count));
    }
    if (hex.load_outcome == LOAD_REFUSED) return LOAD_REFUSED;
    if (hex.bytes_placed == 0) {
        // One erased byte and the end pair would still make the bootloader
        // erase the page at 0000: the application's vectors.
        diag_printf("%s: holds no data to program; the file is refused, nothing of it is sent", hex.load_name);
        hex.load_outcome = LOAD_REFUSED;
    } else if (!hex.end_record_seen) {
        // Stored files and peers leave it out at times; a file cut off while
        // it was written looks the same up to its last whole line.
        diag_printf("%s: no end-of-file record (:00000001FF), so the file may be cut off; it is loaded as it is",
                    hex.load_name);
        if (hex.load_outcome == LOAD_OK) hex.load_outcome = LOAD_WARNED;
    }
    return hex.load_outcome;
}

static int16_t load_file(const char* name, bool ahead, uint8_t** image_out, uint16_t* top_out, bool* no_memory)
{
    *no_memory = false;
    uint8_t* image = static_cast<uint8_t*>(mem_alloc(IMAGE_SIZE));
    if (!image) {
        *no_memory = true;
        if (ahead)
            diag_printf("%s: no memory for its image; nothing of it will be sent", name);
        else
            con_printf("Memory allocation error !\n");
        return LOAD_FAILED;
    }
    memset(image, 0xFF, IMAGE_SIZE);
    FILE* file = open_hex_file(name, ahead);
    if (!file) {
        mem_free(image);
        return LOAD_FAILED;
    }
    begin_load(name);
    uint16_t top_address = 0;
    int16_t outcome = read_records(file, image, &top_address);
    file_close(file);
    if (outcome == LOAD_REFUSED) {
        mem_free(image);
        return LOAD_REFUSED;
    }
    *image_out = image;
    *top_out = top_address;
    return outcome;
}

int16_t load_image(const char* name, uint8_t** image, uint16_t* top_address)
{
    bool no_memory = false;
    return load_file(name, false, image, top_address, &no_memory);
}

int16_t load_image_ahead(const char* name, uint8_t** image, uint16_t* top_address, uint16_t* bottom_address,
                         bool* no_memory)
{
    const int16_t outcome = load_file(name, true, image, top_address, no_memory);
    *bottom_address = hex.bottom_address;
    return outcome;
}

STATE_RESET(RESET_TOOL, hex_reset)
