#!/usr/bin/env python3
"""GUI tests of the window plug-in: the real sarvo under its own Xvfb and
openbox, driven with xdotool and wmctrl, read back with xprop, xwininfo and
screenshots. Exit 77 (skipped) when a tool is missing.

usage: gui_win_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import Display, Fail, Shell, check, window_ids  # noqa: E402

SKIP = 77


def wait_for(fn, timeout=20, what='condition'):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = fn()
        if v:
            return v
        time.sleep(0.1)
    raise Fail('timed out waiting for ' + what)


def one_window(d, name, timeout=20):
    return wait_for(lambda: window_ids(d, name), timeout, 'window ' + name)[0]


def geometry(d, wid):
    """Client position and size of a window (root coordinates)."""
    out = d.run('xwininfo', '-id', wid).stdout
    vals = {}
    for line in out.splitlines():
        line = line.strip()
        for key in ('Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'):
            if line.startswith(key + ':'):
                vals[key] = int(line.split(':')[1])
    return (vals['Absolute upper-left X'], vals['Absolute upper-left Y'], vals['Width'],
            vals['Height'])


def net_state(d, wid):
    return d.run('xprop', '-id', wid, '_NET_WM_STATE').stdout


def result(s):
    # The page rewrites the file as things happen: a read may meet it half written.
    for _ in range(50):
        try:
            with open(s.result) as f:
                return json.load(f)
        except (OSError, ValueError):
            time.sleep(0.05)
    raise Fail('no readable result; log ' + s.log())


def drag(d, x0, y0, x1, y1):
    d.run('xdotool', 'mousemove', str(x0), str(y0))
    time.sleep(0.3)
    d.run('xdotool', 'mousedown', '1')
    time.sleep(0.3)
    for step in range(1, 11):
        d.run('xdotool', 'mousemove', str(x0 + (x1 - x0) * step // 10),
              str(y0 + (y1 - y0) * step // 10))
        time.sleep(0.05)
    time.sleep(0.3)
    d.run('xdotool', 'mouseup', '1')
    time.sleep(0.8)


def runtime_env(s):
    rt = os.path.join(s.root, 'rt')
    os.makedirs(rt, exist_ok=True)
    os.chmod(rt, 0o700)
    return {'SARVO_RUNTIME_DIR': rt}


def case_events(opts, d):
    s = Shell(opts, 'win_events.html')
    try:
        s.start(d, runtime_env(s))
        check(s.wait_file(s.ready), 'page ready; log ' + s.log())
        wid = one_window(d, '^win-events$')
        r = result(s)
        check(r['zero_width'] == 'refused' and r['zero_min'] == 'refused', 'size 0: %r' % r)
        check(r['pos_ok'] is True and r['pos'] == [50, 60, 500, 400],
              'setWindowPos places the frame: %r' % r['pos'])
        x, y, w, h = geometry(d, wid)
        check(x >= 50 and y > 60 and w < 500 and h < 400 and w > 450,
              'the client lies inside the frame: %r' % ((x, y, w, h),))
        check(r['work'][0] == 1280 and 700 < r['work'][1] <= 800, 'work area %r' % r['work'])
        check('_NET_WM_STATE_ABOVE' in net_state(d, wid), 'topMost: ' + net_state(d, wid))
        hints = d.run('xprop', '-id', wid, '_MOTIF_WM_HINTS').stdout
        funcs = int(hints.split('=')[1].split(',')[1], 0) if '=' in hints else -1
        check(funcs >= 0 and not funcs & 8 and funcs & 16, 'no minimise box: %s' % hints)
        # Closing by the window manager asks the page, which says no.
        d.run('wmctrl', '-c', 'win-events')
        wait_for(lambda: result(s)['close'] == 1, 10, 'onClose')
        time.sleep(1.0)
        check(window_ids(d, '^win-events$'), 'onClose false keeps the window')
        check(s.proc.poll() is None, 'the shell runs on')
        # Minimising is reverted after the page's veto.
        d.run('xdotool', 'windowminimize', wid)
        wait_for(lambda: result(s)['minimize'] == 1, 10, 'onMinimize')
        time.sleep(1.0)
        check('_NET_WM_STATE_HIDDEN' not in net_state(d, wid),
              'vetoed minimise is undone: ' + net_state(d, wid))
        # Maximising is let through.
        d.run('wmctrl', '-r', 'win-events', '-b', 'add,maximized_vert,maximized_horz')
        wait_for(lambda: result(s)['maximize'] == 1, 10, 'onMaximize')
        time.sleep(0.5)
        check('_NET_WM_STATE_MAXIMIZED' in net_state(d, wid), 'maximised: ' + net_state(d, wid))
        d.run('wmctrl', '-r', 'win-events', '-b', 'remove,maximized_vert,maximized_horz')
        wait_for(lambda: result(s)['restore'] >= 1, 10, 'onRestore')
        r = result(s)
        check(r['activate'] >= 1, 'onActivate: %r' % r)
        d.screenshot(os.path.join(opts.shots, 'win-events.png'))
    finally:
        s.cleanup()


def case_resize(opts, d):
    s = Shell(opts, 'win_resize.html')
    try:
        s.start(d, runtime_env(s))
        check(s.wait_file(s.ready), 'page ready; log ' + s.log())
        wid = one_window(d, '^win-resize$')
        x, y, w, h = geometry(d, wid)
        check((x, y, w, h) == (100, 100, 400, 300), 'no frame, placed: %r' % ((x, y, w, h),))
        d.screenshot(os.path.join(opts.shots, 'win-resize-before.png'))
        # Right edge: wider.
        drag(d, x + w - 2, y + 150, x + w + 98, y + 150)
        x2, y2, w2, h2 = geometry(d, wid)
        check(abs(w2 - 500) <= 4 and h2 == h and (x2, y2) == (x, y),
              'edge resize: %r' % ((x2, y2, w2, h2),))
        # Bottom-right corner: both.
        drag(d, x2 + w2 - 2, y2 + h2 - 2, x2 + w2 + 48, y2 + h2 + 38)
        x3, y3, w3, h3 = geometry(d, wid)
        check(abs(w3 - (w2 + 50)) <= 4 and abs(h3 - (h2 + 40)) <= 4,
              'corner resize: %r' % ((x3, y3, w3, h3),))
        # Left edge inwards past minWidth: held at 300.
        drag(d, x3 + 1, y3 + 150, x3 + 400, y3 + 150)
        x4, y4, w4, h4 = geometry(d, wid)
        check(w4 >= 300 and w4 <= 304, 'minWidth holds: %r' % ((x4, y4, w4, h4),))
        # Narrowed from the left, the page is laid out anew at the window's
        # edges: its left and right marks, and the bar up to the right edge.
        check_edges(d, opts, 'win-resize-left.png', (x4, y4, w4, h4), bar=True)
        # Dragging the marked bar moves the window; dragging its field does not.
        drag(d, x4 + 40, y4 + 30, x4 + 140, y4 + 110)
        x5, y5, w5, h5 = geometry(d, wid)
        check(abs(x5 - (x4 + 100)) <= 4 and abs(y5 - (y4 + 80)) <= 4 and w5 == w4,
              'dragWindow moves: %r -> %r' % ((x4, y4), (x5, y5)))
        drag(d, x5 + 210, y5 + 25, x5 + 310, y5 + 125)
        x6, y6, w6, h6 = geometry(d, wid)
        check((x6, y6) == (x5, y5), 'a drag on the input moved the window: %r' % ((x6, y6),))
        # The input reaches past the narrowed page: taking the focus scrolls
        # the page sideways (the bar moves with it), the fixed marks stay.
        check_edges(d, opts, 'win-resize-after.png', (x6, y6, w6, h6), bar=False)
    finally:
        s.cleanup()


def check_edges(d, opts, name, rect, bar):
    """A screenshot of a page of win_resize.html: its marks at both edges."""
    x, y, w, _ = rect
    time.sleep(0.5)
    shot = os.path.join(opts.shots, name)
    d.screenshot(shot)
    want = [(x + 1, y + 120, 'srgb(255,0,0)'), (x + w - 2, y + 120, 'srgb(0,255,0)'),
            (x + 8, y + 120, 'srgb(208,224,240)'), (x + w - 9, y + 120, 'srgb(208,224,240)')]
    if bar:
        want += [(x + 1, y + 50, 'srgb(48,96,160)'), (x + w - 2, y + 50, 'srgb(48,96,160)')]
    for px, py, colour in want:
        got = pixel(shot, px, py)
        check(got == colour, '%s: at %r %s, not %s' % (name, (px - x, py - y), got, colour))


def write_bmp(path, width, height, inside):
    """A 24-bit BMP: white, with the pixels where inside(x, y) dark grey."""
    row = (width * 3 + 3) & ~3
    data = bytearray()
    for y in range(height - 1, -1, -1):
        line = bytearray()
        for x in range(width):
            line += b'\x20\x20\x20' if inside(x, y) else b'\xff\xff\xff'
        line += b'\0' * (row - width * 3)
        data += line
    header = struct.pack('<2sIHHI', b'BM', 54 + len(data), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, 'wb') as f:
        f.write(header + info + data)


def pixel(png, x, y):
    out = subprocess.run(['convert', png, '-format', '%%[pixel:p{%d,%d}]' % (x, y), 'info:'],
                         capture_output=True, text=True).stdout
    return out.strip()


def case_shape(opts, d):
    s = Shell(opts, 'win_shape.html')
    # A 200x150 image: a ring of 20 px around a white hole, white outside.
    def inside(x, y):
        in_outer = 20 <= x < 180 and 20 <= y < 130
        in_hole = 60 <= x < 140 and 50 <= y < 100
        return in_outer and not in_hole
    write_bmp(os.path.join(s.folder, 'resource', 'shape.bmp'), 200, 150, inside)
    try:
        s.start(d, runtime_env(s))
        check(s.wait_file(s.result), 'page ran; log ' + s.log())
        r = result(s)
        check(r['size'] == [200, 150], 'sized to the image, width 100 refused: %r' % r)
        wid = one_window(d, '^win-shape$')
        info = d.run('xwininfo', '-shape', '-id', wid).stdout
        bounding = [l for l in info.splitlines() if 'Window shape extents' in l]
        check(bounding and bounding[0].split(':')[1].strip() == '160x110+20+20',
              'the bounding shape: %s' % info)
        x, y, _, _ = geometry(d, wid)
        time.sleep(0.5)
        shot = os.path.join(opts.shots, 'win-shape.png')
        d.screenshot(shot)
        red = 'srgb(255,0,0)'
        check(pixel(shot, x + 30, y + 30) == red, 'the ring shows the page: %s' %
              pixel(shot, x + 30, y + 30))
        for px, py in ((x + 5, y + 5), (x + 100, y + 75), (x + 190, y + 140)):
            check(pixel(shot, px, py) != red, 'white pixels let the root through at %r: %s' %
                  ((px - x, py - y), pixel(shot, px, py)))
    finally:
        s.cleanup()


def case_msgbox(opts, d):
    s = Shell(opts, 'win_msgbox.html')
    try:
        s.start(d, runtime_env(s))
        err = one_window(d, '^Err$')
        time.sleep(0.8)
        d.screenshot(os.path.join(opts.shots, 'win-msgbox-error.png'))
        d.run('xdotool', 'windowactivate', '--sync', err)
        d.run('xdotool', 'key', 'Return')
        ask = one_window(d, '^Ask2$')
        time.sleep(0.8)
        d.screenshot(os.path.join(opts.shots, 'win-msgbox-question.png'))
        d.run('xdotool', 'windowactivate', '--sync', ask)
        d.run('xdotool', 'key', 'Escape')
        time.sleep(1.0)
        check(window_ids(d, '^Ask2$'), 'Escape does not dismiss a Yes/No question')
        d.run('wmctrl', '-c', 'Ask2')
        time.sleep(1.0)
        check(window_ids(d, '^Ask2$'), 'nor does closing it')
        d.run('xdotool', 'windowactivate', '--sync', ask)
        d.run('xdotool', 'key', 'alt+y')
        code = s.wait()
        check(code == 0, 'exit %d' % code)
        check(result(s) == ['ok', 'yes'], 'Return answered OK, then Yes: %r' % result(s))
    finally:
        s.cleanup()


def case_file(opts, d):
    s = Shell(opts, 'win_file.html')
    folder = os.path.join(s.root, 'files ü')
    os.makedirs(folder)
    names = ['Alpha.TXT', 'beta.txt']
    for n in names:
        open(os.path.join(folder, n), 'w').close()
    typed = os.path.join(folder, 'beta.txt')
    s2 = s.page  # keep the page name; @DIR@ is substituted below
    del s2
    with open(os.path.join(s.folder, 'resource', 'win_file.html')) as f:
        text = f.read().replace('@DIR@', folder)
    with open(os.path.join(s.folder, 'resource', 'win_file.html'), 'w') as f:
        f.write(text)

    def answer(title, keys):
        # The location entry completes as it is typed; on a loaded machine a
        # keystroke can be lost, so the whole answer is given again if the
        # dialog stays.
        wid = one_window(d, '^' + title + '$')
        time.sleep(1.0)
        for attempt in range(3):
            d.run('xdotool', 'windowactivate', '--sync', wid)
            for k in keys:
                if k.startswith('type:'):
                    d.run('xdotool', 'key', 'ctrl+a')
                    d.run('xdotool', 'type', '--delay', '40', k[5:])
                    time.sleep(1.0)
                else:
                    d.run('xdotool', 'key', k)
                    time.sleep(0.5)
            try:
                wait_for(lambda: not window_ids(d, '^' + title + '$'), 8, title + ' to close')
                return
            except Fail:
                if attempt == 2:
                    d.screenshot(os.path.join(opts.shots, 'win-file-stuck.png'))
                    raise

    fresh = os.path.join(folder, 'new ü.txt')
    try:
        s.start(d, runtime_env(s))
        # fileMustExist: a name that is not there is refused (told over the
        # dialog, which stays).
        wid = one_window(d, '^pick-one$')
        time.sleep(1.0)
        d.run('xdotool', 'windowactivate', '--sync', wid)
        d.run('xdotool', 'key', 'ctrl+l')
        d.run('xdotool', 'type', '--delay', '40', os.path.join(folder, 'missing.txt'))
        time.sleep(1.0)
        d.run('xdotool', 'key', 'Return')
        wait_for(lambda: len(window_ids(d, '^pick-one$')) == 2, 10, 'the refusal')
        time.sleep(0.5)
        d.screenshot(os.path.join(opts.shots, 'win-file-missing.png'))
        d.run('xdotool', 'key', 'Return')
        wait_for(lambda: len(window_ids(d, '^pick-one$')) == 1, 10, 'the refusal to close')
        check(not os.path.exists(s.result), 'the dialog answered a missing file')
        answer('pick-one', ['ctrl+l', 'type:' + typed, 'Return'])
        # Without it a new name comes back as typed.
        answer('pick-new', ['ctrl+l', 'type:' + fresh, 'Return'])
        answer('pick-many', ['ctrl+l', 'type:' + typed, 'Return'])
        answer('pick-none', ['Escape'])
        answer('pick-folder', ['Return'])
        code = s.wait()
        r = result(s)
        check(code == 0, 'exit %d' % code)
        check(r['typed'] == typed, 'a typed path comes back: %r' % r)
        check(r['fresh'] == fresh and not os.path.exists(fresh),
              'a new name comes back, nothing made: %r' % r)
        check(r['many_is_array'] and r['many'] == [typed], 'multi gives an Array: %r' % r)
        check(r['cancelled'] is None, 'cancel gives null: %r' % r)
        check(r['folder'] == folder, 'the folder chosen: %r' % r)
    finally:
        s.cleanup()


def case_unique(opts, d):
    name = 'my app/../../x'
    first = Shell(opts, 'win_unique.html', subst={'@NAME@': name, '@WHO@': 'first'})
    second = Shell(opts, 'win_unique.html', subst={'@NAME@': name, '@WHO@': 'second'})
    env = runtime_env(first)
    try:
        first.start(d, env)
        check(first.wait_file(first.ready), 'first instance ready; log ' + first.log())
        wid = one_window(d, '^win-unique-first$')
        d.run('xdotool', 'windowminimize', wid)
        time.sleep(1.0)
        check('_NET_WM_STATE_HIDDEN' in net_state(d, wid), 'minimised first')
        second.start(d, env)
        code = second.wait()
        check(code == 0, 'second exit %d; log %s' % (code, second.log()))
        r = result(second)
        check(r == {'unique': False, 'shown': True}, 'second instance: %r' % r)
        time.sleep(1.0)
        active = d.run('xdotool', 'getactivewindow').stdout.strip()
        check(active == wid, 'the first window is active: %s vs %s' % (active, wid))
        check('_NET_WM_STATE_HIDDEN' not in net_state(d, wid), 'and shown')
        files = os.listdir(os.path.join(env['SARVO_RUNTIME_DIR'], 'sarvo'))
        check(sorted(f for f in files if f != 'win') == [
            __import__('hashlib').sha256(name.encode()).hexdigest() + '_WndMutex'],
            'one hashed lock file: %r' % files)
        check(first.proc.poll() is None, 'the first instance runs on')
    finally:
        first.cleanup()
        second.cleanup()


def case_sendmsg(opts, d):
    data = {'A': 'Grüße ✓ 😀 from A', 'B': 'Привет ✓ from B'}
    shells = {}
    rt = tempfile.mkdtemp(prefix='sarvo-rt-')
    try:
        for me, peer in (('A', 'B'), ('B', 'A')):
            shells[me] = Shell(opts, 'win_msg.html', subst={
                '@ME@': me, '@PEER@': peer, '@DATA@': data[me]})
        for s in shells.values():
            s.start(d, {'SARVO_RUNTIME_DIR': rt})
        for s in shells.values():
            check(s.wait_file(s.ready, 60), 'ready; log ' + s.log())
        # Both send at the same moment, a little after both read it.
        at = str(int((time.time() + 1.5) * 1000))
        for s in shells.values():
            with open(os.path.join(s.folder, 'resource', 'go.txt'), 'w') as f:
                f.write(at)

        def done():
            try:
                return all(len(result(s)['sent']) == 2 for s in shells.values())
            except (OSError, ValueError, KeyError, Fail):
                return False
        wait_for(done, 40, 'both sends to finish')
        for me, peer in (('A', 'B'), ('B', 'A')):
            r = result(shells[me])
            check(r['sent'] == [True, True], '%s: sendMsg results %r; logs %s' % (
                me, r, ' | '.join(x.log() for x in shells.values())))
            check(sorted(r['received']) == sorted([data[peer], 'reply ' + data[peer]]),
                  '%s received %r' % (me, r['received']))
            check(set(r['contexts']) == {'ctx-' + me}, 'own context: %r' % r['contexts'])
            check(r['dup'] is True and r['dup2'] is False and r['id'] == me, repr(r))
    finally:
        for s in shells.values():
            s.cleanup()
        shutil.rmtree(rt, ignore_errors=True)


def case_taskbar(opts, d):
    s = Shell(opts, 'win_taskbar.html')
    try:
        mon = os.path.join(s.root, 'monitor.txt')
        script = ('dbus-monitor --session "type=signal,interface=com.canonical.Unity.LauncherEntry"'
                  ' > %s 2>&1 & mon=$!; sleep 1; "$@"; rc=$?; sleep 1; kill $mon; exit $rc') % mon
        env = dict(d.env, TMPDIR=s.tmp, **runtime_env(s))
        argv = ['dbus-run-session', '--', 'sh', '-c', script, 'sh', opts.sarvo, '-d', s.folder,
                '-f', os.path.join(s.folder, 'resource', s.page)]
        code = subprocess.run(argv, env=env, timeout=90, capture_output=True).returncode
        check(code == 0, 'exit %d' % code)
        r = result(s)
        check(r == {'supported': True, 'value': True, 'error': True, 'bogus': False,
                    'zero': 'refused'}, 'with a session bus: %r' % r)
        with open(mon) as f:
            signals = f.read()
        check('application://sarvo.desktop' in signals and 'double 0.75' in signals,
              'progress signal: %s' % signals)
        check('"urgent"' in signals and 'boolean true' in signals, 'error state: %s' % signals)
        # Without a session bus: not supported, nothing started.
        os.unlink(s.result)
        bare = dict(env)
        bare.pop('DBUS_SESSION_BUS_ADDRESS', None)
        bare['XDG_RUNTIME_DIR'] = s.tmp
        code = subprocess.run(argv[4 + 1:] if False else [opts.sarvo, '-d', s.folder, '-f',
                              os.path.join(s.folder, 'resource', s.page)],
                              env=bare, timeout=60, capture_output=True).returncode
        r = result(s)
        check(r['supported'] is False and r['error'] is False and r['value'] is True,
              'without a bus: %r' % r)
    finally:
        s.cleanup()


class SessionEndFake:
    """session_end_fake.py (logind and the session manager), its events kept."""

    def __init__(self, env):
        import queue
        import threading
        from gui_test import system_python
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen([system_python(), os.path.join(here, 'session_end_fake.py')],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.events = queue.Queue()
        self.seen = []

        def read():
            for line in self.proc.stdout:
                self.events.put(json.loads(line))
        threading.Thread(target=read, daemon=True).start()
        self.expect('ready')

    def expect(self, event, timeout=20, match=lambda e: True):
        """The first event of that kind (and match) not taken before."""
        import queue
        deadline = time.time() + timeout
        while True:
            for e in self.seen:
                if e['event'] == event and match(e) and not e.get('taken'):
                    e['taken'] = True
                    return e
            if time.time() > deadline:
                raise Fail('no %s event; saw %r' % (event, self.seen))
            try:
                self.seen.append(self.events.get(timeout=0.2))
            except queue.Empty:
                pass

    def drain(self):
        """The events so far, without waiting."""
        import queue
        while True:
            try:
                self.seen.append(self.events.get_nowait())
            except queue.Empty:
                return [e['event'] for e in self.seen]

    def send(self, cmd):
        self.proc.stdin.write(cmd + '\n')
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def case_shutdown(opts, d):
    s = Shell(opts, 'win_shutdown.html')
    bus = fake = None
    try:
        # One private bus stands in for the system bus (logind) and the
        # session bus (the session manager).
        bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--print-address=1',
                                '--address=unix:tmpdir=' + s.tmp], stdout=subprocess.PIPE,
                               text=True)
        address = bus.stdout.readline().strip()
        check(address.startswith('unix:'), 'the private bus: %r' % address)
        env = dict(runtime_env(s), DBUS_SESSION_BUS_ADDRESS=address,
                   DBUS_SYSTEM_BUS_ADDRESS=address, NO_AT_BRIDGE='1')
        env.pop('PKEXEC_UID', None)
        env.pop('SUDO_UID', None)
        fake = SessionEndFake(dict(d.env, **env))
        s.start(d, env)
        check(s.wait_file(s.ready), 'page ready; log ' + s.log())
        lock = fake.expect('inhibit')
        check(lock['what'] == 'shutdown' and lock['mode'] == 'delay', 'a delay lock: %r' % lock)
        client = fake.expect('registered', match=lambda e: e['app_id'] == 'sarvo')['path']
        # The session manager asks: the page runs, and the answer is yes
        # although it returned false.
        fake.send('query')
        answer = fake.expect('response', match=lambda e: e['path'] == client)
        r = result(s)
        check(r['calls'] == 1 and answer['ok'] is True, 'query: %r %r' % (r, answer))
        check(r['done'][0] <= answer['t'] * 1000 + 1, 'answered after the page: %r %r' %
              (r, answer))
        check('released' not in fake.drain(), 'the lock is kept: %r' % fake.seen)
        # Called off; then the machine shuts down: the page is asked anew and
        # the delay lock goes only after it has run.
        fake.send('cancel')
        time.sleep(0.5)
        fake.send('shutdown')
        released = fake.expect('released')
        r = result(s)
        check(r['calls'] == 2, 'asked again for the shutdown: %r' % r)
        check(r['done'][1] <= released['t'] * 1000 + 1, 'the lock went after the page: %r %r' %
              (r, released))
        check(s.proc.poll() is None, 'the shell runs on until it is told to stop')
        # The session manager's Stop ends the program.
        fake.send('stop')
        code = s.wait(30)
        check(code == 0, 'exit %d after Stop' % code)
        check(result(s)['calls'] == 2, 'no more questions: %r' % result(s))
    finally:
        s.cleanup()
        if fake:
            fake.stop()
        if bus:
            bus.terminate()
            bus.wait(10)


def visible_sarvo(d):
    return set(d.run('xdotool', 'search', '--onlyvisible', '--class', 'sarvo').stdout.split())


def term_in_nested_loop(opts, d, what):
    """SIGTERM while a nested loop runs (a file or folder dialog, a refusal
    over a file dialog, GTK's own question whether to replace a file, a
    message box, a menu) ends the program the usual way within the bound:
    exit 143, the bridge's socket folder removed."""
    s = Shell(opts, 'win_term.html', subst={'@WHAT@': what})
    folder = os.path.join(s.root, 'files')
    os.makedirs(folder)
    existing = os.path.join(folder, 'there.txt')
    open(existing, 'w').close()
    page = os.path.join(s.folder, 'resource', 'win_term.html')
    with open(page) as f:
        text = f.read().replace('@DIR@', folder)
    with open(page, 'w') as f:
        f.write(text)
    xdg = os.path.join(s.root, 'xdg')
    os.makedirs(xdg, mode=0o700)
    env = runtime_env(s)
    env['XDG_RUNTIME_DIR'] = xdg
    try:
        s.start(d, env)
        check(s.wait_file(s.ready), 'page ready; log ' + s.log())
        wid = one_window(d, '^win-term$')
        d.run('xdotool', 'windowmove', '--sync', wid, '0', '0')
        d.run('xdotool', 'windowactivate', '--sync', wid)
        time.sleep(0.5)
        def bridges():
            return [n for n in os.listdir(xdg) if n.startswith('sarvo-bridge-')]
        check(bridges(), 'the bridge folder is made in XDG_RUNTIME_DIR')
        if what == 'menu':
            before = visible_sarvo(d)
            d.run('xdotool', 'mousemove', '--window', wid, '100', '100')
            time.sleep(0.3)
            d.run('xdotool', 'mousedown', '3')
            time.sleep(0.15)
            d.run('xdotool', 'mouseup', '3')
            wait_for(lambda: visible_sarvo(d) - before, 20, 'the menu')
        else:
            dialog = one_window(d, '^term-dialog$', 30)
            time.sleep(1.0)
            if what in ('refusal', 'replace'):
                # A name typed into the dialog: missing (told over it) or
                # there (GTK asks whether to replace it).
                typed = os.path.join(folder, 'missing.txt') if what == 'refusal' else existing
                before = visible_sarvo(d)
                d.run('xdotool', 'windowactivate', '--sync', dialog)
                d.run('xdotool', 'key', 'ctrl+l')
                d.run('xdotool', 'key', 'ctrl+a')
                d.run('xdotool', 'type', '--delay', '40', typed)
                time.sleep(1.0)
                d.run('xdotool', 'key', 'Return')
                wait_for(lambda: visible_sarvo(d) - before, 20, 'the question over the dialog')
        time.sleep(0.5)
        d.screenshot(os.path.join(opts.shots, 'win-term-%s.png' % what))
        check(s.proc.poll() is None, 'still running before the signal')
        check(not os.path.exists(s.result) or 'returned' not in result(s),
              'the nested loop still runs: %r' % (os.path.exists(s.result) and result(s)))
        start = time.time()
        s.proc.send_signal(signal.SIGTERM)
        try:
            code = s.proc.wait(10)
        except subprocess.TimeoutExpired:
            d.screenshot(os.path.join(opts.shots, 'win-term-%s-stuck.png' % what))
            raise Fail('%s: sarvo still runs 10 s after SIGTERM; log %s' % (what, s.log()))
        took = time.time() - start
        print('%s: ended %.2f s after SIGTERM' % (what, took))
        check(code == 128 + signal.SIGTERM, '%s: exit code %d; log %s' % (what, code, s.log()))
        check(not bridges(), '%s: the quit path removed the bridge folder: %r'
              % (what, bridges()))
    finally:
        s.cleanup()


def case_term_file(opts, d):
    term_in_nested_loop(opts, d, 'file')


def case_term_nested(opts, d):
    for what in ('folder', 'refusal', 'replace', 'msgbox', 'menu'):
        term_in_nested_loop(opts, d, what)


CASES = {
    'events': case_events,
    'resize': case_resize,
    'shape': case_shape,
    'msgbox': case_msgbox,
    'file': case_file,
    'unique': case_unique,
    'sendmsg': case_sendmsg,
    'taskbar': case_taskbar,
    'shutdown': case_shutdown,
    'term_file': case_term_file,
    'term_nested': case_term_nested,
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
    for name in ('sarvo', 'test_plugin', 'sarvowk', 'pages', 'shots'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    for tool in ('Xvfb', 'xdotool', 'openbox', 'import', 'convert', 'wmctrl', 'xprop',
                 'xwininfo', 'dbus-run-session', 'dbus-monitor'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    os.makedirs(opts.shots, exist_ok=True)
    d = Display(wm=True)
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
