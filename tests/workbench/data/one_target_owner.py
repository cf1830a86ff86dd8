#!/usr/bin/python3
"""A clipboard owner for tests that offers its text as one target only (the first argument) and refuses every other,
as some programs do; the text is the bytes of the file named by the second argument, sent in one property. Writes
"owner ready" to standard error once it owns CLIPBOARD, and ends when another program takes the selection."""
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    clipboard, targets = d.intern_atom("CLIPBOARD"), d.intern_atom("TARGETS")
    offered = d.intern_atom(sys.argv[1])
    with open(sys.argv[2], "rb") as source:
        data = source.read()
    window.set_selection_owner(clipboard, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(clipboard) != window:
        print("could not own CLIPBOARD", file=sys.stderr, flush=True)
        return 1
    print("owner ready", file=sys.stderr, flush=True)
    while True:
        request = d.next_event()
        if request.type == X.SelectionClear:
            return 0
        if request.type != X.SelectionRequest:
            continue
        prop = request.property if request.property != X.NONE else request.target
        if request.target == targets:
            request.requestor.change_property(prop, Xatom.ATOM, 32, [targets, offered])
        elif request.target == offered:
            request.requestor.change_property(prop, offered, 8, data)
        else:
            prop = X.NONE
        notify = event.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                                       target=request.target, property=prop)
        request.requestor.send_event(notify)
        d.flush()


if __name__ == "__main__":
    sys.exit(main())
