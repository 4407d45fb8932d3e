"""Records a radio station from a terminal through the recorder module, as the box would.

The built module runs inside the stand-in host (host/) and the sample plugin package (plugin/, or
the directory in VIDARIREV_PLUGIN_ROOT). `record` finds out whether the station is HLS (the
module's probe, then the start of the station's answer), then records it with the screen's
`download_hls_stream` or `record`, showing one live status line and then a summary. `state` prints
the recording state document and `stop` ends the active recording; the document is a file, so
both work from another terminal too. The parts live in the package `frontend` beside this file.
"""
import startup  # noqa: F401, I001 - first of all: a signal from here on ends the program in one line

import contextlib
import os
import shlex
import shutil
import sys
import threading
import time
import urllib.parse

from frontend import (
    DEMO_SECONDS,
    DEMO_STATION_NAME,
    EXIT_ERROR,
    EXIT_OK,
    EXIT_USAGE,
    HLSDL,
    PLUGIN_ROOT,
    PROJECT_DOWNLOADER,
    RECORDINGS,
    ROOT,
    TOOLS,
    Failure,
    failures,
    names,
    printable,
    stations,
)
from frontend.arguments import STANDARD_OUTPUT, parse_arguments, unwritable
from frontend.destinations import FileDestination, StandardOutput
from frontend.display import Display, audio_duration, human_duration, human_size
from frontend.interrupts import Interrupts
from frontend.recordings import (
    END_WAIT_SECONDS,
    TIME_LIMIT_GRACE,
    DirectPath,
    Document,
    HlsPath,
    Outcome,
    Recording,
    watch,
)
from frontend.state import UNDER_WAY, RecorderLock, StateDocument, described, left_behind, printable_json

sys.path[:0] = [str(ROOT / "host"), str(PLUGIN_ROOT), str(TOOLS)]
PROJECT_DOWNLOADER_NAME = PROJECT_DOWNLOADER.relative_to(ROOT)


def load_module():
    try:
        import TunecastQRB.vidarirev as module
    except ImportError as error:
        raise Failure(
            f"the recorder module cannot be loaded from {PLUGIN_ROOT / 'TunecastQRB'} ({error}): "
            "./record and ./run-tests build it"
        ) from error
    return module


def request_timeout():
    """The module's time-out for a station's answer, from the plugin's configuration."""
    from Components.config import config

    return int(config.plugins.tunecastqrb.SmallTimeout.value)


# state and stop


def show_state(module, prog, as_json):
    """Says what the document tells, in words or as its JSON; a recording whose recorder is gone is
    said to be so, on standard error."""
    document = StateDocument(module, module.QRBTunecastRecord(None), prog)
    with RecorderLock(document.path).looked_at() as recorder:
        current = document.read()
    if as_json:
        print(printable_json(current))
    else:
        print("".join(f"{label + ':':<9}{text}\n" for label, text in described(current, recorder, time.time())),
              end="")
    if left_behind(current, recorder):
        print(gone(current, f"'{prog} stop' marks its document stopped"), file=sys.stderr)
    return EXIT_OK


def stop_recording(module, prog, expected_id, reset, display):
    screen = module.QRBTunecastRecord(None)
    document = StateDocument(module, screen, prog)
    if reset:
        document.reset()
        display.say(f"the state document {printable(document.path)} now says stopped")
        return EXIT_OK
    with RecorderLock(document.path).looked_at() as recorder:
        current = document.read()
        if left_behind(current, recorder):
            document.write_stopped()
            display.error(f"nothing to stop: {gone(current, 'its state document now says stopped')}")
            return EXIT_ERROR
    screen.stop(expected_id)
    if screen["save_path"].text == module._("Stopped"):
        display.say(f"stopped the recording {printable(current['download_id'])} ({printable(current.get('url'))})")
        return EXIT_OK
    if current["state"] not in UNDER_WAY:
        display.error(f"no recording is running (the state document says {printable(current['state'])})")
    else:
        display.error(f"the recording running is {printable(current.get('download_id'))}, not "
                      f"{printable(expected_id)}: nothing was stopped")
    return EXIT_ERROR


def gone(document, then):
    return (f"the recorder of the recording {printable(document.get('download_id'))} "
            f"({printable(document.get('url'))}) is gone (killed, or the power failed); {then}")


# record


