#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""SIGTERM and SIGINT end the node cleanly (status 0) at every stage once the handlers are installed."""

import os
import signal

from test_framework.framework import TarnwickTestFramework
from test_framework.test_node import wait_until


class SignalsTest(TarnwickTestFramework):
    def run_test(self):
        node = self.nodes[0]
        # The handlers exist before the pid file: a signal sent once it is there is handled.
        stages = [
            ("pid file written", lambda: wait_until(lambda: os.path.exists(node.pid_path), what="the pid file")),
            ("servers starting", lambda: wait_until(lambda: os.path.exists(node.cookie_path), what="the cookie")),
            ("serving", node.wait_for_rpc),
        ]
        for signum in (signal.SIGTERM, signal.SIGINT):
            for stage, reach in stages:
                self.log(f"{signal.Signals(signum).name} when {stage}")
                node.start()
                reach()
                node.send_signal(signum)
                node.wait_for_exit(0)
                assert not os.path.exists(node.pid_path), f"{stage}: pid file removed"
                assert not os.path.exists(node.cookie_path), f"{stage}: cookie removed"
                assert node.debug_log().rstrip().endswith("Shutdown: done"), f"{stage}: shutdown completed last"

        self.log("SIGHUP only reopens the log")
        node.start_and_wait()
        os.rename(node.debug_log_path, node.debug_log_path + ".old")
        node.send_signal(signal.SIGHUP)
        node.rpc("uptime")
        node.stop()
        assert "Shutdown: done" in node.debug_log(), "a new debug.log was opened after SIGHUP"


if __name__ == "__main__":
    SignalsTest().main()
