#!/usr/bin/env python3
"""Prints, as JSON, the texts of the labels inside every alert (message box)
that the application named argv[1] shows, read from the accessibility bus:
[["label text", ...], ...], one list per alert. Run with the distribution's
python (PyGObject and the AT-SPI introspection data); exit 2 without them."""
import json
import sys

try:
    import gi
    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi
except (ImportError, ValueError) as e:
    print('no AT-SPI bindings: %s' % e, file=sys.stderr)
    sys.exit(2)


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


def labels(node, out, depth=0):
    if node.get_role() == Atspi.Role.LABEL and node.get_name():
        out.append(node.get_name())
    if depth < 12:
        for child in children(node):
            labels(child, out, depth + 1)
    return out


def main():
    # Message boxes are top-level windows of the application; the main
    # window's page (the web view) is not walked.
    found = []
    for app in children(Atspi.get_desktop(0)):
        if app.get_name() != sys.argv[1]:
            continue
        for window in children(app):
            if window.get_role() == Atspi.Role.ALERT:
                found.append(labels(window, []))
    print(json.dumps(found, ensure_ascii=False))
    return 0


if __name__ == '__main__':
    sys.exit(main())
