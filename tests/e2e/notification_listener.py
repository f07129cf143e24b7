#!/usr/bin/python3
# A stand-in desktop notification service for tests: owns org.freedesktop.Notifications on the
# session bus named by DBUS_SESSION_BUS_ADDRESS and appends each notification it is given to the
# file named by its argument, one JSON object a line. Prints "ready" once it owns the name.
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = 'org.freedesktop.Notifications'
out = sys.argv[1]
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()


class Service(dbus.service.Object):
    def __init__(self):
        super().__init__(bus, '/org/freedesktop/Notifications')
        self.count = 0

    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.count += 1
        with open(out, 'a') as f:
            f.write(json.dumps({'app': str(app), 'summary': str(summary), 'body': str(body),
                                'urgency': int(hints.get('urgency', -1))}) + '\n')
        return dbus.UInt32(self.count)

    @dbus.service.method(IFACE, out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(IFACE, out_signature='ssss')
    def GetServerInformation(self):
        return ('test listener', 'corvane', '1', '1.2')


service = Service()
name = dbus.service.BusName(IFACE, bus)
print('ready', flush=True)
GLib.MainLoop().run()
