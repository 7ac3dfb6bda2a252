#!/usr/bin/python3
"""Measurement peers of the step benchmark: one step is "click a calculator
button and read the display back", done the way Linux automation does it today.

  step_peers.py dogtail STEPS    dogtail: find the button by name, click it, read the display
  step_peers.py pyatspi STEPS    a pyatspi walk of the window to find the button, an xdotool
                                 click at its centre, a full-screen capture (xwd), the display read

Prints one line per step: "step_ms=<ms>". Runs inside the desktop's session
(DISPLAY and the session bus in the environment)."""
import subprocess
import sys
import time

import pyatspi

BUTTON = "1"


def calculator():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "gnome-calculator":
            return app
    raise SystemExit("gnome-calculator is not on the accessibility bus")


def walk(node, found):
    found.append(node)
    for child in node:
        if child is not None:
            walk(child, found)
    return found


def display_text(nodes):
    for n in nodes:
        if n.getRole() in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY, pyatspi.ROLE_EDITBAR):
            text = n.queryText()
            return text.getText(0, -1)
    return ""


def pyatspi_steps(steps):
    app = calculator()
    for _ in range(steps):
        start = time.perf_counter()
        nodes = walk(app[0], [])
        button = next(n for n in nodes if n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name.split(" ")[0] == BUTTON)
        x, y, w, h = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
        subprocess.run(["xwd", "-root", "-silent", "-out", "/dev/null"], check=True)
        display_text(walk(app[0], []))
        print(f"step_ms={(time.perf_counter() - start) * 1000:.2f}", flush=True)


def dogtail_steps(steps):
    from dogtail import config

    # The session's applications already speak AT-SPI; dogtail's own check reads a
    # GNOME setting this private session does not have.
    config.config.checkForA11y = False
    from dogtail import tree

    # dogtail's own pauses between actions and searches, set to nothing for a fair race.
    config.config.actionDelay = 0
    config.config.defaultDelay = 0
    config.config.searchBackoffDuration = 0.05
    app = tree.root.application("gnome-calculator")
    for _ in range(steps):
        start = time.perf_counter()
        # GTK 4 names a key by its label twice ("1 1"): match the first word, as our client does.
        button = app.findChildren(lambda n: n.roleName == "push button" and n.name.split(" ")[0] == BUTTON)[0]
        button.click()
        display_text(walk(app[0], []))
        print(f"step_ms={(time.perf_counter() - start) * 1000:.2f}", flush=True)


if __name__ == "__main__":
    mode, steps = sys.argv[1], int(sys.argv[2])
    {"dogtail": dogtail_steps, "pyatspi": pyatspi_steps}[mode](steps)
