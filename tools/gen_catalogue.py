#!/usr/bin/env python3
"""Generate the parameter catalogue sources (catalogue/*_generated.cpp and
catalogue/parameter_ids.h).

The catalogue is constant data: the symbolic name of every parameter ID the
decoder builds (as a lookup table, and as named constants for code that
treats a parameter specially), and the help texts the web interface
publishes. Both come
from the parameter tables this script reads (a table of ID names and a table
of help texts, each a Markdown table in a file); it turns them into C++ so the
build never reads the tables. The generated files are committed.

Usage:
    tools/gen_catalogue.py --names FILE --help-texts FILE --tree FILE [--out DIR] [--check]

--names: the file holding the table of parameter-ID names;
--help-texts: the file holding the table of help texts; --tree: the file
holding the parameter-tree table, used only to cross-check the names. --check compares instead of
writing and exits 1 on a difference, so a stale generated file shows up.
"""
import argparse
import pathlib
import re
import sys

# The table of IDs outside the tree that the lookup must still name (no
# parameter, the ID count, the whole-list save group) follows this line; the
# table of the program's own IDs follows the second.
SPECIAL_HEADING = "Special values:"
NAMES_HEADING = "This system's IDs."

NAME_ROW = re.compile(r"^\|\s*(-?\d+)\s*\|\s*`([A-Za-z0-9_]+)`\s*\|")
SHOWN_ROW = re.compile(r'^\|\s*(\d+)\s*\|\s*`([A-Za-z0-9_]+)`\s*\|[^|]*\|\s*"(.*)"\s*\|\s*$')
TREE_ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*(-?\d+)\s*\|\s*(`[A-Za-z0-9_]+`|-)\s*\|")
NAME_CHARS = re.compile(r"^[A-Za-z0-9_]{7,78}$")

HELP_TABLE_SIZE = 12000


def read(path):
    return path.read_text(encoding="utf-8").splitlines()


def section_lines(lines, start_heading, stop_prefix="**"):
    """Lines after a paragraph that starts with start_heading, up to the next bold heading."""
    out = []
    inside = False
    for line in lines:
        if not inside:
            if line.startswith(start_heading):
                inside = True
            continue
        if line.startswith(stop_prefix) or line.startswith("# "):
            break
        out.append(line)
    if not inside:
        sys.exit(f"heading not found: {start_heading!r}")
    return out


def parse_names(names_file):
    lines = read(names_file)
    names = {}
    descriptions = {}

    def add(ident, name, description):
        if ident in names and names[ident] != name:
            sys.exit(f"ID {ident} named twice: {names[ident]} and {name}")
        if not NAME_CHARS.match(name):
            sys.exit(f"bad name {name!r} for ID {ident}")
        names[ident] = name
        descriptions[ident] = description

    for line in section_lines(lines, SPECIAL_HEADING, stop_prefix="Layout of"):
        m = NAME_ROW.match(line)
        if m:
            add(int(m.group(1)), m.group(2), "")
    for line in section_lines(lines, NAMES_HEADING):
        m = NAME_ROW.match(line)
        if m:
            description = line.rstrip().rstrip("|").split("|")[-1].strip()
            add(int(m.group(1)), m.group(2), description)

    if len(set(names.values())) != len(names):
        sys.exit("a name belongs to more than one ID")
    for ident, name in ((-1, "ID_NONE"), (14042, "ID_IDCOUNT"), (10387, "ID_SAVE_TOTALINI")):
        if names.get(ident) != name:
            sys.exit(f"special ID {ident} missing or misnamed")
    own = [i for i in names if i not in (-1, 14042, 10387)]
    if len(own) != 101:
        sys.exit(f"expected 101 named IDs of this program, found {len(own)}")
    return names, descriptions


def unescape_help(text):
    # The tables write a line feed as \n and a double quote as \" (as the web
    # script carries them); every other character stands as stored.
    out = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text) and text[i + 1] in 'n"':
            out.append("\n" if text[i + 1] == "n" else '"')
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def parse_help(help_file, names, descriptions):
    lines = read(help_file)
    entries = []  # (id, shown, text) in table order
    for line in lines:
        m = SHOWN_ROW.match(line)
        if not m:
            continue
        ident, name, text = int(m.group(1)), m.group(2), unescape_help(m.group(3))
        if names.get(ident) != name:
            sys.exit(f"help row {ident} names {name}, catalogue says {names.get(ident)}")
        entries.append((ident, 1, text))
    if len(entries) != 16:
        sys.exit(f"expected 16 published help texts, found {len(entries)}")

    others = "\n".join(l for l in lines if l.startswith("- Entries of the program's parameters that produce no help line"))
    if not others:
        sys.exit("list of unpublished help entries not found")

    def ids_in(fragment):
        return [int(x) for x in re.findall(r"\((\d+)\)", fragment)]

    # "... `NOSAVEPARAM_SWVERSION` (11078) is enabled with an empty text;
    #  `ID_OPEN_FMOUTPUT` (10264) is disabled with an empty text; <list> are disabled"
    parts = others.split(";")
    shown_empty = ids_in(parts[0])
    hidden_empty = ids_in(parts[1])
    hidden_with_text = ids_in(";".join(parts[2:]))
    if shown_empty != [11078] or hidden_empty != [10264] or len(hidden_with_text) != 12:
        sys.exit("unexpected layout of the unpublished help entries")
    for ident in shown_empty:
        entries.append((ident, 1, ""))
    for ident in hidden_empty:
        entries.append((ident, 0, ""))
    # Texts that are never published: a one-sentence summary of the entry.
    for ident in hidden_with_text:
        d = descriptions[ident]
        d = re.sub(r"^(text: |its )", "", d)
        entries.append((ident, 0, d[0].upper() + d[1:] + "."))

    seen = set()
    for ident, _flag, text in entries:
        if ident in seen:
            sys.exit(f"help entry {ident} given twice")
        seen.add(ident)
        if not 0 <= ident < HELP_TABLE_SIZE:
            sys.exit(f"help entry {ident} outside the table")
        if ident not in names:
            sys.exit(f"help entry {ident} has no catalogue name")
        # The web script escapes only line feeds and double quotes.
        if any(ord(c) > 126 or (ord(c) < 32 and c != "\n") or c == "\\" for c in text):
            sys.exit(f"help text of {ident} holds a byte the web script cannot carry")
    return entries


