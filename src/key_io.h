#ifndef TARNWICK_KEY_IO_H
#define TARNWICK_KEY_IO_H

#include <addresstype.h>
#include <key.h>
#include <pubkey.h>

#include <string>
#include <vector>

class CChainParams;

// Text forms of addresses, private keys and extended keys, bound to the selected network unless
// parameters are passed.

/** The private key in import format; the key must be valid. */
std::string EncodeSecret(const CKey& key);
/** The private key of an import-format text of the selected network; invalid otherwise. */
CKey DecodeSecret(const std::string& str);

std::string EncodeExtendedKey(const CExtKey& key);
/** Invalid (default) unless the text is an extended private key of the selected network. */
CExtKey DecodeExtendedKey(const std::string& str);
std::string EncodeExtendedPubKey(const CExtPubKey& key);
/** Invalid (default) unless the text is an extended public key of the selected network. */
CExtPubKey DecodeExtendedPubKey(const std::string& str);

/** The address text of the destination; empty for a destination without one. */
std::string EncodeAddress(const CTxDestination& dest);

/**
 * Decodes an address of the given network. On failure returns an empty CNoDestination and sets
 * error_msg; for a mistyped Bech32 text the positions of the wrong characters replace the content
 * of error_locations when it is given.
 */
CTxDestination DecodeAddressDetailed(const std::string& str, const CChainParams& params, std::string& error_msg,
                                     std::vector<int>* error_locations = nullptr);
/** The same for the selected network. */
CTxDestination DecodeAddressWithError(const std::string& str, std::string& error_msg,
                                      std::vector<int>* error_locations = nullptr);
CTxDestination DecodeAddress(const std::string& str);

bool IsValidAddressForChain(const std::string& str, const CChainParams& params);
bool IsValidAddress(const std::string& str);

#endif // TARNWICK_KEY_IO_H
