"""What the window needs to run as a person against the root daemon in a
test: a test user in a test group (the daemon's), and a polkit stand-in
(python3-dbusmock's polkitd template) on a private system bus that allows
what the page does, for the daemon to ask about the person's requests."""
import os
import shutil
import subprocess
import tempfile
import time

from temp_user import TempGroup, TempUser

# Every class of the daemon's requests that polkit decides.
SARVOD_ACTIONS = ['org.sarvo.sarvod.read', 'org.sarvo.sarvod.mount', 'org.sarvo.sarvod.layout',
                  'org.sarvo.sarvod.other-users']
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow send_destination="*"/>
<allow receive_sender="*"/><allow own="*"/></policy></busconfig>
"""


def missing():
    """Why a person's session cannot be made here, or ''."""
    if os.geteuid() != 0:
        return 'needs root to make a test user'
    for tool in ('useradd', 'groupadd', 'dbus-daemon', 'gdbus'):
        if shutil.which(tool) is None:
            return '%s is not installed' % tool
    if subprocess.run(['/usr/bin/python3', '-c', 'import dbusmock'],
                      capture_output=True).returncode != 0:
        return 'python3-dbusmock is not installed'
    return ''


class Person:
    def __init__(self, allowed=SARVOD_ACTIONS):
        self.procs = []
        self.folder = tempfile.mkdtemp(prefix='sarvo-person-')
        self.group = self.user = None
        try:
            self.group = TempGroup('sfg')
            self.user = TempUser('sfu', [self.group.name])
            self._start_polkit(allowed)
        except BaseException:
            self.close()
            raise

    def _start_polkit(self, allowed):
        config = os.path.join(self.folder, 'bus.conf')
        with open(config, 'w') as f:
            f.write(BUS_CONFIG % self.folder)
        bus = subprocess.Popen(['dbus-daemon', '--config-file=' + config, '--nofork',
                                '--print-address=1'], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.system_bus = bus.stdout.readline().decode().strip()
        if not self.system_bus:
            raise OSError('the private system bus did not start')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.system_bus)
        self.procs.append(subprocess.Popen(
            ['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'polkitd'],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.time() + 20
        while time.time() < deadline:
            r = self._call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                           'org.freedesktop.DBus.NameHasOwner', "'org.freedesktop.PolicyKit1'")
            if r.returncode == 0 and 'true' in r.stdout:
                break
            time.sleep(0.1)
        else:
            raise OSError('the polkit stand-in did not start')
        self.allow(allowed)

    def _call(self, dest, path, method, *args):
        return subprocess.run(['gdbus', 'call', '--address', self.system_bus, '--dest', dest,
                               '--object-path', path, '--method', method] + list(args),
                              capture_output=True, text=True, timeout=30)

    def allow(self, actions):
        r = self._call('org.freedesktop.PolicyKit1', '/org/freedesktop/PolicyKit1/Authority',
                       'org.freedesktop.DBus.Mock.SetAllowed', repr(list(actions)))
        if r.returncode != 0:
            raise OSError('SetAllowed: %s' % r.stderr)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []
        if self.user:
            self.user.close()
        if self.group:
            self.group.close()
        shutil.rmtree(self.folder, ignore_errors=True)
