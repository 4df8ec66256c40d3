"""The share of one frequency in a signal, as the streaming tests and benchmarks judge a decoded tone.

  from goertzel import tone_share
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
