"""Stand-in for the host's native module: only the timer class that plugins import."""
import threading


class eTimer:
    """A timer that calls every function in `callback` after `start(milliseconds)`."""

    def __init__(self):
        self.callback = []
        self._timer = None

    def start(self, milliseconds, single_shot=False):
        self.stop()
        self._single_shot = single_shot
        self._arm(milliseconds)

    def _arm(self, milliseconds):
        def fire():
            for function in list(self.callback):
                function()
            if not self._single_shot and self._timer is not None:
                self._arm(milliseconds)

        self._timer = threading.Timer(milliseconds / 1000.0, fire)
        self._timer.daemon = True
        self._timer.start()

    def stop(self):
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def isActive(self):
        return self._timer is not None
