#!/usr/bin/env python3
"""A short session of corvabel-ipc as the window's tests drive it: a command,
a malformed line and a command that sends an event, read back from standard
output. Run in every build, and so under the sanitizers too, where undefined
behaviour in the tool's own reading and writing stops it.

usage: ipc_session_check.py CORVABEL_IPC"""
import json
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    ipc = sys.argv[1]
    work = tempfile.mkdtemp(prefix="ipc-session-")
    failures = []
    try:
        os.makedirs(os.path.join(work, "home", ".aws"))
        with open(os.path.join(work, "home", ".aws", "config"), "w") as f:
            f.write("[default]\nregion = eu-west-1\n")
        env = {"HOME": os.path.join(work, "home"), "QOVA_APP_DATA_DIR": os.path.join(work, "data"),
               "PATH": "/usr/bin:/bin"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        # What the session checks is every read and write of the tool; what
        # detached tasks still hold when the process ends is not a fault of it.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        session = "\n".join([
            json.dumps({"cmd": "get_app_state", "args": {}, "id": 1}),
            '{"cmd":"get_app_state","id":2,',
            json.dumps({"cmd": "refresh_app_state", "args": {}, "id": 3}),
        ]) + "\n"
        run = subprocess.run([ipc], input=session, capture_output=True, text=True, env=env, timeout=120)
        if run.returncode != 0:
            failures.append(f"exit status {run.returncode}; standard error:\n{run.stderr}")
        lines = []
        for text in run.stdout.splitlines():
            try:
                lines.append(json.loads(text))
            except json.JSONDecodeError:
                failures.append(f"not JSON: {text!r}")
        replies = {line.get("id"): line for line in lines if "id" in line}
        state = replies.get(1, {})
        if not state.get("ok") or state.get("reply", {}).get("profiles", [{}])[0].get("name") != "default":
            failures.append(f"get_app_state: {state}")
        malformed = replies.get(2, {})
        if malformed.get("ok") is not False or not isinstance(malformed.get("error"), str):
            failures.append(f"malformed line: {malformed}")
        if not replies.get(3, {}).get("ok"):
            failures.append(f"refresh_app_state: {replies.get(3)}")
        events = [line for line in lines if line.get("event") == "app_state_updated"]
        if not events or not isinstance(events[-1].get("payload"), dict):
            failures.append(f"no app_state_updated event among {lines}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
