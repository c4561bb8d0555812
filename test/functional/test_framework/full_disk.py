#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Writes of a node that fail as on a full disk: a small tmpfs where the machine allows the mount,
else a file-size limit put on the node's process."""

import os
import signal
import subprocess

from test_framework.framework import TarnwickTestFramework


def ignore_file_size_signal():
    """In the node's process before it starts: a write past the file-size limit then fails (EFBIG)
    instead of killing the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


class FullDiskTestFramework(TarnwickTestFramework):
    """A test that fails writes: --file-size-limit asks for the limit even where a mount is allowed; a
    tmpfs it mounts is unmounted when the test ends."""
    #: The tmpfs mounted, while it is.
    mounted = None

    def add_options(self, parser):
        super().add_options(parser)
        parser.add_argument("--file-size-limit", action="store_true",
                            help="fail the writes through the file-size limit even where a mount is allowed")

    def mount_tmpfs(self, path, size):
        """Mounts a tmpfs of size (as mount takes it: "128m") on path, made when missing, unless the
        option asks for the limit (path is then left alone); False, logged, when the machine refuses."""
        if self.options.file_size_limit:
            return False
        os.makedirs(path, exist_ok=True)
        try:
            done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                                  capture_output=True, text=True)
        except OSError as e:
            self.log(f"no tmpfs: {e}")
            return False
        if done.returncode != 0:
            self.log(f"no tmpfs: {done.stderr.strip() or done.returncode}")
            return False
        self.mounted = path
        return True

    def cleanup(self):
        super().cleanup()
        if self.mounted:
            subprocess.run(["umount", self.mounted], check=False)
            self.mounted = None
