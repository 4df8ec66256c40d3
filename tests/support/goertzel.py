"""The share of one frequency in a signal, as the streaming tests and benchmarks judge a decoded tone.

  from goertzel import tone_share, median_tone_share
"""
import math


def tone_share(samples, freq, rate=8000):
    """Power at one frequency (Goertzel) relative to the total; a pure sine at that frequency gives 1."""
    if not samples:
        return 0
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = total = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
        total += x * x
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return power / (total * len(samples) / 2) if total else 0


def median_tone_share(samples, freq, rate=8000):
    """tone_share in windows of a quarter second, the median over them (0 for less than one window).

    A stream fed on a busy machine may lose a moment (a chunk dropped on the way leaves a hole or a step
    in the phase), which spoils the window it falls in, where one share over the whole would read the
    tone low as a whole."""
    window = int(rate / 4)
    shares = sorted(tone_share(samples[i:i + window], freq, rate)
                    for i in range(0, len(samples) - window + 1, window))
    return shares[len(shares) // 2] if shares else 0
