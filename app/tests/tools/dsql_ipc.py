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

    def window_run(self, run_id):
        """The run as the window holds it after the updates seen so far: a
        whole update replaces it, a partial one replaces the statements it
        carries, their notices from "noticesFrom" on added to those held."""
        run = None
        for line in self.seen:
            if line.get("event") != "dsql_run_updated" or line["payload"]["run"]["runId"] != run_id:
                continue
            update = line["payload"]["run"]
            if not line["payload"].get("partial") or run is None:
                run = update
                continue
            statements = list(run["statements"])
            for statement in update["statements"]:
                statement = dict(statement)
                index = statement["span"]["index"]
                start = statement.pop("noticesFrom", None)
                if start is not None:
                    statement["notices"] = statements[index]["notices"][:start] + statement["notices"]
                statements[index] = statement
            run = dict(update, statements=statements)
        return run or {}

    def final(self, run_id):
        """The run as the window holds it once its final update came."""
        line = self.until(lambda l: l.get("event") == "dsql_run_updated" and l["payload"]["run"]["runId"] == run_id
                          and l["payload"]["run"]["state"] != "running", f"the end of run {run_id}")
        return self.window_run(run_id) if line else {}

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
