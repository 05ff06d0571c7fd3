#!/usr/bin/env python3
"""Fails when an include points the wrong way between the floors of the code.

Floors of app/, low to high: base, data, importing, {services, platform, appearance, l10n}, ui.
A file may include headers of its own floor and of the floors below. engine/ includes nothing of
app/ or host/; host/ reaches app only through the engine (no app/ header); cli/ uses no widgets:
of ui/ it may include only the home controller's widget-free part (the files of the CMake target
app_home), and that part includes no widget header and no other file of ui/.
Includes are read as written ("app/...") and relative ones are resolved against the including
file. Usage: check_layers.py [repository root]. Prints each offending include; exit code 1 when
there is one."""
import glob
import os
import re
import sys

FLOORS = {"base": 0, "data": 1, "importing": 2, "services": 3, "platform": 3, "appearance": 3,
          "l10n": 3, "ui": 4}
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r'\s*#\s*include\s*<([^>]+)>')
HOME_FILES = re.compile(r'set\(home_files\s([^)]*)\)')


def headless_ui(root):
    """The files of app/ui/ that make up the widget-free target app_home."""
    with open(os.path.join(root, "app", "CMakeLists.txt")) as f:
        match = HOME_FILES.search(f.read())
    return {"app/ui/" + name for name in match.group(1).split()} if match else set()


def widget_headers():
    """Names of the Qt Widgets headers installed here (empty when Qt is elsewhere)."""
    names = set()
    for folder in glob.glob("/usr/include/*/qt6/QtWidgets") + glob.glob("/usr/include/qt6/QtWidgets"):
        names.update(os.listdir(folder))
    return names


def sources(root, top):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(root, rel):
    with open(os.path.join(root, rel), errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            beside = os.path.normpath(os.path.join(os.path.dirname(rel), target))
            if os.path.exists(os.path.join(root, beside)):
                target = beside.replace(os.sep, "/")
            yield number, target


def floor_of(path):
    parts = path.split("/")
    if len(parts) >= 3 and parts[0] == "app":
        return parts[1]
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    problems = []
    for rel in sources(root, "app"):
        source = floor_of(rel)
        if source is None:
            continue  # the library's entry point sits above every floor
        if source not in FLOORS:
            problems.append(f"{rel}: app/{source}/ is no known floor")
            continue
        for number, target in includes(root, rel):
            folder = floor_of(target)
            if folder in FLOORS and FLOORS[folder] > FLOORS[source]:
                problems.append(f"{rel}:{number} ({source}) includes {target} ({folder})")
            if target.startswith("host/"):
                problems.append(f"{rel}:{number} includes {target} (host)")
    headless = headless_ui(root)
    for top, banned in (("engine", ("app/", "host/")), ("host", ("app/",)), ("cli", ("app/ui/",))):
        for rel in sources(root, top):
            for number, target in includes(root, rel):
                if target.startswith(banned) and not (top == "cli" and target in headless):
                    problems.append(f"{rel}:{number} ({top}) includes {target}")
    widgets = widget_headers()
    for rel in sorted(headless):
        if not os.path.exists(os.path.join(root, rel)):
            continue
        for number, target in includes(root, rel):
            if target.startswith("app/ui/") and target not in headless:
                problems.append(f"{rel}:{number} (headless ui) includes {target}")
        with open(os.path.join(root, rel), errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = SYSTEM_INCLUDE.match(line)
                if match and (match.group(1).startswith("QtWidgets/") or match.group(1) in widgets):
                    problems.append(f"{rel}:{number} (headless ui) includes widget header "
                                    f"<{match.group(1)}>")
    for problem in problems:
        print(problem)
    print(f"upward includes: {len(problems)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
