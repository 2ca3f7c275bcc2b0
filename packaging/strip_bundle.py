#!/usr/bin/env python3
"""Writes the bundled program with its program part stripped.

usage: strip_bundle.py OUTPUT BUNDLE PROGRAM STRIPPED_PROGRAM

BUNDLE is PROGRAM with an archive appended (shell/make_bundle.py); the
archive's offsets count from its own first byte, so it may follow any
program. OUTPUT is STRIPPED_PROGRAM followed by that archive, whatever it
carries. Stripping BUNDLE itself would drop the archive.
"""
import os
import sys


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    output, bundle, program, stripped = sys.argv[1:]
    with open(bundle, 'rb') as f:
        data = f.read()
    with open(program, 'rb') as f:
        head = f.read()
    if not data.startswith(head) or len(data) == len(head):
        print('strip_bundle: %s is not %s with an archive after it' % (bundle, program),
              file=sys.stderr)
        return 1
    archive = data[len(head):]
    if not archive.startswith(b'PK'):
        print('strip_bundle: no archive after the program in %s' % bundle, file=sys.stderr)
        return 1
    with open(stripped, 'rb') as f:
        body = f.read()
    tmp = output + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(body + archive)
    os.chmod(tmp, 0o755)
    os.rename(tmp, output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
