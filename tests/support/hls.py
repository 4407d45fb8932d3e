"""HLS recordings in the tests: the downloaders that the module is pointed at, what the project's
downloader says, and a recording on a thread of its own."""
import threading

from support.children import python_command
from support.paths import TESTS, TOOLS
from support.waiting import DEADLINE, outcome_in_time

HLSDL = [*python_command(), str(TOOLS / "hlsdl.py")]
# A stand-in for /usr/bin/hlsdl with that program's faults (see support/faulty_hlsdl.py).
FAULTY_HLSDL = [*python_command(), str(TESTS / "support" / "faulty_hlsdl.py")]


def script(code):
    """A downloader made of Python code; its arguments are sys.argv[1:], the options (-o PATH among
    them) and the URL, in the order that the module passes them."""
    return [*python_command(), "-c", code]


def waiting_downloader(*, ignores_sigterm=False):
    """A downloader that writes its process id and nothing else into its output file (-o PATH; the
    file appears whole), then waits without end: only a signal ends it, and with `ignores_sigterm`
    only SIGKILL does."""
    return script("import os, signal, sys, time\n"
                  + ("signal.signal(signal.SIGTERM, signal.SIG_IGN)\n" if ignores_sigterm else "")
                  + "path = sys.argv[sys.argv.index('-o') + 1]\n"
                  "with open(path + '.part', 'w') as output:\n"
                  "    output.write(str(os.getpid()))\n"
                  "os.replace(path + '.part', path)\n"
                  "while True:\n"
                  "    time.sleep(1)\n")


def probe_answer(vidarirev, url, server):
    """is_hls_stream(url) on a thread of its own: its answer, which must come before the deadline
    (`server` says what the server does, for the failure's text)."""
    return outcome_in_time(lambda: vidarirev.is_hls_stream(url), f"is_hls_stream on a server that {server}")


def hlsdl_vod_lines(sizes, listed_seconds):
    """The lines of tools/hlsdl.py's standard error for an unencrypted VOD playlist of one-second
    segments that lists `listed_seconds` of them and whose first ones, of `sizes` bytes, were
    written."""
    lines = ["HLS Stream is NONE encrypted.", '{"d_t":"vod"}']
    for part in range(1, len(sizes) + 1):
        lines += [f"Downloading part {part}", f'{{"t_d":{listed_seconds},"d_d":{part},"d_s":{sum(sizes[:part])}}}']
    return lines


def hlsdl_request_failure(status, reason=None):
    """The standard error of tools/hlsdl.py, stripped, for a request that failed all three tries:
    with an HTTP `status`, or with the transfer's `reason` in curl's words (status 0 when no answer
    came at all)."""
    lines = []
    for tries in (3, 2, 1):
        if reason:
            lines.append(f"Error: curl_easy_perform() failed: {reason}")
        lines.append(f"Error: URL {status} tries[{tries}]")
    lines.append(f'{{"error_code":{status}, "error_msg":""}}')
    return "\n".join(lines)


class Recording:
    """download_hls_stream(*arguments) on a thread of its own."""

    def __init__(self, screen, *arguments):
        self.result = self.error = None
        self.thread = threading.Thread(target=self._run, args=(screen, arguments), daemon=True)
        self.thread.start()

    def _run(self, screen, arguments):
        try:
            self.result = screen.download_hls_stream(*arguments)
        except BaseException as raised:  # noqa: BLE001 - handed to the test by finish()
            self.error = raised

    def finish(self):
        self.thread.join(DEADLINE)
        assert not self.thread.is_alive(), "the recording did not end"
        if self.error is not None:
            raise self.error
        return self.result
