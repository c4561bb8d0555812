#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The tests' port ranges: a range held by one test process, or with a port bound by anything else,
is stepped over by the next claim; closing the claim or killing its holder frees the range. Fixed
ports that a test needs (of a given kind, outside its range) are claimed the same way."""

import os
import subprocess
import sys

from test_framework.framework import (PORT_LOCK_FILE, PORT_SEEDS, TarnwickTestFramework, claim_fixed_port,
                                      claim_port_seed, listen_on, port_base_for)

HERE = os.path.dirname(os.path.abspath(__file__))
# A separate process claims from a seed: prints the seed it got, then holds it until its input ends.
CLAIMER = ("import sys; sys.path.insert(0, sys.argv[1]); "
           "from test_framework.framework import claim_port_seed; "
           "seed, held = claim_port_seed(int(sys.argv[2]), sys.argv[3]); print(seed, flush=True); sys.stdin.read()")
# The same for fixed ports: claims one of the comma-separated ports and prints it.
FIXED_CLAIMER = ("import sys; sys.path.insert(0, sys.argv[1]); "
                 "from test_framework.framework import claim_fixed_port; "
                 "port, held = claim_fixed_port([int(p) for p in sys.argv[2].split(',')], sys.argv[3]); "
                 "print(port, flush=True); sys.stdin.read()")


class PortClaimsTest(TarnwickTestFramework):
    num_nodes = 0

    def start_claimer(self, first, lock_file=None, code=CLAIMER):
        proc = subprocess.Popen([sys.executable, "-c", code, HERE, str(first), lock_file or self.lock_file],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        return proc, int(proc.stdout.readline())

    def claim_elsewhere(self, first, lock_file=None, code=CLAIMER):
        """The seed a separate process gets when it claims from `first` (its claim ends with it)."""
        proc, seed = self.start_claimer(first, lock_file, code)
        proc.communicate("")
        assert proc.returncode == 0, proc.returncode
        return seed

    def fixed_elsewhere(self, ports):
        """The fixed port a separate process gets when it claims one of `ports`."""
        return self.claim_elsewhere(",".join(map(str, ports)), self.tmpdir, FIXED_CLAIMER)

    def run_test(self):
        self.log("this test holds its own range in the machine-wide file while it runs")
        assert self.claim_elsewhere(self.portseed, PORT_LOCK_FILE) != self.portseed

        # A lock file of this test's own, so that no other test's claim takes part; the ranges tried
        # first are this test's own in the machine-wide file, so that no node of another test listens there.
        self.lock_file = os.path.join(self.tmpdir, "ports.lock")
        first = self.portseed
        assert 0 <= first < PORT_SEEDS

        self.log("a range held by one process is stepped over by another, and free once closed")
        seed, held = claim_port_seed(first, self.lock_file)
        assert seed == first, (seed, first)
        other = self.claim_elsewhere(first)
        assert other != first, other
        held.close()
        assert self.claim_elsewhere(first) == first

        self.log("a range with a port bound outside the claims is stepped over")
        with listen_on(port_base_for(first) + 5):
            assert self.claim_elsewhere(first) != first
        assert self.claim_elsewhere(first) == first

        self.log("the claim of a killed process ends with it")
        holder, seed = self.start_claimer(first)
        assert seed == first, seed
        assert self.claim_elsewhere(first) != first
        holder.kill()
        holder.wait()
        holder.stdin.close()
        holder.stdout.close()
        assert self.claim_elsewhere(first) == first

        self.fixed_ports(first)

    def fixed_ports(self, first):
        self.log("a fixed port held by one process, or bound by anything else, is stepped over")
        # Ports of this test's own range, where no node of another test listens.
        ports = [port_base_for(first) + 10, port_base_for(first) + 11]
        port, held = claim_fixed_port(ports, self.tmpdir)
        assert port == ports[0], port
        assert self.fixed_elsewhere(ports) == ports[1]
        # Also within one process, and closing a fixed claim leaves the claim of the range alone.
        other, also_held = claim_fixed_port(ports, self.tmpdir)
        assert other == ports[1], other
        try:
            claim_fixed_port(ports, self.tmpdir)
            raise AssertionError("a claim succeeded with every port held")
        except RuntimeError as e:
            assert "is free" in str(e), e
        held.close()
        also_held.close()
        assert self.claim_elsewhere(self.portseed, PORT_LOCK_FILE) != self.portseed
        assert self.fixed_elsewhere(ports) == ports[0]
        with listen_on(ports[0]):
            assert self.fixed_elsewhere(ports) == ports[1]
        assert self.fixed_elsewhere(ports) == ports[0]


if __name__ == "__main__":
    PortClaimsTest().main()
