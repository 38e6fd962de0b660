#!/usr/bin/env python3
"""Environment listings with secret variables, through corvabel-ipc with a
keyring that answers (gnome-keyring on a private D-Bus session,
scripts/secret-service-session), in interleaved pairs of the same run.

1. wexl_environments of a shared collection whose environment holds 5,000
   secret variables (the keyring holding the values of 20 of them, as a
   clone holds only those saved on this machine), against the same listing
   of the same 5,000 variables not marked secret: the same files and the
   same reply, the secret store's part alone differing. Goal: under 1 s.
2. wexl_prepare of another collection (one secret variable, in the keyring)
   sent right behind a listing of a collection with two environment files of
   60,000 secret variables, against the same wexl_prepare sent alone. Goal:
   as fast as alone (ratio about 1).
3. The quit (end of input) while such a listing runs: time until the
   process has ended. Goal: under 2 s.

Usage: run.py CORVABEL_IPC [PAIRS]   (e.g. build/app/corvabel-ipc; PAIRS 5 by default)
Prints each side's times and the per-pair ratio, min / median / max; the
side going first alternates from pair to pair."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SESSION = os.path.join(ROOT, "scripts", "secret-service-session")
SECRETS = 5000
IN_KEYRING = 20
HUGE = 60000
MARKER = 'version = "1.0"\ntype = "corvabel-collection"\ncreated = "2024-01-02T03:04:05.123456789Z"\n'


def variable(name, value, secret):
    return {"name": name, "value": value, "enabled": True, "isSecret": secret}


class Ipc:
    def __init__(self, program, home, bus):
        env = {"HOME": home, "QOVA_APP_DATA_DIR": os.path.join(home, "data"), "PATH": "/usr/bin:/bin",
               "DBUS_SESSION_BUS_ADDRESS": bus}
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.next = 1

    def send(self, cmd, args):
        rid = self.next
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args}) + "\n")
        self.proc.stdin.flush()
        return rid

    def until(self, rid):
        prefix = '{"id":%d,' % rid
        for line in self.proc.stdout:
            if line.startswith(prefix):
                return json.loads(line)
        raise RuntimeError("corvabel-ipc ended")

    def call(self, cmd, args):
        answer = self.until(self.send(cmd, args))
        assert answer["ok"], answer
        return answer["reply"]

    def close(self):
        started = time.perf_counter()
        self.proc.stdin.close()
        for _ in self.proc.stdout:
            pass
        self.proc.wait(timeout=120)
        return time.perf_counter() - started


def collection(base, name):
    folder = os.path.join(base, name)
    os.makedirs(os.path.join(folder, "environments"), exist_ok=True)
    with open(os.path.join(folder, "collection.wexl"), "w", encoding="utf-8") as f:
        f.write(MARKER)
    return folder


def write_environment(folder, name, variables):
    # Compact, as a hand-written or generated file may be (a pretty one of
    # 60,000 variables would pass the 4 MiB a collection reads from a file).
    with open(os.path.join(folder, "environments", name + ".json"), "w", encoding="utf-8") as f:
        json.dump(variables, f, separators=(",", ":"))


def preparation(folder):
    tagged = lambda text: {"type": "string", "value": text}
    document = {"version": "1.0", "name": "Run", "defaults": {}, "operations": [{
        "kind": "dynamodb.describeTable",
        "fields": {"name": tagged("Describe"), "region": tagged("us-east-1"),
                   "tableArn": tagged("arn:aws:dynamodb:us-east-1:123456789012:table/${token}")}}]}
    return {"request": {"document": document, "collectionPath": folder, "collectionEnvironment": "dev"}}


def timed(work):
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def summary(values, unit, scale=1.0):
    values = sorted(v * scale for v in values)
    return f"{values[0]:.3f} / {statistics.median(values):.3f} / {values[-1]:.3f} {unit}"


def main():
    program = os.path.abspath(sys.argv[1])
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="corvabel-secrets-bench-")
    state = os.path.join(work, "keyring")
    try:
        subprocess.run([SESSION, "start", state], check=True, capture_output=True)
        values = {}
        with open(os.path.join(state, "session.env")) as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                values[key] = value
        bus = values.get("DBUS_SESSION_BUS_ADDRESS")
        if not bus:
            sys.exit("no Secret Service could be started (gnome-keyring-daemon and dbus-daemon are needed)")
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".aws"))
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write("[default]\nregion = us-east-1\n")
        base = os.path.join(home, "requests")
        shared = collection(base, "Shared")
        plain = collection(base, "Plain")
        huge = collection(base, "Huge")
        small = collection(base, "Small")

        ipc = Ipc(program, home, bus)
        # The values saved on this machine go to the keyring; the clone's
        # file then names 5,000 secret variables.
        ipc.call("wexl_save_environment", {"request": {"path": shared, "name": "dev", "variables": [
            variable(f"SECRET_{i:05d}", f"value-{i}", True) for i in range(IN_KEYRING)]}})
        write_environment(shared, "dev", [variable(f"SECRET_{i:05d}", "", True) for i in range(SECRETS)])
        write_environment(plain, "dev", [variable(f"SECRET_{i:05d}", "", False) for i in range(SECRETS)])
        for name in ("dev", "prod"):
            write_environment(huge, name, [variable(f"SECRET_{i:05d}", "", True) for i in range(HUGE)])
        ipc.call("wexl_save_environment", {"request": {"path": small, "name": "dev", "variables": [
            variable("token", "orders", True), variable("region", "us-east-1", False)]}})

        listed = ipc.call("wexl_environments", {"request": {"path": shared}})
        found = sum(1 for v in listed["dev"]["variables"] if v["value"])
        assert len(listed["dev"]["variables"]) == SECRETS and found == IN_KEYRING, found

        def list_shared():
            ipc.call("wexl_environments", {"request": {"path": shared}})

        def list_plain():
            ipc.call("wexl_environments", {"request": {"path": plain}})

        def prepare_alone():
            reply = ipc.call("wexl_prepare", preparation(small))
            assert reply["preparationId"], reply

        behind = []

        def prepare_behind_listing():
            listing = ipc.send("wexl_environments", {"request": {"path": huge}})
            started = time.perf_counter()
            rid = ipc.send("wexl_prepare", preparation(small))
            waiting = {'{"id":%d,' % listing, '{"id":%d,' % rid}
            # The two replies in whichever order they come.
            for line in ipc.proc.stdout:
                prefix = line[:line.find(",") + 1]
                if prefix not in waiting:
                    continue
                waiting.discard(prefix)
                if prefix == '{"id":%d,' % rid:
                    behind.append(time.perf_counter() - started)
                    assert json.loads(line)["reply"]["preparationId"], line[:300]
                if not waiting:
                    break

        secret_times, plain_times, listing_ratios = [], [], []
        alone_times, behind_ratios = [], []
        for pair in range(pairs):
            sides = [("secret", list_shared), ("plain", list_plain)]
            if pair % 2:
                sides.reverse()
            got = {name: timed(side) for name, side in sides}
            secret_times.append(got["secret"])
            plain_times.append(got["plain"])
            listing_ratios.append(got["secret"] / got["plain"])

            sides = [("alone", prepare_alone), ("behind", prepare_behind_listing)]
            if pair % 2:
                sides.reverse()
            got = {name: timed(side) for name, side in sides}
            alone_times.append(got["alone"])
            behind_ratios.append(behind[-1] / got["alone"])
        ipc.close()

        # The quit while the listing of 120,000 secret variables runs.
        quits = []
        for _ in range(pairs):
            session = Ipc(program, home, bus)
            session.call("get_app_state", {})
            session.send("wexl_environments", {"request": {"path": huge}})
            quits.append(session.close())

        print(f"listing, {SECRETS} secret variables ({IN_KEYRING} in the keyring): "
              f"{summary(secret_times, 's')}")
        print(f"listing, the same {SECRETS} variables not secret:              {summary(plain_times, 's')}")
        print(f"  ratio secret/plain per pair:                           {summary(listing_ratios, '')}")
        print(f"wexl_prepare alone:                                      {summary(alone_times, 'ms', 1e3)}")
        print(f"wexl_prepare behind a listing of {2 * HUGE} secret variables: {summary(behind, 'ms', 1e3)}")
        print(f"  ratio behind/alone per pair:                           {summary(behind_ratios, '')}")
        print(f"quit during that listing, until the process ended:       {summary(quits, 's')}")
    finally:
        subprocess.run([SESSION, "stop", state], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
