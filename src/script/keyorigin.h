#ifndef TARNWICK_SCRIPT_KEYORIGIN_H
#define TARNWICK_SCRIPT_KEYORIGIN_H

#include <util/keypath.h>

#include <cstring>

/** Where a key comes from: the fingerprint of the key its derivation starts at, and the steps taken from it. */
struct KeyOriginInfo {
    /** First 4 bytes of the starting key's key id. */
    unsigned char fingerprint[4]{};
    /** Child numbers in derivation order; bit 31 marks a hardened step. */
    KeyPath path;

    friend bool operator==(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        return std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)) == 0 && a.path == b.path;
    }
};

#endif // TARNWICK_SCRIPT_KEYORIGIN_H
