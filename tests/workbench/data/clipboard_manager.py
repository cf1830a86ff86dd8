#!/usr/bin/python3
"""A small X11 clipboard manager for tests: owns CLIPBOARD_MANAGER, answers SAVE_TARGETS by copying the clipboard's
UTF-8 text and taking the CLIPBOARD selection over, then serves that text to whoever asks. Writes "manager ready"
and one "stored N" line per saved text (N bytes) to standard error."""
import sys

from Xlib import X, Xatom, display
from Xlib.protocol import event


def main():
    d = display.Display()
    window = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent, event_mask=X.PropertyChangeMask)
    atom = d.intern_atom
    manager, save_targets, clipboard = atom("CLIPBOARD_MANAGER"), atom("SAVE_TARGETS"), atom("CLIPBOARD")
    utf8, targets, text, null = atom("UTF8_STRING"), atom("TARGETS"), atom("TEXT"), atom("NULL")
    holding = atom("QUILL_TEST_MANAGER_DATA")
    window.set_selection_owner(manager, X.CurrentTime)
    d.flush()
    if d.get_selection_owner(manager) != window:
        print("could not own CLIPBOARD_MANAGER", file=sys.stderr, flush=True)
        return 1
    print("manager ready", file=sys.stderr, flush=True)

    stored = None
    saving = None  # the SAVE_TARGETS request being answered

    def reply(request, ok):
        prop = request.property if ok else X.NONE
        notify = event.SelectionNotify(time=request.time, requestor=request.requestor, selection=request.selection,
                                       target=request.target, property=prop)
        request.requestor.send_event(notify)
        d.flush()

    while True:
        e = d.next_event()
        if e.type == X.SelectionRequest and e.selection == manager:
            if e.target == save_targets and saving is None:
                saving = e
                window.convert_selection(clipboard, utf8, holding, e.time)
                d.flush()
            elif e.target == targets:
                e.requestor.change_property(e.property, Xatom.ATOM, 32, [targets, save_targets])
                reply(e, True)
            else:
                reply(e, False)
        elif e.type == X.SelectionNotify and saving is not None and e.requestor == window:
            request, saving = saving, None
            if e.property != X.NONE:
                found = window.get_full_property(holding, X.AnyPropertyType)
                window.delete_property(holding)
                if found is not None and found.format == 8:
                    stored = bytes(found.value) if not isinstance(found.value, str) else found.value.encode()
                    window.set_selection_owner(clipboard, request.time)
                    print("stored %d" % len(stored), file=sys.stderr, flush=True)
            # An empty property of type NULL says the side effect is done.
            request.requestor.change_property(request.property, null, 32, [])
            reply(request, True)
        elif e.type == X.SelectionRequest and e.selection == clipboard and stored is not None:
            prop = e.property if e.property != X.NONE else e.target
            if e.target == targets:
                e.requestor.change_property(prop, Xatom.ATOM, 32, [targets, utf8, text, Xatom.STRING])
            elif e.target in (utf8, text, Xatom.STRING):
                e.requestor.change_property(prop, utf8, 8, stored)
            else:
                reply(e, False)
                continue
            notify = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                           target=e.target, property=prop)
            e.requestor.send_event(notify)
            d.flush()
        elif e.type == X.SelectionClear and e.atom == clipboard:
            stored = None


if __name__ == "__main__":
    sys.exit(main())
