#!/usr/bin/env python3
"""Every source file with texts for translators is listed in po/POTFILES.in, and every listed file
exists: the template is made from that list alone, so a file missing from it never reaches
translators. The program's own code translates through i18n::tr and ui::tr (gettext keywords of the
template), never by calling dgettext itself, so that one domain and one set of keywords cover it."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
listed = set()
for line in (root / "po" / "POTFILES.in").read_text().splitlines():
    line = line.strip()
    if line and not line.startswith("#"):
        listed.add(line)

# Calls that mark a text for translators, in C++ sources and in GtkBuilder templates.
marked = re.compile(r'\b(?:tr|tr_n|count|_|N_|C_|NC_|dgettext|g_dgettext|g_dngettext)\s*\(\s*"|translatable="yes"')
direct = re.compile(r'\b(?:g_)?d(?:n)?gettext\s*\(')
# The helpers themselves.
helpers = {"app/i18n.hpp"}

faults = []
for name in sorted(listed):
    if not (root / name).is_file():
        faults.append(f"{name}: listed in po/POTFILES.in but missing")
sources = [p for p in (root / "app").rglob("*") if p.suffix in (".cpp", ".hpp")]
sources += list((root / "data" / "ui").glob("*.ui"))
for path in sorted(sources):
    name = path.relative_to(root).as_posix()
    if name in helpers:
        continue
    text = path.read_text(encoding="utf-8")
    if marked.search(text) and name not in listed:
        faults.append(f"{name}: has texts for translators but is not in po/POTFILES.in")
    if path.suffix != ".ui" and direct.search(text):
        faults.append(f"{name}: calls gettext directly; use i18n::tr")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
