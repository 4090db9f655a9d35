// The keyboard: keys from the terminal (through the OS's keyboard file), or
// keys that a test scripts in virtual time.
#include "platform/keyboard.h"

#include "platform/clock.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/state_resets.h"
#include "platform/test_hooks.h"

#include <map>

namespace {

int pending_key = -1;
bool input_ended = false;  // no key can come any more (end of file, no stdin)

bool script_keys = false;
std::multimap<int64_t, int> scripted;

// One byte if one comes within wait_ms (-1: wait for it), else -1.
int next_byte(int wait_ms)
{
    if (input_ended) return -1;
    const int b = os_key_byte(wait_ms);
    if (b == OS_KEY_ENDED) input_ended = true;
    return b < 0 ? -1 : b;
}

}  // namespace

// Keys come only from a terminal: a pipe or a file on stdin belongs to the
// script around us (the next line of a while-read loop), never to avrload.
int key_waiting()
{
    if (script_keys) return !scripted.empty() && scripted.begin()->first <= clock_now_us();
    if (pending_key >= 0) return 1;
    if (input_ended || !os_key_terminal()) return 0;  // no key will ever come
    os_key_raw();
    pending_key = next_byte(0);
    return pending_key >= 0;
}

int key_read()
{
    if (script_keys) {
        if (scripted.empty()) return -1;
        auto first = scripted.begin();
        clock_sleep_until(first->first);
        const int key = first->second;
        scripted.erase(first);
        return key;
    }
    if (pending_key >= 0) {
        const int key = pending_key;
        pending_key = -1;
        return key;
    }
    if (!os_key_terminal()) return -1;
    os_key_raw();
    int key = -1;
    while (key < 0 && !input_ended) key = next_byte(-1);
    return key;
}

intptr_t key_wait_handle()
{
    if (script_keys || input_ended || pending_key >= 0 || !os_key_terminal()) return -1;
    return os_key_handle();
}

void key_release() { os_key_restore(); }

void keys_script_reset() { scripted.clear(); }

void keys_script_press(int64_t at_us, int key) { scripted.emplace(at_us, key); }

void keys_use_script(bool on)
{
    script_keys = on;
    pending_key = -1;
    input_ended = false;
}

void keyboard_reset()
{
    keys_use_script(false);
    keys_script_reset();
}

STATE_RESET(RESET_PLATFORM, keyboard_reset)
