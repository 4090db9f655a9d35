// What a name in the file system is, on Windows.
#include "platform/platform.h"

#include <windows.h>

int file_kind(const char* name)
{
    const DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FILE_MISSING;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FILE_DIRECTORY;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return FILE_OTHER;
    return FILE_REGULAR;
}