class RecordCommand:
    """One run of `record`: the recorder's lock, the station (followed through its playlists) and
    its kind, the destination, the recording and its watch, and what is told at the end."""

    def __init__(self, module, prog, args, interrupts, display):
        self.module, self.prog, self.args, self.interrupts, self.display = module, prog, args, interrupts, display
        self.screen = module.QRBTunecastRecord(None)
        self.document = StateDocument(module, self.screen, prog)

    def run(self):
        args, interrupts, display = self.args, self.interrupts, self.display
        url, name, time_limit, kind, suffix = args.url, args.station, args.time_limit, args.kind, None
        with contextlib.ExitStack() as cleanup:
            stand_in(cleanup, self.module, "print", display.log)
            lock = self.take_the_recorder_lock(cleanup)
            if url is None:
                import demo_station

                interrupts.phase = "starting the demo station"
                demo = cleanup.enter_context(demo_station.DemoStation())
                kind = kind or "direct"
                url = demo.hls_url if kind == "hls" else demo.url
                name, suffix = name or DEMO_STATION_NAME, ".wav"
                time_limit = DEMO_SECONDS if time_limit is None else time_limit
            time_limit = time_limit or 0
            timeout = request_timeout()
            station_requests = cleanup.enter_context(stations.StationRequests(self.module))
            station, shape = self.find_station(station_requests, url, kind, timeout, time_limit)
            note = self.choose_downloader(cleanup, station, shape) if station.kind == "hls" else ""
            destination = self.destination(url, name, station.kind, suffix or suffix_of(station, shape))
            cleanup.callback(destination.close)
            started = time.time()
            document = Document(self.screen, station.url, name,
                                lambda download_id: lock.name(download_id, destination, name, started))
            if station.kind == "hls":
                # Where the playlist could not be read, nothing but the station's time-out bounds a silence.
                target_duration = shape.target_duration if shape else 0
                path = HlsPath(self.module, self.screen, station.url, destination, target_duration, timeout, document)
            else:
                path = DirectPath(self.module, self.screen, station_requests, station.url, destination, name,
                                  timeout, document)
                stand_in(cleanup, threading, "excepthook", path.catch_worker_errors(threading.excepthook))
                stand_in(cleanup, self.module, "open", path.open)
            cleanup.callback(path.close, 0)
            recording = Recording(path, time_limit, args.retry_window if args.retry else None)
            interrupts.phase = "starting the recording"
            interrupts.recording = True
            recording.start()
            limit = f"{time_limit} s" if time_limit else "no time limit"
            display.log(f"recording {station.url} ({recording.kind}) to {destination.name}, {limit}; Ctrl-C stops it")
            watched = watch(recording, self.screen, destination, display, interrupts, args.quiet_seconds)
            display.close()
            path.close(0 if watched.left_running else END_WAIT_SECONDS)
            return self.finish(recording, watched, destination, said_of(name, station), note)

    def take_the_recorder_lock(self, cleanup):
        """The lock of the one living recorder, for the life of this recording; a document left
        under way by a recorder of ours that is gone is marked stopped on the way."""
        lock = RecorderLock(self.document.path)
        if not lock.take():
            current = self.document.read()
            pid = lock.found.pid or "unknown"
            if current["state"] not in UNDER_WAY:
                # The holder has not written its document yet, or has written its last one.
                raise Failure(f"another recorder (pid {pid}) is starting or ending a recording: try again in a moment")
            raise Failure(f"a recording is in progress ({self.recording(current)}, recorder pid {pid}): "
                          f"{self.stop_or_record_alongside()}")
        cleanup.callback(lock.release)
        current = self.document.read()
        if left_behind(current, lock.found):
            self.document.write_stopped()
            self.display.say(gone(current, "its state document now says stopped"))
        elif current["state"] == "started":
            raise Failure(f"a recording is in progress ({self.recording(current)}), started by another program: "
                          f"{self.stop_or_record_alongside()}")
        return lock

    def stop_or_record_alongside(self):
        """What a person can do when a recording is in progress: stop it, or record alongside it."""
        return (f"'{self.prog} stop' ends it; to record another station at the same time, give that recording "
                f"a state document of its own: TUNECASTQRB_STATE_FILE=$HOME/second-recording.json {self.prog} URL")

    @staticmethod
    def recording(document):
        return f"{printable(document.get('url'))}, id {printable(document.get('download_id'))}"

    def find_station(self, station_requests, url, kind, timeout, time_limit):
        """The station behind the URL and, for HLS, the shape of its stream; one whose sound is in
        an audio rendition of its master playlist is recorded through that. The module's `requests`
        is the front end's stand-in meanwhile and during the recording (stations.StationRequests).
        With a time limit, all of it takes that long and TIME_LIMIT_GRACE at most; without one,
        stations.LOOKING_SECONDS."""
        deadline = time.monotonic() + time_limit + TIME_LIMIT_GRACE if time_limit else None
        resolver = stations.Resolver(self.module, station_requests, timeout, deadline, self.progress,
                                     self.display.note, self.display.log)
        try:
            station = stations.Station(kind, url) if kind else resolver.station(url)
            shape = resolver.hls_shape(station) if station.kind == "hls" else None
            if shape is not None and shape.rendition is not None:
                station = station.through_rendition(shape.rendition)
            return station, shape
        except stations.OutOfTime:
            if time_limit:
                raise Failure(f"the station did not answer within the time limit ({time_limit} s, and "
                              f"{TIME_LIMIT_GRACE} s more): nothing was recorded") from None
            raise Failure(f"no stream was found within {stations.LOOKING_SECONDS} s: nothing was recorded") from None
        except stations.NoAnswer as error:
            raise Failure(str(error)) from None
        except stations.NOT_ANSWERING as error:
            self.display.log(f"GET {url}: {error!r}")
            raise Failure(failures.describe(repr(error), url, timeout)
                          or f"the station cannot be reached: {error}") from error
        finally:
            self.display.close()

    def progress(self, text):
        self.interrupts.phase = text
        if self.display.live:
            self.display.draw(f"[{text}]")

    def set_phase(self, text):
        self.interrupts.phase = text

    def destination(self, url, name, kind, suffix):
        output = self.args.output
        if output == STANDARD_OUTPUT:
            if kind == "hls":
                raise Failure("-o - records direct streams only, and this station is HLS, whose downloader "
                              "writes a file: give -o PATH", EXIT_USAGE)
            return StandardOutput()
        if output is not None:
            if kind == "hls" and output.exists() and not output.is_file():
                raise Failure(f"{output} is no regular file, and the HLS downloader replaces what is at its path: "
                              "give the path of a file", EXIT_USAGE)
            destination = FileDestination(output, self.args.force)
            destination.check()
            return destination
        try:
            RECORDINGS.mkdir(exist_ok=True)
        except OSError as error:
            raise Failure(f"cannot make the directory {RECORDINGS.resolve()}: {error.strerror}") from error
        path = names.recording_path(RECORDINGS, name or names.host_name(url), suffix)
        if problem := unwritable(path):
            raise Failure(problem)
        return FileDestination(path)

    def choose_downloader(self, cleanup, station, shape):
        """Points the module at the chosen downloader: the one named, else /usr/bin/hlsdl, or the
        project's own where that is not installed or cannot record the stream (an initialisation
        section, #EXT-X-MAP, which it leaves out). Returns what the summary says about it."""
        named, note = self.args.downloader, ""
        init_section = shape is not None and shape.init_section
        cannot = (f"{HLSDL} cannot record a stream with an initialisation section (#EXT-X-MAP, as fMP4 has): "
                  "its file would not play")
        if named is not None and is_the_installed_downloader(named) and init_section:
            raise Failure(f"{cannot}: record it without --downloader, through {PROJECT_DOWNLOADER_NAME}",
                          EXIT_USAGE)
        downloader = named
        if named is None and not os.path.exists(HLSDL):
            downloader = [sys.executable, str(PROJECT_DOWNLOADER)]
            note = f"; recorded through {PROJECT_DOWNLOADER_NAME}, since {HLSDL} is not installed"
        elif named is None and init_section:
            downloader = [sys.executable, str(PROJECT_DOWNLOADER)]
            note = f"; recorded through {PROJECT_DOWNLOADER_NAME}, since {cannot}"
        if downloader is not None:
            from hlsdl_redirect import redirect

            cleanup.callback(redirect(self.module, downloader))
            self.display.log(f"{HLSDL} runs as: {shlex.join(downloader)}")
        # The front end's look at the playlist checked the certificate; where it could not read the
        # playlist, nothing checked it.
        https = urllib.parse.urlsplit(station.url).scheme == "https"
        if https and shape is None and (downloader is None or is_the_installed_downloader(downloader)):
            self.display.say(f"note: {HLSDL} does not check the certificates of https:// servers: the identity of "
                             f"{failures.where('', station.url)} was not checked")
        return note

    def finish(self, recording, watched, destination, station, note):
        """Tells what the recording left, and its gaps; returns the exit status. It ended well only
        when the file holds what this recording wrote."""
        display = self.display
        if display.verbose:
            display.log(f"label: {self.screen['save_path'].text}")
            display.log(f"state document ({self.document.path}): {self.document.stored_text()}")
        size = destination.size()
        ended_by_signal = self.interrupts.exit_status if self.interrupts.received else None
        outcome = recording.outcome or Outcome("stopped", recording.stopped_by)  # None: left running
        gaps = recording.gap_lines()
        if outcome.kind == "failed":
            for line in gaps if size else ():  # a station that never sent anything had no gap, only a wait
                display.say(line)
            if outcome.full_disk and size:
                display.error(f"the disk that holds {destination.name} is full: the recording was cut short at "
                              f"{human_size(size)}, which the file keeps")
                return ended_by_signal or EXIT_ERROR
            kept = f"; {destination.name} ({human_size(size)}) keeps what came before" if size else ""
            display.error(outcome.text + kept)
            destination.discard()
            return ended_by_signal or EXIT_ERROR
        if not size:  # an error whatever ended it, Ctrl-C before any data too
            display.error(self.nothing_recorded(recording, outcome, destination))
            destination.discard()
            return ended_by_signal or EXIT_ERROR
        time_limit, duration, how = recording.time_limit, watched.seconds, ", until the stream ended"
        if recording.overran:
            duration, how = time_limit, (f", the time limit; the station had sent nothing for the last "
                                         f"{human_duration(min(watched.quiet, time_limit))}")
        elif outcome.kind == "stopped":
            by = outcome.text or f"'{self.prog} stop', or another recording"
            how = f", then stopped by {by}" if outcome.text else f", then stopped ({by})"
        elif time_limit and duration >= time_limit:
            duration, how = time_limit, ""
        audio = destination.audio_seconds()
        held = f"{human_size(size)}" + (f", {audio_duration(audio)} of audio" if audio is not None else "")
        gap_count = f"; {len(gaps)} gap{'s' if len(gaps) > 1 else ''}" if gaps else ""
        display.say(f"recorded {station} for {human_duration(duration)}{how}: {destination.name} ({held}){note}"
                    f"{gap_count}")
        for line in gaps:
            display.say(line)
        return ended_by_signal or EXIT_OK

    def nothing_recorded(self, recording, outcome, destination):
        """The line for a recording that left no file, or an empty one."""
        if recording.overran:
            answered = "answered but sent nothing" if recording.answered else "did not answer"
            return (f"the station {answered} within the time limit ({recording.time_limit} s, and "
                    f"{TIME_LIMIT_GRACE} s more): nothing was recorded")
        if outcome.kind == "stopped":
            stopped = "interrupted" if self.interrupts.received else "stopped"
            by = outcome.text or f"'{self.prog} stop'"
            return f"{stopped} by {by} before the station sent anything: nothing was recorded"
        if recording.kind == "HLS":
            return (f"the downloader wrote nothing to {destination.name} in {human_duration(recording.seconds())}: "
                    "nothing was recorded")
        return "the station's answer was empty: nothing was recorded"


