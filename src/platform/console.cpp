// The console: the tool's text on stdout, our diagnostics and the wire trace
// on stderr, or the tests' capture of both.
//
// The console never holds the line. A terminal stopped with Ctrl-S, a pager
// nobody scrolls or a slow reader would otherwise stop the program in the
// middle of a stream, the bootloader would drop it, and the message would
// blame the bootloader. So the text goes into a queue that one thread of its
// own writes out, in the order it was printed, stdout and stderr alike; the
// run never waits for it. Text that finds the queue full while the console
// stalls is dropped and counted, and the end of the program says so.
#include "platform/console.h"

#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/test_hooks.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::string* captured_out = nullptr;
std::string* captured_err = nullptr;
volatile bool line_open = false;  // the last text on stdout did not end its line
void (*before_diagnostic)() = nullptr;

// Room for over a minute of the wire trace at 115200 baud, and far more than the
// rest of a run prints: it fills only when the console takes nothing.
constexpr uint64_t QUEUE_BYTES = 4u << 20;
constexpr uint32_t TO_STDERR = 0x80000000u;  // in a record's header, beside its length

// A ring of records, each a 4-byte header (length, and whether it goes to
// stderr) and its text. The main thread appends and publishes `queued`; the
// writer writes and publishes `written`. Both only grow.
struct Queue {
    char ring[QUEUE_BYTES];
    std::atomic<uint64_t> queued{0};
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> lost{0};  // bytes dropped or refused by the console
    // The writer sleeps only with nothing to write; a new record wakes it.
    // Both sides store, then look at the other's word (sequentially
    // consistent), so that at least one of them sees the other.
    std::atomic<bool> sleeping{false};
    std::mutex wake_lock;
    std::condition_variable wake;
};

// Made at the first text and never freed: the detached writer may still be
// waiting on it while the program ends.
Queue* queue = nullptr;

void ring_copy_in(uint64_t at, const void* from, size_t size)
{
    const size_t start = size_t(at % QUEUE_BYTES);
    const size_t first = size < QUEUE_BYTES - start ? size : size_t(QUEUE_BYTES - start);
    memcpy(queue->ring + start, from, first);
    memcpy(queue->ring, static_cast<const char*>(from) + first, size - first);
}

uint32_t ring_header(uint64_t at)
{
    char bytes[4];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = queue->ring[(at + i) % QUEUE_BYTES];
    uint32_t header = 0;
    memcpy(&header, bytes, sizeof header);
    return header;
}

// One piece of a record that does not wrap around the ring's end.
size_t ring_piece(uint64_t at, size_t size, const char** piece)
{
    const size_t start = size_t(at % QUEUE_BYTES);
    *piece = queue->ring + start;
    return size < QUEUE_BYTES - start ? size : size_t(QUEUE_BYTES - start);
}

// Blocks as long as the console does, which costs the run nothing. A reader
// that went away (head, a closed pager) or a stream the caller closed takes
// the text as lost on purpose; anything else (a full disk, a file size
// limit) is counted. Returns the record's size in the ring.
uint64_t write_record(uint64_t at)
{
    const uint32_t header = ring_header(at);
    FILE* to = (header & TO_STDERR) ? stderr : stdout;
    size_t left = header & ~TO_STDERR;
    uint64_t from = at + sizeof header;
    bool failed = false;
    while (left > 0 && !failed) {
        const char* piece = nullptr;
        const size_t n = ring_piece(from, left, &piece);
        failed = fwrite(piece, 1, n, to) != n;
        from += n;
        left -= n;
    }
    failed = fflush(to) != 0 || failed;
    if (failed && errno != EPIPE && errno != EBADF) queue->lost += header & ~TO_STDERR;
    clearerr(to);
    return sizeof header + (header & ~TO_STDERR);
}

