#!/usr/bin/env python3
"""GUI test of a long plug-in call in the real sarvo under Xvfb and openbox:
while a method of the test plug-in's "slow" object blocks (until the test
releases it), the window answers the window manager's ping, shows its busy
mark in the corner and keeps it turning, shows the busy cursor, follows a
resize, and holds a second click until the first call ends; SIGTERM during
such a call ends the program with 143 within the bound (case busy). Closing
the window from its frame during a call closes it at once and ends the
program with 0 within the bound (case busy_close). Exit 77 (skipped) when a tool is missing.

usage: gui_busy_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import SKIP, Display, Fail, Shell, check, region_changed  # noqa: E402


class XClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong),
                ('message_type', ctypes.c_ulong), ('format', ctypes.c_int),
                ('l', ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [('type', ctypes.c_int), ('xclient', XClientMessage), ('pad', ctypes.c_long * 24)]


CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19


def ping(display_name, window, timeout, authority=None):
    """Sends _NET_WM_PING to window as a window manager does; True when the
    client answers on the root window within timeout seconds. authority: the
    X authority file of a server that asks for one."""
    if authority:
        os.environ['XAUTHORITY'] = authority  # read by XOpenDisplay
    x = ctypes.CDLL(ctypes.util.find_library('X11'))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display_name.encode())
    check(dpy, 'cannot open %s' % display_name)
    try:
        root = x.XDefaultRootWindow(dpy)
        protocols = x.XInternAtom(dpy, b'WM_PROTOCOLS', 0)
        net_ping = x.XInternAtom(dpy, b'_NET_WM_PING', 0)
        x.XSelectInput(dpy, root, SUBSTRUCTURE_NOTIFY)
        stamp = int(time.time()) & 0x7fffffff
        ev = XEvent()
        ev.xclient.type = CLIENT_MESSAGE
        ev.xclient.window = window
        ev.xclient.message_type = protocols
        ev.xclient.format = 32
        ev.xclient.l[0] = net_ping
        ev.xclient.l[1] = stamp
        ev.xclient.l[2] = window
        x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
        deadline = time.time() + timeout
        while time.time() < deadline:
            while x.XPending(dpy):
                got = XEvent()
                x.XNextEvent(dpy, ctypes.byref(got))
                c = got.xclient
                if (got.type == CLIENT_MESSAGE and c.message_type == protocols and
                        c.l[0] == net_ping and c.l[1] == stamp and c.l[2] == window):
                    return True
            time.sleep(0.02)
        return False
    finally:
        x.XCloseDisplay(dpy)


class XFixesCursorImage(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('width', ctypes.c_ushort),
                ('height', ctypes.c_ushort), ('xhot', ctypes.c_ushort), ('yhot', ctypes.c_ushort),
                ('cursor_serial', ctypes.c_ulong), ('pixels', ctypes.c_void_p),
                ('atom', ctypes.c_ulong), ('name', ctypes.c_char_p)]


def cursor_serial(display_name):
    """The serial of the cursor the pointer shows now (XFixes)."""
    x = ctypes.CDLL(ctypes.util.find_library('X11'))
    xf = ctypes.CDLL(ctypes.util.find_library('Xfixes'))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    xf.XFixesGetCursorImage.restype = ctypes.POINTER(XFixesCursorImage)
    xf.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display_name.encode())
    check(dpy, 'cannot open %s' % display_name)
    try:
        image = xf.XFixesGetCursorImage(dpy)
        check(image, 'no cursor image')
        serial = image.contents.cursor_serial
        x.XFree(image)
        return serial
    finally:
        x.XCloseDisplay(dpy)


def pixel(path, x, y):
    rgb = '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]'
    out = subprocess.run(['convert', path, '-format', rgb, '-crop', '1x1+%d+%d' % (x, y), 'info:'],
                         capture_output=True, text=True)
    return [int(v) for v in out.stdout.strip().split(',')]


def geometry(d, wid):
    """The client window's root position and size (xwininfo: without the frame)."""
    out = d.run('xwininfo', '-id', wid).stdout
    g = {}
    for line in out.split('\n'):
        if ':' in line:
            k, v = line.split(':', 1)
            g[k.strip()] = v.strip()
    return (int(g['Absolute upper-left X']), int(g['Absolute upper-left Y']), int(g['Width']),
            int(g['Height']))


def mark_center(d, wid):
    """Root coordinates of the busy mark's centre: 30 px in from the
    bottom-right corner of the window's page."""
    x, y, w, h = geometry(d, wid)
    return x + w - 30, y + h - 30


def dark(rgb):
    return sum(rgb) < 360


def wait_until(what, pred, timeout, s):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        check(s.proc.poll() is None, 'sarvo ended while waiting for %s; log:\n%s' % (what, s.log()))
        time.sleep(0.05)
    raise Fail('no %s within %d s; log:\n%s' % (what, timeout, s.log()))


