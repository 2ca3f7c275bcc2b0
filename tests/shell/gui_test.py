#!/usr/bin/env python3
"""GUI tests of the shell: the real sarvo under its own Xvfb (and openbox
where a window manager matters) on test pages that report back through the
"test" plug-in or the exit code. Exit 77 (skipped) when Xvfb is missing.

usage: gui_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Display:
    """A private X server (and window manager) for one test."""

    def __init__(self, wm=False, users=()):
        """users: accounts besides root that may use the display, each with
        an authority file of its own (self.authority[name]); the server then
        admits only clients with its cookie."""
        self.procs = []
        self.authority = {}
        self.auth_dir = None
        auth = []
        if users:
            self.auth_dir = tempfile.mkdtemp(prefix='sarvo-xauth-')
            os.chmod(self.auth_dir, 0o755)
            self.cookie = os.urandom(16).hex()
            server_auth = os.path.join(self.auth_dir, 'server')
            # The server takes every cookie of its file, whatever display
            # the entry names.
            subprocess.run(['xauth', '-f', server_auth, 'add', ':0', '.', self.cookie],
                           check=True, capture_output=True)
            auth = ['-auth', server_auth]
        r, w = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x800x24',
                                 '-nolisten', 'tcp'] + auth, pass_fds=(w,),
                                stderr=subprocess.DEVNULL)
        os.close(w)
        self.procs.append(xvfb)
        data = b''
        deadline = time.time() + 20
        while not data.endswith(b'\n') and time.time() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            data += chunk
        os.close(r)
        if not data.strip():
            self.close()
            raise Fail('Xvfb did not start')
        self.name = ':' + data.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.name)
        self.env.pop('WAYLAND_DISPLAY', None)
        if users:
            self.env['XAUTHORITY'] = self._authority_file('root', 0, 0)
            import pwd
            for user in users:
                entry = pwd.getpwnam(user)
                self.authority[user] = self._authority_file(user, entry.pw_uid, entry.pw_gid)
        if wm:
            self.procs.append(subprocess.Popen(['openbox'], env=self.env,
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
            time.sleep(0.5)

    def _authority_file(self, name, uid, gid):
        path = os.path.join(self.auth_dir, name)
        subprocess.run(['xauth', '-f', path, 'add', self.name, '.', self.cookie], check=True,
                       capture_output=True)
        os.chmod(path, 0o600)
        os.chown(path, uid, gid)
        return path

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        if self.auth_dir:
            shutil.rmtree(self.auth_dir, ignore_errors=True)

    def run(self, *args):
        return subprocess.run(list(args), env=self.env, capture_output=True, text=True, timeout=30)

    def screenshot(self, path):
        subprocess.run(['import', '-display', self.name, '-window', 'root', path],
                       env=self.env, check=True, timeout=30)


class Shell:
    """A working folder with resource/ and plugins/, and a running sarvo."""

    def __init__(self, opts, page, subst=None, sarvowk=False, extra_pages=()):
        self.opts = opts
        self.root = tempfile.mkdtemp(prefix='sarvo-gui-')
        os.chmod(self.root, 0o755)
        self.folder = os.path.join(self.root, 'app')
        self.result = os.path.join(self.root, 'result.json')
        self.ready = os.path.join(self.root, 'ready')
        self.tmp = os.path.join(self.root, 'tmp')
        os.makedirs(os.path.join(self.folder, 'resource'))
        os.makedirs(os.path.join(self.folder, 'plugins'))
        os.makedirs(self.tmp)
        shutil.copy(opts.test_plugin, os.path.join(self.folder, 'plugins'))
        if sarvowk:
            shutil.copy(opts.sarvowk, os.path.join(self.folder, 'plugins'))
        values = {'@RESULT@': self.result, '@READY@': self.ready}
        values.update(subst or {})
        for name in (page,) + tuple(extra_pages):
            with open(os.path.join(opts.pages, name)) as f:
                text = f.read()
            for k, v in values.items():
                text = text.replace(k, v)
            with open(os.path.join(self.folder, 'resource', name), 'w') as f:
                f.write(text)
        self.page = page
        self.proc = None

    def start(self, display, extra_env=None, args=None):
        env = dict(display.env, TMPDIR=self.tmp,
                   SARVO_TEST_KILL_REPORT=os.path.join(self.root, 'kill.txt'))
        env.update(extra_env or {})
        argv = [self.opts.sarvo, '-d', self.folder,
                '-f', os.path.join(self.folder, 'resource', self.page)] if args is None else \
            [self.opts.sarvo] + args
        self.stderr = open(os.path.join(self.root, 'stderr.txt'), 'w+')
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr)

    def wait(self, timeout=60):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Fail('sarvo did not end within %ds' % timeout)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def wait_file(self, path, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return True
            if self.proc.poll() is not None:
                return os.path.exists(path)
            time.sleep(0.05)
        return False

    def result_json(self):
        check(os.path.exists(self.result), 'the page wrote no result; log:\n' + self.log())
        with open(self.result) as f:
            return json.load(f)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def case_bridge(opts, d):
    s = Shell(opts, 'bridge.html', sarvowk=True)
    try:
        s.start(d)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit code %d, result %r, log %s' % (code, r, s.log()))
        check(r['same_plugin'], 'plug-ins are cached per window and === holds')
        check(r['nul'] == ','.join(str(ord(c)) for c in 'desc\0*.svf'), 'embedded NUL: %r' % r['nul'])
        check(r['surrogates'] == '97,55296,98,56320,55357,56832', 'lone surrogates: %r' % r['surrogates'])
        check(r['echo_nul'] and r['echo_lone'], 'strings come back unchanged')
        check(r['types'] == [3, 3, 3, 5, 5, 11, 11, 8, 1, 0, 9, 9], 'value types: %r' % r['types'])
        check(r['zero_not_false'], '0 stays a number')
        check(r['page_object_back'] and r['native_back'], 'objects keep their identity')
        check(r['callback'] == 42, 'callback result %r' % r['callback'])
        check(r['reentrant'] == 112, 'three levels deep: %r' % r['reentrant'])
        check(r['counter_after_read'] == 0 and r['counter_after_call'] == 1,
              'reading a method called it: %r' % r)
        check(r['value'] == 'v1' and r['unknown'] == 'undefined' and r['then_local'], repr(r))
        check(r['page_array'], 'page array is a real Array')
        check(r['error_info'] == 'Password error!', 'getErrorInfo: %r' % r['error_info'])
        check(r['bad_arg'] == 0x80070057, 'a wrong argument type: %r' % r['bad_arg'])
        check(r['iframe_external'] == 'undefined:undefined', 'iframe reached the bridge: %r' % r['iframe_external'])
    finally:
        s.cleanup()


def case_worker(opts, d):
    s = Shell(opts, 'worker.html')
    try:
        s.start(d)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d' % code)
        check(r == {'worker_value': 42, 'worker_hr': 0, 'posted': 5}, repr(r))
    finally:
        s.cleanup()


def case_create_window(opts, d):
    s = Shell(opts, 'create.html', extra_pages=('second.html',))
    try:
        s.start(d)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d' % code)
        check(r == {'callback_value': '42:ctx', 'child_is_window': 'function', 'child_hidden': True},
              repr(r))
    finally:
        s.cleanup()


def case_kill(opts, d):
    s = Shell(opts, 'kill.html')
    try:
        s.start(d)
        code = s.wait(60)
        check(code == 0, 'exit %d; log %s' % (code, s.log()))
        check(s.result_json() == {'reloaded': True}, 'the window stays usable')
        with open(os.path.join(s.root, 'kill.txt')) as f:
            report = f.read()
        check('killed=1' in report and 'hr=80010108' in report,
              'the call into the dead page fails with RPC_E_DISCONNECTED: %r' % report)
    finally:
        s.cleanup()


def case_navigate(opts, d):
    s = Shell(opts, 'navigate.html')
    record = os.path.join(s.root, 'opened')
    os.makedirs(record)
    os.chmod(record, 0o777)
    opener = os.path.join(s.root, 'opener.sh')
    with open(opener, 'w') as f:
        f.write('#!/bin/sh\necho "$(id -u) $1" >> %s/log\n' % record)
    os.chmod(opener, 0o755)
    try:
        s.start(d, {'SARVO_URL_OPENER': opener})
        code = s.wait()
        r = s.result_json()
        check(code == 0 and r['still_here'], 'page replaced: %r' % r)
        time.sleep(0.5)
        with open(os.path.join(record, 'log')) as f:
            lines = sorted(f.read().split('\n'))
        urls = sorted(l.split(' ', 1)[1] for l in lines if l)
        check(urls == ['http://example.invalid/blank', 'https://example.invalid/opened'],
              'opened outside: %r' % lines)
        if os.geteuid() == 0:
            check(all(l.split(' ')[0] != '0' for l in lines if l), 'opener ran as root: %r' % lines)
    finally:
        s.cleanup()


def window_ids(d, name):
    r = d.run('xdotool', 'search', '--onlyvisible', '--name', name)
    return [w for w in r.stdout.split() if w]


def case_jserror(opts, d):
    for show in ('false', 'true'):
        s = Shell(opts, 'jserror.html', subst={'@SHOW@': show})
        try:
            s.start(d)
            if show == 'true':
                deadline = time.time() + 20
                found = []
                while time.time() < deadline and not found:
                    found = window_ids(d, 'Script Error')
                    time.sleep(0.1)
                check(found, 'showJsError true shows the dialog')
                d.screenshot(os.path.join(opts.shots, 'jserror-dialog.png'))
                d.run('xdotool', 'windowactivate', '--sync', found[0])
                d.run('xdotool', 'key', 'Return')
            code = s.wait()
            check(code == 0 and s.result_json() == {'went_on': True}, 'the page goes on')
            if show == 'false':
                check('boom-false' in s.log(), 'the error is logged: %s' % s.log())
                check(not window_ids(d, 'Script Error'), 'no dialog with showJsError false')
        finally:
            s.cleanup()


def case_keys(opts, d):
    s = Shell(opts, 'keys.html')
    try:
        s.start(d)
        check(s.wait_file(s.ready), 'page ready')
        time.sleep(0.5)
        win = window_ids(d, '')
        for key in ('ctrl+l', 'ctrl+o', 'ctrl+m', 'F5', 'ctrl+0', 'ctrl+minus', 'ctrl+plus',
                    'ctrl+equal'):
            d.run('xdotool', 'key', key)
        d.run('xdotool', 'type', '--delay', '30', 'lom0-=+')
        d.run('xdotool', 'key', 'Return')
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d' % code)
        check(r['text'] == 'lom0-=+', 'plain keys typed: %r' % r['text'])
        check(r['seen'] == [], 'swallowed keys reached the page: %r' % r['seen'])
        del win
    finally:
        s.cleanup()


def region_changed(before, after, geometry):
    out = subprocess.run(['compare', '-metric', 'AE', '-extract', geometry, before, after,
                          'null:'], capture_output=True, text=True)
    try:
        return float(out.stderr.split()[0]) > 50
    except (ValueError, IndexError):
        return True


def case_context_menu(opts, d):
    s = Shell(opts, 'menu.html')
    try:
        s.start(d)
        check(s.wait_file(s.ready), 'page ready')
        time.sleep(1.0)
        wid = window_ids(d, 'menu-test')
        d.run('xdotool', 'search', '--name', 'menu-test', 'windowmove', '0', '0')
        time.sleep(0.5)
        base = os.path.join(opts.shots, 'menu-none.png')
        para = os.path.join(opts.shots, 'menu-paragraph.png')
        box = os.path.join(opts.shots, 'menu-textbox.png')
        d.screenshot(base)
        geo = d.run('xdotool', 'search', '--name', 'menu-test', 'getwindowgeometry').stdout
        d.run('xdotool', 'search', '--name', 'menu-test', 'mousemove', '--window', '%1', '60', '40')
        d.run('xdotool', 'click', '3')
        time.sleep(1.0)
        d.screenshot(para)
        d.run('xdotool', 'key', 'Escape')
        time.sleep(0.3)
        d.run('xdotool', 'search', '--name', 'menu-test', 'mousemove', '--window', '%1', '60', '310')
        d.run('xdotool', 'click', '3')
        time.sleep(1.0)
        d.screenshot(box)
        d.run('xdotool', 'key', 'Escape')
        check(not region_changed(base, para, '300x300+60+40'),
              'a menu appeared on the paragraph (%s)' % geo)
        check(region_changed(base, box, '300x300+60+330'), 'no editing menu in the text box')
        del wid
    finally:
        s.cleanup()


def case_close(opts, d):
    s = Shell(opts, 'closing.html')
    try:
        s.start(d)
        code = s.wait()
        check(code == 0, 'closing the last window ends the run: %d' % code)
        with open(s.result) as f:
            check(f.read() == 'closed', 'onClosed ran')
    finally:
        s.cleanup()


def case_msgbox(opts, d):
    s = Shell(opts, 'msgbox.html')
    try:
        s.start(d)
        deadline = time.time() + 20
        found = []
        while time.time() < deadline and not found:
            found = window_ids(d, '^Ask$')
            time.sleep(0.1)
        check(found, 'the message box is shown')
        time.sleep(0.5)
        d.screenshot(os.path.join(opts.shots, 'msgbox.png'))
        d.run('xdotool', 'windowactivate', '--sync', found[0])
        d.run('xdotool', 'key', 'alt+y')
        code = s.wait()
        check(code == 0, 'exit %d' % code)
        with open(s.result) as f:
            check(f.read() == 'yes', 'onYes ran')
    finally:
        s.cleanup()


def case_no_page(opts, d):
    empty = tempfile.mkdtemp(prefix='sarvo-empty-')
    try:
        env = dict(d.env, TMPDIR=empty)
        start = time.time()
        r = subprocess.run([opts.sarvo, '-d', empty], env=env, capture_output=True, timeout=30,
                           cwd=empty)
        check(r.returncode != 0, 'no page: the process ends with an error')
        check(time.time() - start < 20, 'and does not wait')
    finally:
        shutil.rmtree(empty, ignore_errors=True)


def case_sigterm(opts, d):
    s = Shell(opts, 'keys.html')
    try:
        s.start(d)
        check(s.wait_file(s.ready), 'page ready')
        s.proc.send_signal(signal.SIGTERM)
        code = s.wait()
        check(code == 128 + signal.SIGTERM, 'SIGTERM ends the loop: %d' % code)
    finally:
        s.cleanup()


DROP_SOURCE = r'''
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk, GLib
uris = sys.argv[1:]
w = Gtk.Window(title="dragsource")
b = Gtk.Button(label="drag me")
b.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
b.drag_source_add_uri_targets()
def get(widget, ctx, data, info, time):
    data.set_uris(uris)
b.connect("drag-data-get", get)
w.add(b)
w.set_default_size(200, 200)
w.move(900, 100)
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
'''


def system_python():
    # The drag source needs PyGObject, which the distribution's python has.
    for candidate in ('/usr/bin/python3', sys.executable):
        if os.path.exists(candidate) and subprocess.run(
                [candidate, '-c', 'import gi'], capture_output=True).returncode == 0:
            return candidate
    raise Fail('no python3 with PyGObject (python3-gi) for the drag source')


def case_drop(opts, d):
    s = Shell(opts, 'drop.html')
    files = []
    for name in ('first.txt', 'second with space.txt'):
        p = os.path.join(s.root, 'long-' + 'x' * 250, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, 'w').close()
        files.append(p)
    src = None
    try:
        s.start(d)
        check(s.wait_file(s.ready), 'page ready')
        script = os.path.join(s.root, 'source.py')
        with open(script, 'w') as f:
            f.write(DROP_SOURCE)
        src = subprocess.Popen([system_python(), script] + ['file://' + p.replace(' ', '%20') for p in files],
                               env=d.env)
        deadline = time.time() + 20
        while time.time() < deadline and not d.run('xdotool', 'search', '--onlyvisible', '--name', '^dragsource$').stdout.strip():
            time.sleep(0.1)
        d.run('xdotool', 'search', '--name', 'drop-test', 'windowmove', '0', '0')
        time.sleep(0.5)

        def drag(to_x, to_y):
            d.run('xdotool', 'search', '--onlyvisible', '--name', '^dragsource$', 'mousemove',
                  '--window', '%1', '100', '100')
            time.sleep(0.2)
            d.run('xdotool', 'mousedown', '1')
            time.sleep(0.2)
            for dx in (5, 10, 20):  # past the drag threshold inside the source
                d.run('xdotool', 'mousemove_relative', '--', str(-dx), '0')
                time.sleep(0.1)
            for step in range(1, 21):
                x = 1000 + (to_x - 1000) * step // 20
                y = 200 + (to_y - 200) * step // 20
                d.run('xdotool', 'mousemove', str(x), str(y))
                time.sleep(0.1)
            d.run('xdotool', 'mousemove', str(to_x + 2), str(to_y + 2))
            time.sleep(0.8)  # the target answers each position after asking the page
            d.run('xdotool', 'mouseup', '1')
            time.sleep(1.0)

        # A loaded machine can lose a drag before it starts: try the first drop
        # a few times; the second must never arrive.
        for attempt in range(3):
            drag(100, 150)   # on the bound element's child
            if s.wait_file(s.result, 5):
                break
        check(os.path.exists(s.result), 'the drop reached the callback; log %s' % s.log())
        drag(600, 150)   # elsewhere: refused
        time.sleep(1.0)
        drops = s.result_json()
        check(len(drops) == 1, 'one drop only: %r' % drops)
        check(drops[0]['files'] == files, 'full paths in drop order: %r' % drops[0]['files'])
        check(drops[0]['context'] == 'ctx' and drops[0]['where'], repr(drops[0]))
    finally:
        if src:
            src.kill()
            src.wait()
        s.cleanup()


def case_bundle(opts, d):
    work = tempfile.mkdtemp(prefix='sarvo-bundle-')
    try:
        result = os.path.join(work, 'result.json')
        tmp = os.path.join(work, 'tmp')
        os.makedirs(tmp)
        env = dict(d.env, TMPDIR=tmp, SARVO_TEST_RESULT=result)
        proc = subprocess.Popen([opts.bundled], env=env, cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(result) and proc.poll() is None:
            time.sleep(0.05)
        check(os.path.exists(result), 'the bundled page ran; log %s' % (
            proc.stderr.read() if proc.poll() is not None else ''))
        time.sleep(0.2)
        with open(result) as f:
            r = json.load(f)
        folders = os.listdir(tmp)
        # A fresh mkdtemp name: WK and six random characters.
        bundle = [n for n in folders if n.startswith('WK') and len(n) == 8]
        check(len(bundle) == 1, 'one bundle folder while running: %r' % folders)
        folder = os.path.join(tmp, bundle[0])
        check(oct(os.stat(folder).st_mode & 0o777) == '0o700', 'bundle folder mode')
        check(os.path.exists(os.path.join(folder, 'resource', 'index.html')), 'resource extracted')
        check(os.path.exists(os.path.join(folder, 'plugins', 'libSarvoWK.so')), 'plugins extracted')
        check(r['page'] == 'file://' + folder + '/resource/index.html', 'page from the bundle: %r' % r)
        check(r['error_info'] == 'Password error!', 'libSarvoWK.so from the bundle: %r' % r)
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(30)
        check(code == 128 + signal.SIGTERM, 'exit %d' % code)
        check(not os.path.exists(folder), 'the bundle folder is gone after quit')

        # The X connection lost: the folder still goes.
        os.unlink(result)
        proc = subprocess.Popen([opts.bundled], env=env, cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(result) and proc.poll() is None:
            time.sleep(0.05)
        check(os.path.exists(result), 'the bundled page ran again')
        bundle = [n for n in os.listdir(tmp) if n.startswith('WK')]
        check(len(bundle) == 1, 'one bundle folder: %r' % bundle)
        d.procs[0].kill()  # the X server goes away
        d.procs[0].wait()
        code = proc.wait(30)
        check(code != 0, 'a lost display ends the run with an error')
        check(os.listdir(tmp) == [], 'the bundle folder is gone after the display: %r' % os.listdir(tmp))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def case_notify(opts, d):
    s = Shell(opts, 'notify.html')
    try:
        s.start(d)
        code = s.wait()
        r = s.result_json()
        check(code == 0, 'exit %d' % code)
        check(r['first'] == 'N|N,D', 'catch-up and document complete: %r' % r)
        check(r['second_during'] == 'N,D,N' and r['second_after'] == 'N,D,N,D',
              'notified again after navigating: %r' % r)
        check(r['load_same'] is True and r['load_missing'] is False, 'loadPlugin: %r' % r)
        check(r['selectable'] == 'none', 'no text selection outside inputs: %r' % r)
    finally:
        s.cleanup()


CASES = {
    'notify': (case_notify, False),
    'bundle': (case_bundle, False),
    'bridge': (case_bridge, False),
    'worker': (case_worker, False),
    'create_window': (case_create_window, False),
    'kill': (case_kill, False),
    'navigate': (case_navigate, False),
    'jserror': (case_jserror, True),
    'keys': (case_keys, True),
    'context_menu': (case_context_menu, True),
    'close': (case_close, False),
    'msgbox': (case_msgbox, True),
    'no_page': (case_no_page, False),
    'sigterm': (case_sigterm, False),
    'drop': (case_drop, True),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case', choices=sorted(CASES))
    ap.add_argument('--sarvo', required=True)
    ap.add_argument('--test-plugin', required=True)
    ap.add_argument('--sarvowk', required=True)
    ap.add_argument('--pages', required=True)
    ap.add_argument('--bundled', default='')
    ap.add_argument('--shots', default=tempfile.gettempdir())
    opts = ap.parse_args()
    for name in ('sarvo', 'test_plugin', 'sarvowk', 'pages', 'shots', 'bundled'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    for tool in ('Xvfb', 'xdotool', 'openbox', 'import', 'compare'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    os.makedirs(opts.shots, exist_ok=True)
    fn, wm = CASES[opts.case]
    d = Display(wm=wm)
    try:
        fn(opts, d)
    except Fail as e:
        print('FAIL %s: %s' % (opts.case, e))
        return 1
    finally:
        d.close()
    print('ok %s' % opts.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
