#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""What a wallet built, judged from outside: wallets called through tarnwick-cli (the lookups that judge
the result over the node's HTTP interface), a built transaction decoded with its inputs' values and kinds, and the fee, size and change rules every payment must meet,
all in Python integers of tokens.

    from test_framework.wallet_build import CliWallet, inspect_tx, check_paid_for
    payer = CliWallet(node, "payer")
    built = inspect_tx(payer, payer("sendtoaddress", to, 1))
    check_paid_for(built, rate=20_000)
"""

from decimal import Decimal

from test_framework.test_node import RPCError
from test_framework.wallet_cli import expect_result, wallet_cli

COIN = 10**8
# Virtual size of one signed input of each kind, as the wallet sizes its change spends.
SPEND_VSIZE = {"mldsa87": 1848, "mldsa44": 976, "bech32": 68}
# The kind of an address, by the head of its descriptor.
DESCRIPTOR_KINDS = (("mldsa87(", "mldsa87"), ("mldsa(", "mldsa44"), ("wpkh(", "bech32"))


def tokens(value):
    """An amount as the node prints it (COIN, up to 8 decimals) in whole tokens."""
    return int((Decimal(str(value)) * COIN).to_integral_exact())


def amount(value_tokens):
    """Whole tokens as the text an amount argument takes."""
    return str(Decimal(value_tokens) / COIN)


def fee_for(rate, vsize):
    """The fee of a rate (tokens per 1000 vB) for vsize vB: rounded up, at least 1 when both are positive."""
    fee = -(-rate * vsize // 1000)
    return max(fee, 1) if rate > 0 and vsize > 0 else fee


class CliWallet:
    """One wallet of one node, called through tarnwick-cli: the result, or an AssertionError."""

    def __init__(self, node, name):
        self.node = node
        self.name = name
        self._kinds = {}

    def __call__(self, method, *params, **named):
        return expect_result(wallet_cli(self.node, self.name, method, *params, named=named or None))

    def rpc(self, method, *params):
        """A lookup over the node's HTTP interface: judging a payment reads many stored transactions
        and addresses, and a client process for each would cost more than the payments themselves."""
        return self.node.rpc_as(method, list(params), path=f"/wallet/{self.name}")

    def error(self, method, *params, **named):
        """(code, message) of a call that must fail."""
        kind, value = wallet_cli(self.node, self.name, method, *params, named=named or None)
        assert kind == "error", (method, params, named, value)
        return value

    def kind_of(self, address):
        """"mldsa87", "mldsa44" or "bech32" for an address this wallet knows the descriptor of."""
        if address not in self._kinds:
            desc = self.rpc("getaddressinfo", address).get("desc", "")
            kinds = [kind for head, kind in DESCRIPTOR_KINDS if desc.startswith(head)]
            assert len(kinds) == 1, (address, desc)
            self._kinds[address] = kinds[0]
        return self._kinds[address]

    def new_address(self, kind):
        address = self("getnewaddress", "", kind)
        self._kinds[address] = kind
        return address


class BuiltTx:
    """A stored wallet transaction, decoded: inputs as (txid, vout, value, address), outputs as
    (address, value), its fee, vsize and weight."""

    def __init__(self, wallet, txid, input_wallets=()):
        self.wallet = wallet
        self.txid = txid
        stored = wallet.rpc("gettransaction", txid)
        self.tx = wallet.node.rpc("decoderawtransaction", stored["hex"])
        self.vsize = self.tx["vsize"]
        self.weight = self.tx["weight"]
        self.locktime = self.tx["locktime"]
        self.outputs = [(out["scriptPubKey"].get("address"), tokens(out["value"])) for out in self.tx["vout"]]
        self.inputs = []
        parents = {}
        for vin in self.tx["vin"]:
            if vin["txid"] not in parents:
                parents[vin["txid"]] = parent_outputs(vin["txid"], (wallet,) + tuple(input_wallets))
            prev = parents[vin["txid"]][vin["vout"]]
            self.inputs.append((vin["txid"], vin["vout"], tokens(prev["value"]), prev["scriptPubKey"].get("address")))
        self.fee = sum(value for *_, value, _ in self.inputs) - sum(value for _, value in self.outputs)

    def outpoints(self):
        return [(txid, vout) for txid, vout, _, _ in self.inputs]

    def input_kinds(self, owner=None):
        owner = owner or self.wallet
        return {owner.kind_of(address) for *_, address in self.inputs}


def parent_outputs(txid, wallets):
    """The decoded outputs of a transaction that one of the wallets stored."""
    for owner in wallets:
        try:
            stored = owner.rpc("gettransaction", txid)
        except RPCError:
            continue
        return owner.node.rpc("decoderawtransaction", stored["hex"])["vout"]
    raise AssertionError(f"no wallet stored {txid}")


def inspect_tx(wallet, txid, input_wallets=()):
    return BuiltTx(wallet, txid, input_wallets)


def check_paid_for(built, rate, max_fee=None, exact=False):
    """The fee covers the rate for the signed size and the chain's minimum of one token per 12 vB, and
    stays within max_fee. With exact (every input of fixed signed size and a change output that took
    the rest) the fee is exactly the rate's fee for the signed size: the wallet paid for this size."""
    needed = fee_for(rate, built.vsize)
    assert built.fee >= needed, (built.txid, built.fee, rate, built.vsize)
    assert built.fee >= built.vsize // 12, (built.txid, built.fee, built.vsize)
    assert max_fee is None or built.fee <= max_fee, (built.txid, built.fee, max_fee)
    if exact:
        assert built.fee == needed, (built.txid, built.fee, needed, built.vsize)


def check_change(built, payees, kind, seen, discard_rate):
    """At most one output beyond the payees; when there is one, it pays a fresh internal address of
    the wallet of the given kind, worth more than spending it would cost at the discard rate. Every
    address of the transaction joins `seen`. Returns the change (address, value) or None."""
    extra = [(address, value) for address, value in built.outputs if address not in payees]
    assert len(extra) <= 1, (built.txid, extra)
    change = extra[0] if extra else None
    if change is not None:
        address, value = change
        info = built.wallet.rpc("getaddressinfo", address)
        assert info["ismine"] and info["ischange"], (built.txid, info)
        assert built.wallet.kind_of(address) == kind, (built.txid, address, kind)
        assert address not in seen, ("change to a used address", built.txid, address)
        assert value > fee_for(discard_rate, SPEND_VSIZE[kind]), (built.txid, value)
    seen.update(address for address, _ in built.outputs)
    seen.update(address for *_, address in built.inputs)
    return change
