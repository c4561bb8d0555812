#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Bad peer files at start-up: a peers.dat with a flipped byte or from another network stops start-up
with the corrupt-file error; one of an unsupported format is set aside as peers.dat.bak; a garbage
banlist.json is recreated, a directory in its place stops start-up naming it; a corrupt anchors.dat
is dropped; a node killed with SIGKILL while its periodic dumps run restarts with files it can read."""

import hashlib
import json
import os
import random
import threading
import time

from test_framework.framework import TarnwickTestFramework
from test_framework.p2p import MAINNET_MAGIC, REGTEST_MAGIC
from test_framework.test_node import RPCError, wait_until

BUGREPORT = "https://tarnwick.invalid/issues"
# peers.dat: message start (4), format byte, compatibility byte (format + 32), ..., double SHA-256 (32).
COMPAT_OFFSET = 5


def corrupt_peers_error(path, reason):
    return (f"Error: Invalid or corrupt peers.dat ({reason}). If you believe this is a bug, please report it "
            f"to {BUGREPORT}. As a workaround, you can move the file (\"{path}\") out of the way (rename, move, "
            f"or delete) to have a new one created on the next start.\n")


def rehash(body):
    """A hashed file's bytes: the message start and payload followed by their double SHA-256."""
    return body + hashlib.sha256(hashlib.sha256(body).digest()).digest()


class HostileFilesTest(TarnwickTestFramework):
    num_nodes = 1

    def path(self, name):
        return os.path.join(self.nodes[0].netdir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def start(self, args=()):
        node = self.nodes[0]
        offset = len(node.debug_log())
        node.start_and_wait(list(args))
        return offset

    def log_since(self, offset):
        return self.nodes[0].debug_log()[offset:]

    def run_test(self):
        node = self.nodes[0]
        self.log("a first start writes peers.dat; a clean stop writes the ban list")
        self.start()
        for i in range(20):
            node.rpc("addpeeraddress", f"20.{i + 1}.0.1", 8333)
        node.rpc("setban", "20.200.0.0/16", "add")
        node.stop()
        good_peers = self.read("peers.dat")
        assert good_peers[:4] == REGTEST_MAGIC

        self.log("peers.dat with its last byte flipped: the corrupt-file error, exit 1")
        flipped = bytearray(good_peers)
        flipped[-1] ^= 0x01
        self.write("peers.dat", bytes(flipped))
        node.assert_start_fails(corrupt_peers_error(self.path("peers.dat"), "Checksum mismatch, data corrupted"))
        assert self.read("peers.dat") == bytes(flipped), "the bad file is left for the user"

        self.log("peers.dat of another network: the corrupt-file error naming the magic number, exit 1")
        self.write("peers.dat", rehash(MAINNET_MAGIC + good_peers[4:-32]))
        node.assert_start_fails(corrupt_peers_error(self.path("peers.dat"), "Invalid network magic number"))

        self.log("peers.dat of an unsupported format: moved to peers.dat.bak, a new one written, start")
        unsupported = bytearray(good_peers[:-32])
        unsupported[COMPAT_OFFSET] = 32 + 5
        unsupported = rehash(bytes(unsupported))
        self.write("peers.dat", unsupported)
        offset = self.start()
        assert self.read("peers.dat.bak") == unsupported
        assert "Creating new peers.dat because the file version was not compatible" in self.log_since(offset)
        assert node.rpc("getaddrmaninfo")["all_networks"]["total"] == 0
        node.stop()
        assert self.read("peers.dat")[:4] == REGTEST_MAGIC

        self.log("a garbage banlist.json: recreated, start, the file rewritten")
        self.write("banlist.json", b"\x00{not json at all")
        offset = self.start()
        assert "Recreating the banlist database" in self.log_since(offset)
        with open(self.path("banlist.json"), encoding="utf-8") as f:
            json.load(f)
        assert node.rpc("listbanned") == []
        node.stop()

        self.log("a directory in place of banlist.json: it can be neither read nor replaced, exit 1")
        os.remove(self.path("banlist.json"))
        os.makedirs(os.path.join(self.path("banlist.json"), "inside"))
        path = self.path("banlist.json")
        node.assert_start_fails(f"Error: The ban list file {path} can be neither read (Failed reading settings file {path}: "
                                "Is a directory) nor written. Move it out of the way and start again.\n")
        assert os.path.isdir(os.path.join(path, "inside")), "the directory is left for the user"
        os.rmdir(os.path.join(path, "inside"))
        os.rmdir(path)

        self.log("a corrupt anchors.dat: start, the file gone")
        self.write("anchors.dat", REGTEST_MAGIC + os.urandom(40))
        offset = self.start()
        wait_until(lambda: not os.path.exists(self.path("anchors.dat")), node.timeout, "anchors.dat deleted")
        node.stop()

        self.log("SIGKILL while the periodic dumps run: the restart reads every file")
        rng = random.Random(114)
        for attempt in range(3):
            offset = self.start()
            for i in range(50):
                node.rpc("addpeeraddress", f"30.{attempt}.{i}.1", 8333)
            node.rpc("setban", f"40.{attempt}.0.0/16", "add")
            # The peer and ban dumps are due every 15 minutes of the scheduler's clock.
            dumper = threading.Thread(target=self.forward_scheduler, daemon=True)
            dumper.start()
            time.sleep(rng.uniform(0, 0.02))
            node.kill()  # SIGKILL
            dumper.join(10)
            offset = self.start()
            log = self.log_since(offset)
            assert "Loaded " in log and "addresses from peers.dat" in log, log
            assert "Recreating the banlist database" not in log
            assert "Invalid or corrupt" not in log
            # Each ban is written when it is set: every one set before a kill is read back.
            banned = {entry["address"] for entry in node.rpc("listbanned")}
            assert all(f"40.{n}.0.0/16" in banned for n in range(attempt + 1)), banned
            node.stop()

    def forward_scheduler(self):
        try:
            self.nodes[0].rpc("mockscheduler", 900, timeout=5)
        except (RPCError, OSError, ConnectionError, Exception):
            pass  # killed mid-call


if __name__ == "__main__":
    HostileFilesTest().main()
