#!/usr/bin/env python3
"""GUI tests of menus, the tray icon, the mouse and hot keys in the real
sarvo under Xvfb and openbox. The tray case runs inside its own session bus
(dbus-run-session) with sni_watcher.py as the notification area. Exit 77
(skipped) when a tool is missing.

usage: gui_menu_test.py CASE --sarvo PATH --test-plugin PATH --sarvowk PATH --pages DIR
"""
import argparse
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import SKIP, Display, Fail, Shell, check, system_python, window_ids  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def read_result(s):
    """The page's last result, tolerating a file caught while it is written."""
    for _ in range(20):
        try:
            with open(s.result) as f:
                return json.load(f)
        except (ValueError, OSError):
            time.sleep(0.05)
    raise Fail('no readable result; log:\n' + s.log())


def wait_for(s, what, pred, timeout=15):
    deadline = time.time() + timeout
    r = None
    while time.time() < deadline:
        if os.path.exists(s.result):
            try:
                with open(s.result) as f:
                    r = json.load(f)
                if pred(r):
                    return r
            except (ValueError, OSError):
                pass
        check(s.proc.poll() is None, 'sarvo ended while waiting for %s; log:\n%s' % (what, s.log()))
        time.sleep(0.05)
    raise Fail('%s: last result %r; log:\n%s' % (what, r, s.log()))


def start_ready(s, d):
    s.start(d)
    check(s.wait_file(s.ready), 'page ready; log:\n' + s.log())
    time.sleep(0.5)


def visible_windows(d):
    return set(d.run('xdotool', 'search', '--onlyvisible', '--class', 'sarvo').stdout.split())


def open_menu(d, action, timeout=20):
    """Does action and waits until a new window of the shell (the menu) shows."""
    before = visible_windows(d)
    action()
    deadline = time.time() + timeout
    while time.time() < deadline:
        if visible_windows(d) - before:
            time.sleep(0.3)
            return
        time.sleep(0.1)
    raise Fail('no menu appeared')


def place_window(d, title):
    deadline = time.time() + 10
    while time.time() < deadline and not window_ids(d, title):
        time.sleep(0.1)
    check(window_ids(d, title), 'window %s shown' % title)
    d.run('xdotool', 'search', '--name', title, 'windowmove', '--sync', '0', '0')
    d.run('xdotool', 'search', '--name', title, 'windowactivate', '--sync')
    time.sleep(0.5)


def shot(d, opts, name):
    path = os.path.join(opts.shots, name)
    d.screenshot(path)
    return path


def pixel(path, x, y):
    out = subprocess.run(['convert', path, '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]',
                          '-crop', '1x1+%d+%d' % (x, y), 'info:'], capture_output=True, text=True)
    return [int(v) for v in out.stdout.strip().split(',')]


def bright(rgb):
    return sum(rgb) > 600


