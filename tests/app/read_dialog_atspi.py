#!/usr/bin/python3
# Prints a dialog of the agent as a screen reader finds it over AT-SPI: one line per object, depth
# first in the reading order the tree gives: "role|name|description|labelled-by".
# Usage: read_dialog_atspi.py APPLICATION WINDOW-TITLE [SECONDS]
import sys
import time

import pyatspi


def find_window(application, title):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None or app.name != application:
            continue
        for window in app:
            if window is not None and window.name == title:
                return window
    return None


def labelled_by(node):
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                names.append(relation.getTarget(i).name)
    return ",".join(names)


def walk(node, out):
    out.append("|".join([node.getRoleName(), node.name or "", node.description or "", labelled_by(node)]))
    for child in node:
        if child is not None:
            walk(child, out)


def main():
    application, title = sys.argv[1], sys.argv[2]
    deadline = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 10)
    window = None
    while window is None and time.time() < deadline:
        window = find_window(application, title)
        if window is None:
            time.sleep(0.2)
    if window is None:
        print("no window")
        return 1
    lines = []
    walk(window, lines)
    print("\n".join(lines))
    return 0


sys.exit(main())
