#!/usr/bin/env python3
"""Stand-ins for logind and the GNOME session manager on one private bus
(the shell under test finds it as its system bus through
DBUS_SYSTEM_BUS_ADDRESS and as its session bus). Every event is a JSON line
on stdout with the time it happened; commands come on stdin:

  shutdown | undo        PrepareForShutdown(true | false) from logind
  query | end | cancel | stop   the session manager's signals to its client

Events: ready, inhibit (a delay lock was taken: its fd is watched),
released (the holder closed it), registered, response (EndSessionResponse).
"""
import json
import os
import sys
import time

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

LOGIND = '''<node><interface name="org.freedesktop.login1.Manager">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
<signal name="PrepareForShutdown"><arg type="b"/></signal>
</interface></node>'''
MANAGER = '''<node><interface name="org.gnome.SessionManager">
<method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="o" direction="out"/></method>
</interface></node>'''
CLIENT = '''<node><interface name="org.gnome.SessionManager.ClientPrivate">
<method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
<signal name="QueryEndSession"><arg type="u"/></signal>
<signal name="EndSession"><arg type="u"/></signal>
<signal name="CancelEndSession"/>
<signal name="Stop"/>
</interface></node>'''
# Each client its own object; the signals go to the one registered as
# "sarvo" (other programs on the bus, such as the accessibility bus
# launcher, register too).
clients = {}  # app id -> object path

loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
owned = set()


def say(**event):
    event['t'] = time.time()
    sys.stdout.write(json.dumps(event) + '\n')
    sys.stdout.flush()


def on_lock_closed(fd, cond):
    say(event='released')
    os.close(fd)
    return False


def on_logind(conn, sender, path, iface, method, params, invocation):
    if method == 'Inhibit':
        what, who, why, mode = params.unpack()
        r, w = os.pipe()
        # The holder's end goes out; the lock ends when it is closed.
        invocation.return_value_with_unix_fd_list(GLib.Variant('(h)', (0,)),
                                                  Gio.UnixFDList.new_from_array([w]))
        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, r, GLib.IOCondition.HUP | GLib.IOCondition.IN,
                              on_lock_closed)
        say(event='inhibit', what=what, who=who, mode=mode)


def on_manager(conn, sender, path, iface, method, params, invocation):
    if method == 'RegisterClient':
        app_id = params.unpack()[0]
        path = '/org/gnome/SessionManager/Client%d' % (len(clients) + 1)
        clients[app_id] = path
        bus.register_object(path, Gio.DBusNodeInfo.new_for_xml(CLIENT).interfaces[0], on_client,
                            None, None)
        say(event='registered', app_id=app_id, path=path)
        invocation.return_value(GLib.Variant('(o)', (path,)))


def on_client(conn, sender, path, iface, method, params, invocation):
    if method == 'EndSessionResponse':
        ok, reason = params.unpack()
        say(event='response', ok=ok, reason=reason, path=path)
        invocation.return_value(None)


def emit(path, iface, name, args=None):
    bus.emit_signal(None, path, iface, name, args)
    bus.flush_sync(None)


def to_client(name, args=None):
    emit(clients.get('sarvo', '/none'), 'org.gnome.SessionManager.ClientPrivate', name, args)


def run(cmd):
    if cmd in ('shutdown', 'undo'):
        emit('/org/freedesktop/login1', 'org.freedesktop.login1.Manager', 'PrepareForShutdown',
             GLib.Variant('(b)', (cmd == 'shutdown',)))
    elif cmd == 'query':
        to_client('QueryEndSession', GLib.Variant('(u)', (0,)))
    elif cmd == 'end':
        to_client('EndSession', GLib.Variant('(u)', (0,)))
    elif cmd == 'cancel':
        to_client('CancelEndSession')
    elif cmd == 'stop':
        to_client('Stop')
    elif cmd == 'quit':
        loop.quit()


pending = b''


def on_stdin(channel, cond):
    global pending
    data = os.read(sys.stdin.fileno(), 4096)
    if not data:
        loop.quit()
        return False
    pending += data
    while b'\n' in pending:
        line, pending = pending.split(b'\n', 1)
        run(line.decode().strip())
    return True


for xml, path, handler in ((LOGIND, '/org/freedesktop/login1', on_logind),
                           (MANAGER, '/org/gnome/SessionManager', on_manager)):
    bus.register_object(path, Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], handler, None,
                        None)


def acquired(conn, name):
    owned.add(name)
    if len(owned) == 2:
        say(event='ready')


def lost(conn, name):
    say(event='error', what='name lost: ' + name)
    loop.quit()


for name in ('org.freedesktop.login1', 'org.gnome.SessionManager'):
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
