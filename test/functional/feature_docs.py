#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""The documents in doc/ held to the node they describe.

- Every doc/...md path that a help text names (tarnwickd -help -help-debug, tarnwick-cli -help, and
  the help of every RPC command, hidden ones included) is a file of the repository.
- Every option and command a document names is one the programs have, and every file it links to
  exists.
- The console examples of doc/descriptors.md run in order on a fresh regtest node and give what the
  document shows; those of doc/external-signer.md run with the document's example signer program on
  a node that the document's own tarnwickd line starts.
- What doc/i2p.md says the node does with an I2P router's SAM bridge (here the harness's fake one):
  the network shown reachable through the bridge, the node's .b32.i2p address on port 0 in
  getnetworkinfo and -netinfo, its key in i2p_private_key, no key without a session that accepts
  connections, and the refusal of -onlynet=i2p without -i2psam.

A console example is a command after "$ " and the output it gives below it (test_framework/docs.py
says how outputs are compared). A tarnwick-cli command runs against the test's node; a tarnwickd
command starts that node with the test's data directory and ports, and $PWD in it is the directory
the example program was saved in.
"""

import os
import re
import stat
import subprocess
import sys

from test_framework.docs import (ELIDED, ProgramOptions, console_steps, fenced_blocks, missing_links,
                                 output_matches, section)
from test_framework.framework import REPO_ROOT, TarnwickTestFramework
from test_framework.test_node import SANITIZER_MARKERS, processes_using, wait_until

DOC_DIR = os.path.join(REPO_ROOT, "doc")
DOCUMENTS = ("i2p.md", "external-signer.md", "p2p-bad-ports.md", "descriptors.md", "policy/packages.md")
DOC_PATH = re.compile(r"doc/[A-Za-z0-9_./-]+\.md")
FAKE_SAM = os.path.join(REPO_ROOT, "test", "functional", "test_framework", "fake_sam.py")
I2P_NAME = re.compile(r"[a-z2-7]{52}\.b32\.i2p")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_doc(name):
    return read_text(os.path.join(DOC_DIR, name))


class DocsTest(TarnwickTestFramework):
    num_nodes = 2

    def run_test(self):
        self.node = self.nodes[0]
        self.node.start_and_wait()
        self.rpc_commands = set(self.node.rpc("getrpcwhitelist")["methods"])

        self.log("every doc/*.md path the help texts name exists")
        self.check_help_paths()

        self.log("the documents name only options, commands and files that exist")
        options = ProgramOptions({"tarnwickd": self.binary, "tarnwick-cli": self.node.cli_binary})
        for name in DOCUMENTS:
            text = read_doc(name)
            unknown = options.unknown_names(text, self.rpc_commands)
            assert not unknown, f"doc/{name} names what the programs do not have: {unknown}"
            missing = missing_links(text, DOC_DIR)
            assert not missing, f"doc/{name} links to files that do not exist: {missing}"

        self.log("doc/descriptors.md: its examples on a fresh regtest node")
        self.run_console("descriptors.md")
        self.node.stop()

        self.log("doc/external-signer.md: the example signer program and its session")
        self.check_signer_session()

        self.log("doc/i2p.md: a node with a SAM bridge")
        self.check_i2p()

    def check_help_paths(self):
        texts = [subprocess.run([self.binary, "-help", "-help-debug"], capture_output=True, text=True, check=True).stdout,
                 self.node.cli("-help", base=False)[0]]
        texts += [self.node.rpc("help", command) for command in sorted(self.rpc_commands)]
        named = {path for text in texts for path in DOC_PATH.findall(text)}
        assert {"doc/i2p.md", "doc/external-signer.md", "doc/descriptors.md"} <= named, sorted(named)
        missing = sorted(p for p in named if not os.path.isfile(os.path.join(REPO_ROOT, p)))
        assert not missing, f"the help texts name documents that do not exist: {missing}"

    # Console examples.
    def run_console(self, name, text=None, workdir=None, env=None):
        for number, words, expected in console_steps(read_doc(name) if text is None else text):
            words = [w.replace("$PWD", workdir) if workdir else w for w in words]
            where = f"doc/{name} line {number}: {' '.join(words)}"
            if words[0] == "tarnwickd":
                self.start_daemon(words, expected, env, where)
                continue
            assert words[0] == "tarnwick-cli", f"{where}: only tarnwickd and tarnwick-cli run here"
            out, err, status = self.node.cli(*words[1:])
            if expected and expected[0].startswith("error code:"):
                assert status != 0 and output_matches(expected, err), f"{where}\nexpected:\n{expected}\ngot ({status}):\n{out}{err}"
                continue
            assert status == 0, f"{where}: exit status {status}\n{err}"
            if expected != [ELIDED]:
                assert output_matches(expected, out), f"{where}\nexpected:\n" + "\n".join(expected) + f"\ngot:\n{out}"
            if words[-1] == "stop":
                # A node the document started itself runs detached: it has ended once nothing holds
                # its data directory.
                wait_until(lambda: not processes_using(self.node.datadir), what="the node to stop")

    def start_daemon(self, words, expected, env, where):
        """Runs the document's tarnwickd line as written, given the node's data directory and ports."""
        node = self.node
        assert "-regtest" in words and "-daemonwait" in words, f"{where}: the example starts a regtest node in the background"
        argv = [self.binary, f"-datadir={node.datadir}", f"-port={node.p2p_port}", f"-rpcport={node.rpc_port}",
                "-listen=0"] + node.network_base_args() + words[1:]
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=node.timeout)
        for marker in SANITIZER_MARKERS:
            assert marker not in done.stderr, f"{where}: sanitizer report\n{done.stderr}"
        assert done.returncode == 0, f"{where}: exit status {done.returncode}\n{done.stderr}"
        assert output_matches(expected, done.stdout), f"{where}\nexpected: {expected}\ngot: {done.stdout}"

    # doc/external-signer.md.
    def check_signer_session(self):
        text = read_doc("external-signer.md")
        programs = fenced_blocks(section(text, "## Trying it on regtest"), "python")
        assert len(programs) == 1, "one example signer program"
        workdir = os.path.join(self.tmpdir, "signer")
        os.makedirs(workdir)
        with open(os.path.join(workdir, "soft-signer.py"), "w", encoding="utf-8") as f:
            f.write("\n".join(programs[0][1]) + "\n")
        # The program runs under this test's Python and reaches the test's node: its tarnwick-cli options
        # are given the node's data directory and port, which the document leaves to the defaults.
        self.node = self.nodes[1]
        cli_options = " ".join(self.node.cli_args()[1:])
        assert " " not in self.node.datadir + sys.executable, "the signer command is split at blanks"
        signer = '-signer="python3 $PWD/soft-signer.py -regtest -rpcwallet=device"'
        assert signer in text, "the example node names the program as its signer, with the device wallet"
        session = text.replace(signer, f'-signer="{sys.executable} $PWD/soft-signer.py {cli_options} -rpcwallet=device"')
        env = dict(os.environ, PATH=os.path.dirname(self.node.cli_binary) + os.pathsep + os.environ.get("PATH", ""))
        self.run_console("external-signer.md", session, workdir, env)

    # doc/i2p.md.
    def check_i2p(self):
        node = self.nodes[0]
        log = os.path.join(self.tmpdir, "fake_sam.log")
        sam = subprocess.Popen([sys.executable, FAKE_SAM, "--tcp", "--log", log], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        try:
            ready = sam.stdout.readline().split()
            assert ready[:1] == ["READY"], ready
            bridge = ready[1]
            node.assert_start_fails("Error: Outbound connections restricted to i2p (-onlynet=i2p) but -i2psam is not provided\n",
                                    ["-onlynet=i2p"])

            # A session that accepts connections: reachable through the bridge, its address on port 0.
            key_file = os.path.join(node.netdir, "i2p_private_key")
            node.start_and_wait([f"-i2psam={bridge}", "-listen=1", "-bind=127.0.0.1", "-i2pacceptincoming=1"])
            i2p = [n for n in node.rpc("getnetworkinfo")["networks"] if n["name"] == "i2p"][0]
            assert i2p["reachable"] is True and i2p["proxy"] == bridge, i2p

            def own_address():
                found = [a for a in node.rpc("getnetworkinfo")["localaddresses"] if I2P_NAME.fullmatch(a["address"])]
                return found[0] if found else None
            wait_until(own_address, what="the node's I2P address")
            assert own_address()["port"] == 0, own_address()
            assert own_address()["address"] in node.cli("-netinfo")[0]
            assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
            address = own_address()["address"]
            node.stop()

            # The same address after a restart (accepting connections is the default).
            node.start_and_wait([f"-i2psam={bridge}", "-listen=1", "-bind=127.0.0.1"])
            wait_until(own_address, what="the node's I2P address again")
            assert own_address()["address"] == address
            node.stop()

            # Without it, an outbound connection gets a transient session, and nothing is stored.
            os.remove(key_file)
            node.start_and_wait([f"-i2psam={bridge}", "-i2pacceptincoming=0"])
            node.rpc("addnode", "a" * 52 + ".b32.i2p", "onetry")
            wait_until(lambda: "DESTINATION=TRANSIENT" in read_text(log), what="a transient session")
            assert own_address() is None and not os.path.exists(key_file)
            node.stop()
        finally:
            sam.stdin.close()
            sam.wait(timeout=30)


if __name__ == "__main__":
    DocsTest().main()