def case_menu(opts, d):
    s = Shell(opts, 'menu3.html')
    try:
        start_ready(s, d)
        r = read_result(s)
        # Model rules, checked by the page before any popup.
        check(r['self_cycle'] is False and r['ancestor_cycle'] is False,
              'a menu added as its own or an ancestor\'s sub-menu is refused: %r' % r)
        check(r['sub_count'] == 3, 'refused items are not counted: %r' % r)
        check(r['gray_enable'] is True and r['missing_enable'] is False, repr(r))
        check(r['same_sub'] is True, 'getSubMenu gives the sub-menu object back')
        check(r['bar_popup'] is False and r['empty_popup'] is False,
              'a menu bar and an empty menu do not pop up: %r' % r)
        place_window(d, 'menu3-test')

        # Round 1: the third level's item through the keyboard.
        d.run('xdotool', 'search', '--name', 'menu3-test', 'mousemove', '--window', '%1', '60', '60')
        time.sleep(0.3)
        open_menu(d, lambda: d.run('xdotool', 'click', '3'))
        for key in ('Down', 'Right', 'Right'):
            d.run('xdotool', 'key', key)
            time.sleep(0.4)
        shot(d, opts, 'menu3-open.png')
        d.run('xdotool', 'key', 'Return')
        r = wait_for(s, 'the third-level item', lambda r: r.get('round') == 1)
        check(r['popup'] is True, 'popup answered true: %r' % r)
        check(r['chosen'] == 'disk_A:1' and r['args'] == 1,
              'the callback got its context as its only argument: %r' % r)
        check(r['after_popup'] == 'disk_A:1', 'the callback ran before popup returned: %r' % r)

        # Round 2: Escape chooses nothing; popup is still true.
        open_menu(d, lambda: d.run('xdotool', 'click', '3'))
        d.run('xdotool', 'key', 'Escape')
        r = wait_for(s, 'a dismissed menu', lambda r: r.get('round') == 2)
        check(r['popup'] is True and 'plain' not in r, 'dismissed: %r' % r)

        # Round 3: the second top item, a callback without context.
        open_menu(d, lambda: d.run('xdotool', 'click', '3'))
        for key in ('Down', 'Down', 'Return'):
            d.run('xdotool', 'key', key)
            time.sleep(0.3)
        r = wait_for(s, 'the plain item', lambda r: r.get('round') == 3)
        check(r.get('plain') == 0, 'no arguments without a context: %r' % r)

        # Round 4: at a point of the page, whatever the cursor.
        d.run('xdotool', 'mousemove', '700', '500')
        open_menu(d, lambda: d.run('xdotool', 'key', 'p'))
        path = shot(d, opts, 'menu3-at-point.png')
        geo = d.run('xdotool', 'search', '--name', 'menu3-test', 'getwindowgeometry', '--shell').stdout
        g = dict(l.split('=') for l in geo.split() if '=' in l)
        x, y = int(g['X']) + 200, int(g['Y']) + 150
        inside, before = pixel(path, x + 20, y + 12), pixel(path, x - 10, y - 10)
        d.run('xdotool', 'key', 'Escape')
        r = wait_for(s, 'the menu at a point', lambda r: r.get('round') == 4)
        check(r['point_popup'] is True, repr(r))
        check(bright(inside) and not bright(before),
              'the menu opens at page point 200,150 (%d,%d): %r %r' % (x, y, inside, before))
    finally:
        s.cleanup()


def case_menubar(opts, d):
    s = Shell(opts, 'menubar.html')
    try:
        start_ready(s, d)
        check(read_result(s)['same_menu'] is True, 'window.menu gives the bar back')
        place_window(d, 'menubar-test')
        shot(d, opts, 'menubar.png')
        d.run('xdotool', 'search', '--name', 'menubar-test', 'mousemove', '--window', '%1', '25', '12')
        open_menu(d, lambda: d.run('xdotool', 'click', '1'))
        shot(d, opts, 'menubar-open.png')
        d.run('xdotool', 'key', 'Down')
        time.sleep(0.3)
        d.run('xdotool', 'key', 'Return')
        r = wait_for(s, 'the menu bar item', lambda r: 'chosen' in r)
        check(r['chosen'] == 'bar-ctx' and r['args'] == 1 and 'later' not in r, repr(r))
    finally:
        s.cleanup()


