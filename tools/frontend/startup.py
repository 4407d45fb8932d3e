"""The front end's first step, taken by importing this module before any other: from then on, until
the program's own handlers take over (interrupts.Interrupts), a signal that ends the program ends
it at once with one line, instead of a traceback from the middle of an import."""
import os
import signal

from .interrupts import HEEDED_SIGNALS, SIGNAL_NAMES


def _end_while_starting(number, frame):
    try:
        os.write(2, f"error: interrupted by {SIGNAL_NAMES[number]} while starting: nothing was done\n".encode())
    except OSError:
        pass  # the terminal is gone
    os._exit(128 + number)


for _number in HEEDED_SIGNALS:
    signal.signal(_number, _end_while_starting)
