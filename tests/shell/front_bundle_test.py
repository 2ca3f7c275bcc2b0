#!/usr/bin/env python3
"""The installed program is one file: bin/sarvo carries the page, the web
libraries it loads (and nothing else of their packages), the language files,
the disk plug-in and the web extension.

usage: front_bundle_test.py BIN_SARVO
"""
import sys
import zipfile

NEEDED = [
    'resource/index.html', 'resource/js/main.js', 'resource/js/logic.js',
    'resource/js/settings.js', 'resource/css/main.css', 'resource/lang/en-us',
    'resource/lang/zh-cn', 'resource/images/tray.png', 'resource/images/logo.svg',
    'resource/lib/jquery/jquery.min.js', 'resource/lib/handlebars/handlebars.min.js',
    'resource/lib/slimscroll/jquery.slimscroll.min.js',
    'resource/lib/bootstrap/css/bootstrap.min.css',
    'resource/lib/bootstrap/img/glyphicons-halflings.png',
    'resource/lib/bootstrap/js/bootstrap-modal.js',
    'resource/lib/bootstrap/js/bootstrap-dropdown.js',
    'resource/lib/bootstrap/js/bootstrap-transition.js',
    'plugins/libSarvoWK.so', 'webext/libsarvo_webext.so',
]


def main():
    with zipfile.ZipFile(sys.argv[1]) as z:
        names = set(z.namelist())
        missing = [n for n in NEEDED if n not in names]
        extra = [n for n in names if 'node_modules' in n or '/tests/' in n or n.endswith('.less')
                 or 'package.json' in n or n.startswith('resource/lib/') and
                 n.endswith(('.md', '.map'))]
        # Every script and style the page names is in the bundle.
        page = z.read('resource/index.html').decode()
        import re
        refs = [r for r in re.findall(r'(?:src|href)="([^"#:]+)"', page) if '{{' not in r]
        unresolved = [r for r in refs if 'resource/' + r not in names]
        lang = z.read('resource/lang/zh-cn')
    problems = []
    if missing:
        problems.append('missing: %s' % missing)
    if extra:
        problems.append('not for the bundle: %s' % extra)
    if unresolved:
        problems.append('index.html names files the bundle lacks: %s' % unresolved)
    if b'\r\n' not in lang or lang.startswith(b'\xef\xbb\xbf'):
        problems.append('zh-cn is not CR LF UTF-8 without BOM')
    if problems:
        print('FAIL ' + '; '.join(problems))
        return 1
    print('ok: %d entries' % len(names))
    return 0


if __name__ == '__main__':
    sys.exit(main())
