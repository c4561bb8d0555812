#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Regtest chains for functional tests, mined by the tarnwick-blockgen program.

The program is built with the unit tests (target tarnwick-blockgen) and lands in the build tree's
src/test/ directory, beside test_tarnwick, while the daemon lands in src/. So it is looked for at
`<directory of tarnwickd>/test/tarnwick-blockgen`, then beside the daemon itself; the environment
variable TARNWICK_BLOCKGEN overrides both.

    from test_framework.blockgen import generate_blocks, write_datadir, blockgen_binary
    blocks = generate_blocks(self.binary, os.path.join(self.tmpdir, "chain.dat"), 50)
    node.start(["-loadblock=" + blocks.path])
    blocks.tip_hash, blocks.tip_height, blocks.hashes[h - 1], blocks.heights

Block times are fixed by the options (no clock is read), so the same arguments give the same file
and the same hashes: a test may generate its chain once and reuse it for every case.
"""

import os
import subprocess
from dataclasses import dataclass, field

# Regtest blocks are 720 seconds apart.
DEFAULT_SPACING = 720


class BlockgenError(RuntimeError):
    """The generator is missing or failed."""


def blockgen_binary(daemon):
    """Path of the generator belonging to the given tarnwickd."""
    if os.environ.get("TARNWICK_BLOCKGEN"):
        return os.environ["TARNWICK_BLOCKGEN"]
    bindir = os.path.dirname(os.path.abspath(daemon))
    for candidate in (os.path.join(bindir, "test", "tarnwick-blockgen"), os.path.join(bindir, "tarnwick-blockgen")):
        if os.access(candidate, os.X_OK):
            return candidate
    raise BlockgenError(f"no tarnwick-blockgen beside {daemon} (build the target, or set TARNWICK_BLOCKGEN)")


@dataclass
class GeneratedChain:
    """What one run produced: the -loadblock file (None when only a data directory was written) and
    the blocks above genesis, in height order."""

    path: str
    heights: list = field(default_factory=list)
    hashes: list = field(default_factory=list)

    @property
    def tip_height(self):
        return self.heights[-1] if self.heights else 0

    @property
    def tip_hash(self):
        return self.hashes[-1] if self.hashes else None


def run_blockgen(daemon, count, out=None, datadir=None, kinds="mix", start_time=None, spacing=DEFAULT_SPACING,
                 payout=None, timeout=600, txs=0):
    """Runs the generator; returns a GeneratedChain.

    count:      blocks to mine above genesis
    out:        -loadblock file to write (replaced)
    datadir:    a node's -datadir: the blocks are mined into its regtest/ directory, which must not
                hold blocks yet
    kinds:      "mix" (height % 4), one work kind 0..3, or digits 0..3 that heights cycle through
    start_time: header time of the first block (default: genesis time + spacing); a test that needs a
                chain out of initial download passes a time close to now, e.g.
                int(time.time()) - count * spacing
    payout:     coinbase output script as hex
    txs:        signed spends per block once coinbases mature; the coinbases then pay the key-hash
                output of private key 1 (MINING_ADDRESS, signer.Key.from_int(1)) and payout must be None
    """
    if out is None and datadir is None:
        raise ValueError("give out, datadir or both")
    args = [blockgen_binary(daemon), f"-count={int(count)}", f"-kinds={kinds}", f"-spacing={int(spacing)}"]
    if out is not None:
        args.append(f"-out={out}")
    if datadir is not None:
        args.append(f"-datadir={datadir}")
    if start_time is not None:
        args.append(f"-time={int(start_time)}")
    if payout is not None:
        args.append(f"-payout={payout}")
    if txs:
        args.append(f"-txs={int(txs)}")
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, check=False)
    if result.returncode != 0:
        raise BlockgenError(f"tarnwick-blockgen exited {result.returncode}: {result.stderr.strip()}")
    chain = GeneratedChain(path=out)
    for line in result.stdout.splitlines():
        height, block_hash = line.split()
        chain.heights.append(int(height))
        chain.hashes.append(block_hash)
    if len(chain.hashes) != int(count):
        raise BlockgenError(f"tarnwick-blockgen reported {len(chain.hashes)} blocks, not {count}")
    return chain


def generate_blocks(daemon, out, count, **kwargs):
    """Writes count blocks above genesis to the -loadblock file out."""
    return run_blockgen(daemon, count, out=out, **kwargs)


def write_datadir(daemon, datadir, count, **kwargs):
    """Mines count blocks into the data directory datadir (a node's -datadir, not yet running)."""
    return run_blockgen(daemon, count, datadir=datadir, **kwargs)
