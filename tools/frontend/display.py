"""What a person sees: the live status line, the summary and the verbose log, each on its stream.

The status line and errors go to standard error. The summary and the log go to standard output,
or to standard error as well when standard output carries the recording itself.
"""
import shutil
import sys
import threading


def human_size(count):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if count < 1024 or unit == "GiB":
            return f"{int(count)} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024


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
            self.line = line[: shutil.get_terminal_size().columns - 1]
            sys.stderr.write("\r\033[K" + self.line)
            sys.stderr.flush()

    def add(self, line):
        with self.lock:
            print(line, file=sys.stderr, flush=True)

    def _above_the_line(self, stream, text):
        with self.lock:
            if self.live and self.line:
                sys.stderr.write("\r\033[K")
                sys.stderr.flush()
            print(text, file=stream, flush=True)
            if self.live and self.line:
                sys.stderr.write(self.line)
                sys.stderr.flush()

    def say(self, text):
        """A text for the person: a note, or the summary."""
        self._above_the_line(self.text_stream, text)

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
                sys.stderr.write("\n")
                sys.stderr.flush()
            self.line = ""
