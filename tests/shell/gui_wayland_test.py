#!/usr/bin/env python3
"""The window under Wayland: sarvo with GTK's Wayland back end (no X display
at all) on weston's headless back end, as a person (a test user when run as
root). The page shows its window and reports two animation frames, which
WebKit runs only for a page that is shown and drawn; the client's own
Wayland log must show a top-level surface with the page's title. Exit 77
(skipped) without weston.

usage: gui_wayland_test.py --sarvo PATH --test-plugin PATH --pages DIR
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from temp_user import TempUser  # noqa: E402

SKIP = 77


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


def run(opts, user):
    as_user = user.popen_args() if user else {}
    uid = user.uid if user else os.getuid()
    gid = user.gid if user else os.getgid()
    root = tempfile.mkdtemp(prefix='sarvo-wayland-')
    procs = []
    try:
        os.chmod(root, 0o755)
        runtime = os.path.join(root, 'runtime')
        app = os.path.join(root, 'app')
        tmp = os.path.join(root, 'tmp')
        out = os.path.join(root, 'out')
        for folder in (runtime, os.path.join(app, 'resource'), os.path.join(app, 'plugins'), tmp,
                       out):
            os.makedirs(folder)
        os.chmod(runtime, 0o700)
        result = os.path.join(out, 'result.json')
        shutil.copy(opts.test_plugin, os.path.join(app, 'plugins'))
        with open(os.path.join(opts.pages, 'wayland.html')) as f:
            page = f.read().replace('@RESULT@', result)
        with open(os.path.join(app, 'resource', 'wayland.html'), 'w') as f:
            f.write(page)
        for folder in (runtime, tmp, out):
            os.chown(folder, uid, gid)
        env = {k: v for k, v in os.environ.items()
               if k not in ('DISPLAY', 'WAYLAND_DISPLAY', 'XAUTHORITY', 'DBUS_SESSION_BUS_ADDRESS')}
        env.update(XDG_RUNTIME_DIR=runtime, TMPDIR=tmp, HOME=tmp)
        if user:
            env.update(USER=user.name, LOGNAME=user.name)
        weston_log = open(os.path.join(root, 'weston.log'), 'w+')
        procs.append(subprocess.Popen(
            ['weston', '--backend=headless-backend.so', '--socket=wayland-sarvo',
             '--width=1024', '--height=768', '--idle-time=0'],
            env=env, stdout=weston_log, stderr=subprocess.STDOUT, **as_user))
        socket = os.path.join(runtime, 'wayland-sarvo')
        deadline = time.time() + 20
        while not os.path.exists(socket) and time.time() < deadline:
            check(procs[0].poll() is None, 'weston ended: ' + open(weston_log.name).read()[-2000:])
            time.sleep(0.1)
        check(os.path.exists(socket), 'weston made no socket')
        env.update(WAYLAND_DISPLAY='wayland-sarvo', GDK_BACKEND='wayland', WAYLAND_DEBUG='client')
        err = open(os.path.join(root, 'sarvo.log'), 'w+')
        sarvo = subprocess.Popen([opts.sarvo, '-d', app, '-f',
                                  os.path.join(app, 'resource', 'wayland.html')],
                                 env=env, stdout=subprocess.DEVNULL, stderr=err, **as_user)
        procs.append(sarvo)
        try:
            code = sarvo.wait(90)
        except subprocess.TimeoutExpired:
            code = None
        err.seek(0)
        log = err.read()
        tail = '\n'.join(l for l in log.splitlines() if '] ' not in l[:20])[-3000:] or log[-3000:]
        check(code == 0, 'sarvo ended with %r under Wayland; log:\n%s' % (code, tail))
        check(os.path.exists(result), 'the page reported nothing; log:\n' + tail)
        with open(result) as f:
            r = json.load(f)
        check(r['frames'] == 2 and r['visible'] == 'visible' and r['width'] > 0,
              'the page was not shown: %r' % r)
        check('xdg_toplevel' in log and 'set_title("wayland-page")' in log,
              'no Wayland top-level with the page title in the client log')
        check('DISPLAY' not in env, 'an X display was reachable')
        print('shown under Wayland: %r' % r)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--sarvo', required=True)
    ap.add_argument('--test-plugin', required=True)
    ap.add_argument('--pages', required=True)
    opts = ap.parse_args()
    for name in ('sarvo', 'test_plugin', 'pages'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    if shutil.which('weston') is None:
        print('SKIP: weston is not installed (scripts/setup.sh installs it)')
        return SKIP
    user = None
    try:
        if os.geteuid() == 0:
            user = TempUser('sarvowl')
        run(opts, user)
    except Fail as e:
        print('FAIL wayland: %s' % e)
        return 1
    finally:
        if user:
            user.close()
    print('ok wayland')
    return 0


if __name__ == '__main__':
    sys.exit(main())
