#!/usr/bin/env python3
"""Request runs from the window: 1,000 "dynamodb.get" operations through
corvabel-ipc's wexl_execute (AWS activity on: every call becomes a started
and a finished ledger event, plus progress events), against a boto3 loop of
the same 1,000 GetItem calls whose botocore event hooks write one JSON record
per call, both on the same local stub in the same run.

Usage: run.py CORVABEL_IPC [ROUNDS]   (e.g. build/app/corvabel-ipc)
Prints the operations per second of each side (min/median/max over the
rounds, sides alternated) and the per-round ratio ours/boto3 (min/median/max).
"""
import asyncio
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

COUNT = 1000
REPLY = json.dumps({"Item": {"pk": {"S": "k"}, "note": {"S": "value"}}}).encode()


RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.0\r\nx-amzn-RequestId: bench\r\n"
            b"Content-Length: " + str(len(REPLY)).encode() + b"\r\n\r\n" + REPLY)


async def serve_stub(reader, writer):
    """A keep-alive endpoint answering every request with one written-up-front GetItem reply."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            writer.write(RESPONSE)
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


def start_stub():
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    port = []

    async def main():
        server = await asyncio.start_server(serve_stub, "127.0.0.1", 0)
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        await server.serve_forever()

    threading.Thread(target=lambda: loop.run_until_complete(main()), daemon=True).start()
    ready.wait()
    return f"http://127.0.0.1:{port[0]}"


def tagged(text):
    return {"type": "string", "value": text}


def document(endpoint):
    ops = []
    for i in range(COUNT):
        ops.append({"kind": "dynamodb.get", "fields": {
            "name": tagged(f"g{i}"),
            "tableArn": tagged("arn:aws:dynamodb:us-east-1:123456789012:table/bench"),
            "keyValues": {"type": "map", "value": {"pk": tagged(f"k{i}")}}}})
    return {"version": "1.0", "name": "Bench", "defaults": {"endpointUrl": tagged(endpoint)}, "operations": ops}


class Ipc:
    def __init__(self, program, home):
        os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write("[default]\nregion = us-east-1\n")
        env = {"HOME": home, "QOVA_APP_DATA_DIR": os.path.join(home, "data"), "PATH": "/usr/bin:/bin"}
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.next = 1

    def call(self, cmd, request):
        rid = self.next
        self.next += 1
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": {"request": request}}) + "\n")
        self.proc.stdin.flush()
        events = 0
        for line in self.proc.stdout:
            if line.startswith('{"id":%d,' % rid):
                return json.loads(line), events
            events += 1
        raise RuntimeError("corvabel-ipc ended")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


class Ours:
    def __init__(self, program, endpoint, home):
        self.ipc = Ipc(program, home)
        self.collection = os.path.join(home, "requests", "Bench")
        self.ipc.call("wexl_create_collection", {"basePath": os.path.join(home, "requests"), "name": "Bench"})
        self.doc = document(endpoint)

    def round(self):
        prepared, _ = self.ipc.call("wexl_prepare", {"document": self.doc, "collectionPath": self.collection})
        pid = prepared["reply"]["preparationId"]
        started = time.perf_counter()
        answer, events = self.ipc.call("wexl_execute", {"preparationId": pid, "acknowledged": True})
        elapsed = time.perf_counter() - started
        assert answer["ok"] and answer["reply"]["status"] == "success", answer
        assert events >= 2 * COUNT, events
        return COUNT / elapsed

    def close(self):
        self.ipc.close()


def boto3_side(endpoint):
    import boto3
    from botocore.config import Config
    client = boto3.client("dynamodb", endpoint_url=endpoint, region_name="us-east-1",
                          aws_access_key_id="bench", aws_secret_access_key="bench",
                          config=Config(retries={"max_attempts": 1}))
    sink = io.StringIO()

    def before(params, context, **_):
        context["bench_started"] = time.time()
        sink.write(json.dumps({"phase": "running", "operation": "GetItem", "startedAt": context["bench_started"]}) + "\n")

    def after(http_response, parsed, context, **_):
        sink.write(json.dumps({"phase": "succeeded", "operation": "GetItem",
                               "requestId": parsed.get("ResponseMetadata", {}).get("RequestId"),
                               "httpStatus": http_response.status_code,
                               "durationMs": int((time.time() - context["bench_started"]) * 1000)}) + "\n")

    client.meta.events.register("before-call.dynamodb.GetItem", before)
    client.meta.events.register("after-call.dynamodb.GetItem", after)
    client.get_item(TableName="bench", Key={"pk": {"S": "warm"}})

    def one_round():
        started = time.perf_counter()
        items = [client.get_item(TableName="bench", Key={"pk": {"S": f"k{i}"}}).get("Item") for i in range(COUNT)]
        return len(items) / (time.perf_counter() - started)
    return one_round


def summary(rates):
    return f"{min(rates):.0f} / {statistics.median(rates):.0f} / {max(rates):.0f}"


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    endpoint = start_stub()
    ours_rates, boto_rates = [], []
    with tempfile.TemporaryDirectory() as home:
        ours = Ours(program, endpoint, home)
        boto = boto3_side(endpoint)
        # Sides alternate which goes first in each round.
        for round_ in range(rounds):
            if round_ % 2 == 0:
                ours_rates.append(ours.round())
                boto_rates.append(boto())
            else:
                boto_rates.append(boto())
                ours_rates.append(ours.round())
        ours.close()
    ratios = sorted(o / b for o, b in zip(ours_rates, boto_rates))
    print(f"wexl_execute ops/s (min/median/max): {summary(ours_rates)}")
    print(f"boto3 + hooks ops/s (min/median/max): {summary(boto_rates)}")
    print(f"ratio ours/boto3 per round (min/median/max): {ratios[0]:.2f} / {statistics.median(ratios):.2f} / "
          f"{ratios[-1]:.2f}x (goal >= 3x)")


if __name__ == "__main__":
    main()
