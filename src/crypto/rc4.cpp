/*
 * Derives a 256-byte permutation from the key in the constructor, which Keystream then keeps
 * permuting, so successive calls continue one key stream.
 */
#include <crypto/rc4.h>

#include <cstdlib>
#include <utility>

RC4::RC4(std::span<const uint8_t> key)
{
    if (key.empty() || key.size() > 256) std::abort();
    for (int i = 0; i < 256; ++i) m_state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < 256; ++i) {
        j = static_cast<uint8_t>(j + m_state[i] + key[i % key.size()]);
        std::swap(m_state[i], m_state[j]);
    }
}

void RC4::Keystream(std::span<uint8_t> out)
{
    for (uint8_t& b : out) {
        // The index wraps from 255 to 0 through the uint8_t cast.
        m_i = static_cast<uint8_t>(m_i + 1);
        m_j = static_cast<uint8_t>(m_j + m_state[m_i]);
        std::swap(m_state[m_i], m_state[m_j]);
        b = m_state[static_cast<uint8_t>(m_state[m_i] + m_state[m_j])];
    }
}
