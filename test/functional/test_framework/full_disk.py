#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A small tmpfs that a test fills up, so that the node's writes below it fail as on a full disk.
Mounting needs the right to mount; where the machine refuses, the caller falls back or says so."""

import errno
import os
import subprocess


def mount_tmpfs(path, size, log):
    """Mounts a tmpfs of `size` (as mount's size= option takes it: "2m") on path, creating the
    directory; False, with the reason logged, when the machine refuses."""
    os.makedirs(path, exist_ok=True)
    try:
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], capture_output=True, text=True)
    except OSError as e:
        log(f"no tmpfs: {e}")
        return False
    if done.returncode != 0:
        log(f"no tmpfs: {done.stderr.strip() or done.returncode}")
        return False
    return True


def unmount(path):
    subprocess.run(["umount", path], check=False)


def fill(path):
    """Fills the filesystem at path up to the last byte it gives; the path of the filler file, whose
    removal gives the space back."""
    filler = os.path.join(path, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
    finally:
        os.close(fd)
    return filler
