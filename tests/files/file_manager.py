#!/usr/bin/python3
"""A stand-in file manager on the session bus: answers org.freedesktop.FileManager1.ShowItems by writing each URI
it was asked to show, one per line, to the log file named on the command line. Writes "ready" to the second file
once it owns its name."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>
"""

log_path, ready_path = sys.argv[1], sys.argv[2]
node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)


def on_call(connection, sender, path, interface, method, parameters, invocation):
    uris, _startup = parameters.unpack()
    with open(log_path, "a", encoding="utf-8") as log:
        for uri in uris:
            log.write(f"{method} {uri}\n")
    invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)


def on_name(connection, name):
    with open(ready_path, "w", encoding="utf-8") as ready:
        ready.write("ready\n")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *_: sys.exit(1))
GLib.MainLoop().run()