def case_hotkey(opts, d):
    s = Shell(opts, 'hotkey.html', subst={'@KEY@': 'ctrl+alt+F5'})
    other = None
    try:
        # The server's default keymap turns Ctrl+Alt+F5 into a terminal
        # switch that no client sees; a desktop session's keymap does not.
        r = d.run('setxkbmap', '-option', 'srvrkeys:none')
        check(r.returncode == 0, 'setxkbmap: %s' % r.stderr)
        start_ready(s, d)
        r = read_result(s)
        check(r['first'] is True, 'ctrl+alt+F5 registered: %r' % r)
        check(r['second'] is False, 'a second set of the same key is false: %r' % r)
        check(r['bad_name'] is False and r['bad_mod'] is False, 'invalid texts: %r' % r)
        check(r['letter'] is True and r['clear_unbound'] is False, repr(r))
        # Delivered wherever the focus is: on the root window.
        d.run('xdotool', 'key', 'ctrl+alt+F5')
        wait_for(s, 'the hot key', lambda r: r['presses'] == ['ctx-f5'])
        d.run('xdotool', 'key', 'ctrl+shift+a')
        wait_for(s, 'the letter key', lambda r: r['presses'] == ['ctx-f5', 'letter'])
        # With NumLock on the grab still holds.
        d.run('xdotool', 'key', 'Num_Lock')
        d.run('xdotool', 'key', 'ctrl+alt+F5')
        d.run('xdotool', 'key', 'Num_Lock')
        wait_for(s, 'the hot key under NumLock',
                 lambda r: r['presses'] == ['ctx-f5', 'letter', 'ctx-f5'])
        # Another program holding the key: BadAccess is a plain false.
        other = Shell(opts, 'hotkey.html', subst={'@KEY@': 'ctrl+alt+F5'})
        start_ready(other, d)
        r2 = read_result(other)
        check(r2['first'] is False, 'a key grabbed by another program gives false: %r' % r2)
        check(other.proc.poll() is None, 'the refused grab did not end the program')
        d.run('xdotool', 'key', 'ctrl+alt+F5')
        wait_for(s, 'the first program keeps the key',
                 lambda r: r['presses'] == ['ctx-f5', 'letter', 'ctx-f5', 'ctx-f5'])
        check(read_result(other)['presses'] == [], 'the refused program got the key')
    finally:
        if other:
            other.cleanup()
        s.cleanup()


def case_mouse(opts, d):
    s = Shell(opts, 'mouse.html')
    try:
        start_ready(s, d)
        r = read_result(s)
        check((r['x'], r['y']) == (321, 234), 'the cursor was put at 321,234: %r' % r)
        check(r['buttons'] == [0, 1, 2] and r['left_down_now'] is False, repr(r))
        place_window(d, 'mouse-test')
        # The pointer over the button: the page clicks with mouse.click().
        d.run('xdotool', 'search', '--name', 'mouse-test', 'mousemove', '--window', '%1', '200', '140')
        r = wait_for(s, 'the synthetic click', lambda r: r['clicks'] == 1)
        check(r['click_result'] is True, repr(r))
        r = wait_for(s, 'the click at a point', lambda r: r['clicks'] == 2)
        check(r['away'] == [600, 400] and r['point_result'] is True, repr(r))
        check(r['after_point'] == [250, 160], 'the click moved the pointer to its point: %r' % r)
        shot(d, opts, 'mouse-clicked.png')
        d.run('xdotool', 'mousedown', '3')
        wait_for(s, 'the right button seen down', lambda r: r['right_down'])
        d.run('xdotool', 'mouseup', '3')
        time.sleep(0.3)
        check(read_result(s)['clicks'] == 2, 'no other clicks')
    finally:
        s.cleanup()


def window_geometry(d, wid):
    out = d.run('xwininfo', '-id', wid).stdout
    vals = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(':')
        if key in ('Absolute upper-left X', 'Absolute upper-left Y', 'Width', 'Height'):
            vals[key] = int(value)
    return (vals['Absolute upper-left X'], vals['Absolute upper-left Y'], vals['Width'],
            vals['Height'])


