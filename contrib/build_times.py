#!/usr/bin/env python3
# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Prints what a build's compile time went to, from its .ninja_log: the time per target and kind of
code (unit tests, node and library code, fuzz targets, benchmarks, programs), and the costliest
translation units with the sources a unity batch holds.

    build_times.py BUILD_DIR [COUNT]

Times are each compile's CPU time from compile_times.log, which a tree configured with
TW_COMPILE_TIMES=ON writes (contrib/compile_cpu_time.sh); in a tree without it, the wall-clock time
ninja logged, which on a shared machine counts the time a compile waited for a core. Only the last
build of each object or precompiled header counts; a compile served by ccache costs next to nothing.
"""

import os
import re
import sys

KINDS = (
    (re.compile(r"^test_tarnwick$"), "unit tests"),
    (re.compile(r"^(tw_fuzz_targets|fuzz_replay|fuzz)$"), "fuzz targets"),
    (re.compile(r"^bench_tarnwick$"), "benchmarks"),
    (re.compile(r"^tw_[a-z_]+$"), "node and library code"),
)


COMPILED = (".o", ".pch")


def read_cpu_log(path):
    """Object file -> CPU seconds of its last compile, from compile_cpu_time.sh's log."""
    times = {}
    with open(path, encoding="utf-8") as log:
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 2 and fields[1].endswith(COMPILED):
                times[fields[1]] = float(fields[0])
    return times


def read_ninja_log(path):
    """Object file -> wall-clock seconds of its last compile."""
    times = {}
    with open(path, encoding="utf-8") as log:
        for line in log:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4 or not fields[3].endswith(COMPILED):
                continue
            times[fields[3]] = (int(fields[1]) - int(fields[0])) / 1000
    return times


def read_log(build_dir):
    """(Object file -> seconds of its last compile, what the seconds are)."""
    cpu_log = os.path.join(build_dir, "compile_times.log")
    if os.path.exists(cpu_log):
        return read_cpu_log(cpu_log), "CPU time"
    return read_ninja_log(os.path.join(build_dir, ".ninja_log")), "wall-clock time (from ninja's log: no compile_times.log)"


def target_of(obj):
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", obj)
    return match.group(1) if match else "?"


def kind_of(target):
    for pattern, kind in KINDS:
        if pattern.match(target):
            return kind
    return "programs"


def unity_members(build_dir, obj):
    """The sources a unity batch includes, by file name; empty for an ordinary source."""
    source = os.path.join(build_dir, os.path.splitext(obj)[0])
    if "/Unity/" not in obj or not os.path.exists(source):
        return []
    with open(source, encoding="utf-8") as batch:
        return [os.path.basename(m) for m in re.findall(r'#include "([^"]+)"', batch.read())]


def describe(build_dir, obj):
    members = unity_members(build_dir, obj)
    name = f"{target_of(obj)}/{os.path.splitext(os.path.basename(obj))[0]}"
    if not members:
        return name
    shown = ", ".join(members[:4]) + (f", ... ({len(members)} files)" if len(members) > 4 else "")
    return f"{name}: {shown}"


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build_dir = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 20
    times, measure = read_log(build_dir)
    total = sum(times.values())
    if not times or total <= 0:
        print("No compiles logged.")
        return 0
    by_kind, by_target = {}, {}
    for obj, seconds in times.items():
        target = target_of(obj)
        by_target[target] = by_target.get(target, 0) + seconds
        by_kind[kind_of(target)] = by_kind.get(kind_of(target), 0) + seconds
    print(f"Compile {measure}: {total:.0f} s over {len(times)} translation units")
    for kind, seconds in sorted(by_kind.items(), key=lambda kv: -kv[1]):
        print(f"  {kind:24s} {seconds:8.0f} s {100 * seconds / total:5.1f}%")
    print("By target:")
    for target, seconds in sorted(by_target.items(), key=lambda kv: -kv[1]):
        print(f"  {target:24s} {seconds:8.0f} s {100 * seconds / total:5.1f}%")
    print(f"The {min(count, len(times))} costliest translation units:")
    for obj, seconds in sorted(times.items(), key=lambda kv: -kv[1])[:count]:
        print(f"  {seconds:7.1f} s  {describe(build_dir, obj)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
