#!/usr/bin/env python3
"""A small client of tern-recorder (Python 3, standard library only).

It starts the recorder as a child process, starts a recording into DIR, shows the levels for a
few seconds, stops, and verifies every segment listed in the manifest against its SHA-256
digest. See docs/protocol.md for the protocol.

With --live the recording also sends each stream's samples as "audio" events, and the client
shows a level bar of each stream computed from them, four times a second. With --pause-after S
it pauses the recording S seconds after the start, and with --resume-after S resumes it S
seconds after the pause (the recording time of --seconds counts the pause).

With --merge OUT.wav it then places every segment on the recording's one timeline (see "Placing
segments on one timeline" in docs/protocol.md) and writes one WAV file, 24 kHz, 32-bit float,
the call on the left channel and the microphone on the right, silence where no segment lies.
When DIR already holds a finished recording, --merge only verifies and merges it. Decoding the
segments needs the ffmpeg command-line tool.

    examples/client.py [--recorder PATH] [--seconds N] [--segment-seconds S]
                       [--tap mic_holder|all|none] [--app BUNDLE ...] [--live]
                       [--pause-after S [--resume-after S]] [--merge OUT.wav] DIR

Exit status: 0 when the recording was made and every digest matches, 1 when the recorder
refused or failed (or a segment could not be decoded), 2 when the manifest does not match the
files.
"""

import argparse
import array
import base64
import hashlib
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time

# Errors that answer the command just sent; the others belong to the running recording.
COMMAND_ERRORS = {"bad_command", "already_recording", "mic_denied", "start_failed",
                  "not_recording", "already_paused", "not_paused", "command_failed"}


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


def db_bar(db):
    return "#" * max(0, int((db + 60) / 3))


class LiveMeter:
    """Levels of the live audio: the RMS of each stream's samples since the last line, printed
    four times a second, with what the recorder dropped while we were slow."""

    EVERY_S = 0.25

    def __init__(self):
        self.sums = {"call": [0.0, 0], "mic": [0.0, 0]}
        self.dropped_ms = 0
        self.next_line = time.monotonic() + self.EVERY_S

    def add(self, event):
        samples = array.array("h")
        samples.frombytes(base64.b64decode(event["pcm"]))
        if sys.byteorder != "little":
            samples.byteswap()
        acc = self.sums[event["stream"]]
        acc[0] += sum(v * v for v in samples) / (32768.0 * 32768.0)
        acc[1] += len(samples)
        self.dropped_ms += event.get("droppedMs", 0)
        if time.monotonic() >= self.next_line:
            self.next_line += self.EVERY_S
            self.print_line()

    def print_line(self):
        parts = []
        for stream in ("call", "mic"):
            power, count = self.sums[stream]
            db = 10 * math.log10(power / count) if count and power > 0 else -120.0
            parts.append(f"{stream} {db:6.1f} {db_bar(db):20}")
            self.sums[stream] = [0.0, 0]
        dropped = f"  (dropped {self.dropped_ms} ms)" if self.dropped_ms else ""
        self.dropped_ms = 0
        print("live   " + "  ".join(parts) + dropped)


def show(event, live=None):
    """Prints what a recording tells while it runs."""
    name = event["event"]
    if name == "audio":
        if live:
            live.add(event)
    elif name == "level":
        if live:
            return  # the live bars stand in for them
        call = "  --  " if event["call"] is None else f"{event['call']:6.1f}"
        bar = db_bar(event["mic"])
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


RATE = 24000  # the segments' sample rate


def decode(path):
    """The samples of one segment file, 24 kHz mono 32-bit float, from its first sample."""
    pcm = subprocess.run(
        ["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "f32le", "-ac", "1", "-ar",
         str(RATE), "-"],
        check=True, stdout=subprocess.PIPE,
    ).stdout
    samples = array.array("f")
    samples.frombytes(pcm)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def merge(directory, out_path):
    """Writes the recording as one two-channel WAV: each segment's samples placed at its
    deviceStartMs, measured from the earliest one; what lies between segments is silence that no
    file holds. Returns the number of frames written."""
    with open(os.path.join(directory, "manifest.json"), encoding="utf-8") as f:
        segments = json.load(f)["segments"]
    if not segments:
        raise ValueError("the recording holds no segment")
    zero = min(s["deviceStartMs"] for s in segments)
    placed = []
    for segment in segments:
        at = round((segment["deviceStartMs"] - zero) * RATE / 1000)
        placed.append((segment["stream"], at, decode(segment["file"])))
    frames = max(at + len(samples) for _, at, samples in placed)
    channels = {"call": array.array("f", bytes(4 * frames)),
                "mic": array.array("f", bytes(4 * frames))}
    for stream, at, samples in placed:
        channels[stream][at:at + len(samples)] = samples
    interleaved = array.array("f", bytes(8 * frames))
    interleaved[0::2] = channels["call"]
    interleaved[1::2] = channels["mic"]
    if sys.byteorder != "little":
        interleaved.byteswap()
    data = interleaved.tobytes()
    # RIFF/WAVE with IEEE float samples (format 3), which the wave module does not write.
    fmt = (3).to_bytes(2, "little") + (2).to_bytes(2, "little") + RATE.to_bytes(4, "little")
    fmt += (RATE * 8).to_bytes(4, "little") + (8).to_bytes(2, "little") + (32).to_bytes(2, "little")
    fmt += (0).to_bytes(2, "little")
    fact = frames.to_bytes(4, "little")
    body = (b"WAVE" + b"fmt " + len(fmt).to_bytes(4, "little") + fmt
            + b"fact" + len(fact).to_bytes(4, "little") + fact
            + b"data" + len(data).to_bytes(4, "little") + data)
    with open(out_path, "wb") as f:
        f.write(b"RIFF" + len(body).to_bytes(4, "little") + body)
    return frames


