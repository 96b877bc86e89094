#!/usr/bin/env python3
"""Holds every #include "..." of the tree to the rooms table (rooms.txt).

Usage: check_rooms.py REPO [RULES] [--readme README]
       check_rooms.py --links RULES NM ROOM=ARCHIVE...

Each file of a room folder is read; each quoted include is found as the compiler would (the
including file's folder, then the table's search paths, then a generated header, then the one
file of the tree whose path ends in it) and must land in the file's own room or in one the
table allows. A file in no room, an include found nowhere, a private name written outside its
room and an exception the code no longer needs are failures too. With --readme, every room
folder must appear in the README's folder list and every path of that list must exist.
With --links, the rooms' static libraries are held to the same table: a symbol one of them
leaves undefined and only rooms it may not use define (an export called through quorvane.h,
which every room may include) is a failure.
Prints one line per problem on stderr; exits 1 when there is any.
"""

import os
import re
import sys
from dataclasses import dataclass, field

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".in", ".rc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


@dataclass
class Rules:
    rooms: list = field(default_factory=list)  # (path, room), longest path first
    search: list = field(default_factory=list)
    generated: dict = field(default_factory=dict)
    allow: dict = field(default_factory=dict)  # room -> set of rooms
    names: dict = field(default_factory=dict)  # room -> list of names
    exceptions: set = field(default_factory=set)  # (file, include)

    def room_of(self, path):
        for prefix, room in self.rooms:
            if path == prefix or (prefix.endswith("/") and path.startswith(prefix)):
                return room
        return None


def parse_rules(text):
    rules = Rules()
    problems = []
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].split()
        if not line:
            continue
        kind, rest = line[0], line[1:]
        if kind == "room" and len(rest) >= 2:
            rules.rooms.extend((path, rest[0]) for path in rest[1:])
        elif kind == "search" and rest:
            rules.search.extend(rest)
        elif kind == "generated" and len(rest) == 2:
            rules.generated[rest[0]] = rest[1]
        elif kind in ("allow", "names") and rest and rest[0].endswith(":"):
            target = rules.allow if kind == "allow" else rules.names
            values = [] if rest[1:] == ["-"] else rest[1:]
            target[rest[0][:-1]] = set(values) if kind == "allow" else values
        elif kind == "except" and len(rest) == 2:
            rules.exceptions.add((rest[0], rest[1]))
        else:
            problems.append(f"rules line {number}: cannot read '{raw.strip()}'")
    rules.rooms.sort(key=lambda entry: len(entry[0]), reverse=True)
    known = {room for _, room in rules.rooms}
    for room, allowed in rules.allow.items():
        for other in sorted(allowed | {room}):
            if other not in known:
                problems.append(f"rules: allow {room}: no room named {other}")
    for room in sorted(known - set(rules.allow)):
        problems.append(f"rules: room {room} has no allow line")
    for room in rules.names:
        if room not in known:
            problems.append(f"rules: names {room}: no room named {room}")
    return rules, problems


def collect(repo, rules, overlay):
    """Every source file under the rooms' paths: {relative path: text}; overlay adds or
    replaces files (relative path -> text) without touching the tree."""
    files = {}
    tops = sorted({path.split("/", 1)[0] for path, _ in rules.rooms})
    for top in tops:
        base = os.path.join(repo, top)
        if os.path.isfile(base):
            walk = [(repo, [], [top])]
        else:
            walk = os.walk(base)
        for folder, _, names in walk:
            for name in names:
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                relative = os.path.relpath(full, repo).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    files[relative] = f.read()
    files.update(overlay)
    return files


def resolve(include, including, files, rules):
    """The tree's path of the header an include names, or a room for a generated one."""
    candidates = [os.path.dirname(including)] + [p.rstrip("/") for p in rules.search]
    for folder in candidates:
        path = os.path.normpath(os.path.join(folder, include)).replace(os.sep, "/")
        if path in files:
            return path, None
    if include in rules.generated:
        return None, rules.generated[include]
    ends = [path for path in files if path.endswith("/" + include)]
    if len(ends) == 1:
        return ends[0], None
    return None, None


