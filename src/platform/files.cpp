// Files and memory, with the faults that tests make happen on purpose (a read
// error in the middle of a file, an allocation that fails).
#include "platform/files.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/test_hooks.h"

#include <cstdlib>
#include <cstring>

namespace {

// Tests: the file whose reads fail from a given line on, as a disk error
// makes them fail (a real one is hard to come by in the middle of a file).
int lines_until_read_error = 0;
FILE* failing_file = nullptr;
int allocations_until_failure = 0;

// Where the next unread byte of the file being read lies: a line cut at a
// lone CR gives the bytes after it back by seeking there (HEX files are
// regular files), and a line with a NUL in it learns its length from it.
FILE* tracked_file = nullptr;
long next_offset = 0;

}  // namespace

FILE* file_open(const char* name)
{
    tracked_file = nullptr;  // a FILE closed elsewhere may come back at the same address
    return os_file_open(name);
}

int file_read_line(char* buffer, int size, FILE* file)
{
    if (lines_until_read_error > 0 && --lines_until_read_error == 0) failing_file = file;
    if (file == failing_file) return 0;
    if (file != tracked_file) {
        tracked_file = file;
        next_offset = ftell(file);
    }
    if (!fgets(buffer, size, file)) return 0;
    int length = int(strlen(buffer));
    // fgets stops behind the first LF and at a full buffer; short of both a
    // NUL hides the end, or the file ended: the position tells.
    if (length < size - 1 && (length == 0 || buffer[length - 1] != '\n')) {
        const long end = ftell(file);
        if (end > next_offset && end - next_offset < size) length = int(end - next_offset);
    }
    // As fgets, but a lone CR ends a line too: files from old Mac tools
    // would otherwise read as one long line. A CR that would take the last
    // place waits for the next line, so that CR LF stays together.
    const char* cr = static_cast<const char*>(memchr(buffer, '\r', size_t(length)));
    int cut = length;
    if (cr && cr + 1 < buffer + length && cr[1] != '\n') cut = int(cr - buffer) + 1;
    if (cut == size - 1 && buffer[cut - 1] == '\r' && cut > 1) cut--;
    if (cut < length) {
        buffer[cut] = '\0';
        fseek(file, next_offset + cut, SEEK_SET);
    }
    next_offset += cut;
    return cut;
}

int file_failed(FILE* file) { return file == failing_file || ferror(file); }

void file_close(FILE* file)
{
    if (file == failing_file) failing_file = nullptr;
    if (file == tracked_file) tracked_file = nullptr;
    fclose(file);
}

void file_fail_after(int lines)
{
    lines_until_read_error = lines;
    failing_file = nullptr;
}

void* mem_alloc(size_t size)
{
    if (allocations_until_failure > 0 && --allocations_until_failure == 0) return nullptr;
    return malloc(size);
}

void mem_free(void* block) { free(block); }

void mem_fail_after(int n) { allocations_until_failure = n; }

void files_reset()
{
    tracked_file = nullptr;
    file_fail_after(0);
    mem_fail_after(0);
}

STATE_RESET(RESET_PLATFORM, files_reset)
