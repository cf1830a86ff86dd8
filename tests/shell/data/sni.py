#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, and a client that reads and clicks a registered item's menu.

  sni.py watch FILE                 owns org.kde.StatusNotifierWatcher and is a host; writes "<bus name> <path>" of
                                    each item to FILE, and each signal an item sends to FILE.signals, one
                                    "<signal><TAB><first argument>" a line
  sni.py properties NAME PATH OUT   writes the item's properties to OUT as a JSON object, or "gone" when the item
                                    no longer answers
  sni.py labels NAME PATH OUT       writes the item's top menu entries to OUT, one "id<TAB>label" a line
  sni.py click NAME PATH LABEL      sends the "clicked" event to the entry with that label
  sni.py secondary NAME PATH        asks the item for its secondary activation
"""
import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(out_path):
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_item_signal(connection, sender, path, interface, signal, parameters):
        arguments = parameters.unpack()
        with open(out_path + ".signals", "a") as out:
            out.write(f"{signal}\t{arguments[0] if arguments else ''}\n")

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            item = f"{sender} {service}" if service.startswith("/") else f"{service} /StatusNotifierItem"
            items.append(item)
            # As a host does: follow what the item says about itself from now on.
            name, item_path = item.split(" ")
            connection.signal_subscribe(name, "org.kde.StatusNotifierItem", None, item_path, None,
                                        Gio.DBusSignalFlags.NONE, on_item_signal)
            with open(out_path, "a") as out:
                out.write(item + "\n")
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)

    def on_property(connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def on_bus(connection, name):
        connection.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_property, None)

    def on_name(connection, name):
        sys.stderr.write("watcher ready\n")
        sys.stderr.flush()

    loop = GLib.MainLoop()
    # The host's name first, so that the watcher's name, which items wait for, comes with a host already there.
    Gio.bus_own_name(Gio.BusType.SESSION, f"org.kde.StatusNotifierHost-{os.getpid()}", Gio.BusNameOwnerFlags.NONE,
                     None, None, lambda *_: loop.quit())
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus,
                     on_name, lambda *_: loop.quit())
    loop.run()


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


# The errors of an object that is not (or no longer) on the bus.
GONE = {"org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.ServiceUnknown"}


def properties(name, path):
    try:
        reply = bus().call_sync(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, Gio.DBusCallFlags.NONE,
                                5000, None)
    except GLib.Error as error:
        if Gio.DBusError.get_remote_error(error) in GONE:
            return None
        raise
    return reply.unpack()[0]


def menu_path(name, path):
    reply = bus().call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                            GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                            Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def entries(name, path):
    reply = bus().call_sync(name, menu_path(name, path), "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
    _, (_, _, children) = reply.unpack()
    out = []
    for child in children:
        child_id, props, _ = child
        if props.get("visible", True):
            out.append((child_id, props.get("label", "")))
    return out


def main():
    command = sys.argv[1]
    if command == "watch":
        watch(sys.argv[2])
    elif command == "properties":
        found = properties(sys.argv[2], sys.argv[3])
        with open(sys.argv[4], "w") as out:
            out.write("gone" if found is None else json.dumps(found, ensure_ascii=False, default=str))
    elif command == "labels":
        with open(sys.argv[4], "w") as out:
            for child_id, label in entries(sys.argv[2], sys.argv[3]):
                out.write(f"{child_id}\t{label}\n")
    elif command == "click":
        name, path, label = sys.argv[2:5]
        for child_id, each in entries(name, path):
            if each == label:
                bus().call_sync(name, menu_path(name, path), "com.canonical.dbusmenu", "Event",
                                GLib.Variant("(isvu)", (child_id, "clicked", GLib.Variant("s", ""), 0)), None,
                                Gio.DBusCallFlags.NONE, 5000, None)
                return
        sys.exit(f"no entry {label}")
    elif command == "secondary":
        bus().call_sync(sys.argv[2], sys.argv[3], "org.kde.StatusNotifierItem", "SecondaryActivate",
                        GLib.Variant("(ii)", (0, 0)), None, Gio.DBusCallFlags.NONE, 5000, None)


if __name__ == "__main__":
    main()
