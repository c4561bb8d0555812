#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Regtest wallets made offline, before a node starts, by the tarnwick-walletgen program.

The program is built with the unit tests (target tarnwick-walletgen) and lands beside
tarnwick-blockgen in the build tree's src/test/ directory; it is looked for at
`<directory of tarnwickd>/test/tarnwick-walletgen`, then beside the daemon itself; the environment
variable TARNWICK_WALLETGEN overrides both.

    from test_framework.walletgen import make_wallets
    files = make_wallets(self.binary, os.path.join(node.netdir, "wallets"), ["a", "b"])
    node.start(["-wallet=a", "-wallet=b"])
"""

import os
import subprocess


class WalletgenError(RuntimeError):
    """The program is missing or failed."""


def walletgen_binary(daemon):
    """Path of the wallet maker belonging to the given tarnwickd."""
    if os.environ.get("TARNWICK_WALLETGEN"):
        return os.environ["TARNWICK_WALLETGEN"]
    bindir = os.path.dirname(os.path.abspath(daemon))
    for candidate in (os.path.join(bindir, "test", "tarnwick-walletgen"), os.path.join(bindir, "tarnwick-walletgen")):
        if os.access(candidate, os.X_OK):
            return candidate
    raise WalletgenError(f"no tarnwick-walletgen beside {daemon} (build the target, or set TARNWICK_WALLETGEN)")


def make_wallets(daemon, walletdir, names, blank=False, keypool=1, mocktime=None, timeout=120):
    """Creates the wallets (descriptor wallets, `keypool` keys ahead, key times from `mocktime` when
    given) in walletdir; returns {name: wallet file}. The empty name makes walletdir/wallet.dat."""
    args = [walletgen_binary(daemon), f"-walletdir={os.path.abspath(walletdir)}", f"-keypool={int(keypool)}"]
    args += [f"-wallet={name}" for name in names]
    if blank:
        args.append("-blank")
    if mocktime is not None:
        args.append(f"-mocktime={int(mocktime)}")
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, check=False)
    if result.returncode != 0:
        raise WalletgenError(f"tarnwick-walletgen exited {result.returncode}: {result.stderr.strip()}")
    files = {}
    for line in result.stdout.splitlines():
        name, path = line.split("\t")
        files[name] = path
    if sorted(files) != sorted(names):
        raise WalletgenError(f"tarnwick-walletgen made {sorted(files)}, not {sorted(names)}")
    return files
