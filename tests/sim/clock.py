"""A fake `time` module: tests install it as a driver module's `time` attribute,
so time-outs and pauses pass instantly and can be asserted."""


import math


class FakeClock:
    def __init__(self, start=0.0):
        self.now = float(start)
        self.sleeps = []

    def monotonic(self):
        return self.now

    def time(self):
        return self.now

    def perf_counter(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.advance(seconds)

    def advance(self, seconds):
        # A real wait always moves the clock on, however short it is; a plain
        # addition of a tiny wait to a large reading would not.
        if seconds > 0:
            self.now = max(self.now + seconds, math.nextafter(self.now, math.inf))