def case_menu_hold(opts, d):
    """A right-click held as a hand holds it (150 and 400 ms, then let go)
    opens the page's menu on the press, and the menu stays open after the
    release; the item then clicked runs before popup returns."""
    s = Shell(opts, 'menu_hold.html')
    try:
        start_ready(s, d)
        place_window(d, 'menu-hold-test')
        rounds = ((150, 'Second', 1), (400, 'Third', 2), (150, 'First', 0))
        for i, (hold_ms, item, index) in enumerate(rounds):
            d.run('xdotool', 'search', '--name', 'menu-hold-test', 'mousemove', '--window', '%1',
                  str(60 + 90 * i), str(60 + 40 * i))
            time.sleep(0.4)
            before = visible_windows(d)
            d.run('xdotool', 'mousedown', '3')
            time.sleep(hold_ms / 1000.0)
            opened_on_press = read_result(s).get('open') is True
            d.run('xdotool', 'mouseup', '3')
            time.sleep(1.0)
            menus = sorted(visible_windows(d) - before)
            path = shot(d, opts, 'menu-hold-%dms-%d.png' % (hold_ms, i))
            check(len(menus) == 1, 'held %d ms: the menu is open after the release (%s); '
                  'result %r' % (hold_ms, path, read_result(s)))
            if hold_ms >= 400:
                check(opened_on_press, 'held %d ms: the menu opened on the press' % hold_ms)
            # Still open a while later, popup still waiting.
            time.sleep(1.0)
            check(menus[0] in visible_windows(d), 'held %d ms: the menu stays open' % hold_ms)
            r = read_result(s)
            check(r['open'] is True and len(r['rounds']) == i, 'popup still waits: %r' % r)
            # A click on the item: it runs, then popup returns.
            x, y, w, h = window_geometry(d, menus[0])
            item_h = (h - 10) / 3.0
            ix, iy = x + w // 2, int(y + 5 + item_h * (index + 0.5))
            d.run('xdotool', 'mousemove', str(ix + 2), str(iy + 2))
            d.run('xdotool', 'mousemove', '--sync', str(ix), str(iy))
            time.sleep(0.4)
            d.run('xdotool', 'click', '1')
            r = wait_for(s, 'the item %s' % item, lambda r: len(r['rounds']) == i + 1)
            check(r['rounds'][i] == {'popup': True, 'chosen': item},
                  'held %d ms: the clicked item ran: %r' % (hold_ms, r))
            deadline = time.time() + 5
            while time.time() < deadline and menus[0] in visible_windows(d):
                time.sleep(0.1)
            check(menus[0] not in visible_windows(d), 'the menu closed after the item')
    finally:
        s.cleanup()


