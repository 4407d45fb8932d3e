"""A stand-in for the HLS downloader /usr/bin/hlsdl: the same command line, messages and exit statuses.

    hlsdl.py [-b] [-f] [-o PATH] [--] URL

Fetches the playlist at URL and writes its media segments, in order, to PATH (default
000_hls_output.ts in the working directory). Its playlists are read as the front end reads them, by
frontend/playlists.py beside this file. A master playlist leads to its first variant, or with
-b to the variant of the highest bandwidth. Where that variant's sound is in an audio rendition
with a playlist of its own (the default one of the audio group that the variant names), and its
CODECS do not say that it is of audio only, the rendition is recorded instead. Options and URL may
come in any order, as GNU getopt allows; "--" ends the options. With no arguments (or -h) it prints
its usage on standard output and exits with 0.

PATH is opened once the playlist has been read. An existing PATH is removed first with -f (a
symbolic link itself, never its target); without -f the program asks on standard error and reads
one character from standard input: anything but "y" (end of input included) ends it with status 0
and PATH untouched, "y" writes over PATH.

A VOD playlist (#EXT-X-ENDLIST) is written whole, then the status is 0. A live playlist is written
from the segments of its current window on and followed until the program is killed (or the
playlist ends). AES-128 segments are decrypted with the key at the key URI and the playlist's IV,
else the media sequence number; the `cryptography` package is imported only then. An fMP4 stream's
initialisation section (#EXT-X-MAP) is written before its first segment, so that the file plays.
A segment goes to PATH piece by piece as it arrives (64 KiB at most held at once), so that one that
never ends takes no more memory and what came of it is in the file; a segment tried again after a
transfer cut short adds only what the earlier tries did not write. A playlist or a key is read
whole, 256 KiB at most: a larger one (or one that never ends) is "Error: URL is larger than 256 KiB,
more than a playlist or a key", status 1.

An https:// server's certificate is checked against the certificates in the file that
REQUESTS_CA_BUNDLE names, else SSL_CERT_FILE, else the system's.

Every message goes to standard error, standard output stays empty: "HLS Stream is NONE encrypted."
(or AES-128), {"d_t":"vod"} or {"d_t":"live"}, then for each segment "Downloading part N" (N
counts from 1) and the progress {"t_d":seconds listed,"d_d":seconds written,"d_s":bytes written}.
A request that fails is tried three times: each failure prints "Error: URL <HTTP status> tries[N]"
(N = 3, 2, 1), preceded by "Error: curl_easy_perform() failed: <reason>" when the transfer itself
failed (status 0 when no answer came); then {"error_code":<status>, "error_msg":""} ends it with
status 1. A server certificate that is not trusted is such a failure, with the reason "SSL
certificate problem: <what is wrong with it>". An output that cannot be opened is "Error: Error can
not open output file", status 1; a wrong command line prints an error and the usage line, status 1.

Signals keep a C program's dispositions: SIGTERM, SIGINT and SIGPIPE end it at once, and PATH keeps
what was written until then. On Linux it gets SIGTERM when its parent process ends, so a downloader
whose recorder died does not go on recording alone.
"""
import functools
import getopt
import http.client
import os
import signal
import socket
import ssl
import sys
import time
import urllib.parse

from frontend.playlists import PLAYLIST_BYTES, UnreadableHls, read_hls, recorded_playlist

USAGE = "Usage: hlsdl [-b] [-f] [-o PATH] [--] URL"
HELP = f"""{USAGE}
Records the HLS stream at URL into a file.
  -b       the variant of the highest bandwidth of a master playlist (else the first one)
  -o PATH  the output file (default: 000_hls_output.ts)
  -f       remove an existing output file first instead of asking
  -h       this help
"""
DEFAULT_OUTPUT = "000_hls_output.ts"
TRIES = 3
REQUEST_TIMEOUT = 20  # seconds for each request
MAX_REDIRECTS = 10
REDIRECTS = (301, 302, 303, 307, 308)
PIECE_BYTES = 65536  # the most of a segment read at once
PR_SET_PDEATHSIG = 1  # prctl option from <linux/prctl.h>


