"""Stand-in for the host's text widget."""


class Label:
    def __init__(self, text=""):
        self.text = text
        self._screen = None
        self._key = None

    def attach(self, screen, key):
        """Called by the screen that registers the label, so its texts join the screen's timeline."""
        self._screen = screen
        self._key = key

    def setText(self, text):
        self.text = text
        if self._screen is not None:
            self._screen.events.append(("text", self._key, text))

    def getText(self):
        return self.text
