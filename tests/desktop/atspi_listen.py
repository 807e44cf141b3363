#!/usr/bin/python3
"""Prints what a screen reader is told by the programs on the accessibility bus (AT-SPI), one JSON
line an event, for the desktop tests: objects added (a live region's new element, an alert),
focus, and the invalid and pressed states. Each line holds the event's type and detail, and the
object it is about (the source, and for an addition the object added): role, name, description,
states, text, object attributes (where a screen reader reads "container-live") and the roles
above it.
The first line, {"ready": true}, comes once the listeners are registered: a program started after
it reports these events. Runs until it is ended."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

EVENTS = [
    "object:children-changed:add",
    "object:state-changed:focused",
    "object:state-changed:invalid-entry",
    "object:state-changed:pressed",
]


def describe(accessible):
    """What a screen reader can read of `accessible` now; what cannot be read is left out. Read
    afresh: this engine sends no event when a name or a description changes, so a value kept
    from an earlier read would be that read's, not what the tree holds now."""
    if not isinstance(accessible, Atspi.Accessible):
        return None
    try:
        accessible.clear_cache()
    except Exception:
        pass
    found = {}
    for key, read in (
        ("role", accessible.get_role_name),
        ("name", accessible.get_name),
        ("description", accessible.get_description),
        ("attributes", accessible.get_attributes),
    ):
        try:
            found[key] = read()
        except Exception:  # the object may be gone by the time it is read
            pass
    try:
        found["states"] = sorted(
            Atspi.StateType(state).value_nick for state in accessible.get_state_set().get_states()
        )
    except Exception:
        pass
    try:
        text = accessible.get_text_iface()
        if text is not None:
            found["text"] = text.get_text(0, -1)
    except Exception:
        pass
    above = []
    try:
        parent = accessible.get_parent()
        while parent is not None and len(above) < 12:
            above.append(parent.get_role_name())
            parent = parent.get_parent()
    except Exception:
        pass
    found["above"] = above
    return found


def interesting(event):
    """Additions only where a screen reader says them: inside a live region, or an alert."""
    if event.type != "object:children-changed:add":
        return event.type != "object:state-changed:focused" or event.detail1 == 1
    child = event.any_data
    if not isinstance(child, Atspi.Accessible):
        return False
    try:
        return "container-live" in child.get_attributes() or child.get_role_name() == "notification"
    except Exception:
        return False


def on_event(event):
    if not interesting(event):
        return
    line = {
        "type": event.type,
        "detail1": event.detail1,
        "source": describe(event.source),
        "child": describe(event.any_data),
    }
    print(json.dumps(line, ensure_ascii=False), flush=True)


def main():
    Atspi.init()
    # Each read is a call into the program, which answers slowly on a busy machine: wait for it
    # (10 s) rather than drop the event (the library's own limit is under a second).
    Atspi.set_timeout(10000, 30000)
    listener = Atspi.EventListener.new(on_event)
    for event in EVENTS:
        listener.register(event)
    print(json.dumps({"ready": True}), flush=True)
    Atspi.event_main()


if __name__ == "__main__":
    sys.exit(main())
