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
import sys


class WalletgenError(RuntimeError):
    """The program is missing or failed."""


def walletgen_binary(daemon, program="tarnwick-walletgen", variable="TARNWICK_WALLETGEN"):
    """Path of the wallet maker (or of another test program built with it) belonging to the given
    tarnwickd; the environment variable overrides it."""
    if os.environ.get(variable):
        return os.environ[variable]
    bindir = os.path.dirname(os.path.abspath(daemon))
    for candidate in (os.path.join(bindir, "test", program), os.path.join(bindir, program)):
        if os.access(candidate, os.X_OK):
            return candidate
    raise WalletgenError(f"no {program} beside {daemon} (build the target, or set {variable})")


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


LEGACY_WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "src", "test", "util",
                             "legacy_wallet_writer.py")


def make_legacy_wallet(daemon, path, side_scripts=False, passphrase=None, timeout=120):
    """Writes a legacy HD wallet file at path (tarnwick-legacywalletgen; the variable
    TARNWICK_LEGACYWALLETGEN overrides its place): with side_scripts it also watches a script without
    its key and can solve one it does not watch; with a passphrase it is encrypted."""
    args = [walletgen_binary(daemon, "tarnwick-legacywalletgen", "TARNWICK_LEGACYWALLETGEN"), f"-out={path}",
            f"-writer={LEGACY_WRITER}", f"-python={sys.executable}"]
    if side_scripts:
        args.append("-side-scripts")
    if passphrase is not None:
        args.append(f"-passphrase={passphrase}")
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, check=False)
    if result.returncode != 0:
        raise WalletgenError(f"tarnwick-legacywalletgen exited {result.returncode}: {result.stderr.strip()}")
