#!/usr/bin/env python3
"""A small stand-in for the GeoClue2 service on a private bus, for tests.

Usage: fake_geoclue.py BUS_ADDRESS MODE [LAT LON]. MODE "locate" answers a client's Start with a location at
LAT, LON; "deny" refuses Start with org.freedesktop.DBus.Error.AccessDenied, as the service does when its agent
says no. Prints "ready" once the name is owned, and for every Start the desktop id and accuracy level the client
set before it.
"""
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
MANAGER = "org.freedesktop.GeoClue2.Manager"
CLIENT = "org.freedesktop.GeoClue2.Client"
LOCATION = "org.freedesktop.GeoClue2.Location"


class Properties(dbus.service.Object):
    def __init__(self, bus, path, interface, values):
        super().__init__(bus, path)
        self.interface = interface
        self.values = values

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.values[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.values if interface == self.interface else {}, signature="sv")

    @dbus.service.method(PROPS, in_signature="ssv")
    def Set(self, interface, name, value):
        self.values[name] = value
        self.PropertiesChanged(interface, {name: value}, [])

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Location(Properties):
    def __init__(self, bus, path, lat, lon):
        super().__init__(bus, path, LOCATION, {
            "Latitude": dbus.Double(lat), "Longitude": dbus.Double(lon), "Accuracy": dbus.Double(5000.0),
            "Altitude": dbus.Double(-1.7976931348623157e308), "Speed": dbus.Double(-1.0),
            "Heading": dbus.Double(-1.0), "Description": dbus.String("fake"),
            "Timestamp": dbus.Struct((dbus.UInt64(1), dbus.UInt64(0)), signature="tt"),
        })


class Client(Properties):
    def __init__(self, bus, path, mode, lat, lon):
        super().__init__(bus, path, CLIENT, {
            "Location": dbus.ObjectPath("/"), "DistanceThreshold": dbus.UInt32(0),
            "TimeThreshold": dbus.UInt32(0), "DesktopId": dbus.String(""),
            "RequestedAccuracyLevel": dbus.UInt32(0), "Active": dbus.Boolean(False),
        })
        self.bus = bus
        self.mode = mode
        self.lat = lat
        self.lon = lon

    @dbus.service.method(CLIENT)
    def Start(self):
        print("start %s %d" % (self.values["DesktopId"], self.values["RequestedAccuracyLevel"]), flush=True)
        if self.mode == "deny":
            raise dbus.exceptions.DBusException(
                "'%s' disallowed, no agent for UID 0" % self.values["DesktopId"],
                name="org.freedesktop.DBus.Error.AccessDenied")
        self.values["Active"] = dbus.Boolean(True)
        GLib.idle_add(self.locate)

    @dbus.service.method(CLIENT)
    def Stop(self):
        self.values["Active"] = dbus.Boolean(False)

    def locate(self):
        path = "/org/freedesktop/GeoClue2/Location/1"
        Location(self.bus, path, self.lat, self.lon)
        self.values["Location"] = dbus.ObjectPath(path)
        self.PropertiesChanged(CLIENT, {"Location": dbus.ObjectPath(path)}, [])
        self.LocationUpdated(dbus.ObjectPath("/"), dbus.ObjectPath(path))
        return False

    @dbus.service.signal(CLIENT, signature="oo")
    def LocationUpdated(self, old, new):
        pass


class Manager(Properties):
    def __init__(self, bus, mode, lat, lon):
        super().__init__(bus, "/org/freedesktop/GeoClue2/Manager", MANAGER, {
            "InUse": dbus.Boolean(False), "AvailableAccuracyLevel": dbus.UInt32(8)})
        self.bus = bus
        self.mode = mode
        self.lat = lat
        self.lon = lon
        self.clients = 0

    def _client(self):
        self.clients += 1
        path = "/org/freedesktop/GeoClue2/Client/%d" % self.clients
        Client(self.bus, path, self.mode, self.lat, self.lon)
        return dbus.ObjectPath(path)

    @dbus.service.method(MANAGER, out_signature="o")
    def GetClient(self):
        return self._client()

    @dbus.service.method(MANAGER, out_signature="o")
    def CreateClient(self):
        return self._client()

    @dbus.service.method(MANAGER, in_signature="o")
    def DeleteClient(self, path):
        pass

    @dbus.service.method(MANAGER, in_signature="s")
    def AddAgent(self, desktop_id):
        pass


def main():
    address, mode = sys.argv[1], sys.argv[2]
    lat = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
    lon = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName("org.freedesktop.GeoClue2", bus)
    Manager(bus, mode, lat, lon)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