class Failure(Exception):
    """Ends the program with status 1 after its text on standard error."""


class TransferError(Exception):
    """A request that got no whole answer: the reason in curl's words and the HTTP status, 0 when
    none came."""

    def __init__(self, reason, status=0):
        super().__init__(reason)
        self.reason, self.status = reason, status


def say(line):
    print(line, file=sys.stderr, flush=True)


def reason_of(error):
    """The failure of a transfer as curl words it."""
    if isinstance(error, ssl.SSLCertVerificationError):
        return f"SSL certificate problem: {error.verify_message}"
    if isinstance(error, http.client.InvalidURL):  # a blank or a control character in it
        return "URL using bad/illegal format or missing URL"
    if isinstance(error, http.client.IncompleteRead):
        return "Transferred a partial file"
    if isinstance(error, ConnectionRefusedError):
        return "Couldn't connect to server"
    if isinstance(error, TimeoutError):
        return "Timeout was reached"
    if isinstance(error, socket.gaierror):
        return "Couldn't resolve host name"
    return "Failure when receiving data from the peer"


@functools.cache
def tls_settings():
    """The TLS settings of every https:// request: the certificates to trust are those of the file
    that REQUESTS_CA_BUNDLE names, else SSL_CERT_FILE, else the system's."""
    bundle = os.environ.get("REQUESTS_CA_BUNDLE") or os.environ.get("SSL_CERT_FILE")
    try:
        return ssl.create_default_context(cafile=bundle or None)
    except (OSError, ssl.SSLError):
        raise TransferError(f"error setting certificate file: {bundle}") from None


def get(url, receive):
    """One GET of `url`, redirects followed: (HTTP status, the URL that answered). The body of a 2xx
    answer goes to `receive` piece by piece as it arrives; no other body is read."""
    for _ in range(MAX_REDIRECTS):
        try:
            parts = urllib.parse.urlsplit(url)
            host, port = parts.hostname, parts.port
        except ValueError:
            raise TransferError("URL using bad/illegal format or missing URL") from None
        if parts.scheme not in ("http", "https") or not host:
            raise TransferError("Unsupported protocol")
        if parts.scheme == "https":
            connection = http.client.HTTPSConnection(host, port, timeout=REQUEST_TIMEOUT, context=tls_settings())
        else:
            connection = http.client.HTTPConnection(host, port, timeout=REQUEST_TIMEOUT)
        status = 0
        try:
            connection.request("GET", urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, "")),
                               headers={"User-Agent": "hlsdl"})
            response = connection.getresponse()
            status = response.status
            location = response.getheader("Location")
            if status in REDIRECTS and location:
                url = urllib.parse.urljoin(url, location)
                continue
            if 200 <= status < 300:
                while piece := response.read1(PIECE_BYTES):
                    receive(piece)
                if response.length:  # the connection ended before the declared length
                    raise http.client.IncompleteRead(b"", response.length)
            return status, url
        except (OSError, http.client.HTTPException) as error:
            raise TransferError(reason_of(error), status) from None
        finally:
            connection.close()
    raise TransferError("Number of redirects hit maximum amount")


def fetch(url, delivery):
    """Hands the body of `url` to `delivery` (begin(), receive(piece)..., end() for each try) after up
    to three tries, one right after the other; returns the URL that served it."""
    for tries in range(TRIES, 0, -1):
        delivery.begin()
        try:
            status, final_url = get(url, delivery.receive)
        except TransferError as error:
            say(f"Error: curl_easy_perform() failed: {error.reason}")
            status = error.status
        else:
            if 200 <= status < 300:
                delivery.end()
                return final_url
        say(f"Error: URL {status} tries[{tries}]")
    raise Failure(f'{{"error_code":{status}, "error_msg":""}}')


class WholeBody:
    """A body kept whole, as a playlist or a key is: PLAYLIST_BYTES at most, since one that never
    ends would take memory without end."""

    def __init__(self, url):
        self.url, self.data = url, bytearray()

    def begin(self):
        self.data.clear()

    def receive(self, piece):
        self.data += piece
        if len(self.data) > PLAYLIST_BYTES:
            raise Failure(f"Error: {self.url} is larger than {PLAYLIST_BYTES // 1024} KiB, "
                          "more than a playlist or a key")

    def end(self):
        pass


