#!/usr/bin/env python3
"""A small client of tern-recorder (Python 3, standard library only).

It starts the recorder as a child process, starts a recording into DIR, shows the levels for a
few seconds, stops, and verifies every segment listed in the manifest against its SHA-256
digest. See docs/protocol.md for the protocol.

    examples/client.py [--recorder PATH] [--seconds N] [--segment-seconds S]
                       [--tap mic_holder|all|none] [--app BUNDLE ...] DIR

Exit status: 0 when the recording was made and every digest matches, 1 when the recorder
refused or failed, 2 when the manifest does not match the files.
"""

import argparse
import base64
import hashlib
import json
import os
import queue
import subprocess
import sys
import threading
import time

# Errors that answer the command just sent; the others belong to the running recording.
COMMAND_ERRORS = {"bad_command", "already_recording", "mic_denied", "start_failed"}


class Recorder:
    """The recorder as a child: commands in, events out, read on a thread of their own."""

    def __init__(self, path):
        self.proc = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8"
        )
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)  # end of output

    def send(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()

    def next_event(self, timeout):
        """The next event, None at the end of output; raises queue.Empty on timeout."""
        return self.events.get(timeout=timeout)

    def wait_for(self, names, on_other, timeout=30.0):
        """Events until one named in `names` (or an answering error) arrives; others go to
        `on_other`. Returns that event, or None when the recorder ended first."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {names} within {timeout} s")
            event = self.next_event(left)
            if event is None:
                return None
            if event["event"] in names:
                return event
            if event["event"] == "error" and event["code"] in COMMAND_ERRORS:
                return event
            on_other(event)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def show(event):
    """Prints what a recording tells while it runs."""
    name = event["event"]
    if name == "level":
        call = "  --  " if event["call"] is None else f"{event['call']:6.1f}"
        bar = "#" * max(0, int((event["mic"] + 60) / 3))
        print(f"level  mic {event['mic']:6.1f} dBFS  call {call}  {bar}")
    elif name == "segment":
        print(
            f"segment {event['stream']} {event['index']}: {event['durationMs']} ms, "
            f"{event['levelDb']:.1f} dBFS, gain {event['gainDb']:.1f} dB"
        )
    else:
        print(json.dumps(event, sort_keys=True))


def sha256_base64(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return base64.b64encode(digest.digest()).decode("ascii")


def verify(directory, counts):
    """Checks the completed manifest against the files; returns a list of problems."""
    with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    problems = []
    if "stoppedWallMs" not in manifest:
        problems.append("the manifest is not complete (no stoppedWallMs)")
    if manifest.get("counts") != counts:
        problems.append(f"manifest counts {manifest.get('counts')} differ from {counts}")
    for stream in ("call", "mic"):
        listed = [s for s in manifest["segments"] if s["stream"] == stream]
        if len(listed) != counts.get(stream):
            problems.append(f"{len(listed)} {stream} segments listed, {counts.get(stream)} counted")
    for segment in manifest["segments"]:
        if sha256_base64(segment["file"]) != segment["sha256Base64"]:
            problems.append(f"digest mismatch: {segment['file']}")
    return problems, len(manifest["segments"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="the recording directory")
    parser.add_argument("--recorder", default="tern-recorder", help="path of the recorder")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to record")
    parser.add_argument("--segment-seconds", type=float, default=300.0)
    parser.add_argument("--tap", default="mic_holder", choices=["mic_holder", "all", "none"])
    parser.add_argument("--app", action="append", help="a bundle for \"apps\" (see `list`)")
    args = parser.parse_args()

    recorder = Recorder(args.recorder)
    ready = recorder.wait_for({"ready"}, show)
    if ready is None:
        sys.exit("the recorder ended before it was ready")
    print(f"ready: protocol {ready['version']}, system audio {ready['systemAudio']}")

    start = {
        "cmd": "start",
        "dir": os.path.abspath(args.dir),
        "segmentSeconds": args.segment_seconds,
        "tap": args.tap,
    }
    if args.app:
        start["apps"] = args.app
    recorder.send(start)
    answer = recorder.wait_for({"started"}, show)
    if answer is None or answer["event"] != "started":
        print(f"start refused: {json.dumps(answer)}", file=sys.stderr)
        recorder.close()
        return 1
    print(f"started in {answer['dir']}, call tap {json.dumps(answer['tap'], sort_keys=True)}")

    # Everything the recording says meanwhile: levels four times a second, segments, taps.
    deadline = time.monotonic() + args.seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            event = recorder.next_event(left)
        except queue.Empty:
            break
        if event is None:
            print("the recorder ended unexpectedly", file=sys.stderr)
            return 1
        show(event)

    recorder.send({"cmd": "stop"})
    stopped = recorder.wait_for({"stopped"}, show, timeout=120.0)
    status = recorder.close()
    if stopped is None or stopped["event"] != "stopped":
        print(f"stop failed: {json.dumps(stopped)}", file=sys.stderr)
        return 1
    print(f"stopped ({stopped['reason']}): counts {stopped['counts']}; recorder exit {status}")

    problems, listed = verify(stopped["dir"], stopped["counts"])
    for problem in problems:
        print(f"problem: {problem}", file=sys.stderr)
    if problems:
        return 2
    print(f"verified {listed} segment(s) against their SHA-256 digests")
    return 0


if __name__ == "__main__":
    sys.exit(main())
