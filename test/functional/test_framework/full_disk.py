#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Writes of a node that fail as on a full disk: a small tmpfs, filled up, where the machine allows the
mount; otherwise a file-size limit put on the node's process."""

import errno
import os
import resource
import signal
import subprocess

from test_framework.framework import TarnwickTestFramework

FILLER = "filler"


def ignore_file_size_signal():
    """In the node's process before it starts: a write past the file-size limit then fails (EFBIG)
    instead of killing the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def fill(directory, free_kib=0):
    """Fills the filesystem at directory until about free_kib KiB are left (by default up to the last
    byte it gives); the filler file's path, whose removal gives the space back."""
    path = os.path.join(directory, FILLER)
    stat = os.statvfs(directory)
    size = stat.f_bavail * stat.f_frsize - 1024 * free_kib if free_kib else None
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        written = 0
        for chunk in (1 << 20, 4096, 1):
            block = b"\0" * chunk
            try:
                while size is None or written < size:
                    written += os.write(fd, block if size is None else block[:min(chunk, size - written)])
            except OSError as e:
                assert e.errno == errno.ENOSPC, e
            if size is not None:
                break
    finally:
        os.close(fd)
    return path


def limit_file_size(pid, limit):
    """Every write of the process pid that would reach past limit bytes in a file fails (EFBIG)."""
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))


def lift_file_size_limit(pid):
    resource.prlimit(pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


class FullDiskTestFramework(TarnwickTestFramework):
    """A test that fails writes: --file-size-limit asks for the limit even where a mount is allowed; the
    tmpfs mounts it makes are unmounted when the test ends."""
    #: The tmpfs mounts made, in order.
    mounts = ()

    @property
    def mounted(self):
        """The first tmpfs mounted, or None."""
        return self.mounts[0] if self.mounts else None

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
        self.mounts = [*self.mounts, path]
        return True

    def wallet_dir_args(self, size="32m"):
        """Makes <tmpdir>/wallets the wallets directory, a tmpfs of size where the machine allows the
        mount (the mode in use is logged); the node arguments that use it, without a debug log file
        under the file-size limit (a growing log would pass the limit)."""
        self.walletdir = os.path.join(self.tmpdir, "wallets")
        os.makedirs(self.walletdir, exist_ok=True)
        use_tmpfs = self.mount_tmpfs(self.walletdir, size)
        self.log(f"writes fail through a {'tmpfs' if use_tmpfs else 'file-size limit'}")
        return [f"-walletdir={self.walletdir}"] + ([] if self.mounted else ["-nodebuglogfile"])

    def start_for_faults(self, node, args):
        """Starts the node so that the file-size limit fails its writes rather than killing it."""
        node.start(args, preexec_fn=None if self.mounted else ignore_file_size_signal)
        node.wait_for_rpc()

    def failing_writes(self, node, new_file_kib=None, grow_kib=None, grown_file=None):
        """A context in which the node's writes fail beyond about new_file_kib KiB in new files, or
        beyond grow_kib KiB more than grown_file holds now: the mounted tmpfs is filled up to that room,
        else the file-size limit is put on the node's process at that size."""
        test = self

        class Failing:
            def __enter__(self):
                room_kib = new_file_kib if new_file_kib is not None else grow_kib
                if test.mounted:
                    fill(test.mounted, room_kib)
                else:
                    base = 0 if grown_file is None else os.path.getsize(grown_file)
                    limit_file_size(node.process.pid, base + 1024 * room_kib)

            def __exit__(self, *exc):
                if test.mounted:
                    os.remove(os.path.join(test.mounted, FILLER))
                else:
                    lift_file_size_limit(node.process.pid)
                return False

        return Failing()

    def cleanup(self):
        super().cleanup()
        for path in self.mounts:
            subprocess.run(["umount", path], check=False)
        self.mounts = ()
