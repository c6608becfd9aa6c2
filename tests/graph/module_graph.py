#!/usr/bin/env python3
"""Keeps the modules of core/ and desktop/ in one order: each source may include only modules of
a lower layer (its own module aside). Usage: module_graph.py SOURCE-ROOT"""

import pathlib
import re
import sys

# Layers from the bottom up; modules in one layer do not include each other.
CORE_LAYERS = [
    ["lib"],
    ["i18n"],
    ["config"],
    ["crypto"],
    ["pairing"],
    ["discovery"],
    ["transport"],
    ["files", "image"],
    ["clipboard"],
    ["sync"],
    ["runtime"],
]
# The desktop sits on the whole core. gtk holds the RAII helpers that any GTK file may use.
DESKTOP_LAYERS = [
    ["gtk"],
    ["catalogue"],
    ["settings", "autostart", "updates"],
    ["state"],
    ["tray"],
    ["window"],
    ["shell"],
    ["app"],
    ["main"],
]

SOURCE = re.compile(r".*\.(h|hpp|cpp)$")
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
TEST_CODE = re.compile(r"(_test\.cpp|_probe\.cpp)$|^test_")


def ranks():
    """Each module's layer number across core and desktop."""
    out = {}
    for number, layer in enumerate(CORE_LAYERS + DESKTOP_LAYERS):
        for module in layer:
            out[module] = number
    return out


def module_of(path):
    """The module of a path "module/.../file"."""
    return pathlib.PurePosixPath(path).parts[0]


def violations(root):
    """Every offending include under ROOT/core and ROOT/desktop, as (file, line, message)."""
    root = pathlib.Path(root)
    rank = ranks()
    found = []
    modules = set()
    for top in ("core", "desktop"):
        base = root / top
        if not base.is_dir():
            continue
        for folder in sorted(p for p in base.iterdir() if p.is_dir()):
            if any(SOURCE.match(f.name) for f in folder.rglob("*")):
                modules.add(folder.name)
                if folder.name not in rank:
                    found.append((f"{top}/{folder.name}", 0, "module missing from the layer table"))
    for top in ("core", "desktop"):
        base = root / top
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if not SOURCE.match(path.name):
                continue
            relative = path.relative_to(base).as_posix()
            source = module_of(relative)
            if source not in rank:
                continue
            test_code = bool(TEST_CODE.search(path.name))
            text = path.read_text(encoding="utf-8", errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = match.group(1)
                where = f"{top}/{relative}"
                target = module_of(included)
                if target == "rigs" and not test_code:
                    found.append((where, number, f'product code includes the test rig "{included}"'))
                    continue
                if "/" not in included or target not in modules or target == source:
                    continue
                if target not in rank:
                    found.append((where, number, f'"{included}": {target} is not in the layer table'))
                elif rank[target] >= rank[source]:
                    found.append((where, number, f'{source} includes "{included}" ({target} is '
                                                 f'not below {source})'))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = violations(argv[1])
    for where, line, message in found:
        print(f"{where}:{line}: {message}")
    if found:
        order = " < ".join(", ".join(layer) for layer in CORE_LAYERS + DESKTOP_LAYERS)
        print(f"Allowed order, from the bottom up: {order}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
