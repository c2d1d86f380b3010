"""Checks of a program test: each printed as it is made, the failures counted for the exit code."""
import time


class Check:
    failures = 0

    @staticmethod
    def that(condition, text):
        print(("ok   " if condition else "FAIL ") + text, flush=True)
        if not condition:
            Check.failures += 1
        return condition


def until(condition, timeout, step=0.05):
    """The first true value of `condition` within `timeout` seconds, else its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()
