"""What a person sees: the live status line, the summary and the verbose log, each on its stream.

Every text is shown with its control characters escaped: much of it comes from stations (names,
URLs, reasons, a downloader's words), and none of that may move the cursor, retitle the terminal
or clear it. The status line and errors go to standard error. The summary and the log go to standard output,
or to standard error as well when standard output carries the recording itself. A stream that
can no longer be written (its terminal was closed, its reader went away) is let go: what would go
there is dropped, and the recording goes on or ends as it would have.
"""
import os
import shutil
import sys
import threading

from . import printable


def human_size(count):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return f"{int(count)} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024


def audio_duration(seconds):
    """Seconds of audio, to a tenth below a minute."""
    return f"{seconds:.1f} s" if seconds < 59.95 else human_duration(seconds)


def write(stream, text):
    """Writes and flushes `text`; a stream whose file can no longer be written is pointed at the
    null device, so that neither this write nor the one at exit fails again."""
    try:
        stream.write(text)
        stream.flush()
    except OSError:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)
        try:
            stream.flush()
        except OSError:
            pass  # what the buffer held is lost with the terminal


def clock(seconds):
    """Seconds into a recording as H:MM:SS."""
    minutes, seconds = divmod(int(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02}:{seconds:02}"


def human_duration(seconds):
    seconds = round(seconds)
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes} min"


class Display:
    """On a terminal the status line is redrawn in place and every other text goes above it;
    elsewhere each text that the screen's label shows becomes a status line of its own."""

    def __init__(self, verbose=False, recording_to_stdout=False):
        self.verbose = verbose
        self.text_stream = sys.stderr if recording_to_stdout else sys.stdout
        self.live = sys.stderr.isatty()
        self.lock = threading.Lock()
        self.line = ""

    def draw(self, line):
        with self.lock:
            self.line = printable(line)[: shutil.get_terminal_size().columns - 1]
            write(sys.stderr, "\r\033[K" + self.line)

    def add(self, line):
        with self.lock:
            write(sys.stderr, printable(line) + "\n")

    def _above_the_line(self, stream, text):
        with self.lock:
            if self.live and self.line:
                write(sys.stderr, "\r\033[K")
            write(stream, printable(text) + "\n")
            if self.live and self.line:
                write(sys.stderr, self.line)

    def say(self, text):
        """A text for the person: a note, or the summary."""
        self._above_the_line(self.text_stream, text)

    def note(self, text):
        """A text about the recording under way, beside the status line."""
        self._above_the_line(sys.stderr, text)

    def error(self, text):
        self._above_the_line(sys.stderr, f"error: {text}")

    def log(self, *values):
        """Stands in for print in the module, which prints one line a call: shown with --verbose."""
        if self.verbose:
            self._above_the_line(self.text_stream, " ".join(map(str, values)))

    def close(self):
        """Ends the live line, so that what follows starts on a line of its own."""
        with self.lock:
            if self.live and self.line:
                write(sys.stderr, "\n")
            self.line = ""
