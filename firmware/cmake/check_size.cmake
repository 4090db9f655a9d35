# Fails the build when a firmware image is larger than the space it is linked into.
# Usage: cmake -DIMAGE=<file.bin> -DLIMIT=<bytes> -DWHAT=<name> -P check_size.cmake
file(SIZE "${IMAGE}" size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "${WHAT}: ${size} bytes do not fit into ${LIMIT} bytes")
endif()
message(STATUS "${WHAT}: ${size} of ${LIMIT} bytes")
