#!/usr/bin/env python3
"""The options filteraction(1) documents for each command are the options its --help lists.

For every `## COMMAND` section of the man page source, the options written as *--name* there
must equal the options that `filteraction COMMAND --help` and the help of each of its
sub-commands list (--help itself aside). A command that `filteraction --help` names and the page lacks fails too.
"""
import re
import subprocess
import sys

OPTION_LINE = re.compile(r"^\s+(?:-\w,\s*)?(--[a-z][a-z0-9-]*)")
SUBCOMMAND_LINE = re.compile(r"^\s+([a-z][a-z-]*)\s{2,}\S")


def help_text(binary, args):
    run = subprocess.run([binary] + args + ["--help"], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{' '.join(args)} --help exited {run.returncode}: {run.stderr.strip()}")
    return run.stdout


def listed(text):
    options, subcommands, block = set(), [], None
    for line in text.splitlines():
        if re.match(r"^\S", line):
            block = line.rstrip(":").strip().lower()
            continue
        m = OPTION_LINE.match(line)
        if m:
            options.add(m.group(1))
        elif block == "subcommands":
            s = SUBCOMMAND_LINE.match(line)
            if s:
                subcommands.append(s.group(1))
    options.discard("--help")
    return options, subcommands


def help_options(binary, command):
    options, subcommands = listed(help_text(binary, [command]))
    for sub in subcommands:
        options |= listed(help_text(binary, [command, sub]))[0]
    return options


def page_sections(path):
    sections, current, in_commands = {}, None, False
    for line in open(path, encoding="utf-8"):
        if line.startswith("# "):
            in_commands = line.strip() == "# COMMANDS"
            current = None
        elif in_commands and line.startswith("## "):
            current = line[3:].strip()
            sections[current] = set()
        elif current:
            sections[current] |= set(re.findall(r"\*(--[a-z][a-z0-9-]*)\*", line))
    return sections


def main():
    binary, page = sys.argv[1], sys.argv[2]
    sections = page_sections(page)
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    m = re.search(r"usage: filteraction (\S+)", usage)
    if not m:
        sys.exit("filteraction --help shows no 'usage: filteraction A|B|...' line")
    commands = m.group(1).split("|")
    failures = []
    for command in commands:
        if command not in sections:
            failures.append(f"{command}: no '## {command}' section in {page}")
            continue
        from_help, from_page = help_options(binary, command), sections[command]
        if from_help - from_page:
            failures.append(f"{command}: --help lists, the man page lacks: {sorted(from_help - from_page)}")
        if from_page - from_help:
            failures.append(f"{command}: the man page documents, --help lacks: {sorted(from_page - from_help)}")
    for f in failures:
        print(f)
    if not failures:
        print("man page options match --help for: " + ", ".join(commands))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
