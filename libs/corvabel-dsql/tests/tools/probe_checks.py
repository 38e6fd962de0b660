"""What the dsql-probe check scripts share: a list of failures that checks
append to, the comparison that fills it, the test server's connection.env,
and the report at the end."""
import os
import sys

failures = []


def check(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def read_env(folder):
    """The KEY=value lines of a pg-test-server folder's connection.env."""
    values = {}
    with open(os.path.join(folder, "connection.env")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def report(passed_text=None):
    """Prints every failure (or `passed_text` when none) and returns the exit status."""
    for failure in failures:
        print("FAIL", failure)
    if not failures and passed_text:
        print(passed_text)
    return 1 if failures else 0
