"""Stand-in for the GUI host's screen base class.

A screen holds its widgets by key, can be shown and hidden, and keeps a timeline of what a user
of the box would have seen on it: every show, every hide and every text set on one of its labels,
in order, from whichever thread it came.
"""


class Screen:
    skin = None

    def __init__(self, session):
        self.session = session
        self.skinName = type(self).__name__
        self.shown = False
        self.events = []
        self._widgets = {}

    def __setitem__(self, key, widget):
        self._widgets[key] = widget
        attach = getattr(widget, "attach", None)
        if attach is not None:
            attach(self, key)

    def __getitem__(self, key):
        return self._widgets[key]

    def __contains__(self, key):
        return key in self._widgets

    def show(self):
        self.shown = True
        self.events.append(("show",))

    def hide(self):
        self.shown = False
        self.events.append(("hide",))

    def texts(self, key="save_path"):
        """The texts set on the widget `key`, in order."""
        return [event[2] for event in self.events if event[0] == "text" and event[1] == key]
