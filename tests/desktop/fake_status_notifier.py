# A StatusNotifier watcher with a host on the session bus for the desktop
# tests: owns org.kde.StatusNotifierWatcher, says a host is registered,
# and remembers the item that registers. Lines the test appends to
# "<record>.cmd" ("click <label>") become dbusmenu "clicked" events on the
# item's menu entry of that label. Appends "ready", "registered" and
# "clicked <label>" to the file named as its only argument. Run with
# /usr/bin/python3.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

record = sys.argv[1]
WATCHER = "org.kde.StatusNotifierWatcher"


def note(line):
    with open(record, "a", encoding="utf-8") as out:
        out.write(line + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        owner = sender if service.startswith("/") else service
        self.items.append((owner, path))
        self.StatusNotifierItemRegistered(owner + path)
        note("registered")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
            "RegisteredStatusNotifierItems": dbus.Array([o + p for o, p in self.items], signature="s"),
        }

    def click(self, label):
        owner, path = self.items[-1]
        item = self.bus.get_object(owner, path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = dbus.Interface(self.bus.get_object(owner, menu_path), "com.canonical.dbusmenu")
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        for child in layout[2]:
            if str(child[1].get("label", "")) == label:
                menu.Event(child[0], "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
                note("clicked " + label)
                return
        note("no item " + label)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
watcher = Watcher(bus)
done = 0


def poll():
    global done
    try:
        with open(record + ".cmd", encoding="utf-8") as commands:
            lines = commands.read().splitlines()
    except FileNotFoundError:
        return True
    for line in lines[done:]:
        if line.startswith("click "):
            watcher.click(line[len("click "):])
    done = len(lines)
    return True


GLib.timeout_add(100, poll)
note("ready")
GLib.MainLoop().run()
