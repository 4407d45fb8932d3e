"""Stand-in for the host's image widget."""


class Pixmap:
    def __init__(self):
        self.pixmap = None

    def setPixmap(self, pixmap):
        self.pixmap = pixmap