def cross_check_tree(tree_file, names):
    """Every name in the parameter tree table must match the catalogue."""
    mismatches = []
    rows = 0
    for line in read(tree_file):
        m = TREE_ROW.match(line)
        if not m:
            continue
        rows += 1
        ident, name = int(m.group(2)), m.group(3).strip("`")
        if ident == -1:
            continue
        if name == "-":
            # The tree leaves this header unnamed; the catalogue's own name holds.
            if ident not in names:
                mismatches.append(f"{ident}: unnamed in the tree and absent from the catalogue")
            continue
        if names.get(ident) != name:
            mismatches.append(f"{ident}: tree {name}, catalogue {names.get(ident)}")
    if rows != 104:
        sys.exit(f"expected 104 tree rows, found {rows}")
    if mismatches:
        sys.exit("tree and catalogue disagree:\n" + "\n".join(mismatches))


def c_string(text):
    out = []
    for c in text:
        if c == "\n":
            out.append("\\n")
        elif c == '"':
            out.append('\\"')
        elif c == "\\":
            out.append("\\\\")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


HEADER = """// Generated by tools/gen_catalogue.py; do not edit by hand.
"""


def render_names(names):
    rows = "\n".join(f"    {{{i}, {c_string(names[i])}}}," for i in sorted(names))
    return f"""{HEADER}// The names of the parameter IDs this program builds, plus the special IDs,
// sorted by ID for a binary search.
#include "catalogue/catalogue_data.h"

namespace catalogue_data {{

const ParameterIdNameRow kParameterIdNames[] = {{
{rows}
}};

const size_t kParameterIdNameCount = sizeof kParameterIdNames / sizeof kParameterIdNames[0];

}} // namespace catalogue_data
"""


def render_ids(names):
    rows = "\n".join(f"inline constexpr int32_t {names[i]} = {i};" for i in sorted(names))
    return f"""{HEADER}#pragma once
// The parameter IDs by their catalogue names, for code that treats a
// parameter specially (the web interface's access rules, for one): the
// reader sees which setting is meant rather than a bare number.
#include <cstdint>

namespace catalogue {{

{rows}

}} // namespace catalogue
"""


def render_help(entries):
    rows = []
    for ident, flag, text in entries:
        rows.append(f"    {{{ident}, {flag}, {c_string(text)}}},")
    body = "\n".join(rows)
    return f"""{HEADER}// Help-text entries of this program's parameters. The published ones come
// first, in the order of the parameter tree; then the entries whose help is
// not published. IDs without an entry keep the empty text and are not shown.
#include "catalogue/catalogue_data.h"

namespace catalogue_data {{

const HelpTextEntry kHelpTextEntries[] = {{
{body}
}};

const size_t kHelpTextEntryCount = sizeof kHelpTextEntries / sizeof kHelpTextEntries[0];

}} // namespace catalogue_data
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--names", required=True, type=pathlib.Path)
    parser.add_argument("--help-texts", required=True, type=pathlib.Path)
    parser.add_argument("--tree", required=True, type=pathlib.Path)
    parser.add_argument("--out", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "catalogue")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()

    names, descriptions = parse_names(args.names)
    entries = parse_help(args.help_texts, names, descriptions)
    cross_check_tree(args.tree, names)

    outputs = {
        "parameter_id_names_generated.cpp": render_names(names),
        "help_text_entries_generated.cpp": render_help(entries),
        "parameter_ids.h": render_ids(names),
    }
    stale = False
    for file_name, text in outputs.items():
        path = args.out / file_name
        if args.check:
            if not path.exists() or path.read_text(encoding="ascii") != text:
                print(f"stale: {path}", file=sys.stderr)
                stale = True
        else:
            path.write_text(text, encoding="ascii", newline="\n")
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main())
