#!/usr/bin/env python3
# Independent transcription of inbound eviction candidate selection, used once to write
# eviction_cases.txt. Every kept case gives the same answer under many random tie orders, so the
# rows hold for any sort algorithm.
import random
import sys
from functools import cmp_to_key

NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS = 1, 2, 3, 4, 5
INBOUND = 0
FIELDS = ["id", "connect", "ping", "block", "tx", "wanted", "txrelay", "bloom",
          "group", "evict_first", "local", "net", "noban", "conn_type"]


def key_sort(cands, key, rng):
    """Sort ascending by key tuple; equal keys end up in a random order."""
    cands = list(cands)
    rng.shuffle(cands)
    cands.sort(key=key)  # stable on the shuffled list: a random tie order
    return cands


def protect(cands, key, k, rng, pred=None):
    cands = key_sort(cands, key, rng)
    cut = len(cands) - min(k, len(cands))
    head, tail = cands[:cut], cands[cut:]
    kept_tail = [c for c in tail if pred is not None and not pred(c)]
    return head + kept_tail, len(tail) - len(kept_tail)


def by_group(c): return (c["group"],)
def by_ping_desc(c): return (-c["ping"],)
def by_tx(c): return (c["tx"], c["txrelay"], not c["bloom"], -c["connect"])
def by_block_relay_only(c): return (not c["txrelay"], c["block"], c["wanted"], -c["connect"])
def by_block(c): return (c["block"], c["wanted"], -c["connect"])
def by_connect_desc(c): return (-c["connect"],)


def member(kind, c):
    local_only, net = kind
    return c["local"] if local_only else c["net"] == net


def protect_ratio(cands, rng):
    n = len(cands)
    total = n // 2
    reserved = total // 2
    kinds = [[(False, NET_CJDNS), 0], [(False, NET_I2P), 0], [(True, None), 0], [(False, NET_ONION), 0]]
    for rec in kinds:
        rec[1] = sum(1 for c in cands if member(rec[0], c))
    kinds.sort(key=lambda r: r[1])  # Python's sort is stable
    prot = 0
    while prot < reserved:
        live = sum(1 for r in kinds if r[1] > 0)
        if live == 0:
            break
        per = max((reserved - prot) // live, 1)
        progress = False
        done = False
        for rec in kinds:
            if rec[1] == 0:
                continue
            kind = rec[0]
            cands, removed = protect(cands, lambda c, kind=kind: (member(kind, c), -c["connect"]), per, rng,
                                     lambda c, kind=kind: member(kind, c))
            if removed:
                progress = True
                prot += removed
                if prot >= reserved:
                    done = True
                    break
                rec[1] -= removed
        if done or not progress:
            break
    assert prot == n - len(cands)
    cands, _ = protect(cands, by_connect_desc, total - prot, rng)
    return cands


def select(cands, rng):
    cands = [c for c in cands if not c["noban"]]
    cands = [c for c in cands if c["conn_type"] == INBOUND]
    if not cands:
        return None
    cands, _ = protect(cands, by_group, 4, rng)
    cands, _ = protect(cands, by_ping_desc, 8, rng)
    cands, _ = protect(cands, by_tx, 4, rng)
    cands, _ = protect(cands, by_block_relay_only, 8, rng, lambda c: not c["txrelay"] and c["wanted"])
    cands, _ = protect(cands, by_block, 4, rng)
    cands = protect_ratio(cands, rng)
    if not cands:
        return None
    if any(c["evict_first"] for c in cands):
        cands = [c for c in cands if c["evict_first"]]
    groups = {}
    best, best_size, best_time = None, 0, 0
    for c in cands:
        g = groups.setdefault(c["group"], [])
        g.append(c)
        if len(g) > best_size or (len(g) == best_size and g[0]["connect"] > best_time):
            best, best_size, best_time = g, len(g), g[0]["connect"]
    return best[0]["id"]


def random_set(rng):
    n = rng.randint(1, 90) if rng.random() < 0.1 else rng.randint(29, 90)
    ngroups = rng.randint(1, 12)
    times = rng.sample(range(1_600_000_000, 1_600_100_000), n)
    cands = []
    for i in range(n):
        local = rng.random() < 0.1
        net = rng.choice([NET_IPV4] * 6 + [NET_IPV6] * 2 + [NET_ONION, NET_I2P, NET_CJDNS])
        cands.append({
            "id": i * 3 + 7,
            "connect": times[i],
            "ping": rng.choice([rng.randint(1, 1_000_000), 2**63 - 1]),
            "block": rng.choice([0, 0, rng.randint(1_600_000_000, 1_600_100_000)]),
            "tx": rng.choice([0, 0, rng.randint(1_600_000_000, 1_600_100_000)]),
            "wanted": rng.random() < 0.7,
            "txrelay": rng.random() < 0.7,
            "bloom": rng.random() < 0.2,
            "group": rng.randint(1, ngroups) * 0x9E3779B97F4A7C15 % 2**64,
            "evict_first": rng.random() < 0.1,
            "local": local,
            "net": net,
            "noban": rng.random() < 0.05,
            "conn_type": INBOUND if rng.random() < 0.9 else rng.randint(1, 5),
        })
    return cands


def main():
    rng = random.Random(8923)
    tie_rng = random.Random(1)
    rows = []
    while len(rows) < 120:
        cands = random_set(rng)
        answers = {select(cands, tie_rng) for _ in range(40)}
        if len(answers) != 1:
            continue  # depends on the order of equal candidates
        ans = answers.pop()
        if ans is None and sum(r.startswith("-1") for r in rows) >= 12:
            continue
        cells = [",".join(str(int(c[f])) for f in FIELDS) for c in cands]
        rows.append(("-1" if ans is None else str(ans)) + " " + ";".join(cells))
    with open(sys.argv[1] if len(sys.argv) > 1 else "eviction_cases.txt", "w") as f:
        f.write("# expected id (-1: none), then candidates: " + ",".join(FIELDS) + "\n")
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
