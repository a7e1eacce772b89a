#!/usr/bin/env python3
"""linkhost's DC filter against SciPy's lfilter, an independent reference.

Usage: dc_filter_reference.py LINKHOST WORK_DIRECTORY

Renders a pseudo-random stereo signal with a DC offset through the mixing
link with its DC filter on, in blocks of several sizes, and requires every
output sample within 1e-12 of lfilter([1, -1], [1, -0.9912], x) per channel.
"""
import os
import shutil
import subprocess
import sys
import warnings

import numpy
from scipy.io import wavfile
from scipy.signal import lfilter

TOLERANCE = 1e-12


def main():
    # libsndfile's float WAV carries a "fact" chunk that SciPy merely skips.
    warnings.simplefilter("ignore", wavfile.WavFileWarning)
    linkhost, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    generator = numpy.random.default_rng(20)
    frames = 5000
    signal = 0.4 * generator.uniform(-1.0, 1.0, (frames, 2)) + [0.3, -0.2]
    source = os.path.join(work, "in.wav")
    wavfile.write(source, 44100, signal.astype(numpy.float64))
    expected = lfilter([1.0, -1.0], [1.0, -0.9912], signal, axis=0)

    failed = False
    for block in ("256", "1", "77"):
        output = os.path.join(work, "out-%s.wav" % block)
        subprocess.run([linkhost, "render", source, "--dc-filter", "--frames", block,
                        "-o", output, "--quiet"], check=True)
        rate, rendered = wavfile.read(output)
        if rate != 44100 or rendered.shape != expected.shape:
            print("--frames %s: got %s at %d Hz, expected %s" %
                  (block, rendered.shape, rate, expected.shape))
            failed = True
            continue
        difference = numpy.max(numpy.abs(rendered - expected))
        print("--frames %s: largest difference from lfilter %.3g" % (block, difference))
        failed |= not difference <= TOLERANCE
    shutil.rmtree(work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
