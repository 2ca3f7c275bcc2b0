#!/usr/bin/env python3
"""GUI tests of the service plug-ins (system, file, stream, fileIO) in the
real sarvo under Xvfb: values through the bridge, a program's exit code
back on the page, a copy with progress and a cancelled one. Exit 77
(skipped) when Xvfb is missing.

usage: gui_sys_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import SKIP, Display, Fail, Shell, check  # noqa: E402


def data_folder():
    folder = tempfile.mkdtemp(prefix='sarvo-gui-sys-')
    os.chmod(folder, 0o755)
    return folder


def case_values(opts, d):
    data = data_folder()
    s = Shell(opts, 'sys_values.html', {'@DATA@': data})
    try:
        s.start(d, extra_env={'SARVO_GUI_MARK': 'marked'},
                args=['-d', s.folder, '-f', os.path.join(s.folder, 'resource', s.page), '-trace'])
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d; log %s' % (code, s.log()))
        expected = {
            'admin': 'boolean', 'monitor': -1, 'count': 6, 'trace': True, 'mark': 'marked',
            'expanded': 'marked/x', 'b0': 2, 'size': 2, 'u64': 4294967296, 'bad_u64': False,
            'open': True, 'wrote': 5, 'read': 5, 'text': 'hello', 'io_size': 5, 'async': False,
            'fail_code': -2147024809, 'names': ['io.bin', 1],
        }
        check(r == expected, 'got %r\nwanted %r' % (r, expected))
    finally:
        s.cleanup()
        shutil.rmtree(data, ignore_errors=True)


def case_exit_code(opts, d):
    data = data_folder()
    script = os.path.join(data, 'prog.sh')
    record = os.path.join(data, 'args')
    with open(script, 'w') as f:
        f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > %s\nexit 7\n' % record)
    os.chmod(script, 0o755)
    s = Shell(opts, 'sys_exit.html', {'@SCRIPT@': script})
    try:
        s.start(d)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d; log %s' % (code, s.log()))
        check(r == {'started': True, 'empty': False, 'code': 7, 'context': 'ctx'}, repr(r))
        with open(record) as f:
            check(f.read() == 'one\ntwo three\n', 'arguments: %r' % open(record).read())
    finally:
        s.cleanup()
        shutil.rmtree(data, ignore_errors=True)


def case_copy_cancel(opts, d):
    data = data_folder()
    size = 8 << 20
    with open(os.path.join(data, 'big.bin'), 'wb') as f:
        f.write(os.urandom(size))
    s = Shell(opts, 'sys_copy.html', {'@DATA@': data})
    try:
        s.start(d)
        check(s.wait_file(s.ready, 60), 'the page did not finish; log %s' % s.log())
        shot = os.path.join(opts.shots, 'sys_copy_cancel.png')
        d.screenshot(shot)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d; log %s' % (code, s.log()))
        full = r['full']
        check(r.get('started') and r.get('started_cancel'), repr(r))
        check(r.get('success') == 7 and 'fail' not in r, repr(r))
        check(len(full) >= 8 and full[-1][0] == size and all(p[1] == size for p in full),
              'progress %r' % full)
        check(all(p[2] == 7 for p in full), 'context %r' % full)
        check(all(full[i][0] <= full[i + 1][0] for i in range(len(full) - 1)), repr(full))
        check(r['copy_size'] == size, repr(r))
        with open(os.path.join(data, 'big.bin'), 'rb') as a, \
                open(os.path.join(data, 'copy.bin'), 'rb') as b:
            check(a.read() == b.read(), 'the copy differs')
        # Cancelled: no final callback, the partial file removed.
        check('cancel_success' not in r and 'cancel_fail' not in r, repr(r))
        check(r['cancelled'] >= 2 and r['partial_left'] is False, repr(r))
        check(sorted(os.listdir(data)) == ['big.bin', 'copy.bin'], repr(os.listdir(data)))
    finally:
        s.cleanup()
        shutil.rmtree(data, ignore_errors=True)


CASES = {
    'values': case_values,
    'exit_code': case_exit_code,
    'copy_cancel': case_copy_cancel,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case', choices=sorted(CASES))
    ap.add_argument('--sarvo', required=True)
    ap.add_argument('--test-plugin', required=True)
    ap.add_argument('--sarvowk', required=True)
    ap.add_argument('--pages', required=True)
    ap.add_argument('--shots', default=tempfile.gettempdir())
    opts = ap.parse_args()
    for name in ('sarvo', 'test_plugin', 'sarvowk', 'pages', 'shots'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    for tool in ('Xvfb', 'import'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    os.makedirs(opts.shots, exist_ok=True)
    d = Display()
    try:
        CASES[opts.case](opts, d)
    except Fail as e:
        print('FAIL %s: %s' % (opts.case, e))
        return 1
    finally:
        d.close()
    print('ok %s' % opts.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
