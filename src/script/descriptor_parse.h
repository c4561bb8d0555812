#ifndef TARNWICK_SCRIPT_DESCRIPTOR_PARSE_H
#define TARNWICK_SCRIPT_DESCRIPTOR_PARSE_H

#include <script/descriptor_forms.h>
#include <script/descriptor_keys.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

/**
 * Reads one descriptor expression from the front of sp, standing in ctx, and leaves sp after it (the
 * caller decides what may follow). key_exp_index numbers the key expressions of the whole text: each
 * takes its value as its position and increases it by one. Private keys of the text go into out.
 * Gives one descriptor per multipath alternative, or none with the message in error; a failure
 * inside sh() or wsh(), or in a tr() leaf, leaves the inner message as it is, and text left inside
 * sh() or wsh() fails without writing one.
 */
std::vector<std::unique_ptr<DescriptorImpl>> ParseScript(uint32_t& key_exp_index, std::span<const char>& sp, ParseScriptContext ctx,
                                                         FlatSigningProvider& out, std::string& error);

/**
 * The most specific descriptor of script standing in ctx, or null when none fits there. Only at the
 * top does it end in addr() or raw(); sh() is followed only at the top, wsh() at the top and in sh(),
 * and taproot trees only at the top, so it nests at most three deep.
 */
std::unique_ptr<DescriptorImpl> InferFromScript(const CScript& script, ParseScriptContext ctx, const SigningProvider& provider);

#endif // TARNWICK_SCRIPT_DESCRIPTOR_PARSE_H
