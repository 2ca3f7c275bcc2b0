#!/usr/bin/env python3
"""GUI test of the service plug-ins in the real shell under Xvfb: registry
and config values written by one sarvo process are read by the next, a
download with progress reaches its file, and hash works from the page.

usage: gui_store_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test  # noqa: E402
from gui_test import Fail, Shell, check  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def start_server():
    python = '/usr/bin/python3' if os.access('/usr/bin/python3', os.X_OK) else sys.executable
    proc = subprocess.Popen([python, os.path.join(HERE, 'http_fixture.py')],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith('PORT '):
        proc.kill()
        raise Fail('fixture server did not start')
    return proc, int(line.split()[1])


def case_store_restart(opts, d):
    home = tempfile.mkdtemp(prefix='sarvo-gui-store-')
    env = {'XDG_CONFIG_HOME': home, 'SARVO_REGISTRY_DIR': os.path.join(home, 'machine')}
    server, port = start_server()
    dest = os.path.join(home, 'download.bin')
    try:
        first = Shell(opts, 'store.html', subst={'@PHASE@': 'write', '@URL@': '', '@DEST@': ''})
        try:
            first.start(d, extra_env=env)
            try:
                code = first.wait()
            except Fail:
                raise Fail('first run hung; log:\n' + first.log())
            r = first.result_json()
            check(code == 0, 'first run: exit %d, log %s' % (code, first.log()))
            check(r == {'created': True, 'set': True, 'init': True, 'config_set': True}, repr(r))
        finally:
            first.cleanup()
        reg = os.path.join(home, 'sarvo', 'registry', 'HKEY_CURRENT_USER.reg')
        check(os.path.exists(reg), 'no registry file at %s' % reg)
        second = Shell(opts, 'store.html', subst={
            '@PHASE@': 'read', '@URL@': 'http://127.0.0.1:%d/file?size=300000' % port,
            '@DEST@': dest})
        try:
            second.start(d, extra_env=env)
            try:
                code = second.wait()
            except Fail:
                raise Fail('second run hung; result so far: %s; log:\n%s' % (
                    open(second.result).read() if os.path.exists(second.result) else '-',
                    second.log()))
            r = second.result_json()
            check(code == 0, 'second run: exit %d, log %s' % (code, second.log()))
            check(r.get('name') == 'kept \u00fc', 'the value survived the restart: %r' % r)
            check(r.get('missing') is None, 'a missing value is null: %r' % r)
            check(r.get('count') == 7, 'config value: %r' % r)
            check(r.get('md5') == '900150983CD24FB0D6963F7D28E17F72', 'md5: %r' % r)
            check(r.get('started') is True and r.get('success') == 'ctx', 'download: %r' % r)
            check(r.get('progress', 0) >= 1 and r.get('total') == 300000, 'progress: %r' % r)
            with open(dest, 'rb') as f:
                data = f.read()
            check(data == bytes(i % 251 for i in range(300000)), 'downloaded bytes differ')
        finally:
            second.cleanup()
    finally:
        server.kill()
        server.wait()
        subprocess.run(['rm', '-rf', home])


gui_test.CASES.clear()
gui_test.CASES['store_restart'] = (case_store_restart, False)

if __name__ == '__main__':
    sys.exit(gui_test.main())
