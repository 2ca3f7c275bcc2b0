#!/usr/bin/env python3
"""GUI tests of Sarvo's window as a person uses it: the installed program
(bin/sarvo, one file) under its own Xvfb and openbox, run as a test user
(not root) in the daemon's group with a session bus of its own, against the
root daemon (started by the test, asking a polkit stand-in that allows the
person's requests), on emulated USB sticks, driven with xdotool clicks and
keys. Oracles: root's `sarvoctl list --json`, the mount points, the pixels
of screenshots (kept in --shots). Exit 77 (skipped) without Xvfb, root,
FUSE, loop devices, useradd or python3-dbusmock.

usage: gui_front_test.py CASE --app bin/sarvo --sarvoctl PATH --sarvod PATH [--shots DIR]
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
from gui_busy_test import dark, mark_center, ping, pixel as pixel_at  # noqa: E402
import person_session  # noqa: E402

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
                        SARVO_KDF_TIME='1', SARVO_KDF_MEMORY='8192',
                        LANG='en_US.UTF-8', LANGUAGE='', LC_ALL='', LC_MESSAGES='',
                        HOME=self.path('home'),
                        # The recent list lives under the machine root: keep
                        # each run's own, never the machine's.
                        SARVO_REGISTRY_DIR=self.path('registry'),
                        # Single instance is per user: another run's window
                        # (or the user's own Sarvo) must not answer for ours.
                        SARVO_RUNTIME_DIR=self.path('run'))
        os.makedirs(self.path('home'))
        self.procs = []
        self.stick = None
        self.bus = None
        # The window's person owns its own folders: the bundle's, home (and
        # images there), the runtime folder, the settings store.
        self.person = opts.person
        for name in ('tmp', 'home', 'run', 'registry', 'xdg'):
            os.makedirs(self.path(name), exist_ok=True)
            os.chmod(self.path(name), 0o700)
            os.chown(self.path(name), self.person.user.uid, self.person.user.gid)
        self.start_daemon()
        # Stands in for pkexec: it only notes that the window asked to be
        # raised to root, which it must never do.
        self.elevated = self.path('home/elevated')
        with open(self.path('elevate.sh'), 'w') as f:
            f.write('#!/bin/sh\necho "$@" >> %s\n' % self.elevated)
        os.chmod(self.path('elevate.sh'), 0o755)

    def start_daemon(self):
        """The root daemon, installed in the drivers folder as the package's
        would be (root's sarvoctl uses it and leaves it running); the
        person's plug-in finds it answering."""
        lib = self.path('lib')
        os.makedirs(lib)
        os.chmod(lib, 0o755)
        shutil.copy(self.opts.sarvod, os.path.join(lib, 'sarvod'))
        with open(os.path.join(lib, 'Sarvo.service'), 'w') as f:
            f.write('BinaryPath=%s\nDeleteFlag=0\n' % os.path.join(lib, 'sarvod'))
        r = subprocess.run([os.path.join(lib, 'sarvod'), '--control', self.path('control'),
                            '--state-dir', self.path('state'), '--drives-root',
                            self.path('drives'), '--group', self.person.group.name,
                            '--emulated-dir', self.path('emulated'),
                            # Small derivations: the cases test the window, not the cost.
                            '--kdf-time', '1', '--kdf-memory', '8192'],
                           env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.person.system_bus),
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and peer_pid(self.path('control')) > 0,
              'the root daemon did not start: %s' % r.stderr)

    def person_env(self, **extra):
        """The environment of the window's person: the test's settings, its
        own folders and session bus, no root's bus."""
        if self.bus is None:
            self.bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork',
                                         '--print-address=1'],
                                        env=dict(self.env, XDG_RUNTIME_DIR=self.path('xdg'),
                                                 HOME=self.path('home'),
                                                 XAUTHORITY=self.d.authority[
                                                     self.person.user.name]),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        **self.person.user.popen_args())
            self.bus_address = self.bus.stdout.readline().decode().strip()
            check(self.bus_address, "the person's session bus did not start")
        env = {k: v for k, v in self.env.items() if not k.startswith('DBUS_')}
        env.update(XDG_RUNTIME_DIR=self.path('xdg'), DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                   USER=self.person.user.name, LOGNAME=self.person.user.name,
                   XAUTHORITY=self.d.authority[self.person.user.name],
                   SARVO_ELEVATE_COMMAND=self.path('elevate.sh'))
        env.update(extra)
        return env

    def spawn(self, argv, env, cwd):
        """A program run as the window's person."""
        err = open(self.path('sarvo-%d.log' % len(self.procs)), 'w')
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err,
                             **self.person.user.popen_args())
        self.procs.append(p)
        return p

    def path(self, name):
        return os.path.join(self.root, name)

    def ctl(self, *args, password_lines=None, person=False):
        """sarvoctl as root (the oracle), or as the window's person."""
        argv = [self.opts.sarvoctl]
        kwargs = self.person.user.popen_args() if person else {}
        env = self.person_env(LANG='C') if person else dict(self.env, LANG='C')
        if password_lines is not None:
            r, w = os.pipe()
            os.write(w, ''.join(p + '\n' for p in password_lines).encode())
            os.close(w)
            argv += ['--password-fd', str(r)]
            kwargs['pass_fds'] = (r,)
        r = subprocess.run(argv + list(args), env=env, capture_output=True,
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
        return self.spawn([self.opts.app] + list(args), self.person_env(LANG=lang), self.root)

    def window(self, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            # The main window is the largest one of that name (message
            # boxes carry it too).
            best = None
            for wid in window_ids(self.d, '^Sarvo$'):
                geo = self.d.run('xdotool', 'getwindowgeometry', wid).stdout
                size = [l.split()[-1] for l in geo.splitlines() if 'Geometry' in l]
                if size:
                    w, h = (int(x) for x in size[0].split('x'))
                    if best is None or w * h > best[1] * best[2]:
                        best = (wid, w, h)
            if best is not None and best[1] >= 500:
                wid = best[0]
                self.check_person()
                global WIN_W
                WIN_W = best[1]
                self.d.run('xdotool', 'windowmove', '--sync', wid, '0', '0')
                self.d.run('xdotool', 'windowactivate', '--sync', wid)
                time.sleep(0.5)
                return wid
            time.sleep(0.2)
        listed = self.d.run('xdotool', 'search', '--name', '.').stdout.split()
        names = [self.d.run('xdotool', 'getwindowname', w).stdout.strip() for w in listed]
        raise Fail('no Sarvo window (screen: %s; windows: %r); logs:\n%s'
                   % (self.shot('front-no-window'), [n for n in names if n], self.logs()))

    def check_person(self):
        """The window's program runs as the person, and never asked to be
        raised to root."""
        for p in self.procs:
            if p.poll() is None:
                with open('/proc/%d/status' % p.pid) as f:
                    uids = [l.split()[1:] for l in f if l.startswith('Uid:')][0]
                check(uids == [str(self.person.user.uid)] * 4,
                      'the window runs as uid %r, not as the person' % uids)
        check(not os.path.exists(self.elevated),
              'the window asked for root through the elevation command')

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
        # `mousemove --sync` waits for a motion event, which never comes when
        # the pointer is already there: step off first.
        self.d.run('xdotool', 'mousemove', str(x + 3), str(y + 3))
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
        shot = self.shot('front-timeout')
        raise Fail('timed out waiting for %s (screen: %s); logs:\n%s' % (what, shot, self.logs()))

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
        if self.bus is not None:
            self.bus.terminate()
            self.bus.wait(10)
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
        x += w + 6  # margins and the inline gap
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
    # The disk's type line and the volume's type line ("Normal"/"普通盘"),
    # below the disk's name (its number depends on what else runs).
    region = '480x26+%d+%d' % (LIST_X, LIST_Y + 46)
    check(region_changed(shots['en_US.UTF-8'], shots['zh_CN.UTF-8'], region),
          'Chinese texts differ from English: %s %s' % (shots['en_US.UTF-8'], shots['zh_CN.UTF-8']))
    check(not region_changed(shots['en_US.UTF-8'], shots['de_DE.UTF-8'], region),
          'German falls back to English: %s' % shots['de_DE.UTF-8'])
    shutil.copyfile(shots['zh_CN.UTF-8'], os.path.join(opts.shots, 'front-chinese.png'))



# ---- flows, as a person does them: right-click, walk the menu with the
# keys, type into the dialog, Enter for its OK button.

def wait_disk(f, what, pred, timeout=60):
    return f.wait_for(what, lambda: (lambda d: d if d and pred(d) else None)(f.disk()), timeout)


def convert(f, i=0):
    f.menu(*disk_header(i), 2)          # Wizard, (separator), Convert
    time.sleep(0.8)
    f.shot('front-convert-warning')
    f.keys('Return')                    # the warning's OK has the focus
    return wait_disk(f, 'the disk to be encrypted', lambda d: d['encrypted'])


def volume_xy(f, disk, v, i=0):
    return volume_centres(i, *sizes_of(disk))[v]


def create_partition(f, disk, v, size_mib, pwd, mount=True, shot=None, i=0):
    f.menu(*volume_xy(f, disk, v, i), 1)  # Create Partition
    time.sleep(0.8)
    f.type(str(size_mib))                 # the size field has the focus
    f.keys('Tab')
    f.type(pwd)
    f.keys('Tab')
    f.type(pwd)
    if mount:
        f.keys('Tab', 'space')            # Mount and Format
    if shot:
        f.shot(shot)
    f.keys('Return')
    return wait_disk(f, 'the new partition', lambda d: any(
        x['kind'] == 'encrypted' and x['size'] == size_mib * MIB and (x['mountPoint'] or not mount)
        for x in d['volumes']))


def crypted(disk):
    return [k for k, x in enumerate(disk['volumes']) if x['kind'] == 'encrypted']


def mount(f, disk, v, pwd, i=0):
    f.menu(*volume_xy(f, disk, v, i), 1)   # Mount
    time.sleep(0.8)
    f.type(pwd)
    f.keys('Return')


def unmount(f, disk, v, i=0):
    f.menu(*volume_xy(f, disk, v, i), 2)   # Open, Unmount
    return wait_disk(f, 'the unmount', lambda d: not d['volumes'][v]['mountPoint'])


def change_password(f, disk, v, old, new, i=0):
    f.menu(*volume_xy(f, disk, v, i), 3)   # Mount, Delete Partition, Change Password
    time.sleep(0.8)
    f.type(old)
    f.keys('Tab')
    f.type(new)
    f.keys('Tab')
    f.type(new)
    f.keys('Return')
    time.sleep(2)


def delete_partition(f, disk, v, i=0):
    f.menu(*volume_xy(f, disk, v, i), 2, 'right')   # Delete Partition > Delete Partition
    time.sleep(0.8)
    f.shot('front-delete-warning')
    f.keys('Return')
    return wait_disk(f, 'the deletion', lambda d: all(x['kind'] != 'encrypted' for x in d['volumes']))


def restore(f, i=0):
    f.menu(*disk_header(i), 1)             # Restore to normal disk
    time.sleep(0.8)
    f.keys('Return')
    return wait_disk(f, 'the restore', lambda d: not d['encrypted'])


def write_file(point, name, data):
    with open(os.path.join(point, name), 'wb') as fh:
        fh.write(data)
        fh.flush()
        os.fsync(fh.fileno())


def case_partition(opts, d):
    f = Front(opts, d)
    try:
        f.plug('256M')
        f.start()
        f.window()
        disk = convert(f)
        f.shot('front-converted')
        # Field checks: a size out of range, then differing passwords, keep
        # OK disabled: Enter changes nothing.
        f.menu(*volume_xy(f, disk, 0), 1)
        time.sleep(0.8)
        f.type('5000')
        f.keys('Tab')
        f.type('pw-one')
        f.keys('Tab')
        f.type('pw-one')
        f.keys('Return')
        time.sleep(1.5)
        f.shot('front-create-size-out-of-range')
        check(crypted(f.disk()) == [], 'a size out of range created a partition')
        f.keys('shift+Tab', 'shift+Tab', 'ctrl+a')
        f.type('100')
        f.keys('Tab', 'ctrl+a')
        f.type('pw-one')
        f.keys('Tab', 'ctrl+a')
        f.type('pw-two')
        f.keys('Return')
        time.sleep(1.5)
        shot = f.shot('front-create-passwords-differ')
        check(crypted(f.disk()) == [], 'differing passwords created a partition; %s' % shot)
        f.keys('Escape')
        time.sleep(0.8)
        disk = create_partition(f, f.disk(), 0, 100, 'Alpha-pw-1', shot='front-create-dialog')
        v = crypted(disk)[0]
        point = disk['volumes'][v]['mountPoint']
        write_file(point, 'hello.txt', b'written by the GUI test\n' * 100)
        disk = unmount(f, disk, v)
        mount(f, disk, v, 'Alpha-pw-1')
        disk = wait_disk(f, 'the mount again', lambda d: d['volumes'][v]['mountPoint'])
        with open(os.path.join(disk['volumes'][v]['mountPoint'], 'hello.txt'), 'rb') as fh:
            check(fh.read() == b'written by the GUI test\n' * 100, 'the file came back intact')
        shot = f.shot('front-mounted')
        c = volume_centres(0, *sizes_of(disk))[v]
        check(free_colour_at(shot, *volume_bar(0, c)) == COLOURS['crypted'], 'green block; %s' % shot)
        disk = unmount(f, disk, v)
        change_password(f, disk, v, 'Alpha-pw-1', 'Bravo-pw-2')
        mount(f, disk, v, 'Alpha-pw-1')      # the old password: refused, with a message
        box = f.wait_for('the error box', lambda: other_windows(f, '^Sarvo$'), 30)
        f.shot('front-old-password')
        f.d.run('xdotool', 'windowactivate', '--sync', box[0])
        f.keys('Return')
        time.sleep(0.5)
        check(not f.disk()['volumes'][v]['mountPoint'], 'the old password still mounts')
        mount(f, disk, v, 'Bravo-pw-2')
        disk = wait_disk(f, 'the new password to mount', lambda d: d['volumes'][v]['mountPoint'])
        disk = unmount(f, disk, v)
        disk = delete_partition(f, disk, v)
        disk = restore(f)
        check([x['kind'] for x in disk['volumes']] == ['free'], 'restored: %r' % disk['volumes'])
    finally:
        f.close()


def case_slow_daemon(opts, d):
    """A mount whose daemon answers late (stopped with SIGSTOP): meanwhile
    the window answers the window manager's ping and shows its turning busy
    mark; once the daemon goes on, the mount completes and the mark goes."""
    f = Front(opts, d)
    try:
        f.plug('256M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        r = f.ctl('add', f.stick, '--size', '100M', password_lines=['Alpha-pw-1', 'Alpha-pw-1'])
        check(r.returncode == 0, 'add: %s' % r.stderr)
        f.start()
        wid = f.window()
        disk = f.disk()
        v = crypted(disk)[0]
        cx, cy = mark_center(d, wid)
        check(not dark(pixel_at(f.shot('front-slow-idle'), cx, cy)), 'no busy mark while idle')
        pid = peer_pid(f.path('control'))
        check(pid > 0, 'the daemon answers')
        os.kill(pid, signal.SIGSTOP)
        try:
            mount(f, disk, v, 'Alpha-pw-1')
            time.sleep(2)
            check(ping(d.name, int(wid), 5, d.env.get('XAUTHORITY')), 'the window answers the ping while the mount waits')
            first = f.shot('front-slow-busy-1')
            time.sleep(0.3)
            second = f.shot('front-slow-busy-2')
            check(dark(pixel_at(first, cx, cy)), 'the busy mark shows while the mount waits')
            check(region_changed(first, second, '36x36+%d+%d' % (cx - 18, cy - 18)),
                  'the busy mark turns')
        finally:
            os.kill(pid, signal.SIGCONT)
        # Not formatted: mounted under a letter, without a folder.
        wait_disk(f, 'the mount', lambda d: d['volumes'][v]['letter'])
        time.sleep(1)
        check(not dark(pixel_at(f.shot('front-slow-done'), cx, cy)), 'the busy mark goes')
    finally:
        f.close()


def crop_window(png, out):
    subprocess.run(['convert', png, '-crop', '%dx%d+0+0' % (WIN_W, WIN_H_REAL[0]), '+repage', out],
                   check=True)
    return out


WIN_H_REAL = [WIN_H]


def case_docs(opts, d):
    """The README's pictures: a stick prepared with sarvoctl (an encrypted
    partition formatted and mounted, one not, free space), the window, a dialog, the
    Chinese page. Written into --shots as main-window.png, dialog.png,
    chinese.png."""
    f = Front(opts, d)
    try:
        f.plug('1000M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        r = f.ctl('add', f.stick, '--size', '300M', '--format', password_lines=['Alpha-pw-1', 'Alpha-pw-1'])
        check(r.returncode == 0, 'add: %s' % r.stderr)
        r = f.ctl('add', f.stick + ':2', '--size', '200M', password_lines=['Bravo-pw-2', 'Bravo-pw-2'])
        check(r.returncode == 0, 'add 2: %s' % r.stderr)
        for lang, name in (('en_US.UTF-8', 'main-window'), ('zh_CN.UTF-8', 'chinese')):
            p = f.start(lang=lang)
            f.window()
            geo = f.d.run('xdotool', 'search', '--onlyvisible', '--name', '^Sarvo$',
                          'getwindowgeometry').stdout
            WIN_H_REAL[0] = int([l.split()[-1] for l in geo.splitlines() if 'Geometry' in l][0]
                                .split('x')[1])
            f.click(*volume_centres(0, *sizes_of(f.disk()))[0])
            crop_window(f.shot('front-docs-' + name), os.path.join(opts.shots, name + '.png'))
            if name == 'main-window':
                f.click(WIN_W - 53, 20)       # the about button
                time.sleep(1)
                crop_window(f.shot('front-docs-about'), os.path.join(opts.shots, 'about.png'))
            p.send_signal(signal.SIGTERM)
            p.wait(20)
        f.ctl('unmount', f.stick + ':1')
    finally:
        f.close()


def case_unplug(opts, d):
    """A stick pulled out while mounted leaves the list by itself, and the
    window still answers."""
    f = Front(opts, d)
    try:
        f.plug('256M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        r = f.ctl('add', f.stick, '--size', '100M', '--format', password_lines=['Alpha-pw-1'] * 2)
        check(r.returncode == 0, 'add: %s' % r.stderr)
        disk = f.disk()
        point = disk['volumes'][0]['mountPoint']
        check(point, 'mounted: %r' % disk)
        f.start()
        f.window()
        c = volume_centres(0, *sizes_of(disk))[0]
        shot = f.shot('front-unplug-before')
        check(free_colour_at(shot, *volume_bar(0, c)) == COLOURS['crypted'], 'listed: %s' % shot)
        device = '/dev/' + f.stick
        r = subprocess.run(['losetup', '-d', device], capture_output=True, text=True)
        check(r.returncode == 0, 'pulling the stick: %s' % r.stderr)
        f.wait_for('the list to empty by itself', lambda: free_colour_at(
            f.shot('front-unplug-after'), *volume_bar(0, c)) != COLOURS['crypted'])
        check(f.disk() is None, 'sarvoctl no longer lists it')
        # Still answering: the about box opens and closes.
        f.click(WIN_W - 53, 20)
        time.sleep(1)
        shot = f.shot('front-unplug-about')
        check(free_colour_at(shot, 3, 200) != 'F4F6F8', 'the about box darkens the window: %s' % shot)
        f.keys('Escape')
        f.dialog_gone('front-unplug-end')
        check(f.procs[0].poll() is None, 'the window is still running')
    finally:
        f.close()


def other_windows(f, title):
    """Visible windows named title other than the main window."""
    out = []
    for wid in window_ids(f.d, title):
        geo = f.d.run('xdotool', 'getwindowgeometry', wid).stdout
        if 'Position: 0,0' not in geo:
            out.append(wid)
    return out


def answer_question(f, key, shot):
    found = f.wait_for('the question box', lambda: other_windows(f, '^Sarvo$'), 30)
    time.sleep(0.5)
    f.shot(shot)
    f.d.run('xdotool', 'windowactivate', '--sync', found[0])
    f.keys(key)


def case_exit(opts, d):
    """Exit with only an image mounted (no partition letter) asks, then
    unmounts everything; closing the window only hides it; a second start
    brings the first window back and ends."""
    f = Front(opts, d)
    try:
        f.plug('256M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        image = f.path('home/only.svf')
        # The person's own image: a person's window lists only its own.
        r = f.ctl('svf-create', image, '--size', '64M', '--mount', password_lines=['Svf-pw-3'] * 2,
                  person=True)
        check(r.returncode == 0, 'svf-create: %s' % r.stderr)
        check(any(x['svf'] for x in f.disks()), 'the image is mounted')
        p = f.start()
        f.window()
        # The close button hides; a second start shows the first again.
        f.click(WIN_W - 21, 20)
        f.wait_for('the window to hide', lambda: not window_ids(f.d, '^Sarvo$'), 10)
        check(p.poll() is None, 'hiding did not end the program')
        second = f.start()
        check(second.wait(30) == 0, 'the second instance ends')
        f.wait_for('the first window to come back', lambda: window_ids(f.d, '^Sarvo$'), 10)
        f.window()
        # The window manager's close (alt+F4) hides too.
        f.keys('alt+F4')
        f.wait_for('the window to hide again', lambda: not window_ids(f.d, '^Sarvo$'), 10)
        check(p.poll() is None, 'closing did not end the program')
        third = f.start()
        check(third.wait(30) == 0, 'the third instance ends')
        f.wait_for('the first window to come back', lambda: window_ids(f.d, '^Sarvo$'), 10)
        f.window()
        # Header menu: Virtual Disk, Refresh, (separator), Exit.
        f.click(21, 20)
        time.sleep(0.6)
        f.keys('Down', 'Down', 'Down', 'Return')
        answer_question(f, 'alt+y', 'front-exit-question')
        check(p.wait(30) == 0, 'Exit ends the program')
        check(not any(x['svf'] for x in f.disks()), 'the image was unmounted: %r' % f.disks())
    finally:
        f.close()


class UpdateService:
    """Answers the update query with a version, as the maker's service."""

    def __init__(self, version):
        import http.server
        import threading
        outer = self
        self.queries = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.queries.append(self.path)
                body = json.dumps({'version': version}).encode()
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Access-Control-Allow-Origin', '*')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
        self.url = 'http://127.0.0.1:%d/update' % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def app_tree_with_settings(f, settings):
    """A copy of the unpacked program tree whose settings name services."""
    tree = f.path('tree')
    shutil.copytree(f.opts.tree, tree)
    with open(os.path.join(tree, 'resource', 'js', 'settings.js'), 'w') as fh:
        fh.write('var SarvoSettings = %s;\n' % json.dumps(settings))
    return tree


def case_update(opts, d):
    """0.1.10 is newer than 0.1.6: the prompt comes, and Yes opens the
    product page (the handler is onYes)."""
    f = Front(opts, d)
    service = UpdateService('0.1.10')
    try:
        f.plug('256M')
        # The opener runs as the desktop user, not as root.
        os.makedirs(f.path('opened'))
        os.chmod(f.path('opened'), 0o777)
        record = f.path('opened/log')
        opener = f.path('opener.sh')
        with open(opener, 'w') as fh:
            fh.write('#!/bin/sh\necho "$1" >> %s\n' % record)
        os.chmod(opener, 0o755)
        tree = app_tree_with_settings(f, {'updateService': service.url,
                                          'productPage': 'https://product.invalid/sarvo',
                                          'analyticsId': ''})
        f.spawn([opts.sarvo, '-d', tree], f.person_env(SARVO_URL_OPENER=opener, BROWSER=opener),
                tree)
        f.window()
        answer_question(f, 'alt+y', 'front-update-question')
        check(service.queries and 'Product=Sarvo&Method=query&Version=0.1.6' in service.queries[0],
              'the query: %r' % service.queries)
        f.wait_for('the product page to open', lambda: os.path.exists(record), 15)
        with open(record) as fh:
            check(fh.read().strip() == 'https://product.invalid/sarvo?r=update', 'opened the page')
    finally:
        service.close()
        f.close()


def case_wizard(opts, d):
    """On a 1000 MiB stick: 997 MiB to share; 300, then 690 leaves 7, which
    disables Continue; Finish creates both back to back. Then all 997 MiB
    in one partition on a fresh stick."""
    f = Front(opts, d)
    try:
        f.plug('1000M')
        f.start()
        f.window()
        f.menu(*disk_header(0), 1)           # Disk encryption Wizard
        time.sleep(0.8)
        f.shot('front-wizard-confirm')
        f.keys('Return')                     # Next
        time.sleep(0.5)
        f.type('300')
        f.keys('Tab')
        f.type('Alpha-pw-1')
        f.keys('Tab')
        f.type('Alpha-pw-1')
        f.shot('front-wizard-first')
        f.keys('Tab', 'Tab', 'Return')       # Cancel, Continue
        time.sleep(0.5)
        f.type('690')
        f.keys('Tab')
        f.type('Bravo-pw-2')
        f.keys('Tab')
        f.type('Bravo-pw-2')
        f.shot('front-wizard-second')
        # Continue is disabled: the second Tab goes past it to Finish.
        f.keys('Tab', 'Tab', 'Return')
        disk = wait_disk(f, 'the wizard', lambda d: d['encrypted'] and
                         len([x for x in d['volumes'] if x['kind'] == 'encrypted']) == 2)
        vols = [x for x in disk['volumes'] if x['kind'] == 'encrypted']
        check([v['size'] for v in vols] == [300 * MIB, 690 * MIB], 'sizes: %r' % vols)
        check(vols[1]['start'] == vols[0]['start'] + vols[0]['size'], 'back to back: %r' % vols)
        f.shot('front-wizard-done')
        # All that is offered, on a fresh stick: 997 MiB in one partition,
        # which stops before the MBR copy (the sector ahead of the last 2 MiB).
        check(f.ctl('stick-detach', f.stick).returncode == 0, 'detach')
        f.plug('1000M', name='second.img')
        fresh = wait_disk(f, 'the second stick', lambda d: not d['encrypted'])
        bar = volume_bar(0, volume_centres(0, *sizes_of(fresh))[0])
        f.wait_for('the second stick in the window',
                   lambda: free_colour_at(f.shot('front-wizard-fresh'), *bar) == COLOURS['free'])
        f.menu(*disk_header(0), 1)
        time.sleep(0.8)
        f.keys('Return')
        time.sleep(0.5)
        f.type('997')
        f.keys('Tab')
        f.type('Charlie-pw-3')
        f.keys('Tab')
        f.type('Charlie-pw-3')
        f.shot('front-wizard-all')
        f.keys('Tab', 'Tab', 'Return')       # nothing remains: Continue is disabled
        disk = wait_disk(f, 'the wizard taking all', lambda d: d['encrypted'] and
                         any(x['kind'] == 'encrypted' for x in d['volumes']))
        vols = [x for x in disk['volumes'] if x['kind'] == 'encrypted']
        check(len(vols) == 1 and vols[0]['start'] == MIB and
              vols[0]['start'] + vols[0]['size'] == disk['size'] - 0x200200,
              'one partition from 1 MiB up to the MBR copy: %r' % disk)
    finally:
        f.close()


def list_menu_svf(f, downs_in_submenu):
    """Right-click the free list area, open "Virtual Disk", pick an item."""
    f.click(*list_space(), 3)
    time.sleep(0.6)
    f.keys('Down', 'Right')                  # Virtual Disk > (Create selected)
    for _ in range(downs_in_submenu):
        f.keys('Down')
    f.keys('Return')
    time.sleep(0.8)


def create_image(f, name, size_mib, pwd, shot=None):
    """Create (image) with the save dialog: a name without extension gets
    ".svf"; Mount and Format checked."""
    list_menu_svf(f, 0)                      # Create
    f.keys('Tab', 'Return')                  # Browse ...
    chooser = f.wait_for('the save dialog', lambda: other_windows(f, '.'), 20)
    time.sleep(0.8)
    f.d.run('xdotool', 'windowactivate', '--sync', chooser[0])
    f.keys('ctrl+a')
    f.type(os.path.join(f.path('home'), name))
    f.keys('Return')
    time.sleep(1.0)
    f.keys('Tab')                            # from Browse to the size
    f.type(str(size_mib))
    f.keys('Tab')
    f.type(pwd)
    f.keys('Tab')
    f.type(pwd)
    f.keys('Tab', 'space')
    if shot:
        f.shot(shot)
    f.keys('Return')
    path = os.path.join(f.path('home'), name + '.svf')
    f.wait_for('the image to be listed', lambda: any(
        x['svf'] and x['image'] == path for x in f.disks()), 90)
    return path


def svf_disk(f, path):
    for x in f.disks():
        if x['svf'] and x['image'] == path:
            return x
    return None


DRAG_SOURCE = r"""
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk
uris = sys.argv[1:]
w = Gtk.Window(title="dragsource")
b = Gtk.Button(label="drag me")
b.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
b.drag_source_add_uri_targets()
b.connect("drag-data-get", lambda wd, ctx, data, info, t: data.set_uris(uris))
w.add(b)
w.set_default_size(200, 200)
w.move(1000, 500)
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
"""


def drop_file(f, path, to_x, to_y):
    """Drags path from a GTK drag source onto to_x,to_y. The source's toolkit
    also makes an unmapped leader window of the same name: only the visible
    one is where the pointer must press."""
    from gui_test import system_python
    script = f.path('dragsource.py')
    with open(script, 'w') as fh:
        fh.write(DRAG_SOURCE)
    src = subprocess.Popen([system_python(), script, 'file://' + path], env=f.d.env)
    try:
        wid = f.wait_for('the drag source', lambda: f.d.run(
            'xdotool', 'search', '--onlyvisible', '--name', '^dragsource$').stdout.split(), 20)[0]
        time.sleep(0.5)
        geo = f.d.run('xdotool', 'getwindowgeometry', wid).stdout.split()
        x, y = (int(v) for v in geo[geo.index('Position:') + 1].split(','))
        w, h = (int(v) for v in geo[geo.index('Geometry:') + 1].split('x'))
        from_x, from_y = x + w // 2, y + h // 2
        check(not (x <= to_x < x + w and y <= to_y < y + h),
              'the drag source covers the target: %r' % geo)
        f.d.run('xdotool', 'mousemove', str(from_x), str(from_y))
        time.sleep(0.3)
        f.d.run('xdotool', 'mousedown', '1')
        time.sleep(0.2)
        for dx in (5, 10, 20):              # past the drag threshold inside the source
            f.d.run('xdotool', 'mousemove', str(from_x - dx), str(from_y))
            time.sleep(0.1)
        for step in range(1, 21):
            f.d.run('xdotool', 'mousemove', str(from_x + (to_x - from_x) * step // 20),
                    str(from_y + (to_y - from_y) * step // 20))
            time.sleep(0.1)
        f.d.run('xdotool', 'mousemove', str(to_x + 2), str(to_y + 2))
        time.sleep(0.8)                     # the target answers each position after asking the page
        f.shot('front-image-dragging')
        f.d.run('xdotool', 'mouseup', '1')
        time.sleep(1.0)
    finally:
        src.kill()
        src.wait()


def case_image(opts, d):
    """Create an image through the save dialog, the recent list across a
    restart, "Clear List", and a dropped .svf file."""
    f = Front(opts, d)
    try:
        f.start()
        f.window()
        path = create_image(f, 'secret', 64, 'Svf-pw-3', shot='front-image-dialog')
        # Listed as soon as it is created; mounted a moment later.
        point = f.wait_for('the new image to mount', lambda: (
            svf_disk(f, path) or {'volumes': [{'mountPoint': ''}]})['volumes'][0]['mountPoint'], 60)
        write_file(point, 'in-image.txt', b'image data\n')
        r = f.ctl('svf-unmount', path)
        check(r.returncode == 0, 'svf-unmount: %s' % r.stderr)
        f.procs[0].send_signal(signal.SIGTERM)
        f.procs[0].wait(20)
        # A restart keeps the recent list: Create, Mount, (sep), the path.
        f.start()
        f.window()
        list_menu_svf(f, 2)
        f.shot('front-image-recent-mount')
        f.type('Svf-pw-3')
        f.keys('Return')
        f.wait_for('the recent image to mount', lambda: svf_disk(f, path), 60)
        with open(os.path.join(svf_disk(f, path)['volumes'][0]['mountPoint'], 'in-image.txt'),
                  'rb') as fh:
            check(fh.read() == b'image data\n', 'the file in the image')
        check(f.ctl('svf-unmount', path).returncode == 0, 'svf-unmount')
        # Clear List: Create, Mount, (sep), path, (sep), Clear List.
        list_menu_svf(f, 3)
        f.procs[1].send_signal(signal.SIGTERM)
        f.procs[1].wait(20)
        f.start()
        f.window()
        list_menu_svf(f, 1)                  # without a recent entry: Mount asks for a file
        chooser = f.wait_for('the open dialog', lambda: other_windows(f, '.'), 20)
        f.shot('front-image-cleared')
        f.d.run('xdotool', 'windowactivate', '--sync', chooser[0])
        f.keys('Escape')
        time.sleep(0.5)
        check(not svf_disk(f, path), 'nothing mounted by the cleared list')
        # A dropped .svf file opens the mount dialog for it.
        drop_file(f, path, 300, 250)
        time.sleep(1.0)
        shot = f.shot('front-image-drop')
        check(free_colour_at(shot, 3, 200) != 'F4F6F8',
              'the dropped file opened the mount dialog: %s' % shot)
        f.type('Svf-pw-3')
        f.keys('Return')
        f.wait_for('the dropped image to mount', lambda: svf_disk(f, path), 60)
        with open(os.path.join(svf_disk(f, path)['volumes'][0]['mountPoint'], 'in-image.txt'),
                  'rb') as fh:
            check(fh.read() == b'image data\n', 'the file in the dropped image')
    finally:
        f.close()


def case_tour(opts, d):
    """The README's short tour: each step's screenshot in --shots."""
    f = Front(opts, d)
    steps = []

    def step(name, text):
        p = f.shot('tour-%02d-%s' % (len(steps) + 1, name))
        steps.append((p, text))

    try:
        f.plug('256M')
        f.start()
        f.window()
        step('stick', 'an emulated 256 MiB stick plugged in')
        disk = convert(f)
        step('converted', 'converted into an encrypted disk')
        disk = create_partition(f, disk, 0, 100, 'Tour-pw-1')
        step('partition', 'a 100 MiB encrypted partition, formatted and mounted')
        v = crypted(disk)[0]
        point = disk['volumes'][v]['mountPoint']
        write_file(point, 'hello.txt', b'hello from the tour\n')
        step('written', 'hello.txt written at ' + point)
        disk = unmount(f, disk, v)
        step('unmounted', 'unmounted')
        mount(f, disk, v, 'Tour-pw-1')
        disk = wait_disk(f, 'the mount', lambda x: x['volumes'][v]['mountPoint'])
        with open(os.path.join(disk['volumes'][v]['mountPoint'], 'hello.txt'), 'rb') as fh:
            check(fh.read() == b'hello from the tour\n', 'the file is back')
        step('mounted-again', 'mounted again: hello.txt is intact')
        unmount(f, disk, v)
        create_image(f, 'tour-image', 64, 'Tour-pw-2')
        step('image', 'an encrypted image file created and mounted')
        f.procs[0].send_signal(signal.SIGTERM)
        f.procs[0].wait(20)
    finally:
        f.close()
        for p, text in steps:
            print('%-60s %s' % (p, text))
        if steps:
            print('tour: %d screenshots in %s' % (len(steps), opts.shots))


def window_png(f, wid, name):
    """A picture of one window (its client area)."""
    out = os.path.join(f.opts.shots, name + '.png')
    subprocess.run(['import', '-display', f.d.name, '-window', wid, out], env=f.d.env,
                   check=True, timeout=30)
    return out


# The plug-in's text for a wrong password, per language (its error table).
WRONG_PASSWORD = {'en_US.UTF-8': 'Password error!', 'zh_CN.UTF-8': '\u5bc6\u7801\u9519\u8bef\uff01'}


def alert_texts(f):
    """The label texts of each message box the window shows, read from the
    accessibility bus: [[text, ...], ...]."""
    from gui_test import system_python
    r = subprocess.run([system_python(), os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      'alert_texts.py'), 'sarvo'],
                       env=f.person_env(), capture_output=True, text=True, timeout=60,
                       **f.person.user.popen_args())
    check(r.returncode == 0, 'reading the accessibility bus: %s' % r.stderr)
    return json.loads(r.stdout)


def case_errors(opts, d):
    """The plug-in's error texts follow the language too: a wrong password
    says so in English, and in Chinese under zh_CN. The box's text is read
    from the accessibility bus (the test's own session bus)."""
    for lang, text in WRONG_PASSWORD.items():
        f = Front(opts, d)
        try:
            f.plug('256M')
            check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
            r = f.ctl('add', f.stick, '--size', '100M', password_lines=['Alpha-pw-1'] * 2)
            check(r.returncode == 0, 'add: %s' % r.stderr)
            f.start(lang=lang)
            f.window()
            mount(f, f.disk(), 0, 'wrong-pw')
            box = f.wait_for('the error box', lambda: other_windows(f, '^Sarvo$'), 30)
            texts = f.wait_for('the error box on the accessibility bus', lambda: alert_texts(f), 30)
            shot = window_png(f, box[0], 'front-error-' + lang.split('.')[0])
            check(texts == [[text]], '%s: the error box says %r, not %r; see %s'
                  % (lang, texts, text, shot))
            f.d.run('xdotool', 'windowactivate', '--sync', box[0])
            f.keys('Return')
            check(not f.disk()['volumes'][0]['mountPoint'], 'a wrong password mounted')
        finally:
            f.close()


def case_refused(opts, d):
    """A layout change the daemon refuses the person (polkit says no to
    layout changes; reading and mounting stay allowed) shows the refusal's
    error in a message box and changes nothing."""
    f = Front(opts, d)
    try:
        f.person.allow([a for a in person_session.SARVOD_ACTIONS
                        if a != 'org.sarvo.sarvod.layout'])
        f.plug('256M')
        f.start()
        f.window()
        f.menu(*disk_header(0), 2)          # Wizard, (separator), Convert
        time.sleep(0.8)
        f.keys('Return')                    # the warning's OK
        box = f.wait_for('the error box', lambda: other_windows(f, '^Sarvo$'), 30)
        texts = f.wait_for('the error box on the accessibility bus', lambda: alert_texts(f), 30)
        shot = window_png(f, box[0], 'front-refused')
        check(texts == [['Abnormal operation!\r\n\r\nErrorCode:0x80070005']] or
              texts == [['Abnormal operation!\n\nErrorCode:0x80070005']],
              'the box names the refusal: %r; see %s' % (texts, shot))
        f.d.run('xdotool', 'windowactivate', '--sync', box[0])
        f.keys('Return')
        check(not f.disk()['encrypted'], 'the refused convert changed the disk')
    finally:
        f.person.allow(person_session.SARVOD_ACTIONS)
        f.close()


def case_unclean(opts, d):
    """A partition mounted again after its stick went away while it was
    mounted: the window, as sarvoctl without a terminal, leaves it attached
    without its file system, says why, and lists it under its letter."""
    f = Front(opts, d)
    try:
        image = f.path('stick.img')
        f.plug('256M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        r = f.ctl('add', f.stick, '--size', '100M', '--format', password_lines=['Alpha-pw-1'] * 2)
        check(r.returncode == 0, 'add: %s' % r.stderr)
        point = f.disk()['volumes'][0]['mountPoint']
        check(point, 'mounted: %r' % f.disk())
        write_file(point, 'late.txt', b'written before the pull\n')
        r = f.ctl('stick-detach', f.stick)
        check(r.returncode == 0, 'pulling the stick: %s' % r.stderr)
        deadline = time.time() + 30
        r = f.ctl('stick-attach', image)
        while r.returncode == 5 and time.time() < deadline:
            time.sleep(0.2)
            r = f.ctl('stick-attach', image)
        check(r.returncode == 0, 'plugging it in again: %s' % r.stderr)
        f.stick = r.stdout.split()[0]
        disk = wait_disk(f, 'the stick back', lambda d: d['encrypted'])
        f.start()
        f.window()
        time.sleep(1.0)
        mount(f, disk, 0, 'Alpha-pw-1')
        box = f.wait_for('the message box', lambda: other_windows(f, '^Sarvo$'), 30)
        texts = f.wait_for('the message on the accessibility bus', lambda: alert_texts(f), 30)
        shot = window_png(f, box[0], 'front-unclean')
        check(len(texts) == 1 and 'not unmounted cleanly' in ' '.join(texts[0])
              and 'without its file system' in ' '.join(texts[0]),
              'the box says why: %r; see %s' % (texts, shot))
        f.d.run('xdotool', 'windowactivate', '--sync', box[0])
        f.keys('Return')
        vol = wait_disk(f, 'the partition attached under a letter',
                        lambda d: d['volumes'][0]['letter'])['volumes'][0]
        check(not vol['mountPoint'], 'its file system is not mounted: %r' % vol)
        shot = f.shot('front-unclean-listed')
        c = volume_centres(0, *sizes_of(f.disk()))[0]
        check(free_colour_at(shot, *volume_bar(0, c)) == COLOURS['crypted'],
              'listed as mounted (attached): %s' % shot)
        # The same mount from sarvoctl: already attached, nothing to do.
        r = f.ctl('mount', f.stick + ':1', password_lines=['Alpha-pw-1'])
        check(r.returncode == 3, 'sarvoctl: %d %s' % (r.returncode, r.stderr))
    finally:
        f.close()


# Cases that need a session bus of their own (the accessibility bus).
BUS_CASES = ('errors', 'unclean', 'refused')

def case_menu_hold(opts, d):
    """The page's right-click menus held as a hand holds the button (150
    and 400 ms, then let go) stay open after the release, and the item then
    clicked with the mouse runs (its dialog opens)."""
    f = Front(opts, d)
    try:
        f.plug('256M')
        check(f.ctl('--yes', 'convert', f.stick).returncode == 0, 'convert')
        disk = f.disk()
        f.start()
        f.window()
        # The free block's menu (Create Partition), the disk's (Restore to
        # normal disk first): the first item of each is clicked.
        targets = ((150, volume_xy(f, disk, 0), 'free block'), (400, disk_header(0), 'disk'))
        for hold_ms, (x, y), what in targets:
            def visible():
                return set(f.d.run('xdotool', 'search', '--onlyvisible', '--class',
                                   'sarvo').stdout.split())
            f.d.run('xdotool', 'mousemove', str(x + 3), str(y + 3))
            f.d.run('xdotool', 'mousemove', '--sync', str(x), str(y))
            time.sleep(0.3)
            before = visible()
            f.d.run('xdotool', 'mousedown', '3')
            time.sleep(hold_ms / 1000.0)
            f.d.run('xdotool', 'mouseup', '3')
            time.sleep(1.5)
            menus = sorted(visible() - before)
            shot = f.shot('front-menu-hold-%dms' % hold_ms)
            check(len(menus) == 1, '%s, held %d ms: the menu stays open after the release (%s)'
                  % (what, hold_ms, shot))
            geo = f.d.run('xwininfo', '-id', menus[0]).stdout
            vals = {}
            for line in geo.splitlines():
                key, _, value = line.strip().partition(':')
                if key in ('Absolute upper-left X', 'Absolute upper-left Y', 'Width'):
                    vals[key] = int(value)
            ix = vals['Absolute upper-left X'] + vals['Width'] // 2
            iy = vals['Absolute upper-left Y'] + 16     # the first item
            f.d.run('xdotool', 'mousemove', str(ix + 2), str(iy + 2))
            f.d.run('xdotool', 'mousemove', '--sync', str(ix), str(iy))
            time.sleep(0.4)
            f.d.run('xdotool', 'click', '1')
            f.wait_for('the dialog of the clicked item (%s)' % what, lambda: free_colour_at(
                f.shot('front-menu-hold-item'), 3, 200) != 'F4F6F8')
            check(menus[0] not in visible(), 'the menu closed')
            f.keys('Escape')
            f.dialog_gone('front-menu-hold-end')
        check(f.disk()['encrypted'], 'nothing was changed')
    finally:
        f.close()


CASES = {
    'list': case_list,
    'language': case_language,
    'partition': case_partition,
    'docs': case_docs,
    'unplug': case_unplug,
    'exit': case_exit,
    'update': case_update,
    'wizard': case_wizard,
    'image': case_image,
    'tour': case_tour,
    'errors': case_errors,
    'menu_hold': case_menu_hold,
    'unclean': case_unclean,
    'slow_daemon': case_slow_daemon,
    'refused': case_refused,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('case', choices=sorted(CASES))
    ap.add_argument('--app', required=True)
    ap.add_argument('--sarvoctl', required=True)
    ap.add_argument('--sarvod', required=True, help='the daemon the test runs as root')
    ap.add_argument('--sarvo', default='', help='the shell without bundle (update case)')
    ap.add_argument('--tree', default='', help='the unpacked program tree (update case)')
    ap.add_argument('--shots', default=tempfile.gettempdir())
    opts = ap.parse_args()
    for name in ('app', 'sarvoctl', 'sarvod', 'shots', 'sarvo', 'tree'):
        setattr(opts, name, os.path.abspath(getattr(opts, name)))
    for tool in ('Xvfb', 'xdotool', 'openbox', 'import', 'compare', 'convert', 'losetup',
                 'xwininfo'):
        if shutil.which(tool) is None:
            print('SKIP: %s is not installed' % tool)
            return SKIP
    if os.geteuid() != 0 or not os.path.exists('/dev/loop-control') or \
            not os.access('/dev/fuse', os.R_OK | os.W_OK):
        print('SKIP: needs root, /dev/fuse and /dev/loop-control')
        return SKIP
    why = person_session.missing()
    if why:
        print('SKIP: the window runs as a test user: %s' % why)
        return SKIP
    if opts.case in BUS_CASES and os.environ.get('SARVO_FRONT_TEST_BUS') != '1':
        if shutil.which('dbus-run-session') is None:
            print('SKIP: dbus-run-session is not installed')
            return SKIP
        from gui_test import system_python
        if subprocess.run([system_python(), '-c', 'import gi; gi.require_version("Atspi", "2.0")'],
                          capture_output=True).returncode != 0:
            print('SKIP: no AT-SPI bindings (gir1.2-atspi-2.0)')
            return SKIP
        # The accessibility bus's socket goes under the runtime folder (else
        # ~/.cache/at-spi, shared with every other run): a private one.
        runtime = tempfile.mkdtemp(prefix='sarvo-front-bus-')
        try:
            return subprocess.run(['dbus-run-session', '--', sys.executable] + sys.argv,
                                  env=dict(os.environ, SARVO_FRONT_TEST_BUS='1',
                                           XDG_RUNTIME_DIR=runtime)).returncode
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
    os.makedirs(opts.shots, exist_ok=True)
    opts.person = person_session.Person()
    d = None
    try:
        d = Display(wm=True, users=[opts.person.user.name])
        CASES[opts.case](opts, d)
    except Fail as e:
        print('FAIL %s: %s' % (opts.case, e))
        return 1
    finally:
        if d:
            d.close()
        opts.person.close()
    print('ok %s' % opts.case)
    return 0


if __name__ == '__main__':
    sys.exit(main())
