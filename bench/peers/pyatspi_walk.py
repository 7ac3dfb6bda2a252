#!/usr/bin/env python3
"""Measurement peer of linux_desktop_bench: one pyatspi walk of an application's
tree with the same per-node reads as atspi_walk.c. Prints "walk_ms=<ms> nodes=<n>"."""
import sys
import time

import pyatspi


def walk(node, depth, count):
    count[0] += 1
    for read in (lambda: node.name, node.getRole, lambda: node.description, node.getState,
                 node.getAttributes, node.get_interfaces, node.getIndexInParent,
                 lambda: node.accessibleId):
        try:
            read()
        except Exception:
            pass
    for query, use in ((pyatspi.Accessible.queryComponent, lambda i: i.getExtents(pyatspi.DESKTOP_COORDS)),
                       (pyatspi.Accessible.queryAction, lambda i: i.nActions),
                       (pyatspi.Accessible.queryText, lambda i: i.getText(0, -1)),
                       (pyatspi.Accessible.queryValue, lambda i: i.currentValue)):
        try:
            use(query(node))
        except Exception:
            pass
    if depth < 64:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is not None:
                walk(child, depth + 1, count)


def main():
    pid = int(sys.argv[1])
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            count = [0]
            start = time.monotonic()
            walk(app, 0, count)
            print("walk_ms=%.3f nodes=%d" % ((time.monotonic() - start) * 1000, count[0]))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
