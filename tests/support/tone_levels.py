#!/usr/bin/env python3
"""Prints the amplitude of given frequencies in an audio file (decoded by ffmpeg), one per line.

    tone_levels.py FILE FREQ [FREQ...]

The file is decoded to mono 44100 Hz 16-bit samples; the amplitude of each frequency is measured with the
Goertzel algorithm in windows of 0.1 s, and the median over the windows is printed (a sine of amplitude A
gives about A; a short gap or a silent start does not move the median).
"""
import array
import math
import subprocess
import sys


WINDOW = 4410


def decode(path):
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-ar", "44100", "-f", "s16le", "-"],
        check=True, stdout=subprocess.PIPE).stdout
    samples = array.array("h")
    samples.frombytes(raw)
    return [x / 32768.0 for x in samples]


def amplitude(samples, freq, rate=44100):
    n = len(samples)
    if n == 0:
        return 0.0
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / n


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    samples = decode(sys.argv[1])
    windows = [samples[i:i + WINDOW] for i in range(0, len(samples) - WINDOW + 1, WINDOW)]
    for f in sys.argv[2:]:
        levels = sorted(amplitude(w, float(f)) for w in windows)
        print(f"{levels[len(levels) // 2] if levels else 0.0:.4f}")


if __name__ == "__main__":
    main()
