"""Log sinks that record what a driver module logs."""


class LogRecorder:
    """A sink taking (message, level)."""

    def __init__(self):
        self.calls = []

    def __call__(self, message, level):
        self.calls.append((message, level))

    @property
    def messages(self):
        return [message for message, _ in self.calls]


class MessageOnlyRecorder:
    """A sink that takes the message alone, as a plain `print`-like callback would."""

    def __init__(self):
        self.calls = []

    def __call__(self, message):
        self.calls.append(message)
