#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Calling a wallet's commands through tarnwick-cli, with the reply or the error as the client shows it."""

import json


def cli_result(out):
    """A reply as the client prints it: nothing for null, a string as it stands, else JSON."""
    if not out:
        return None
    try:
        return json.loads(out)
    except json.JSONDecodeError:
        assert out.endswith("\n"), out
        return out[:-1]


def cli_word(value):
    """A value as it is typed on the client's command line: strings as they stand, else JSON text."""
    return value if isinstance(value, str) else json.dumps(value)


def wallet_cli(node, wallet, method, *params, named=None, options=(), stdin=None):
    """("result", value) or ("error", (code, message)) of a call on the named wallet (None: no
    -rpcwallet); positional params, or named ones with -named; extra client options before the method;
    text on the client's standard input."""
    words = list(options)
    if wallet is not None:
        words.append(f"-rpcwallet={wallet}")
    if named is not None:
        words += ["-named", method] + [f"{k}={cli_word(v)}" for k, v in named.items()]
    else:
        words += [method] + [cli_word(p) for p in params]
    out, err, status = node.cli(*words, stdin=stdin)
    if status != 0:
        head, _, message = err.partition("\nerror message:\n")
        assert head.startswith("error code: ") and message.endswith("\n"), (words, status, err)
        code = int(head[len("error code: "):])
        assert status == abs(code) % 256, (words, status, code)
        return "error", (code, message[:-1])
    assert err == "", (words, err)
    return "result", cli_result(out)


def expect_result(outcome):
    kind, value = outcome
    assert kind == "result", outcome
    return value


def expect_error(outcome, code, message):
    assert outcome == ("error", (code, message)), (outcome, code, message)


def first_receiving_addresses(node, wallet):
    """(kind, address) of the first receiving address of each default descriptor of the wallet's active
    extended key, derived by the node from that key's private form (the wallet must be unlocked)."""
    keys = expect_result(wallet_cli(node, wallet, "gethdkeys", named={"active_only": True, "private": True}))
    assert len(keys) == 1, keys
    xprv = keys[0]["xprv"]
    addresses = []
    for kind, form, purpose in (("bech32", "wpkh", 84), ("mldsa44", "mldsa", 44), ("mldsa87", "mldsa87", 87)):
        text = f"{form}({xprv}/{purpose}h/1h/0h/0/*)"
        checksum = node.rpc("getdescriptorinfo", text)["checksum"]
        addresses.append((kind, node.rpc("deriveaddresses", f"{text}#{checksum}", [0, 0])[0]))
    return addresses