def stand_in(cleanup, owner, name, value):
    """Makes `value` the attribute `name` of `owner` (a module) until `cleanup` ends, then puts back
    what was there, or nothing."""
    missing = object()
    previous = vars(owner).get(name, missing)
    setattr(owner, name, value)
    cleanup.callback(lambda: delattr(owner, name) if previous is missing else setattr(owner, name, previous))


def suffix_of(station, shape):
    """The suffix that fits the recording: by the HLS stream's shape, or the direct stream's type."""
    if station.kind == "hls":
        return shape.suffix if shape else ".ts"
    return names.direct_suffix(station.url, station.content_type)


def said_of(name, station):
    """The station as the summary names it: the URL recorded, the master playlist whose audio
    rendition that is, the playlist that the user gave where it came from one, and the station's
    name."""
    details = [station.url]
    if station.rendition_of:
        rendition, master = station.rendition_of
        details.append(f"the audio rendition{f' {printable(rendition)!r}' if rendition else ''} of {master}")
    details += [f"from the playlist {url}" for url in station.playlists[:1]]
    if name:
        return f"{name} ({', '.join(details)})"
    return details[0] + "".join(f" ({detail})" for detail in details[1:])


def is_the_installed_downloader(command):
    """Whether a downloader command is /usr/bin/hlsdl itself."""
    found = shutil.which(command[0]) if len(command) == 1 else None
    return found is not None and os.path.exists(HLSDL) and os.path.samefile(found, HLSDL)


def main(argv=None):
    prog, args = parse_arguments(sys.argv[1:] if argv is None else argv)
    stations.accept_icy_answers()
    display = Display(getattr(args, "verbose", False), getattr(args, "output", None) == STANDARD_OUTPUT)
    interrupts = Interrupts()
    try:
        with interrupts:
            module = load_module()
            if args.command == "state":
                interrupts.during("reading the state document", "")
                return show_state(module, prog, args.json)
            if args.command == "stop":
                interrupts.during("stopping the recording", f": '{prog} state' tells whether it stopped")
                return stop_recording(module, prog, args.id, args.reset, display)
            return RecordCommand(module, prog, args, interrupts, display).run()
    except Failure as error:
        display.close()
        display.error(str(error))
        return error.status
    except KeyboardInterrupt:
        display.close()
        display.error(interrupts.text())
        return interrupts.exit_status
    except Exception as error:  # noqa: BLE001 - an unforeseen failure still ends in one line
        display.close()
        display.error(f"{type(error).__name__}: {error}")
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
