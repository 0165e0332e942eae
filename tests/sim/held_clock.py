"""A `time` module for a driver whose peer answers from another thread (over a
real bus or socket): while the driver waits for an answer, its clock stands
still, so no deadline passes however slowly that thread runs on a loaded
machine. A test then depends on what the peer answers, never on how soon.

Time passes in two ways only:
- `leave_unanswered()`, said by the peer when it drops a request that the
  driver waits for: the deadline of that wait passes. The peer may drop the
  request before the driver has read the clock to start its wait, or after;
  the first reading after the drop still gives the old time and the second is
  past any deadline, and a wait reads the clock at least twice (its start and
  a check), so the pass falls on that request's own wait either way;
- `sleep()`, which really sleeps and moves the clock on by as much.

A wait that nothing ends (a driver that misses an answer) would stand still
for ever: once the clock has stood still with no word from the peer
(`heard_from_peer()`) for `give_up_after` real seconds, it passes every
deadline, so such a test fails instead of hanging the run."""

import threading
import time

PAST_ANY_DEADLINE = 1.0e6  # seconds the clock jumps: longer than any time-out a test gives


class HeldClock:
    def __init__(self, give_up_after=60.0):
        self.give_up_after = give_up_after
        self.sleeps = []
        self._now = 0.0
        self._readings_before_pass = None  # None: no pass owed
        self._quiet_since = time.monotonic()
        self._lock = threading.Lock()  # the peer's thread and the driver's share it

    def monotonic(self):
        with self._lock:
            if self._readings_before_pass is not None:
                if self._readings_before_pass == 0:
                    self._jump()
                else:
                    self._readings_before_pass -= 1
            elif time.monotonic() - self._quiet_since > self.give_up_after:
                self._jump()
            return self._now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        time.sleep(seconds)
        with self._lock:
            self._now += seconds
            self._quiet_since = time.monotonic()

    def leave_unanswered(self):
        with self._lock:
            self._readings_before_pass = 1

    def heard_from_peer(self):
        with self._lock:
            self._quiet_since = time.monotonic()

    def _jump(self):
        self._now += PAST_ANY_DEADLINE
        self._readings_before_pass = None
        self._quiet_since = time.monotonic()
