#!/usr/bin/env python3
"""Lays out the program's tree: OUT/resource (the page, with the web
libraries taken from node_modules) and OUT/plugins (the plug-in .so files).

usage: stage_app.py OUT RESOURCE_DIR NODE_MODULES_DIR PLUGIN.so...

OUT is replaced as a whole, so a file removed from the page leaves the tree.
Only the page's own folders and the library files it loads are copied: no
package metadata, tests or editor files.
"""
import os
import shutil
import sys

PAGE = ['index.html', 'js', 'css', 'lang', 'images']
# (file inside node_modules, place inside resource/lib)
LIBS = [
    ('jquery/dist/jquery.min.js', 'jquery/jquery.min.js'),
    ('handlebars/dist/handlebars.min.js', 'handlebars/handlebars.min.js'),
    ('jquery-slimscroll/jquery.slimscroll.min.js', 'slimscroll/jquery.slimscroll.min.js'),
    ('bootstrap-2.3.2/css/bootstrap.min.css', 'bootstrap/css/bootstrap.min.css'),
    ('bootstrap-2.3.2/img/glyphicons-halflings.png', 'bootstrap/img/glyphicons-halflings.png'),
    ('bootstrap-2.3.2/img/glyphicons-halflings-white.png',
     'bootstrap/img/glyphicons-halflings-white.png'),
    ('bootstrap-2.3.2/js/bootstrap-transition.js', 'bootstrap/js/bootstrap-transition.js'),
    ('bootstrap-2.3.2/js/bootstrap-modal.js', 'bootstrap/js/bootstrap-modal.js'),
    ('bootstrap-2.3.2/js/bootstrap-dropdown.js', 'bootstrap/js/bootstrap-dropdown.js'),
]


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    out, resource, modules = sys.argv[1], sys.argv[2], sys.argv[3]
    plugins = sys.argv[4:]
    missing = [src for src, _ in LIBS if not os.path.isfile(os.path.join(modules, src))]
    if missing:
        print('stage_app: missing %s; run scripts/setup.sh (npm ci)' % ', '.join(missing),
              file=sys.stderr)
        return 1
    tmp = out + '.tmp'
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(os.path.join(tmp, 'resource', 'lib'))
    os.makedirs(os.path.join(tmp, 'plugins'))
    for name in PAGE:
        src = os.path.join(resource, name)
        dst = os.path.join(tmp, 'resource', name)
        if os.path.isdir(src):
            shutil.copytree(src, dst)
        else:
            shutil.copyfile(src, dst)
    for src, dst in LIBS:
        target = os.path.join(tmp, 'resource', 'lib', dst)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(modules, src), target)
    for so in plugins:
        shutil.copyfile(so, os.path.join(tmp, 'plugins', os.path.basename(so)))
    # Root-owned, not writable by group or others: the shell trusts it as root.
    for root, dirs, files in os.walk(tmp):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)
    return 0


if __name__ == '__main__':
    sys.exit(main())