def read_whole(url):
    """The body of `url`, a playlist or a key, and the URL that served it."""
    body = WholeBody(url)
    final_url = fetch(url, body)
    return bytes(body.data), final_url


# Playlists, which the front end's HLS reader reads.


def load(url):
    body, final_url = read_whole(url)
    try:
        playlist = read_hls(body.decode("utf-8", "replace"), final_url)
    except UnreadableHls as error:
        raise Failure(f"Error: {error}") from None
    if any(segment.byterange for segment in playlist.segments):
        raise Failure("Error: byte-range segments are not supported")
    return playlist


def media_playlist(url, best):
    """The media playlist that `url` leads to, through a master playlist (recorded_playlist)."""
    playlist = load(url)
    if playlist.playlists:
        playlist = load(recorded_playlist(playlist, best).url)
    if playlist.playlists:
        raise Failure(f"Error: {playlist.base_uri} is a master playlist inside a master playlist")
    return playlist


def encryption(segment):
    """The METHOD of the key of a segment, NONE where it has none."""
    return segment.key.method if segment.key else "NONE"


def reload_seconds(playlist):
    """The target duration of a live playlist, after which it is looked at again: 10 s where it gives
    none."""
    return 10.0 if playlist.target_duration is None else max(playlist.target_duration, 0.1)


# Segments.


class Plain:
    """The bytes of a segment as they come."""

    @staticmethod
    def update(data):
        return data

    @staticmethod
    def finalize():
        return b""


class Decryption:
    """The bytes of an AES-128 segment decrypted as they come; the padding goes at the end."""

    def __init__(self, cipher, unpadder, url):
        self.decryptor, self.unpadder, self.url = cipher.decryptor(), unpadder, url

    def update(self, data):
        return self.unpadder.update(self.decryptor.update(data))

    def finalize(self):
        try:
            return self.unpadder.update(self.decryptor.finalize()) + self.unpadder.finalize()
        except ValueError as error:
            raise Failure(f"Error: can not decrypt {self.url}: {error}") from None


class Decrypter:
    """AES-128-CBC with PKCS#7 padding, the keys fetched once each."""

    def __init__(self):
        try:
            from cryptography.hazmat.primitives import padding
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
        except ImportError:
            raise Failure("Error: AES-128 needs the Python package cryptography") from None

        self.padding, self.cipher, self.algorithms, self.modes = padding, Cipher, algorithms, modes
        self.keys = {}

    def decoding(self, segment):
        """What makes a decryption of `segment`, anew for every try of it."""
        key, url = segment.key, segment.absolute_uri
        if not key.uri:
            raise Failure(f"Error: the AES-128 key of {url} has no URI")
        if key.absolute_uri not in self.keys:
            self.keys[key.absolute_uri] = read_whole(key.absolute_uri)[0]
        try:
            iv = bytes.fromhex(key.iv[2:].rjust(32, "0")) if key.iv else segment.media_sequence.to_bytes(16, "big")
            cipher = self.cipher(self.algorithms.AES(self.keys[key.absolute_uri]), self.modes.CBC(iv))
        except ValueError as error:
            raise Failure(f"Error: can not decrypt {url}: {error}") from None
        return lambda: Decryption(cipher, self.padding.PKCS7(128).unpadder(), url)


class Delivery:
    """Writes a body to the output as it arrives, through a decoding made anew for each try. A try
    after one that failed writes only what comes after the bytes that the earlier tries wrote, so
    that the file holds the body once."""

    def __init__(self, output, decoding):
        self.output, self.decoding = output, decoding
        self.written = 0
        self.decoder, self.position = None, 0

    def begin(self):
        self.decoder, self.position = self.decoding(), 0

    def receive(self, piece):
        self.put(self.decoder.update(piece))

    def end(self):
        self.put(self.decoder.finalize())

    def put(self, data):
        start = max(0, self.written - self.position)  # what an earlier try wrote of `data`
        self.position += len(data)
        if start < len(data):
            write(self.output, memoryview(data)[start:])
            self.written = self.position


