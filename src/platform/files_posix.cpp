// Names and files on POSIX: main's arguments are the bytes the user typed,
// UTF-8 on every system set up in the last twenty years, and fopen takes them.
#include "platform/os.h"
#include "platform/platform.h"

#include <sys/stat.h>

void os_arguments(int*, char***) {}

FILE* os_file_open(const char* name) { return fopen(name, "rb"); }

int file_kind(const char* name)
{
    struct stat info {};
    if (stat(name, &info) != 0) return FILE_MISSING;
    if (S_ISREG(info.st_mode)) return FILE_REGULAR;
    return S_ISDIR(info.st_mode) ? FILE_DIRECTORY : FILE_OTHER;
}
