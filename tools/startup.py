"""The front end's first step, taken by tools/tunecast.py importing this module before any other,
even before the package `frontend`: from then on, until the program's own handlers take over
(frontend.interrupts.Interrupts), a signal that ends the program ends it at once with one line,
instead of a traceback from the middle of an import. It stands outside the package, whose own
imports would come first. It takes the interpreter's built-in `_signal`, which is loaded already,
rather than `signal`, whose import (of `enum`) would come before the handlers."""
import _signal as signal
import os

# What ends the program, as a person would name it. One that the program was started with ignored
# (nohup, a background job) stays ignored.
SIGNAL_NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "a termination request (SIGTERM)",
                signal.SIGHUP: "the terminal closing (SIGHUP)"}
HEEDED_SIGNALS = [number for number in SIGNAL_NAMES if signal.getsignal(number) != signal.SIG_IGN]


def _end_while_starting(number, frame):
    try:
        os.write(2, f"error: interrupted by {SIGNAL_NAMES[number]} while starting: nothing was done\n".encode())
    except OSError:
        pass  # the terminal is gone
    os._exit(128 + number)


for _number in HEEDED_SIGNALS:
    signal.signal(_number, _end_while_starting)
