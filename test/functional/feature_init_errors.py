#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Start-ups that must fail: the exact line on standard error, status 1, and nothing left running.

Also -help and -version, which answer and exit 0 without starting anything.
"""

import os

from test_framework.framework import TarnwickTestFramework


class InitErrorsTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        node = self.nodes[0]
        missing_dir = os.path.join(self.tmpdir, "no_such_dir")
        pid_in_missing = os.path.join(missing_dir, "x.pid")
        cases = [
            (["foo"], "Error: Command line contains unexpected token 'foo', see tarnwickd -h for a list of options.\n"),
            # A value written as a word of its own does not begin with "-" either.
            (["-maxuploadtarget", "5"],
             "Error: Command line contains unexpected token '5', see tarnwickd -h for a list of options.\n"),
            (["-maxuploadtarget=abc"], "Error: Unable to parse -maxuploadtarget: 'abc'\n"),
            (["-maxuploadtarget="], "Error: Unable to parse -maxuploadtarget: ''\n"),
            ([f"-pid={pid_in_missing}"],
             f"Error: Unable to create the PID file '{pid_in_missing}': No such file or directory (2)\n"),
            (["-consensusrules=RDTS"], "Error: Unknown rule specified in -consensusrules: RDTS\n"),
            (["-dustdynamic=foo"], "Error: Invalid mode for dustdynamic: \"foo\"\n"),
        ]
        for args, expected in cases:
            self.log(f"bad start {args}")
            node.assert_start_fails(expected, args)
            assert not os.path.exists(node.pid_path), f"{args}: no pid file left"

        self.log("out-of-range start-up values name the option and the range")
        value_cases = [
            (["-mocktime=-1"], "Error: Invalid value for -mocktime: -1 (allowed: 0 to 9223372036)\n"),
            (["-mocktime=9223372036854775807"],
             "Error: Invalid value for -mocktime: 9223372036854775807 (allowed: 0 to 9223372036)\n"),
            (["-dbcache=99999999999999"], "Error: Invalid value for -dbcache: 99999999999999 (allowed: at most 549755813887 MiB)\n"),
        ]
        for args, expected in value_cases:
            node.assert_start_fails(expected, args)

        self.log("settings.json: values it holds and the file itself name the setting and the file")
        settings = os.path.join(node.netdir, "settings.json")
        os.makedirs(node.netdir, exist_ok=True)
        for text, expected in [
            ('{"dbcache": 99999999999999999999}',
             f"Error: Invalid value for dbcache in settings file {settings}: 99999999999999999999 (JSON integer out of range)\n"),
            ('{"dbcache": 1.5}', f"Error: Invalid value for dbcache in settings file {settings}: 1.5 (JSON integer out of range)\n"),
            ('{"mocktime": -1}', "Error: Invalid value for -mocktime: -1 (allowed: 0 to 9223372036)\n"),
        ]:
            with open(settings, "w", encoding="utf-8") as f:
                f.write(text)
            node.assert_start_fails(expected)
        os.remove(settings)
        os.mkdir(settings)
        node.assert_start_fails(f"Error: Settings file could not be read:\\x0a- Failed reading settings file {settings}: Is a directory\n")
        os.rmdir(settings)

        self.log("-maxuploadtarget fails before the pid file is written")
        node.assert_start_fails("Error: Unable to parse -maxuploadtarget: 'x'\n", ["-maxuploadtarget=x"])
        assert "Unable to create the PID file" not in node.debug_log()

        self.log("-version and -help answer and exit 0")
        status, out, err = node.run_to_exit(["-version"])
        assert status == 0 and err == "", (status, err)
        assert out.startswith("Tarnwick daemon version v29.6.1"), out[:80]
        assert all(len(line) <= 79 for line in out.splitlines()), "licence wrapped at 79 columns"
        status, out, err = node.run_to_exit(["-help"])
        assert status == 0 and err == "", (status, err)
        assert out.startswith("Tarnwick daemon version v"), out[:80]
        assert "\n\nThe Tarnwick daemon (tarnwickd) is a headless program" in out
        assert "\nUsage: tarnwickd [options]\n\n" in out and "-maxuploadtarget=<n>" in out
        assert not os.path.exists(os.path.join(node.netdir, ".lock")) or not os.path.exists(node.pid_path)

        self.log("a second node on a locked directory")
        node.start_and_wait()
        other = self.nodes[1]
        lock_args = [f"-datadir={node.datadir}", "-regtest", f"-rpcport={other.rpc_port}", f"-port={other.p2p_port}",
                     "-listen=0", "-printtoconsole=0"]
        status, _, err = other.run_to_exit(args_override=[other.binary] + lock_args)
        assert err == (f"Error: Cannot obtain a lock on directory {node.netdir}. "
                       "Tarnwick is probably already running.\n"), err
        assert status == 1, status
        # Even in the background: the probe fails before any fork.
        status, out, err = other.run_to_exit(args_override=[other.binary] + lock_args + ["-daemonwait"])
        assert status == 1 and out == "" and "Cannot obtain a lock on directory" in err, (status, out, err)
        self.log("a second node whose RPC port is taken")
        other.assert_start_fails("Error: Unable to start HTTP server. See debug log for details.\n",
                                 [f"-rpcport={node.rpc_port}"])
        assert other.debug_log().rstrip().endswith("Shutdown: done"), "shut down after the failed server start"
        assert not os.path.exists(other.cookie_path) and not os.path.exists(other.pid_path)
        assert node.rpc("uptime") >= 0, "the first node still serves"
        with open(node.pid_path, encoding="ascii") as f:
            assert f.read() == f"{node.process.pid}\n", "the first node's pid file untouched"
        node.stop()


if __name__ == "__main__":
    InitErrorsTest().main()
