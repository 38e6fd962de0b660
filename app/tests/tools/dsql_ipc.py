"""corvabel-ipc driven a request line at a time by the DSQL checks: events and
replies are read by a thread into one queue. The checks put the folder of
probe_checks on sys.path before importing this."""
import json
import queue
import subprocess
import sys
import threading
import time

from probe_checks import failures

IPC = sys.argv[1]
WAIT = 60


class Ipc:
    """corvabel-ipc reading requests a line; events and replies are read by a
    thread into one queue."""

    def __init__(self, env, ipc=None):
        self.proc = subprocess.Popen([ipc or IPC], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, env=env)
        self.lines = queue.Queue()
        self.seen = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except json.JSONDecodeError:
                failures.append(f"not JSON: {line!r}")

    def send(self, cmd, request):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"cmd": cmd, "args": {"request": request}, "id": self.next_id}) + "\n")
        self.proc.stdin.flush()
        return self.next_id

    def until(self, done, what):
        """Reads lines until one satisfies `done`; every line is kept in `seen`."""
        deadline = time.monotonic() + WAIT
        for line in self.seen:
            if done(line):
                return line
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            self.seen.append(line)
            if done(line):
                return line
        failures.append(f"timed out waiting for {what}")
        return None

    def call(self, cmd, request):
        ident = self.send(cmd, request)
        line = self.until(lambda l: l.get("id") == ident, cmd)
        return line or {}

    def final(self, run_id):
        line = self.until(lambda l: l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == run_id
                          and l["payload"]["run"]["state"] != "running", f"the end of run {run_id}")
        return line["payload"]["run"] if line else {}

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
