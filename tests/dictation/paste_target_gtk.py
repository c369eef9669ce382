# A GTK entry for the paste tests, speaking the paste target's protocol: "READY" once it holds
# the focus, "TEXT <hex utf-8>" whenever its text changes.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="GTK paste target")
entry = Gtk.Entry()
window.add(entry)


def report(field):
    text = field.get_text()
    print("TEXT " + text.encode().hex() if text else "TEXT", flush=True)


def wait_for_focus():
    if entry.has_focus() and window.is_active():
        print("READY", flush=True)
        return False
    gdk_window = window.get_window()
    if gdk_window:
        gdk_window.focus(Gdk.CURRENT_TIME)
    entry.grab_focus()
    return True


entry.connect("changed", report)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(50, wait_for_focus)
Gtk.main()
