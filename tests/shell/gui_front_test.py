#!/usr/bin/env python3
"""GUI tests of Sarvo's window as a person uses it: the installed program
(bin/sarvo, one file) under its own Xvfb and openbox, as root, on emulated
USB sticks, driven with xdotool clicks and keys. Oracles: `sarvoctl list
--json`, the mount points, the pixels of screenshots (kept in --shots).
Exit 77 (skipped) without Xvfb, root, FUSE or loop devices.

usage: gui_front_test.py CASE --app bin/sarvo --sarvoctl PATH [--shots DIR]
The case "tour" is the README's short tour (--shots is where it writes).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_test import Display, Fail, check, window_ids, region_changed  # noqa: E402

SKIP = 77
MIB = 1048576

# The page's layout (css/main.css) with the window at 0,0.
WIN_W, WIN_H = 600, 380
LIST_X, LIST_Y = 7, 48            # #disks inside .disks
LIST_H = 324
BLOCK_H = 79                      # .diskBlock with its margins and border
HEADER_W = 102                    # the disk header column


def free_colour_at(png, x, y):
    out = subprocess.run(['convert', png, '-crop', '1x1+%d+%d' % (x, y), '-depth', '8', 'txt:'],
                         capture_output=True, text=True, check=True).stdout
    # "0,0: (184,194,204)  #B8C2CC  srgb(...)"
    for word in out.split():
        if word.startswith('#') and len(word) >= 7:
            return word[1:7].upper()
    raise Fail('no pixel in %r' % out)


COLOURS = {'free': 'B8C2CC', 'crypted': '2E8B57', 'normal': '3B78C4', 'abnormal': 'C0392B'}


def peer_pid(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        pid, _, _ = struct.unpack('3i', s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid
    except OSError:
        return 0
    finally:
        s.close()


def clean_up_under(folder):
    """Mounts, then loop devices, left under folder (a failed test)."""
    points = []
    with open('/proc/self/mountinfo') as f:
        for line in f:
            parts = line.split()
            if len(parts) > 4 and parts[4].startswith(folder):
                points.append((parts[4], parts[2]))
    for point, dev in sorted(points, key=lambda p: -len(p[0])):
        minor = dev.split(':')[1]
        try:
            with open('/sys/fs/fuse/connections/%s/abort' % minor, 'w') as f:
                f.write('1')
        except OSError:
            pass
        subprocess.run(['umount', '-l', point], capture_output=True)
    out = subprocess.run(['losetup', '-a', '-O', 'NAME,BACK-FILE', '-n'], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and parts[1].strip().startswith(folder):
            subprocess.run(['losetup', '-d', parts[0]], capture_output=True)


class Front:
    """A private set of Sarvo settings, an emulated stick and the program."""

    def __init__(self, opts, display):
        self.opts = opts
        self.d = display
        self.root = tempfile.mkdtemp(prefix='sarvo-front-')
        os.chmod(self.root, 0o755)
        self.tmp = os.path.join(self.root, 'tmp')
        os.makedirs(self.tmp)
        self.env = dict(display.env, TMPDIR=self.tmp,
                        SARVO_CONTROL=self.path('control'), SARVO_STATE_DIR=self.path('state'),
                        SARVO_DRIVES_ROOT=self.path('drives'), SARVO_DRIVER_DIR=self.path('lib'),
                        SARVO_EMULATED_DIR=self.path('emulated'), SARVO_FS_TYPE='ext4',
                        LANG='en_US.UTF-8', LANGUAGE='', LC_ALL='', LC_MESSAGES='',
                        HOME=self.path('home'))
        os.makedirs(self.path('home'))
        self.procs = []
        self.stick = None

    def path(self, name):
        return os.path.join(self.root, name)

    def ctl(self, *args, password_lines=None):
        argv = [self.opts.sarvoctl]
        kwargs = {}
        if password_lines is not None:
            r, w = os.pipe()
            os.write(w, ''.join(p + '\n' for p in password_lines).encode())
            os.close(w)
            argv += ['--password-fd', str(r)]
            kwargs['pass_fds'] = (r,)
        r = subprocess.run(argv + list(args), env=dict(self.env, LANG='C'), capture_output=True,
                           text=True, timeout=120, **kwargs)
        if password_lines is not None:
            os.close(kwargs['pass_fds'][0])
        return r

    def plug(self, size='256M', name='stick.img'):
        r = self.ctl('stick-create', self.path(name), '--size', size)
        check(r.returncode == 0, 'stick-create: %s' % r.stderr)
        self.stick = r.stdout.split()[0]
        return self.stick

    def disks(self):
        r = self.ctl('list', '--json')
        check(r.returncode == 0, 'list: %s' % r.stderr)
        return json.loads(r.stdout)['disks']

    def disk(self, name=None):
        name = name or self.stick
        for d in self.disks():
            if d['disk'] == name:
                return d
        return None

    def start(self, lang='en_US.UTF-8', args=()):
        env = dict(self.env, LANG=lang)
        err = open(self.path('sarvo-%d.log' % len(self.procs)), 'w')
        p = subprocess.Popen([self.opts.app] + list(args), env=env, cwd=self.root,
                             stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(p)
        return p

    def window(self, timeout=40):
        deadline = time.time() + timeout
        while time.time() < deadline:
            ids = window_ids(self.d, '^Sarvo$')
            for wid in ids:
                geo = self.d.run('xdotool', 'getwindowgeometry', wid).stdout
                size = [l.split()[-1] for l in geo.splitlines() if 'Geometry' in l]
                if not size:
                    continue
                global WIN_W
                WIN_W = int(size[0].split('x')[0])
                self.d.run('xdotool', 'windowmove', '--sync', wid, '0', '0')
                self.d.run('xdotool', 'windowactivate', '--sync', wid)
                time.sleep(0.5)
                return wid
            time.sleep(0.2)
        raise Fail('no Sarvo window; logs:\n' + self.logs())

    def logs(self):
        out = []
        for i in range(len(self.procs)):
            try:
                with open(self.path('sarvo-%d.log' % i)) as f:
                    out.append(f.read()[-3000:])
            except OSError:
                pass
        return '\n'.join(out)

    def shot(self, name):
        p = os.path.join(self.opts.shots, name + '.png')
        self.d.screenshot(p)
        return p

    def click(self, x, y, button=1):
        self.d.run('xdotool', 'mousemove', '--sync', str(x), str(y))
        time.sleep(0.15)
        self.d.run('xdotool', 'click', str(button))
        time.sleep(0.4)

    def keys(self, *keys):
        for k in keys:
            self.d.run('xdotool', 'key', k)
            time.sleep(0.25)

    def type(self, text):
        self.d.run('xdotool', 'type', '--delay', '40', text)
        time.sleep(0.3)

    def menu(self, x, y, *path):
        """Right-click at x,y and walk the menu with keys: each step is the
        number of Down presses, 'right' opens a submenu."""
        self.click(x, y, 3)
        time.sleep(0.5)
        for step in path:
            if step == 'right':
                self.keys('Right')
            else:
                for _ in range(step):
                    self.keys('Down')
        self.keys('Return')
        time.sleep(0.5)

    def wait_for(self, what, fn, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = fn()
            if v:
                return v
            time.sleep(0.3)
        raise Fail('timed out waiting for %s; logs:\n%s' % (what, self.logs()))

    def dialog_gone(self, shot_name, timeout=30):
        """Waits until no modal covers the list (its backdrop darkens it)."""
        def clear():
            p = self.shot(shot_name)
            return free_colour_at(p, 3, 200) in ('F4F6F8',)
        return self.wait_for('the dialog to close', clear, timeout)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        pid = peer_pid(self.path('control'))
        if pid > 0:
            os.kill(pid, signal.SIGTERM)
            for _ in range(200):
                try:
                    os.kill(pid, 0)
                except OSError:
                    break
                time.sleep(0.05)
        clean_up_under(self.root)
        shutil.rmtree(self.root, ignore_errors=True)


# Positions inside the window (at 0,0).
def disk_header(i):
    return LIST_X + 4 + 50, LIST_Y + 4 + BLOCK_H * i + 35


def volume_centres(i, disk_size, vol_sizes):
    total = (WIN_W - 14) - 102 - 6 - 2
    half = total // 2 // len(vol_sizes)
    x = LIST_X + 4 + HEADER_W + 1
    out = []
    for s in vol_sizes:
        w = (total // 2 * s // disk_size if disk_size else 0) + half - 6 + 2
        out.append((x + w // 2, LIST_Y + 4 + BLOCK_H * i + 40))
        x += w + 2 + 3  # margins and the inline gap
    return out


def volume_bar(i, centre):
    return centre[0], LIST_Y + 4 + BLOCK_H * i + 4


def list_space():
    return LIST_X + 300, LIST_Y + LIST_H - 20


def sizes_of(disk):
    return disk['size'], [v['size'] for v in disk['volumes']]


# ---- cases

def case_list(opts, d):
    f = Front(opts, d)
    try:
        f.plug('1000M')
        f.start()
        f.window()
        disk = f.disk()
        shot = f.shot('front-main-window')
        c = volume_centres(0, *sizes_of(disk))
        check(free_colour_at(shot, *volume_bar(0, c[0])) == COLOURS['free'],
              'the stick shows one free block; see %s' % shot)
        # An empty list says so: a second start finds the first window instead.
        r = f.ctl('stick-detach', f.stick)
        check(r.returncode == 0, 'detach: %s' % r.stderr)
        f.wait_for('the stick to leave the list',
                   lambda: free_colour_at(f.shot('front-empty'), *volume_bar(0, c[0])) != COLOURS['free'])
    finally:
        f.close()


def case_language(opts, d):
    """zh_CN shows the Chinese texts, de_DE falls back to English."""
    shots = {}
    for lang in ('en_US.UTF-8', 'zh_CN.UTF-8', 'de_DE.UTF-8'):
        f = Front(opts, d)
        try:
            f.plug('1000M')
            p = f.start(lang=lang)
            f.window()
            time.sleep(0.5)
            shots[lang] = f.shot('front-lang-' + lang.split('.')[0])
            p.send_signal(signal.SIGTERM)
            p.wait(20)
        finally:
            f.close()
    # The disk's type line and the volume's type line ("Normal"/"普通盘").
    region = '480x70+%d+%d' % (LIST_X, LIST_Y + 4)
    check(region_changed(shots['en_US.UTF-8'], shots['zh_CN.UTF-8'], region),
          'Chinese texts differ from English: %s %s' % (shots['en_US.UTF-8'], shots['zh_CN.UTF-8']))
    check(not region_changed(shots['en_US.UTF-8'], shots['de_DE.UTF-8'], region),
          'German falls back to English: %s' % shots['de_DE.UTF-8'])
    shutil.copyfile(shots['zh_CN.UTF-8'], os.path.join(opts.shots, 'front-chinese.png'))


CASES = {
    'list': case_list,
    'language': case_language,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case', choices=sorted(CASES))
    ap.add_argument('--app', required=True)
    ap.add_argument('--sarvoctl', required=True)
    ap.add_argument('--shots', default=tempfile.gettempdir())
    opts = ap.parse_args()
    for name in ('app', 'sarvoctl', 'shots'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    for tool in ('Xvfb', 'xdotool', 'openbox', 'import', 'compare', 'convert', 'losetup'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    if os.geteuid() != 0 or not os.path.exists('/dev/loop-control') or \
            not os.access('/dev/fuse', os.R_OK | os.W_OK):
        print('SKIP: needs root, /dev/fuse and /dev/loop-control')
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
