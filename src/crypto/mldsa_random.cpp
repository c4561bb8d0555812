/*
 * Keeps a thread-local cursor over a borrowed buffer. Installing sets pointer and count together,
 * and each served request advances one and lowers the other, so the buffer must stay alive until
 * it is removed.
 */
#include <crypto/mldsa_random.h>

#include <cstring>

namespace {
thread_local const uint8_t* g_preset_next{nullptr};
thread_local uint64_t g_preset_left{0};
} // namespace

void SetPresetRandomness(const uint8_t* data, uint64_t len)
{
    g_preset_next = data;
    g_preset_left = data == nullptr ? 0 : len;
}

uint64_t PresetRandomRemaining() { return g_preset_left; }

int PresetRandomBytes(uint8_t* out, size_t len)
{
    if (g_preset_next != nullptr && g_preset_left >= len) {
        if (len > 0) std::memcpy(out, g_preset_next, len);
        g_preset_next += len;
        g_preset_left -= len;
        return 0;
    }
    if (len > 0) std::memset(out, 0, len);
    return -1;
}
