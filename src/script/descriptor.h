#ifndef TARNWICK_SCRIPT_DESCRIPTOR_H
#define TARNWICK_SCRIPT_DESCRIPTOR_H

#include <script/script.h>

#include <memory>
#include <span>
#include <string>

class SigningProvider;

/** An output descriptor: a text that names an output script. */
class Descriptor
{
public:
    virtual ~Descriptor() = default;

    /** The descriptor's text followed by "#" and its checksum; compat writes hardened steps with "'". */
    virtual std::string ToString(bool compat_format = false) const = 0;
};

/**
 * The 8-character checksum of a descriptor text, or "" when the text holds a character outside the
 * descriptor character set.
 */
std::string ComputeDescriptorChecksum(std::span<const char> text);

/** text + "#" + its checksum. */
std::string AppendDescriptorChecksum(std::string_view text);

/**
 * The descriptor of an output script: pk() of a bare key, multi() of bare multisig, rawtr() of a
 * taproot output on a valid key, else addr() when the script has an address, else raw().
 * The provider is not consulted yet, so keys and scripts hidden behind hashes stay unknown.
 */
std::unique_ptr<Descriptor> InferDescriptorForScript(const CScript& script, const SigningProvider& provider);

#endif // TARNWICK_SCRIPT_DESCRIPTOR_H
