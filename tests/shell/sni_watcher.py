#!/usr/bin/env python3
"""A small StatusNotifierWatcher for the tray tests: owns
org.kde.StatusNotifierWatcher on the session bus, records every
registration (one JSON line per event on stdout) and, on a command line on
stdin, calls the registered item:

  activate | context | props | quit

"props" reports the item's ToolTip and IconPixmap sizes.
"""
import json
import os
import sys

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib

XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>'''

items = []          # (bus name, object path)
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def say(**event):
    sys.stdout.write(json.dumps(event) + '\n')
    sys.stdout.flush()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        service = params.unpack()[0]
        name, obj = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
        items.append((name, obj))
        say(event='registered', service=service, sender=sender)
        conn.emit_signal(None, '/StatusNotifierWatcher', 'org.kde.StatusNotifierWatcher',
                         'StatusNotifierItemRegistered', GLib.Variant('(s)', (service,)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', [n for n, _ in items])
    if prop == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)


def call_item(method, args):
    if not items:
        say(event='error', what='no item')
        return
    name, obj = items[-1]
    try:
        bus.call_sync(name, obj, 'org.kde.StatusNotifierItem', method, args, None,
                      Gio.DBusCallFlags.NONE, 5000, None)
        say(event='called', method=method)
    except GLib.Error as e:
        say(event='error', what=str(e))


def props():
    name, obj = items[-1]
    def get(p):
        return bus.call_sync(name, obj, 'org.freedesktop.DBus.Properties', 'Get',
                             GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', p)), None,
                             Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    tip = get('ToolTip')
    pix = get('IconPixmap')
    say(event='props', tip=tip[2], pixmaps=[[w, h, len(data)] for w, h, data in pix],
        first_pixel=list(pix[0][2][:4]) if pix else [])


pending = b''


def on_stdin(channel, cond):
    # Raw reads: several commands can arrive at once.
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


def run(cmd):
    if cmd == 'activate':
        call_item('Activate', GLib.Variant('(ii)', (10, 10)))
    elif cmd == 'context':
        call_item('ContextMenu', GLib.Variant('(ii)', (10, 10)))
    elif cmd == 'props':
        props()
    elif cmd == 'quit':
        loop.quit()


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object('/StatusNotifierWatcher', node.interfaces[0], on_call, on_get, None)


def acquired(conn, name):
    say(event='ready')


def lost(conn, name):
    say(event='error', what='name lost')
    loop.quit()


Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher',
                               Gio.BusNameOwnerFlags.NONE, acquired, lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