def finish(directory, counts, merge_path):
    """Verifies the recording and, when asked, merges it; returns the exit status."""
    problems, listed = verify(directory, counts)
    for problem in problems:
        print(f"problem: {problem}", file=sys.stderr)
    if problems:
        return 2
    print(f"verified {listed} segment(s) against their SHA-256 digests")
    if merge_path:
        try:
            frames = merge(directory, merge_path)
        except (OSError, ValueError, subprocess.CalledProcessError) as e:
            print(f"merge failed: {e}", file=sys.stderr)
            return 1
        print(f"merged into {merge_path}: {frames / RATE:.3f} s, call left, microphone right")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", help="the recording directory")
    parser.add_argument("--recorder", default="tern-recorder", help="path of the recorder")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to record")
    parser.add_argument("--segment-seconds", type=float, default=300.0)
    parser.add_argument("--tap", default="mic_holder", choices=["mic_holder", "all", "none"])
    parser.add_argument("--app", action="append", help="a bundle for \"apps\" (see `list`)")
    parser.add_argument("--live", action="store_true",
                        help="receive the live audio and show its levels")
    parser.add_argument("--pause-after", type=float, metavar="S",
                        help="pause the recording S seconds after the start")
    parser.add_argument("--resume-after", type=float, metavar="S",
                        help="resume it S seconds after the pause")
    parser.add_argument("--merge", metavar="OUT.wav",
                        help="write the call and microphone on one timeline into a WAV file")
    args = parser.parse_args()

    # A finished recording is only verified and merged.
    manifest_path = os.path.join(args.dir, "manifest.json")
    if args.merge and os.path.exists(manifest_path):
        with open(manifest_path, encoding="utf-8") as f:
            manifest = json.load(f)
        if "stoppedWallMs" in manifest:
            return finish(args.dir, manifest.get("counts", {}), args.merge)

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
    if args.live:
        start["live"] = True
    recorder.send(start)
    answer = recorder.wait_for({"started"}, show)
    if answer is None or answer["event"] != "started":
        print(f"start refused: {json.dumps(answer)}", file=sys.stderr)
        recorder.close()
        return 1
    print(f"started in {answer['dir']}, call tap {json.dumps(answer['tap'], sort_keys=True)}")

    # Everything the recording says meanwhile: levels four times a second (or the live audio's),
    # segments, taps, and the answers to the pause and the resume.
    begun = time.monotonic()
    deadline = begun + args.seconds
    # (time, command) still to send, in order.
    planned = []
    if args.pause_after is not None:
        planned.append((begun + args.pause_after, "pause"))
        if args.resume_after is not None:
            planned.append((begun + args.pause_after + args.resume_after, "resume"))
    live = LiveMeter() if args.live else None
    while (left := deadline - time.monotonic()) > 0:
        if planned and planned[0][0] <= time.monotonic():
            recorder.send({"cmd": planned.pop(0)[1]})
            continue
        if planned:
            left = min(left, planned[0][0] - time.monotonic())
        try:
            event = recorder.next_event(max(left, 0.0))
        except queue.Empty:
            continue
        if event is None:
            print("the recorder ended unexpectedly", file=sys.stderr)
            return 1
        show(event, live)

    recorder.send({"cmd": "stop"})
    stopped = recorder.wait_for({"stopped"}, show, timeout=120.0)
    status = recorder.close()
    if stopped is None or stopped["event"] != "stopped":
        print(f"stop failed: {json.dumps(stopped)}", file=sys.stderr)
        return 1
    print(f"stopped ({stopped['reason']}): counts {stopped['counts']}; recorder exit {status}")

    return finish(stopped["dir"], stopped["counts"], args.merge)


if __name__ == "__main__":
    sys.exit(main())