class Watcher:
    """sni_watcher.py, its events read in the background."""

    def __init__(self, env):
        self.proc = subprocess.Popen([system_python(), os.path.join(HERE, 'sni_watcher.py')],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect('ready')

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def expect(self, event, timeout=15):
        deadline = time.time() + timeout
        seen = []
        while time.time() < deadline:
            try:
                e = self.events.get(timeout=0.2)
            except queue.Empty:
                continue
            seen.append(e)
            if e['event'] == event:
                return e
        raise Fail('watcher: no %s event; saw %r' % (event, seen))

    def send(self, cmd):
        self.proc.stdin.write(cmd + '\n')
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


def case_tray(opts, d):
    tip = 'Sarvo tip ' + 'x' * 190
    s = Shell(opts, 'tray.html', subst={'@TIP@': tip})
    subprocess.run(['convert', '-size', '32x32', 'xc:#ff0000',
                    os.path.join(s.folder, 'resource', 'icon.png')], check=True)
    watcher = None
    try:
        # No notification area yet: addTray still succeeds.
        start_ready(s, d)
        r = read_result(s)
        check(r['missing_icon'] == 'error', 'a missing icon file fails the call: %r' % r)
        check(r['added'] is True, 'addTray without a host: %r' % r)
        watcher = Watcher(d.env)
        reg = watcher.expect('registered')
        check(reg['service'].startswith('org.kde.StatusNotifierItem-'), repr(reg))
        watcher.send('props')
        p = watcher.expect('props')
        check(p['tip'] == tip[:127], 'the tip is cut to 127 characters: %r' % p['tip'])
        check(p['pixmaps'] == [[16, 16, 16 * 16 * 4]] and p['first_pixel'] == [255, 255, 0, 0],
              'the icon as a 16x16 ARGB pixmap: %r' % p)
        # A click, then a double click (two within the double-click time).
        watcher.send('activate')
        watcher.expect('called')
        wait_for(s, 'the click', lambda r: r['events'] == ['click:0'])
        time.sleep(1.0)
        watcher.send('activate')
        watcher.send('activate')
        wait_for(s, 'the double click',
                 lambda r: r['events'] == ['click:0', 'click:0', 'dbclick', 'click:0'])
        # A right click: the page pops up a tray menu and chooses from it.
        open_menu(d, lambda: watcher.send('context'))
        shot(d, opts, 'tray-menu.png')
        d.run('xdotool', 'key', 'Down')
        time.sleep(0.3)
        d.run('xdotool', 'key', 'Return')
        r = wait_for(s, 'the right click and its menu', lambda r: 'popup-returned' in r['events'])
        check(r['events'][4:] == ['rclick', 'menu:open', 'popup-returned'] and r['menu_shown'],
              'right click, menu item, then popup returned: %r' % r)
        # The notification area restarts: the icon registers again.
        watcher.stop()
        time.sleep(0.5)
        watcher = Watcher(d.env)
        watcher.expect('registered')
        watcher.send('activate')
        watcher.expect('called')
        wait_for(s, 'a click after the restart', lambda r: r['events'][-1] == 'click:0'
                 and len(r['events']) == 8)
        # A notification area that asks for the menu on the press, its
        # button still down, holds the pointer until the release: the menu
        # opens then, stays open, and its item runs.
        panel = subprocess.Popen([system_python(), '-c', FAKE_PANEL], env=d.env)
        try:
            deadline = time.time() + 20
            while time.time() < deadline and not window_ids(d, '^fakepanel$'):
                time.sleep(0.1)
            check(window_ids(d, '^fakepanel$'), 'the stand-in panel shows')
            time.sleep(0.5)
            d.run('xdotool', 'search', '--name', '^fakepanel$', 'mousemove', '--window', '%1',
                  '50', '50')
            time.sleep(0.3)
            before = visible_windows(d)
            d.run('xdotool', 'mousedown', '3')
            watcher.send('context')
            watcher.expect('called')
            time.sleep(0.15)
            d.run('xdotool', 'mouseup', '3')
            deadline = time.time() + 10
            while time.time() < deadline and not visible_windows(d) - before:
                time.sleep(0.1)
            time.sleep(1.0)
            menus = visible_windows(d) - before
            path = shot(d, opts, 'tray-menu-held.png')
            check(len(menus) == 1, 'the menu opened at the panel\'s release and stays (%s): %r'
                  % (path, read_result(s)))
            d.run('xdotool', 'key', 'Down')
            time.sleep(0.3)
            d.run('xdotool', 'key', 'Return')
            r = wait_for(s, 'the menu after a held press',
                         lambda r: r['events'][8:] == ['rclick', 'menu:open', 'popup-returned'])
            check(r['menu_shown'] is True, repr(r))
        finally:
            panel.terminate()
            panel.wait(10)
    finally:
        if watcher:
            watcher.stop()
        s.cleanup()


# A window of another program, standing in for a panel that has the
# pointer while its button is down.
FAKE_PANEL = r'''
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="fakepanel")
w.set_default_size(200, 100)
w.move(900, 100)
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
'''


CASES = {
    'menu': (case_menu, True, False),
    'menu_hold': (case_menu_hold, True, False),
    'menubar': (case_menubar, True, False),
    'hotkey': (case_hotkey, True, False),
    'mouse': (case_mouse, True, False),
    'tray': (case_tray, True, True),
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
    fn, wm, bus = CASES[opts.case]
    tools = ['Xvfb', 'xdotool', 'openbox', 'import', 'convert', 'setxkbmap', 'xwininfo']
    if bus:
        tools.append('dbus-run-session')
    for tool in tools:
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    if bus and os.environ.get('SARVO_MENU_TEST_BUS') != '1':
        # A session bus of its own, gone with the test.
        env = dict(os.environ, SARVO_MENU_TEST_BUS='1', NO_AT_BRIDGE='1')
        return subprocess.run(['dbus-run-session', '--', sys.executable] + sys.argv,
                              env=env).returncode
    for name in ('sarvo', 'test_plugin', 'sarvowk', 'pages', 'shots'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    os.makedirs(opts.shots, exist_ok=True)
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
