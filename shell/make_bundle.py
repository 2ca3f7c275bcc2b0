#!/usr/bin/env python3
"""Appends the resource bundle to a copy of the shell program.

usage: make_bundle.py OUTPUT PROGRAM FOLDER=NAME...

Each FOLDER goes into the archive under NAME/ (for example
resource=resource plugins=plugins). Entries are sorted, carry a fixed time
and fixed permissions, and every folder has its own entry, so the same input
gives the same bytes. The archive's offsets count from its own first byte,
and it is written after the last byte of the program (strip or objcopy on
the result would drop it: run them on PROGRAM first).
"""
import io
import os
import shutil
import stat
import sys
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def entries(folder, name):
    out = [(name + '/', None)]
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        rel = os.path.relpath(root, folder)
        base = name if rel == '.' else name + '/' + rel.replace(os.sep, '/')
        for d in dirs:
            out.append((base + '/' + d + '/', None))
        for f in sorted(files):
            out.append((base + '/' + f, os.path.join(root, f)))
    return out


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    output, program = sys.argv[1], sys.argv[2]
    items = []
    for spec in sys.argv[3:]:
        folder, _, name = spec.partition('=')
        items.extend(entries(folder, name or os.path.basename(folder)))
    items.sort(key=lambda e: e[0])
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w') as z:
        for arcname, path in items:
            info = zipfile.ZipInfo(arcname, FIXED_TIME)
            info.create_system = 3
            if path is None:
                info.external_attr = (stat.S_IFDIR | 0o755) << 16
                z.writestr(info, b'')
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = (stat.S_IFREG | 0o644) << 16
                with open(path, 'rb') as f:
                    z.writestr(info, f.read(), compresslevel=6)
    tmp = output + '.tmp'
    shutil.copyfile(program, tmp)
    with open(tmp, 'ab') as f:
        f.write(buf.getvalue())
    os.chmod(tmp, 0o755)
    os.replace(tmp, output)
    return 0


if __name__ == '__main__':
    sys.exit(main())
