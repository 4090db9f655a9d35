// What a name in the file system is, on POSIX.
#include "platform/platform.h"

#include <sys/stat.h>

int file_kind(const char* name)
{
    struct stat info {};
    if (stat(name, &info) != 0) return FILE_MISSING;
    if (S_ISREG(info.st_mode)) return FILE_REGULAR;
    return S_ISDIR(info.st_mode) ? FILE_DIRECTORY : FILE_OTHER;
}
