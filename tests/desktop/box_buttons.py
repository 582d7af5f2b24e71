# Prints the labels of the buttons of the program's message boxes (the
# accessible "alert" windows on the session's accessibility bus), one a line.
# Run by /usr/bin/python3 with the AT-SPI bindings (gir1.2-atspi-2.0).
import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi


def buttons(node, out, depth=0):
    if node is None or depth > 30:
        return
    if node.get_role_name() == 'push button':
        out.append(node.get_name())
    for i in range(node.get_child_count()):
        buttons(node.get_child_at_index(i), out, depth + 1)


desktop = Atspi.get_desktop(0)
labels = []
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None:
        continue
    for j in range(app.get_child_count()):
        window = app.get_child_at_index(j)
        if window is not None and window.get_role_name() == 'alert':
            buttons(window, labels)
print('\n'.join(labels))
