#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Writes i2p_destinations.txt: fixed destinations with their I2P base64 text and .b32.i2p name,
computed with the standard library alone (hashlib, base64). Run once; the build never runs it.
Each line: <destination hex> <I2P base64> <name>."""

import base64
import hashlib
import os


def i2p_b64(data):
    return base64.b64encode(data).decode().translate(str.maketrans("+/", "-~"))


def name(data):
    return base64.b32encode(hashlib.sha256(data).digest()).decode().lower().rstrip("=") + ".b32.i2p"


DESTINATIONS = [
    bytes(387),                                                              # null certificate
    bytes((i * 7 + 3) % 256 for i in range(384)) + bytes([5, 0, 4, 0, 7, 0, 0]),  # key certificate
    bytes((i * 131 + 17) % 256 for i in range(385)) + bytes([0, 13]) + bytes(range(200, 213)),
    bytes([0xfb, 0xff, 0xbf]) * 129 + bytes([0, 0]),                          # "+" and "/" in base64
]

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "i2p_destinations.txt"), "w") as out:
    for d in DESTINATIONS:
        out.write("%s %s %s\n" % (d.hex(), i2p_b64(d), name(d)))
