#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A node starts on regtest, serves RPC with cookie authentication, stops cleanly and starts again.

Also: the pid file's content, the cookie's mode, the notification commands and what stop leaves behind.
"""

import os
import signal
import stat
import subprocess

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import NodeError, wait_until


class StartupShutdownTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        started = os.path.join(self.tmpdir, "started")
        stopped_a = os.path.join(self.tmpdir, "stopped_a")
        stopped_b = os.path.join(self.tmpdir, "stopped_b")

        self.log("start with notification commands")
        node.start_and_wait([f"-startupnotify=touch {started}", f"-shutdownnotify=touch {stopped_a}",
                             f"-shutdownnotify=touch {stopped_b}"])
        with open(node.pid_path, encoding="ascii") as f:
            assert f.read() == f"{node.process.pid}\n", "pid file holds the process id and a newline"
        mode = stat.S_IMODE(os.stat(node.cookie_path).st_mode)
        assert mode == 0o600, f"cookie mode {oct(mode)}"
        with open(node.cookie_path, encoding="utf-8") as f:
            user, password = f.read().split(":", 1)
        assert user == "__cookie__" and len(password) >= 32, "cookie holds the cookie user and a password"
        wait_until(lambda: os.path.exists(started), what="the -startupnotify marker")
        assert not os.path.exists(stopped_a), "no shutdown command before the stop"

        self.log("the first commands answer")
        help_text = node.rpc("help")
        for name in ("getrpcinfo", "help", "stop", "uptime"):
            assert name in help_text, f"help lists {name}"
        uptime = node.rpc("uptime")
        assert isinstance(uptime, int) and 0 <= uptime < 600, f"uptime {uptime}"
        info = node.rpc("getrpcinfo")
        assert info["logpath"] == os.path.join(node.netdir, "debug.log"), info
        assert [c["method"] for c in info["active_commands"]] == ["getrpcinfo"], info

        self.log("stop")
        assert node.stop() == "Tarnwick stopping"
        log = node.debug_log()
        assert "Shutdown: In progress..." in log and "Shutdown: done" in log, "both shutdown lines logged"
        assert log.index("Done loading") < log.index("Shutdown: In progress...")
        assert not os.path.exists(node.pid_path), "pid file removed"
        assert not os.path.exists(node.cookie_path), "cookie removed"
        assert os.path.exists(stopped_a) and os.path.exists(stopped_b), "every -shutdownnotify command ran"

        self.log("-nopid and -nologratelimit")
        node.start_and_wait(["-nopid", "-nologratelimit"])
        assert not os.path.exists(node.pid_path), "no pid file with -nopid"
        node.stop()
        log = node.debug_log()
        assert "Log rate limiting disabled" in log
        assert "Unable to remove PID file" not in log, "nothing to remove with -nopid"

        self.log("a relative -datadir works and is warned about once")
        rel = self.new_node(1)
        rel_args = [rel.binary, "-datadir=relative/dir", "-regtest", f"-port={rel.p2p_port}",
                    f"-rpcport={rel.rpc_port}", "-listen=0", "-printtoconsole=0"]
        rel_netdir = os.path.join(rel.datadir, "relative", "dir", "regtest")
        os.makedirs(os.path.join(rel.datadir, "relative", "dir"))
        proc = subprocess.Popen(rel_args, cwd=rel.datadir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        wait_until(lambda: os.path.exists(os.path.join(rel_netdir, ".cookie")) or proc.poll() is not None,
                   what="the relative node's cookie")
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0 and err == "", (proc.returncode, err)
        with open(os.path.join(rel_netdir, "debug.log"), encoding="utf-8") as f:
            rel_log = f.read()
        warning = ("Relative datadir option 'relative/dir' specified, which will be interpreted relative to the "
                   f"current working directory '{rel.datadir}'. This is fragile, because if tarnwickd is started")
        assert rel_log.count(warning) == 1, "one relative-datadir warning"
        assert "Relative datadir option" not in node.debug_log(), "none for an absolute -datadir"

        self.log("restart on the same directory")
        done_before = node.debug_log().count("Shutdown: done")
        node.start_and_wait()
        assert node.rpc("uptime") >= 0
        node.stop()
        if node.debug_log().count("Shutdown: done") != done_before + 1:
            raise NodeError("the restarted node completed its shutdown")


if __name__ == "__main__":
    StartupShutdownTest().main()
