#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Helpers for tests that run several nodes on one chain: a prepared chain copied to every node,
connections over loopback, bounded waits for the nodes to agree, and blocks mined from a
getblocktemplate reply.

    from test_framework.multinode import prepare_chain, wait_same_tip, mine_from_template
    prepare_chain(self.binary, self.nodes, 110, key.script)
    node.start_and_wait(listen_args(node))
    other.start_and_wait(connect_args(node))
    mine_from_template(node, "sha256d", key.script)
    wait_same_tip(self.nodes)
"""

import json
import shutil
import time

from test_framework.blockgen import DEFAULT_SPACING, write_datadir
from test_framework.blocktools import TemplateTx, TestBlock, WORK_KINDS, create_coinbase
from test_framework.rest import rest_request
from test_framework.test_node import wait_until

TEMPLATE_RULES = ["segwit", "blake2b"]


def prepare_chain(daemon, nodes, count, payout_script):
    """Writes one chain of count blocks (all four work kinds in turn, coinbases paying payout_script)
    into the first node's data directory and copies it to the others, before any of them starts.
    The tip lies a few spacings before now, so the nodes leave initial download at once. Returns the
    blockgen.GeneratedChain."""
    start = int(time.time()) - (count + 4) * DEFAULT_SPACING
    chain = write_datadir(daemon, nodes[0].datadir, count, start_time=start, payout=payout_script.hex())
    for node in nodes[1:]:
        shutil.rmtree(node.netdir, ignore_errors=True)
        shutil.copytree(nodes[0].netdir, node.netdir)
    return chain


def listen_args(node):
    """Arguments that make the node accept peers on its own loopback port."""
    return ["-listen=1", f"-bind=127.0.0.1:{node.p2p_port}"]


def connect_args(*targets):
    """Arguments that make a node connect to the given nodes only (and redial them after a break)."""
    return [f"-connect=127.0.0.1:{target.p2p_port}" for target in targets]


def handshaken_peers(node):
    return [peer for peer in node.rpc("getpeerinfo") if peer.get("version", 0) != 0]


def wait_connected(node, count):
    """Waits until the node has at least count peers past the version handshake."""
    wait_until(lambda: len(handshaken_peers(node)) >= count, node.timeout,
               f"node{node.index} to have {count} peers")



# What the multi-node suites run every node with, over a prepared chain of this height.
MULTINODE_PREPARED = 110
MULTINODE_ARGS = ["-rpcdoccheck", "-rest", "-debug=net", "-debug=mempool"]


def start_star(nodes, extra=None):
    """Starts nodes[0] listening and the others connecting to it, all at once, and waits until the hub
    has every one as a peer. extra holds each node's own arguments; returns every node's argument list
    for restarts."""
    hub = nodes[0]
    extra = extra or [[] for _ in nodes]
    args = [MULTINODE_ARGS + extra[0] + listen_args(hub)]
    args += [MULTINODE_ARGS + own + connect_args(hub) for own in extra[1:]]
    hub.start_and_wait(args[0])
    for node, node_args in zip(nodes[1:], args[1:]):
        node.start(node_args)
    for node in nodes[1:]:
        node.wait_for_rpc()
    wait_connected(hub, len(nodes) - 1)
    return args


def wait_same_tip(nodes, tip=None):
    """Waits until every node's best block is the same (and is tip, when given); returns it."""
    def agree():
        tips = {node.rpc("getbestblockhash") for node in nodes}
        return len(tips) == 1 and (tip is None or tips == {tip})

    wait_until(agree, nodes[0].timeout, "the nodes to agree on the best block")
    return nodes[0].rpc("getbestblockhash")


def wait_same_pool(nodes, txids=None):
    """Waits until every node's pool holds the same transactions (exactly txids, when given)."""
    def agree():
        pools = [sorted(node.rpc("getrawmempool")) for node in nodes]
        return all(pool == pools[0] for pool in pools) and (txids is None or pools[0] == sorted(txids))

    wait_until(agree, nodes[0].timeout, "the nodes' pools to agree")


def same_answer(nodes, method, *params, ignore=()):
    """Calls method on every node; asserts that all answers are equal (an object's keys in ignore left
    out) and returns the first node's answer as it came."""
    replies = [node.rpc(method, *params) for node in nodes]
    answers = [{k: v for k, v in r.items() if k not in ignore} if ignore else r for r in replies]
    for node, answer in zip(nodes[1:], answers[1:]):
        assert answer == answers[0], (method, params, f"node{node.index}", answer, answers[0])
    return replies[0]


def block_from_template(tmpl, payout_script, tag=b""):
    """The block a miner makes of a getblocktemplate reply: a coinbase paying "coinbasevalue" to
    payout_script with the template's witness commitment, then the template's transactions."""
    coinbase = create_coinbase(tmpl["height"], payout_script, value=tmpl["coinbasevalue"], extra=b"\x01" + tag,
                               witness_nonce=True)
    if "default_witness_commitment" in tmpl:
        coinbase.vout.append((0, bytes.fromhex(tmpl["default_witness_commitment"])))
    txs = [coinbase] + [TemplateTx(entry) for entry in tmpl["transactions"]]
    return TestBlock(kind=WORK_KINDS.index(tmpl["work_kind"]), prev=tmpl["previousblockhash"], time=tmpl["curtime"],
                     bits=int(tmpl["bits"], 16), height=tmpl["height"], txs=txs,
                     version=tmpl["version"] & 0x7FFFFFFF)


def mine_from_template(node, kind, payout_script, tag=b""):
    """Asks the node for a template of the work kind, solves it with submitblock and checks that it
    became the tip. Returns (template, block hash)."""
    tmpl = node.rpc("getblocktemplate", {"rules": TEMPLATE_RULES, "work_kind": kind})
    assert tmpl["work_kind"] == kind, tmpl["work_kind"]
    block = block_from_template(tmpl, payout_script, tag)
    reply = block.solve(node)
    assert reply is None, (kind, reply)
    tip = node.rpc("getbestblockhash")
    assert node.rpc("getblockheader", tip)["height"] == tmpl["height"]
    assert node.rpc("getblock", tip, 0) == block.hex()
    return tmpl, tip


def rest_ok(node, path, content_type=None):
    """The body of a REST GET that must answer 200 (with this content type, when given)."""
    status, ctype, body = rest_request(node, path)
    assert status == 200, (path, status, body[:200])
    assert content_type is None or ctype == content_type, (path, ctype)
    return body



def rest_json(node, path):
    """The parsed body of a REST JSON GET that must answer 200 with one line of JSON."""
    body = rest_ok(node, path, "application/json")
    assert body.endswith(b"\n"), (path, body[-20:])
    return json.loads(body)
