#include "platform/process_tuning.h"

#include <cstdlib> // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexlor {

void keepTransferBuffersMapped() {
#if defined(__GLIBC__)
    // Above the largest chunk buffer (4 MiB plus its envelope, and a read buffer of the same size).
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Freed heap top is kept up to this much before it is given back.
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // Chunks are read and sealed on pool threads and freed on the event loop: with one heap for all threads
    // a freed buffer is the next one, instead of each thread's heap keeping its own spare buffers.
    mallopt(M_ARENA_MAX, 1);
#endif
}

} // namespace vexlor
