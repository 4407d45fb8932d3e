#!/usr/bin/env bash
# One memcheck run over the built module: the import, the state document read and written, a
# direct-stream recording from the demo station and an HLS recording of it through tools/hlsdl.py,
# each stopped through the state document. The interpreter allocates with malloc, so that memcheck
# sees every object. Any error memcheck reports (an invalid read or write, a jump on uninitialised
# memory, a bad free) fails the run; its log is build/valgrind.log.
source "$(dirname "$0")/bootstrap.sh"
cd "$VIDARIREV_ROOT"

if ! command -v valgrind >/dev/null; then
  apt-get install -y --no-install-recommends valgrind >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends valgrind >/dev/null; }
fi

work=$(mktemp -d)
station=""
cleanup() {
  [ -z "$station" ] || kill "$station" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The station runs natively beside the checked interpreter, and prints its two URLs first.
"$PYTHON" tools/demo_station.py >"$work/station" &
station=$!
for _ in $(seq 100); do
  grep -q "^HLS" "$work/station" 2>/dev/null && break
  sleep 0.1
done
stream_url=$(sed -n 's/^direct stream (WAV): //p' "$work/station")
hls_url=$(sed -n 's/^HLS .*: //p' "$work/station")
[ -n "$stream_url" ] && [ -n "$hls_url" ] || { echo "the demo station did not start" >&2; exit 1; }

log="$BUILD_DIR/valgrind.log"
status=0
PYTHONMALLOC=malloc valgrind --tool=memcheck --error-exitcode=99 --leak-check=no --num-callers=40 \
  --log-file="$log" "$PYTHON" - "$stream_url" "$hls_url" "$work" <<'EOF' || status=$?
import sys, threading, time

root = __import__("os").getcwd()
sys.path[:0] = [f"{root}/host", f"{root}/plugin", f"{root}/tools"]
import TunecastQRB.vidarirev as vidarirev
from frontend.recordings import WORKER_NAME_END
from hlsdl_redirect import redirect

stream_url, hls_url, work = sys.argv[1:]
vidarirev.RECORDING_STATE_FILE = f"{work}/state.json"


def wait_for(condition, what):
    deadline = time.monotonic() + 120
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"gave up waiting for {what}")
        time.sleep(0.05)


def recorded(path):
    try:
        with open(path, "rb") as file:
            return len(file.read())
    except FileNotFoundError:
        return 0


screen = vidarirev.QRBTunecastRecord("valgrind")
screen.stop()
assert screen.is_downloading() is False
assert vidarirev.is_hls_stream(hls_url) is True and vidarirev.is_hls_stream(stream_url) is False

download_id = screen.record(stream_url, f"{work}/direct.wav", 0, "Demo")
wait_for(lambda: recorded(f"{work}/direct.wav") >= 3 * 8192, "the direct recording's first chunks")
screen.stop(download_id)
wait_for(lambda: not [t for t in threading.enumerate() if t.name.endswith(WORKER_NAME_END)], "the worker")
assert screen.load_state()["state"] == "stopped"

undo = redirect(vidarirev, [sys.executable, f"{root}/tools/hlsdl.py"])
result = []
recording = threading.Thread(target=lambda: result.append(
    screen.download_hls_stream(hls_url, f"{work}/hls.wav", "valgrind-hls", 0)))
recording.start()
wait_for(lambda: recorded(f"{work}/hls.wav") > 0, "the HLS recording's first segment")
vidarirev.QRBTunecastRecord("gui").stop("valgrind-hls")
recording.join()
undo()
assert result == [None] and screen.load_state()["state"] == "stopped"
print(f"recorded {recorded(f'{work}/direct.wav')} bytes direct and {recorded(f'{work}/hls.wav')} bytes HLS")
EOF
grep -E "ERROR SUMMARY" "$log" || true
if [ "$status" -ne 0 ]; then
  echo "valgrind: the run failed (status $status); see $log" >&2
  exit 1
fi
echo "valgrind: clean"