def case_busy(opts, d):
    s = Shell(opts, 'slow.html')
    slow = os.path.join(s.root, 'slow')
    os.makedirs(slow)
    log = os.path.join(slow, 'log')

    def lines():
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return f.read().split('\n')[:-1]

    def shot(name):
        path = os.path.join(opts.shots, name)
        d.screenshot(path)
        return path

    try:
        s.start(d, {'SARVO_TEST_SLOW_DIR': slow})
        check(s.wait_file(s.ready), 'page ready; log:\n' + s.log())
        wid = d.run('xdotool', 'search', '--onlyvisible', '--name', '^slow-test$').stdout.split()
        check(wid, 'the window shows')
        wid = wid[0]
        d.run('xdotool', 'windowmove', '--sync', wid, '0', '0')
        d.run('xdotool', 'windowactivate', '--sync', wid)
        time.sleep(0.5)
        check(ping(d.name, int(wid), 5), 'an idle window answers the ping')
        cx, cy = mark_center(d, wid)
        check(not dark(pixel(shot('busy-idle.png'), cx, cy)), 'no busy mark while idle')
        d.run('xdotool', 'mousemove', '--window', wid, '400', '300')
        time.sleep(0.3)
        idle_cursor = cursor_serial(d.name)

        # A: a call that blocks until released.
        d.run('xdotool', 'mousemove', '--window', wid, '120', '60', 'click', '1')
        wait_until('the held call', lambda: os.path.exists(os.path.join(slow, 'held-a1')), 20, s)
        check(ping(d.name, int(wid), 5), 'the window answers the ping while the call runs')
        time.sleep(1.5)
        first, second = shot('busy-mark-1.png'), None
        time.sleep(0.3)
        second = shot('busy-mark-2.png')
        check(dark(pixel(first, cx, cy)), 'the busy mark shows after a second: %r at %d,%d'
              % (pixel(first, cx, cy), cx, cy))
        box = '36x36+%d+%d' % (cx - 18, cy - 18)
        check(region_changed(first, second, box), 'the busy mark turns (the window repaints)')
        d.run('xdotool', 'mousemove', '--window', wid, '400', '300')
        time.sleep(0.3)
        check(cursor_serial(d.name) != idle_cursor, 'the busy cursor shows over the page')
        # The window follows a resize while the call runs: the mark moves
        # to the new corner.
        d.run('xdotool', 'windowsize', '--sync', wid, '700', '480')
        time.sleep(0.8)
        nx, ny = mark_center(d, wid)
        check((nx, ny) != (cx, cy), 'the window was resized')
        resized = shot('busy-resized.png')
        check(dark(pixel(resized, nx, ny)) and not dark(pixel(resized, cx, cy)),
              'the mark is drawn at the resized corner %d,%d' % (nx, ny))
        # B while A runs: held, not lost, and after A.
        d.run('xdotool', 'mousemove', '--window', wid, '120', '180', 'click', '1')
        time.sleep(0.8)
        check(lines() == ['A 1', 'hold a1'], 'nothing runs beside the held call: %r' % lines())
        open(os.path.join(slow, 'release-a1'), 'w').close()
        wait_until('the second click', lambda: 'B' in lines(), 20, s)
        check(lines() == ['A 1', 'hold a1', 'held a1', 'A 1 done true', 'B'],
              'the second click ran after the first call, once: %r' % lines())
        time.sleep(0.5)
        check(not dark(pixel(shot('busy-done.png'), nx, ny)), 'the busy mark goes with the call')
        d.run('xdotool', 'mousemove', '--window', wid, '400', '300')
        time.sleep(0.3)
        check(cursor_serial(d.name) == idle_cursor, 'the cursor is the page\'s again')

        # SIGTERM while a call is held: the usual quit, within the bound.
        d.run('xdotool', 'mousemove', '--window', wid, '120', '60', 'click', '1')
        wait_until('the second held call', lambda: os.path.exists(os.path.join(slow, 'held-a2')),
                   20, s)
        start = time.time()
        s.proc.send_signal(signal.SIGTERM)
        try:
            code = s.proc.wait(10)
        except subprocess.TimeoutExpired:
            raise Fail('sarvo still runs 10 s after SIGTERM; log:\n' + s.log())
        print('ended %.2f s after SIGTERM' % (time.time() - start))
        check(code == 128 + signal.SIGTERM, 'exit code %d; log:\n%s' % (code, s.log()))
    finally:
        s.cleanup()


def case_busy_close(opts, d):
    """Closing the window from its frame while a call is held: the window
    goes at once and the program ends the usual way (0) within the bound."""
    s = Shell(opts, 'slow.html')
    slow = os.path.join(s.root, 'slow')
    os.makedirs(slow)
    try:
        s.start(d, {'SARVO_TEST_SLOW_DIR': slow})
        check(s.wait_file(s.ready), 'page ready; log:\n' + s.log())
        wid = d.run('xdotool', 'search', '--onlyvisible', '--name', '^slow-test$').stdout.split()
        check(wid, 'the window shows')
        wid = wid[0]
        d.run('xdotool', 'windowactivate', '--sync', wid)
        time.sleep(0.5)
        d.run('xdotool', 'mousemove', '--window', wid, '120', '60', 'click', '1')
        wait_until('the held call', lambda: os.path.exists(os.path.join(slow, 'held-a1')), 20, s)
        start = time.time()
        d.run('wmctrl', '-i', '-c', wid)
        def shown():
            return d.run('xdotool', 'search', '--onlyvisible', '--name', '^slow-test$').stdout.split()
        deadline = time.time() + 5
        while time.time() < deadline and shown():
            time.sleep(0.05)
        check(not shown(), 'the window closes while the call runs')
        try:
            code = s.proc.wait(10)
        except subprocess.TimeoutExpired:
            raise Fail('sarvo still runs 10 s after the close; log:\n' + s.log())
        print('ended %.2f s after the close' % (time.time() - start))
        check(code == 0, 'exit code %d; log:\n%s' % (code, s.log()))
    finally:
        s.cleanup()


CASES = {'busy': case_busy, 'busy_close': case_busy_close}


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
    for tool in ('Xvfb', 'xdotool', 'openbox', 'import', 'convert', 'compare', 'xwininfo',
                 'wmctrl'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    for lib in ('X11', 'Xfixes'):
        if ctypes.util.find_library(lib) is None:
            print('SKIP: lib%s is not installed' % lib)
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