def writes_name(text, name):
    for match in re.finditer(re.escape(name), text):
        before = text[match.start() - 1] if match.start() > 0 else " "
        after = text[match.end()] if match.end() < len(text) else " "
        word = re.compile(r"[A-Za-z0-9_]")
        if (word.match(name[0]) and word.match(before)) or (
            word.match(name[-1]) and word.match(after)
        ):
            continue
        return True
    return False


def check(repo, rules, overlay=None):
    problems = []
    used = set()
    files = collect(repo, rules, overlay or {})
    for path in sorted(files):
        room = rules.room_of(path)
        if room is None:
            problems.append(f"{path}: in no room (give its folder a room in rooms.txt)")
            continue
        text = files[path]
        for include in INCLUDE.findall(text):
            target, target_room = resolve(include, path, files, rules)
            if target is not None:
                target_room = rules.room_of(target)
            if target_room is None:
                problems.append(f'{path}: #include "{include}" is found in no room')
                continue
            if target_room == room or target_room in rules.allow.get(room, set()):
                continue
            if (path, include) in rules.exceptions:
                used.add((path, include))
                continue
            problems.append(
                f'{path}: #include "{include}" ({target_room}) is not allowed in room {room}'
            )
        for owner, names in rules.names.items():
            if owner == room:
                continue
            for name in names:
                if writes_name(text, name):
                    problems.append(f"{path}: names {name}, which belongs to room {owner}")
    for path, include in sorted(rules.exceptions - used):
        problems.append(f'rules: except {path} "{include}" is no longer needed: remove it')
    return problems


def check_readme(repo, rules, readme_text):
    """Every room folder is in the README's folder list; every path it lists exists."""
    match = re.search(r"^## Folders\s*\n+```\n(.*?)^```", readme_text, re.MULTILINE | re.DOTALL)
    if match is None:
        return ["README: no folder list (a code block under '## Folders')"]
    listed = set()
    problems = []
    for line in match.group(1).splitlines():
        if not line or line[0].isspace():
            continue
        path = line.split()[0]
        listed.add(path)
        if not os.path.exists(os.path.join(repo, path)):
            problems.append(f"README: the folder list names {path}, which does not exist")
    for path, room in rules.rooms:
        shown = any(entry == path or entry.startswith(path) for entry in listed)
        if path.endswith("/") and os.path.isdir(os.path.join(repo, path)) and not shown:
            problems.append(f"README: the folder list lacks {path} (room {room})")
    return problems


def check_links(rules, defined, undefined):
    """defined, undefined: {room: set of symbols} of the rooms' libraries."""
    problems = []
    for room in sorted(undefined):
        allowed = rules.allow.get(room, set()) | {room}
        for symbol in sorted(undefined[room] - defined.get(room, set())):
            owners = {other for other, symbols in defined.items() if symbol in symbols}
            if owners and not owners & allowed:
                problems.append(
                    f"room {room} uses {symbol} of {', '.join(sorted(owners))}, which it may not use"
                )
    return problems


def archive_symbols(nm, archive):
    import subprocess

    def run(*flags):
        out = subprocess.run([nm, *flags, archive], capture_output=True, text=True, check=True)
        return {line.split()[-1] for line in out.stdout.splitlines() if line.strip() and ":" not in line}

    return run("--defined-only", "-g"), run("-u")


def main_links(args):
    with open(args[0], encoding="utf-8") as f:
        rules, problems = parse_rules(f.read())
    nm = args[1]
    defined, undefined = {}, {}
    for pair in args[2:]:
        room, archive = pair.split("=", 1)
        defined[room], undefined[room] = archive_symbols(nm, archive)
    problems += check_links(rules, defined, undefined)
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--links":
        return main_links(argv[2:])
    args = [a for a in argv[1:] if not a.startswith("--")]
    readme = None
    if "--readme" in argv:
        readme = argv[argv.index("--readme") + 1]
        args.remove(readme)
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    repo = args[0]
    rules_path = args[1] if len(args) > 1 else os.path.join(os.path.dirname(__file__), "rooms.txt")
    with open(rules_path, encoding="utf-8") as f:
        rules, problems = parse_rules(f.read())
    if not problems:
        problems = check(repo, rules)
    if readme is not None:
        with open(readme, encoding="utf-8") as f:
            problems += check_readme(repo, rules, f.read())
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
