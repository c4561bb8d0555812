#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""A node starts on regtest, serves RPC with cookie authentication, stops cleanly and starts again.

Also: the pid file's content, the cookie's mode, the notification commands and what stop leaves behind.
"""

import os
import stat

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

        self.log("restart on the same directory")
        node.start_and_wait()
        assert node.rpc("uptime") >= 0
        node.stop()
        if node.debug_log().count("Shutdown: done") != 2:
            raise NodeError("two runs, two completed shutdowns")


if __name__ == "__main__":
    StartupShutdownTest().main()
