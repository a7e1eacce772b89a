"""linkhost play through a real JACK server: jackd with its dummy driver,
started by each test under a name of its own and stopped by it. What
--record wrote is read back with sox and compared, sample for sample, with
an offline render of the same inputs and switches.

Usage: play_test.py LINKHOST WORK_DIR            the native module
       play_test.py LINKHOST WORK_DIR DLL        the DLL through the Windows
                                                 helper (77: no DLL built)
"""
import glob
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

LINKHOST = ""
WORK = ""
DLL = ""
RATE = 48000
PERIOD = 256


class Server:
    """jackd -d dummy under a name of its own, until the block ends."""

    count = 0

    def __enter__(self):
        Server.count += 1
        self.name = "linkhost-test-%d-%d" % (os.getpid(), Server.count)
        self.start()
        return self

    def start(self):
        env = dict(os.environ, JACK_NO_AUDIO_RESERVATION="1")
        self.process = subprocess.Popen(
            ["jackd", "--no-realtime", "-n", self.name, "-d", "dummy",
             "-r", str(RATE), "-p", str(PERIOD)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, env=env)
        waited = subprocess.run(["jack_wait", "-s", self.name, "-w", "-t", "10"],
                                capture_output=True, env=env)
        if waited.returncode != 0:
            self.stop()
            raise RuntimeError("jackd did not start: " + waited.stderr.decode())

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            if sig == signal.SIGKILL:
                # A killed server keeps its slot in JACK's registry of
                # servers, which holds a few: a server of the same name takes
                # the slot over, and frees it when it ends as servers do.
                self.start()
                self.stop()
                # and the semaphore of the client it left behind.
                for left in glob.glob("/dev/shm/jack_sem.*_%s_*" % self.name):
                    os.unlink(left)

    def __exit__(self, *exc):
        self.stop()


def path(name):
    return os.path.join(WORK, name)


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def floats(wav):
    """The file's samples as sox reads them: 32-bit floats, interleaved."""
    raw = subprocess.run(["sox", wav, "-t", "f32", "-"], check=True,
                         capture_output=True).stdout
    return [raw[i:i + 4] for i in range(0, len(raw), 4)]


def linkhost(*args, **kwargs):
    return subprocess.run([LINKHOST, *args], capture_output=True, text=True, **kwargs)


def render_float(inputs, *options):
    out = path("render-%d.wav" % abs(hash((tuple(inputs), options))))
    done = linkhost("render", *inputs, "-o", out, "--sample-format", "float", "-q",
                    *options)
    assert done.returncode == 0, done.stderr
    return floats(out)


class Inputs:
    made = False

    @classmethod
    def make(cls):
        if cls.made:
            return
        sox("-n", "-r", str(RATE), "-c", "2", "-b", "24", path("tone.wav"),
            "synth", "1.2", "sine", "440", "sine", "300", "vol", "0.6", "dcshift", "0.2")
        sox("-n", "-r", str(RATE), "-c", "1", "-b", "16", path("mono.wav"),
            "synth", "0.7", "sine", "1000", "vol", "0.3")
        sox("-n", "-r", str(RATE), "-c", "2", "-b", "16", path("long.wav"),
            "synth", "4", "sine", "200", "vol", "0.5")
        sox("-n", "-r", "44100", "-c", "2", "-b", "16", path("cd.wav"),
            "synth", "1", "sine", "1000", "vol", "0.5")
        cls.made = True


class PlayTest(unittest.TestCase):
    def setUp(self):
        Inputs.make()

    def test_the_recording_is_the_offline_render_sample_for_sample(self):
        inputs = [path("tone.wav"), path("mono.wav")]
        record = path("two-inputs.wav")
        with Server() as server:
            done = linkhost("play", "--server", server.name, *inputs, "--dc-filter",
                            "--record", record, "--json", timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        import json
        summary = json.loads(done.stdout)
        self.assertEqual(summary["played_frames"], int(1.2 * RATE))
        self.assertEqual(summary["sample_rate_hz"], RATE)
        self.assertEqual(summary["period_frames"], PERIOD)
        self.assertEqual(summary["underruns"], 0)
        self.assertLess(summary["worst_callback_ratio"], 1.0)
        self.assertGreaterEqual(summary["latency_frames"], PERIOD)
        self.assertEqual(subprocess.run(["soxi", "-e", record], capture_output=True,
                                        text=True).stdout.strip(),
                         "Floating Point PCM")
        self.assertEqual(floats(record), render_float(inputs, "--dc-filter"))

    def test_scripted_mute_lands_on_the_first_block_at_or_after_its_time(self):
        script = path("mute.script")
        with open(script, "w") as out:
            out.write("# mute from 0.5 s to 0.7 s\n0.5 m\n0.7 m\n")
        record = path("scripted.wav")
        with Server() as server:
            done = linkhost("play", "--server", server.name, path("tone.wav"),
                            "--script", script, "--record", record, "-q", timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        played = floats(record)
        plain = render_float([path("tone.wav")])
        self.assertEqual(len(played), len(plain))
        # 24000 frames is inside block 93; the switch lands on block 94.
        on, off = 94 * PERIOD * 2, 132 * PERIOD * 2
        silence = [b"\0\0\0\0"] * (off - on)
        self.assertEqual(played[:on], plain[:on])
        self.assertEqual(played[on:off], silence)
        self.assertEqual(played[off:], plain[off:])

    def test_no_server_is_one_line_that_says_how_to_start_one(self):
        start = time.monotonic()
        done = linkhost("play", "--server", "nobody-%d" % os.getpid(), path("tone.wav"),
                        timeout=30)
        self.assertLess(time.monotonic() - start, 3)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn("no JACK server named \"nobody-%d\" is running" % os.getpid(), done.stderr)
        self.assertIn("jackd", done.stderr)
        self.assertIn("--start-server", done.stderr)

    def test_an_input_at_another_rate_is_converted_and_said_so(self):
        record = path("converted.wav")
        with Server() as server:
            done = linkhost("play", "--server", server.name, path("cd.wav"),
                            "--record", record, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("cd.wav is 44100 Hz: converted to the JACK server's 48000 Hz "
                      "with libsoxr", done.stderr.splitlines()[0])
        played = [struct.unpack("<f", sample)[0] for sample in floats(record)[0::2]]
        self.assertEqual(len(played), RATE)
        # A 1 kHz tone stays one: 2000 sign changes a second, its level kept.
        changes = sum(1 for a, b in zip(played, played[1:]) if (a < 0) != (b < 0))
        self.assertIn(changes, range(1998, 2003))
        self.assertAlmostEqual(max(played[1000:-1000]), 0.5, delta=0.002)

    def play_until(self, record, end):
        """Plays long.wav, ends it with `end(server, process)` after 1.5 s,
        and returns the process's status, its standard error and how long it
        took to end."""
        with Server() as server:
            process = subprocess.Popen(
                [LINKHOST, "play", "--server", server.name, path("long.wav"),
                 "--record", record], stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(1.5)
            start = time.monotonic()
            end(server, process)
            try:
                out, err = process.communicate(timeout=10)
            finally:
                process.kill()
            return process.returncode, err, time.monotonic() - start

    def assert_whole_prefix(self, record):
        played = floats(record)
        plain = render_float([path("long.wav")])
        # Some of the sound and not all of it: the start takes its time on a
        # loaded machine.
        self.assertGreater(len(played), RATE // 10)
        self.assertLess(len(played), len(plain))
        self.assertEqual(played, plain[:len(played)])

    def test_the_server_going_away_is_one_line_and_the_recording_is_kept_whole(self):
        record = path("server-gone.wav")
        status, err, took = self.play_until(
            record, lambda server, _: server.stop(signal.SIGKILL))
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("the JACK server went away", err)
        self.assertLess(took, 3)
        self.assert_whole_prefix(record)

    def test_ctrl_c_ends_at_once_and_the_recording_is_kept_whole(self):
        record = path("interrupted.wav")
        status, err, took = self.play_until(
            record, lambda _, process: process.send_signal(signal.SIGINT))
        self.assertEqual(status, 130, err)
        self.assertIn("interrupted", err)
        self.assertLess(took, 1.5)
        self.assert_whole_prefix(record)

    def test_a_command_line_play_cannot_take_is_one_line_and_status_2(self):
        script = path("bad.script")
        with open(script, "w") as out:
            out.write("1 m\n2 x\n")
        cases = [
            (["--connect", "system:playback_1"], "--connect takes two JACK ports"),
            (["--connect", "a,b", "--no-connect"], "contradict"),
            (["--ahead", "0"], "--ahead takes a whole number"),
            (["--record", "-"], "--record writes a FILE"),
            (["--record", "take"], "cannot tell the type of take"),
            (["--dc-filter", "--no-dc-filter"], "contradict"),
            (["--script", script, "--server", "nobody"], "line 2: the key is"),
            (["--frames", "64"], "unknown option --frames"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                done = linkhost("play", *args, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(said, done.stderr)


class WindowsPlayTest(unittest.TestCase):
    """The DLL in the Windows helper, run ahead of the callback."""

    AHEAD = 4

    def setUp(self):
        Inputs.make()

    def test_the_dll_plays_the_offline_render_and_reports_the_added_latency(self):
        record = path("dll.wav")
        with Server() as server:
            done = linkhost("play", "--server", server.name, path("tone.wav"),
                            "--dc-filter", "-m", DLL, "--ahead", str(self.AHEAD),
                            "--record", record, "--json", timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        import json
        summary = json.loads(done.stdout)
        self.assertEqual(summary["kind"], "windows")
        self.assertEqual(summary["added_latency_frames"], self.AHEAD * PERIOD)
        self.assertGreaterEqual(summary["latency_frames"], (self.AHEAD + 1) * PERIOD)
        self.assertEqual(floats(record), render_float([path("tone.wav")], "--dc-filter"))

    def test_a_switch_reaches_the_dll_within_the_blocks_it_runs_ahead(self):
        script = path("dll-mute.script")
        with open(script, "w") as out:
            out.write("0.5 m\n0.7 m\n")
        record = path("dll-scripted.wav")
        with Server() as server:
            done = linkhost("play", "--server", server.name, path("tone.wav"), "-m", DLL,
                            "--ahead", str(self.AHEAD), "--script", script,
                            "--record", record, "-q", timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        played = floats(record)
        plain = render_float([path("tone.wav")])
        self.assertEqual(len(played), len(plain))
        silent = [i for i in range(0, len(played), 2)
                  if played[i] == played[i + 1] == b"\0\0\0\0"]
        # Asked at block 94, heard from the block the helper runs next: 94 +
        # AHEAD when it keeps the ring full, earlier when it does not.
        first, last = silent[0] // 2, silent[-1] // 2 + 1
        self.assertEqual(first % PERIOD, 0)
        self.assertIn(first // PERIOD, range(94, 94 + self.AHEAD + 1))
        self.assertEqual(last - first, 38 * PERIOD)
        self.assertEqual(played[:2 * first], plain[:2 * first])
        self.assertEqual(played[2 * last:], plain[2 * last:])


if __name__ == "__main__":
    LINKHOST, WORK = sys.argv[1], sys.argv[2]
    os.makedirs(WORK, exist_ok=True)
    tests = "PlayTest"
    if len(sys.argv) > 3:
        DLL, tests = sys.argv[3], "WindowsPlayTest"
        if not os.path.exists(DLL):
            print("skipped: no DLL at " + DLL + " (scripts/test-win32 builds it)")
            sys.exit(77)
    unittest.main(argv=sys.argv[:1] + [tests], verbosity=2)