def deliver(output, url, decoding=Plain):
    """Writes the body of `url` to the output as it arrives; returns the number of bytes written."""
    delivery = Delivery(output, decoding)
    fetch(url, delivery)
    return delivery.written


def open_output(path, force):
    """The output file, opened for writing, or None when the user declined to write over it."""
    if force:
        try:
            os.unlink(path)
        except OSError:
            pass  # nothing there, or a directory, which opening then refuses
    elif os.path.exists(path):
        sys.stderr.write("File already exists. Overwrite? (y/n) ")
        sys.stderr.flush()
        try:
            answer = os.read(0, 1)
        except OSError:
            answer = b""
        if answer != b"y":
            say("Warning: Choose a different filename. Exiting.")
            return None
    try:
        return open(path, "wb", buffering=0)
    except OSError:
        raise Failure("Error: Error can not open output file") from None


def write(output, data):
    """Writes the whole of `data`: a write cut short, by a disk that fills up, is followed by one
    for the rest, which then fails."""
    data = memoryview(data)
    try:
        while data:
            data = data[output.write(data):]
    except OSError as error:
        raise Failure(f"Error: Error can not write output file: {error.strerror}") from None


def record(url, path, best, force):
    playlist = media_playlist(url, best)
    say(f"HLS Stream is {encryption(playlist.segments[0]) if playlist.segments else 'NONE'} encrypted.")
    say('{"d_t":"vod"}' if playlist.is_endlist else '{"d_t":"live"}')
    output = open_output(path, force)
    if output is None:
        return
    decrypter = None
    listed, written, size, part = 0.0, 0.0, 0, 0
    next_sequence, init_written = None, None
    with output:
        while True:
            fresh = [segment for segment in playlist.segments
                     if next_sequence is None or segment.media_sequence >= next_sequence]
            listed += sum(segment.duration for segment in fresh)
            for segment in fresh:
                part += 1
                say(f"Downloading part {part}")
                method = encryption(segment)
                if method == "AES-128":
                    decrypter = decrypter or Decrypter()
                    decoding = decrypter.decoding(segment)
                elif method == "NONE":
                    decoding = Plain
                else:
                    raise Failure(f"Error: {method} encryption is not supported")
                init_section = segment.init_section and segment.init_section.absolute_uri
                if init_section and init_section != init_written:
                    size += deliver(output, init_section)
                    init_written = init_section
                size += deliver(output, segment.absolute_uri, decoding)
                written += segment.duration
                next_sequence = segment.media_sequence + 1
                say(f'{{"t_d":{int(listed)},"d_d":{int(written)},"d_s":{size}}}')
            if playlist.is_endlist:
                return
            # A live playlist: look again after a target duration, or half of one when it had nothing new.
            time.sleep(reload_seconds(playlist) if fresh else reload_seconds(playlist) / 2)
            playlist = load(playlist.base_uri)
            if playlist.playlists:
                raise Failure(f"Error: {playlist.base_uri} became a master playlist")


def end_with_parent():
    """Asks Linux for SIGTERM when the parent process ends. A parent that ended before the request
    shows as a changed parent process id right after it."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes

    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)


def main(argv):
    end_with_parent()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    if not argv:
        print(HELP, end="")
        return 0
    try:
        options, operands = getopt.gnu_getopt(argv, "bfho:")
    except getopt.GetoptError as error:
        if len(error.opt) > 1:
            say(f"hlsdl: unrecognized option '--{error.opt}'")
        elif error.opt == "o":
            say("hlsdl: option requires an argument -- 'o'")
        else:
            say(f"hlsdl: invalid option -- '{error.opt}'")
        say(USAGE)
        return 1
    options = dict(options)
    if "-h" in options:
        print(HELP, end="")
        return 0
    if len(operands) != 1:
        say("hlsdl: one URL is needed" if not operands else "hlsdl: only one URL is taken")
        say(USAGE)
        return 1
    try:
        record(operands[0], options.get("-o", DEFAULT_OUTPUT), "-b" in options, "-f" in options)
    except Failure as failure:
        say(str(failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
