"""A real non-root account made for one test and removed after it (the
Python side of tests/support/temp_user.h): no home, no login shell, in the
named supplementary groups. Needs root and useradd."""
import os
import pwd
import random
import shutil
import subprocess


class TempUser:
    def __init__(self, prefix, groups=()):
        if os.geteuid() != 0:
            raise OSError('making a test user needs root')
        if shutil.which('useradd') is None:
            raise OSError('making a test user needs useradd')
        for _ in range(5):
            name = '%s%d' % (prefix, random.randrange(10000, 99999))
            argv = ['useradd', '-M', '-U', '-s', '/usr/sbin/nologin']
            if groups:
                argv += ['-G', ','.join(groups)]
            if subprocess.run(argv + [name], capture_output=True, timeout=60).returncode == 0:
                break
        else:
            raise OSError('useradd failed for %s' % name)
        self.name = name
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.groups = [self.gid] + [int(subprocess.run(['getent', 'group', g], capture_output=True,
                                                       text=True).stdout.split(':')[2])
                                    for g in groups]

    def popen_args(self):
        """Keyword arguments of subprocess.Popen/run that run as this user."""
        return dict(user=self.uid, group=self.gid, extra_groups=self.groups)

    def close(self):
        # Whatever still runs as the account goes first, or userdel refuses.
        subprocess.run(['pkill', '-KILL', '-U', str(self.uid)], capture_output=True, timeout=30)
        subprocess.run(['userdel', self.name], capture_output=True, timeout=60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TempGroup:
    """A group made for one test and removed after it (groupadd/groupdel)."""

    def __init__(self, prefix):
        if os.geteuid() != 0 or shutil.which('groupadd') is None:
            raise OSError('making a test group needs root and groupadd')
        for _ in range(5):
            name = '%s%d' % (prefix, random.randrange(10000, 99999))
            if subprocess.run(['groupadd', name], capture_output=True, timeout=60).returncode == 0:
                break
        else:
            raise OSError('groupadd failed for %s' % name)
        self.name = name
        self.gid = int(subprocess.run(['getent', 'group', name], capture_output=True,
                                      text=True).stdout.split(':')[2])

    def close(self):
        subprocess.run(['groupdel', self.name], capture_output=True, timeout=60)
