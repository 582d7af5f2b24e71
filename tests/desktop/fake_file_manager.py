# A file manager on the session bus for the desktop tests: owns
# org.freedesktop.FileManager1, appends the URIs of every ShowItems call to
# the file named as its only argument (one line a call, tab-separated), and
# creates "<file>.ready" once the name is its own. Run with /usr/bin/python3.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

record = sys.argv[1]


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(record, "a", encoding="utf-8") as out:
            out.write("\t".join(str(u) for u in uris) + "\n")


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.FileManager1", bus, do_not_queue=True)
FileManager(bus, "/org/freedesktop/FileManager1")
open(record + ".ready", "w").close()
GLib.MainLoop().run()
