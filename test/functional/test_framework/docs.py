# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Readers of the repository's documents (README.md and doc/*.md), shared by the tests that hold them
to what the programs do: fenced blocks, the options and commands a text names, its links, and the
console examples (a command after "$ ", then the output it gives)."""

import json
import os
import re
import shlex
import subprocess
from decimal import Decimal

PROGRAMS = ("tarnwickd", "tarnwick-cli")
# A value that differs from run to run, shown in a console example as "<block hash>" and the like.
PLACEHOLDER = re.compile(r"<[a-z][a-z ]*>")
# Output shown as this line alone is not checked, only that the command succeeded.
ELIDED = "..."


def fenced_blocks(text, language):
    """(line number of the first line, lines) of every ```language block of the text."""
    lines = text.splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].strip() == "```" + language:
            end = lines.index("```", i + 1)
            blocks.append((i + 2, lines[i + 1:end]))
            i = end
        i += 1
    return blocks


def section(text, heading):
    """The lines under the heading, up to the next heading of its level or above (outside code
    blocks, where a line may start with "#" too)."""
    lines = text.splitlines()
    assert heading in lines, f"no '{heading}' heading"
    level = heading.split(" ", 1)[0]
    start = lines.index(heading) + 1
    end = start
    in_block = False
    while end < len(lines):
        line = lines[end]
        in_block ^= line.strip().startswith("```")
        if not in_block and line.startswith("#") and line.split(" ", 1)[0] <= level:
            break
        end += 1
    return "\n".join(lines[start:end])


def help_options(text):
    """The option names a -help text lists."""
    return {m.group(1) for m in re.finditer(r"^  -([a-z0-9-]+)", text, re.M)}


def program_calls(text):
    """(program, words after it) of each tarnwickd or tarnwick-cli call the text shows, in its code
    blocks (other than program sources) and in inline code."""
    snippets = []
    block = None  # the language of the code block the line is in
    for line in text.splitlines():
        if line.strip().startswith("```"):
            block = line.strip()[3:] if block is None else None
            continue
        if block is None:
            snippets += re.findall(r"`([^`]+)`", line)
        elif block != "python":
            snippets.append(line.removeprefix("$ "))
    calls = []
    for snippet in snippets:
        try:
            words = shlex.split(snippet)
        except ValueError:
            words = snippet.split()
        for i, word in enumerate(words):
            program = os.path.basename(word.rsplit("$(", 1)[-1])
            if program in PROGRAMS:
                calls.append((program, words[i + 1:]))
    return calls


class ProgramOptions:
    """Whether tarnwickd or tarnwick-cli has an option: its help lists it, or (options its help leaves
    out, such as the client's -regtest) it accepts it on the command line."""

    def __init__(self, binaries):
        self.binaries = binaries
        helps = {"tarnwickd": ["-help", "-help-debug"], "tarnwick-cli": ["-help"]}
        self.listed = {program: help_options(subprocess.run([binary] + helps[program], capture_output=True, text=True,
                                                            check=True).stdout)
                       for program, binary in binaries.items()}
        self.accepted = {}

    def takes(self, program, name):
        if name in self.listed[program] or (name.startswith("no") and name[2:] in self.listed[program]):
            return True
        if (program, name) not in self.accepted:
            done = subprocess.run([self.binaries[program], f"-{name}", "-version"], capture_output=True, text=True)
            self.accepted[(program, name)] = done.returncode == 0
        return self.accepted[(program, name)]

    def unknown_names(self, text, rpc_commands):
        """What the text names that the programs do not have: an option in inline code that neither
        program takes, and in a call of one of the programs an option it does not take or (for
        tarnwick-cli) a command the node does not have."""
        unknown = []
        for name in sorted(set(re.findall(r"`-([a-z][a-z0-9-]*)[^`]*`", text))):
            if not (self.takes("tarnwickd", name) or self.takes("tarnwick-cli", name)):
                unknown.append(f"-{name}")
        for program, words in program_calls(text):
            for word in words:
                if word.startswith("--"):
                    break  # a program path given to a script's option, not a call
                if not word.startswith("-"):
                    if program == "tarnwick-cli" and re.fullmatch(r"[a-z]+", word) and word not in rpc_commands:
                        unknown.append(word)
                    break
                if not self.takes(program, re.match(r"-([a-z0-9-]*)", word).group(1)):
                    unknown.append(f"{program} {word}")
        return sorted(set(unknown))


def missing_links(text, base_dir):
    """The targets of the text's links to files (relative to base_dir) that do not exist."""
    targets = re.findall(r"\]\(([^)#]+)\)", text)
    return [t for t in targets if "://" not in t and not os.path.exists(os.path.join(base_dir, t))]


# Console examples.
def console_steps(text):
    """(line number, command words, expected output lines) of every command of the text's ```console
    blocks, in order."""
    steps = []
    for first, lines in fenced_blocks(text, "console"):
        for offset, line in enumerate(lines):
            if line.startswith("$ "):
                steps.append((first + offset, shlex.split(line[2:]), []))
            else:
                assert steps and steps[-1][0] >= first, f"line {first + offset}: output before any command"
                steps[-1][2].append(line)
    return steps


def _text_pattern(expected):
    return re.compile("".join(".+?" if PLACEHOLDER.fullmatch(part) else re.escape(part)
                              for part in re.split(f"({PLACEHOLDER.pattern})", expected)), re.S)


def _json_matches(expected, actual):
    if isinstance(expected, str) and PLACEHOLDER.fullmatch(expected):
        return not isinstance(actual, (dict, list))
    if isinstance(expected, str):
        return isinstance(actual, str) and _text_pattern(expected).fullmatch(actual) is not None
    if isinstance(expected, dict):
        return (isinstance(actual, dict) and list(expected) == list(actual)
                and all(_json_matches(expected[k], actual[k]) for k in expected))
    if isinstance(expected, list):
        return (isinstance(actual, list) and len(expected) == len(actual)
                and all(_json_matches(e, a) for e, a in zip(expected, actual)))
    return type(expected) is type(actual) and expected == actual


def output_matches(expected_lines, actual):
    """Whether a command's output is what the example shows: the same JSON value, or the same text,
    where a placeholder stands for any value (a whole JSON value, or any text within a string)."""
    expected = "\n".join(expected_lines)
    try:
        want = json.loads(expected, parse_float=Decimal)
    except ValueError:
        return _text_pattern(expected).fullmatch(actual.rstrip("\n")) is not None
    try:
        got = json.loads(actual, parse_float=Decimal)
    except ValueError:
        return False
    return _json_matches(want, got)
