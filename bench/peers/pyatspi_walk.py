#!/usr/bin/env python3
"""Measurement peer of linux_desktop_bench: one pyatspi walk of an application's
tree with the same per-node reads as atspi_walk.c. Prints "walk_ms=<ms> nodes=<n>".

  pyatspi_walk.py PID                  the whole tree
  pyatspi_walk.py PID WINDOW_TITLE     that window's shown elements only, as a
                                       script that must finish walks a spreadsheet:
                                       no container that manages its descendants is opened
  pyatspi_walk.py PID WINDOW_TITLE all that window's every element, shown or not
                                       (a browser's whole page)"""
import sys
import time

import pyatspi


def walk(node, depth, count, shown_only=False):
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
    if shown_only and node.getState().contains(pyatspi.STATE_MANAGES_DESCENDANTS):
        return
    if depth < 64:
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            if shown_only and not child.getState().contains(pyatspi.STATE_SHOWING):
                continue
            walk(child, depth + 1, count, shown_only)


def main():
    pid = int(sys.argv[1])
    title = sys.argv[2] if len(sys.argv) > 2 else None
    shown_only = not (len(sys.argv) > 3 and sys.argv[3] == "all")
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            count = [0]
            start = time.monotonic()
            if title is None:
                walk(app, 0, count)
            else:
                for window in app:
                    if window is not None and window.name == title:
                        walk(window, 0, count, shown_only)
            print("walk_ms=%.3f nodes=%d" % ((time.monotonic() - start) * 1000, count[0]))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
