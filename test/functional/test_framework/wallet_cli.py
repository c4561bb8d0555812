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


def wallet_cli(node, wallet, method, *params):
    """("result", value) or ("error", (code, message)) of a call on the named wallet; arguments that
    are not strings go as JSON texts."""
    words = [f"-rpcwallet={wallet}", method] + [p if isinstance(p, str) else json.dumps(p) for p in params]
    out, err, status = node.cli(*words)
    if status != 0:
        head, _, message = err.partition("\nerror message:\n")
        assert head.startswith("error code: ") and message.endswith("\n"), (words, status, err)
        code = int(head[len("error code: "):])
        assert status == abs(code) % 256, (words, status, code)
        return "error", (code, message[:-1])
    assert err == "", (words, err)
    return "result", cli_result(out)
