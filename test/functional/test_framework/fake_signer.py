#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A fake external signer program for tests, standard library only.

The node runs it as the -signer command, with its own arguments appended:

    fake_signer.py --replies FILE [--log FILE] <the node's arguments>

for example "... enumerate", "... --fingerprint 00000001 --chain regtest displayaddress --desc D",
"... --fingerprint 00000001 --chain regtest getdescriptors --account 0" and
"... --stdin --fingerprint 00000001 --chain regtest" with "signtx <Base64 PSVT>" on standard input.

The action is the first word of the standard input with --stdin, else the first of the node's
arguments that is neither an option nor an option's value. FILE (read afresh on every run, so a test
may rewrite it between calls) is a JSON object of replies by action:

    {"enumerate": {"json": [{"fingerprint": "00000001", "model": "trezor"}]},
     "signtx": {"stdout": "not json\\n", "stderr": "device locked\\n", "exit": 3}}

A reply writes "json" as one line of JSON, or "stdout" as it stands, then "stderr", and exits with
"exit" (default 0). A reply {"shell": TEXT} instead becomes `sh -c TEXT` in place of this program,
with its id, once the input is read: a signer that never ends ("exec sleep 100000"), or one that
prints without bound. An action without a reply writes "fake signer: no reply for <action>" to
standard error and exits with status 2.

A "signtx" reply may instead be a device that signs what it is sent, with the keys of a root made from
a seed text (signer.ExtKey.from_seed), and answers {"psvt": <Base64>}:

    {"signtx": {"sign": {"seed": "device", "mode": "honest"}}}

"mode" is one of signer.sign_psvt's: "honest" (the default) adds signatures only; "pay_first_output_to"
(with "script" in hex) and "drop_change" change the transaction before signing it.

With --log, each run appends one line of JSON to the log, written at once: {"args": [the node's
arguments], "stdin": the standard input text, "pid": its process id}.
"""

import base64
import json
import os
import sys

# Options of the node's command lines that take a value.
VALUE_OPTIONS = {"--fingerprint", "--chain", "--desc", "--account"}


class FakeSignerFiles:
    """The fake signer set up in a directory for a test: the -signer option naming it, its replies
    (rewritten whole, atomically, so that a run meanwhile reads the old or the new ones) and its runs,
    read back from its log with the action of each."""

    def __init__(self, directory, python=sys.executable):
        self.replies_path = os.path.join(directory, "signer_replies.json")
        self.log_path = os.path.join(directory, "signer_calls.log")
        self.command = f"{python} {os.path.abspath(__file__)} --replies {self.replies_path} --log {self.log_path}"
        self.option = f"-signer={self.command}"

    def reply(self, replies):
        temporary = self.replies_path + ".new"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(replies, f)
        os.replace(temporary, self.replies_path)

    def runs(self):
        """Every run so far, in order: {"args", "stdin", "pid", "action"}."""
        try:
            with open(self.log_path, encoding="utf-8") as f:
                runs = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        for run in runs:
            run["action"] = fake_signer_action(run["args"], run["stdin"])
        return runs

    def command_line(self, run):
        """The command text the node ran for a logged run."""
        return " ".join([self.command] + run["args"])


def fake_signer_action(args, stdin_text):
    if "--stdin" in args:
        words = stdin_text.split()
        return words[0] if words else ""
    i = 0
    while i < len(args):
        if args[i] in VALUE_OPTIONS:
            i += 2
        elif args[i].startswith("--"):
            i += 1
        else:
            return args[i]
    return ""


def device_answer(device, stdin_text):
    """The Base64 PSVT the device signs from "signtx <Base64>"."""
    # The harness's modules sit beside this file; only a signing device needs them.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from test_framework import signer
    words = stdin_text.split()
    root = signer.ExtKey.from_seed(device["seed"])
    script = bytes.fromhex(device["script"]) if "script" in device else None
    signed = signer.sign_psvt(base64.b64decode(words[1], validate=True), root, device.get("mode", "honest"), script)
    return base64.b64encode(signed).decode()


def main():
    argv = sys.argv[1:]
    own = {}
    while argv and argv[0] in ("--replies", "--log"):
        if len(argv) < 2:
            sys.stderr.write(f"fake signer: {argv[0]} needs a value\n")
            return 2
        own[argv[0]] = argv[1]
        argv = argv[2:]
    stdin_text = sys.stdin.read() if not sys.stdin.closed else ""

    if "--log" in own:
        line = (json.dumps({"args": argv, "stdin": stdin_text, "pid": os.getpid()}) + "\n").encode()
        fd = os.open(own["--log"], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    replies = {}
    if "--replies" in own:
        with open(own["--replies"], encoding="utf-8") as f:
            replies = json.load(f)
    action = fake_signer_action(argv, stdin_text)
    reply = replies.get(action)
    if reply is None:
        sys.stderr.write(f"fake signer: no reply for {action}\n")
        return 2
    if "shell" in reply:
        os.execvp("sh", ["sh", "-c", reply["shell"]])
    if "sign" in reply:
        sys.stdout.write(json.dumps({"psvt": device_answer(reply["sign"], stdin_text)}) + "\n")
    elif "json" in reply:
        sys.stdout.write(json.dumps(reply["json"]) + "\n")
    else:
        sys.stdout.write(reply.get("stdout", ""))
    sys.stdout.flush()
    sys.stderr.write(reply.get("stderr", ""))
    sys.stderr.flush()
    return int(reply.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
