// Files and memory, with the faults that tests make happen on purpose (a read
// error in the middle of a file, an allocation that fails).
#include "platform/files.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/test_hooks.h"

#include <cstdlib>

namespace {

// Tests: the file whose reads fail from a given line on, as a disk error
// makes them fail (a real one is hard to come by in the middle of a file).
int lines_until_read_error = 0;
FILE* failing_file = nullptr;
int allocations_until_failure = 0;

}  // namespace

FILE* file_open(const char* name) { return os_file_open(name); }

char* file_read_line(char* buffer, int size, FILE* file)
{
    if (lines_until_read_error > 0 && --lines_until_read_error == 0) failing_file = file;
    if (file == failing_file) return nullptr;
    // As fgets, but a lone CR ends a line too: files from old Mac tools
    // would otherwise read as one long line.
    int length = 0;
    while (length < size - 1) {
        const int c = getc(file);
        if (c == EOF) break;
        buffer[length++] = char(c);
        if (c == '\n') break;
        if (c != '\r') continue;
        const int next = getc(file);
        if (next == '\n' && length < size - 1)
            buffer[length++] = '\n';
        else if (next != EOF)
            ungetc(next, file);
        break;
    }
    if (length == 0 || ferror(file)) return nullptr;
    buffer[length] = '\0';
    return buffer;
}

int file_failed(FILE* file) { return file == failing_file || ferror(file); }

void file_close(FILE* file)
{
    if (file == failing_file) failing_file = nullptr;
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
    file_fail_after(0);
    mem_fail_after(0);
}
