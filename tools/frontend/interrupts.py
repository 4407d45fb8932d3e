"""Ctrl-C, the terminal closing and termination requests, once the program has started (see
tools/startup.py for the time before)."""
import signal
import threading

from startup import HEEDED_SIGNALS, SIGNAL_NAMES


class Interrupts:
    """Before the recording starts a signal interrupts at once; while it runs the first one is
    noted (and wakes the watch), so that the recording can be stopped and finish; a second one
    interrupts the wait. `phase` says what an interruption interrupted, and `consequence` what
    that left undone."""

    def __init__(self):
        self.received = None
        self.recording = False
        self.phase = "loading the recorder module"
        self.consequence = ": nothing was recorded"
        self.wake = threading.Event()
        self.previous = {}

    def __enter__(self):
        for number in HEEDED_SIGNALS:
            self.previous[number] = signal.signal(number, self.handle)
        return self

    def __exit__(self, *exc_info):
        for number, handler in self.previous.items():
            signal.signal(number, handler)

    def handle(self, number, frame):
        first = self.received is None
        self.received = self.received or number
        self.wake.set()
        if not (first and self.recording):
            raise KeyboardInterrupt

    def during(self, phase, consequence):
        self.phase, self.consequence = phase, consequence

    @property
    def name(self):
        return SIGNAL_NAMES[self.received]

    @property
    def exit_status(self):
        return 128 + self.received

    def text(self):
        """What the interruption interrupted, for the one line that ends the program."""
        if self.recording:
            return f"interrupted by {self.name} again: not waiting for the recording to finish"
        return f"interrupted by {self.name} while {self.phase}{self.consequence}"