void writer_body()
{
    for (;;) {
        const uint64_t at = queue->written.load(std::memory_order_relaxed);
        if (at == queue->queued.load(std::memory_order_acquire)) {
            // A record queued just as a signal came may find no wake-up: the
            // timeout looks again, well within the handler's wait.
            std::unique_lock<std::mutex> g(queue->wake_lock);
            queue->sleeping = true;
            queue->wake.wait_for(g, std::chrono::milliseconds(200), [at] { return queue->queued.load() != at; });
            queue->sleeping = false;
            continue;
        }
        queue->written.store(at + write_record(at), std::memory_order_release);
    }
}

// Never waits: text that does not fit while the console stalls is dropped.
void enqueue(bool to_stderr, const char* text, size_t size)
{
    if (size == 0) return;
    if (!queue) {
        queue = new Queue;
        os_thread_start_quiet(writer_body);
    }
    const uint64_t at = queue->queued.load(std::memory_order_relaxed);
    const uint64_t used = at - queue->written.load(std::memory_order_acquire);
    const uint32_t header = uint32_t(size) | (to_stderr ? TO_STDERR : 0);
    if (size >= TO_STDERR || used + sizeof header + size > QUEUE_BYTES) {
        queue->lost += size;
        return;
    }
    ring_copy_in(at, &header, sizeof header);
    ring_copy_in(at + sizeof header, text, size);
    queue->queued.store(at + sizeof header + size);
    if (!queue->sleeping.load()) return;  // it looks at `queued` before it sleeps again
    {
        std::lock_guard<std::mutex> g(queue->wake_lock);
    }
    queue->wake.notify_one();
}

void append_formatted(std::string* to, const char* format, va_list ap)
{
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (size_t(n) < sizeof small) {
        to->append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, ap);
    to->append(big.data(), size_t(n));
}

// Until the writer has written everything queued, or give_up_us.
bool wait_written(int64_t give_up_us)
{
    while (queue && queue->written.load(std::memory_order_acquire) != queue->queued.load(std::memory_order_acquire)) {
        const int64_t now = os_monotonic_us();
        if (now >= give_up_us) return false;
        os_sleep_until_us(now + 1000);
    }
    return true;
}

}  // namespace

void con_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text;
    append_formatted(&text, format, ap);
    va_end(ap);
    if (text.empty()) return;
    line_open = text.back() != '\n';
    if (captured_out)
        *captured_out += text;
    else
        enqueue(false, text.data(), text.size());
}

void diag_printf(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = "avrload: ";
    append_formatted(&text, format, ap);
    text += '\n';
    va_end(ap);
    if (before_diagnostic) before_diagnostic();  // the wire trace shares stderr: keep the two in order
    // Our own message goes on a line of its own, not behind a spinner.
    if (line_open) con_printf("\n");
    if (captured_err)
        *captured_err += text;
    else
        enqueue(true, text.data(), text.size());
}

void err_write(const char* text, unsigned long size)
{
    if (captured_err)
        captured_err->append(text, size);
    else
        enqueue(true, text, size);
}

bool console_line_open() { return line_open; }

void console_before_diagnostic(void (*flush)()) { before_diagnostic = flush; }

// At the end the port is released already: waiting for a slow console now
// holds up nothing but the shell prompt, as for any program.
void console_flush()
{
    if (!queue) return;
    wait_written(INT64_MAX);
    const uint64_t lost = queue->lost.exchange(0);
    if (lost == 0) return;
    char text[200];
    snprintf(text, sizeof text,
             "avrload: console output lost: %llu bytes that the console did not take in time were dropped, so as "
             "not to hold up the line\n",
             static_cast<unsigned long long>(lost));
    enqueue(true, text, strlen(text));
    wait_written(INT64_MAX);
}

void console_drain_for_signal() { wait_written(os_monotonic_us() + 500000); }

void console_capture(std::string* out, std::string* err)
{
    captured_out = out;
    captured_err = err;
    line_open = false;
}

void console_reset() { console_capture(nullptr, nullptr); }

STATE_RESET(RESET_PLATFORM, console_reset)
