#!/usr/bin/env python3
"""filteraction.ini(5) documents exactly the sections and keys of the built-in settings.

examples/gateway.ini is the built-in settings file (a unit test keeps it equal to the embedded
copy): each of its sections must be a `# SECTION [name]` of the page whose keys (the `*key*`
lines) are exactly the file's. The sections only other readers know ([milter], [rule NAME]) must
be there too.
"""
import configparser
import re
import sys


def page_sections(path):
    sections, current = {}, None
    for line in open(path, encoding="utf-8"):
        m = re.match(r"^# SECTION \[(.+)\]\s*$", line)
        if m:
            current = m.group(1)
            sections[current] = set()
        elif line.startswith("# "):
            current = None
        elif current:
            k = re.match(r"^\*([A-Za-z_]+)\*\s*$", line)
            if k:
                sections[current].add(k.group(1))
    return sections


def main():
    ini_path, page = sys.argv[1], sys.argv[2]
    ini = configparser.ConfigParser(interpolation=None, comment_prefixes=(";", "#"))
    ini.optionxform = str
    ini.read(ini_path, encoding="utf-8")
    documented = page_sections(page)
    failures = []
    for section in ini.sections():
        keys = set(ini[section].keys())
        if section not in documented:
            failures.append(f"[{section}] is not documented")
            continue
        if keys - documented[section]:
            failures.append(f"[{section}]: undocumented keys {sorted(keys - documented[section])}")
        if documented[section] - keys:
            failures.append(f"[{section}]: documented keys the settings lack {sorted(documented[section] - keys)}")
    for section in ("milter", "rule NAME"):
        if not documented.get(section):
            failures.append(f"[{section}] is not documented")
    for f in failures:
        print(f)
    if not failures:
        print("filteraction.ini(5) documents every section and key: " + ", ".join(sorted(documented)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
