"""Whole request runs through wexl-run: against moto (read from
$CORVABEL_MOTO_STATE_DIR/endpoint) with boto3 checking the table, and against
a loopback listener that accepts connections and never answers.

Usage: wexl_run_moto.py WEXL_RUN
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import boto3

REGION = "us-east-1"
ACCOUNT = "123456789012"
SECRET = "tok-" + uuid.uuid4().hex
failures = 0


def check(name, got, want):
    global failures
    if got != want:
        failures += 1
        print(f"{name}: differs\n  got  {got!r}\n  want {want!r}", file=sys.stderr)


def arn_of(table):
    return f"arn:aws:dynamodb:{REGION}:{ACCOUNT}:table/{table}"


class Runner:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.collection = os.path.join(work, "collection")
        self.app_data = os.path.join(work, "app-data")
        os.mkdir(self.collection)
        os.mkdir(self.app_data)
        open(os.path.join(self.collection, "collection.wexl"), "w").close()

    def run(self, stem, text, *extra, inputs=None):
        path = os.path.join(self.collection, stem + ".wexl")
        with open(path, "w") as f:
            f.write(f'version = "1.0"\nname = "{stem}"\n' + text)
        args = [self.binary, "--collection", self.collection, "--app-data", self.app_data]
        if inputs is not None:
            args += ["--inputs", json.dumps(inputs)]
        args += list(extra) + [path]
        started = time.monotonic()
        done = subprocess.run(args, capture_output=True, text=True, timeout=120)
        elapsed = time.monotonic() - started
        if done.returncode not in (0, 1):
            raise SystemExit(f"wexl-run failed ({done.returncode}): {done.stderr}")
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        return done.stdout, lines, elapsed


def outcomes(lines):
    return {o["name"]: o for o in lines[-1]["result"]["outcomes"]}


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind == "integer":
        return int(content)
    if kind == "null":
        return None
    if kind == "list":
        return [plain(v) for v in content]
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    return content


def document(endpoint, table, on_error):
    arn = arn_of(table)
    puts = ", ".join(f'{{ pk = "p", sk = {{ N = "{i}" }}, note = "${{token}}" }}' for i in range(30))
    return f"""
[variables]
table = "{arn}"

[defaults]
endpointUrl = "{endpoint}"

[[dynamodb.createTable]]
name = "Create"
tableArn = "${{table}}"
partitionKey = {{ name = "pk", type = "S" }}
sortKey = {{ name = "sk", type = "N" }}

[[dynamodb.batchWrite]]
name = "Seed"
tableArn = "${{table}}"
dependsOn = "Create"
puts = [{puts}]

[[dynamodb.query]]
name = "Read"
tableArn = "${{table}}"
dependsOn = "Seed"
keyConditionExpression = "pk = :p"
expressionAttributeValues = {{ ":p" = "p" }}

[[dynamodb.transactWrite]]
name = "Move"
tableArn = "${{table}}"
dependsOn = "Read"
onError = "{on_error}"
actions = [
  {{ action = "put", item = {{ pk = "q", sk = {{ N = "1" }} }} }},
  {{ action = "condition-check", keyValues = {{ pk = "missing", sk = {{ N = "0" }} }}, conditionExpression = "attribute_exists(pk)" }},
]

[[dynamodb.get]]
name = "After"
tableArn = "${{table}}"
dependsOn = "Move"
keyValues = {{ pk = "q", sk = {{ N = "1" }} }}

[[dynamodb.describeTable]]
name = "Describe"
tableArn = "${{table}}"
dependsOn = "Read"
"""


def full_run(runner, endpoint, ddb):
    table = "wexl-run-" + uuid.uuid4().hex[:8]
    inputs = {"token": {"value": {"type": "string", "value": SECRET}, "secret": True}}
    out, lines, _ = runner.run("full", document(endpoint, table, "continue"), inputs=inputs)
    result = lines[-1]["result"]
    by_name = outcomes(lines)
    check("status", result["status"], "partial")
    check("run error", result["error"], None)
    check("order", [o["name"] for o in result["outcomes"]], ["Create", "Seed", "Read", "Move", "After", "Describe"])
    check("statuses", [o["status"] for o in result["outcomes"]],
          ["success", "success", "success", "failed", "skipped", "success"])
    check("skipped get", {k: by_name["After"].get(k) for k in ("status", "skipReason")},
          {"status": "skipped", "skipReason": "dependency-failed"})
    check("skipped get keys", sorted(by_name["After"]), ["name", "skipReason", "status", "type"])
    error = by_name["Move"].get("error") or {}
    check("transaction code", error.get("code"), "TransactionCanceledException")
    check("transaction reasons", [r["code"] for r in (error.get("details") or {}).get("cancellationReasons", [])],
          ["None", "ConditionalCheckFailed"])
    read = plain(by_name["Read"]["result"])
    check("query count", read["count"], 30)
    check("seed counts", {k: plain(by_name["Seed"]["result"])[k] for k in ("putCount", "unprocessedCount")},
          {"putCount": 30, "unprocessedCount": 0})
    check("redacted in results", {i["note"] for i in read["items"]}, {"[REDACTED]"})
    check("secret nowhere", SECRET in out, False)
    check("destructive marks", [by_name[n].get("destructive") for n in ("Create", "Seed", "Read", "Move")],
          [False, True, False, True])
    check("endpoint", by_name["Read"].get("endpoint"), endpoint)
    stored = ddb.query(TableName=table, KeyConditionExpression="pk = :p",
                       ExpressionAttributeValues={":p": {"S": "p"}})["Items"]
    check("boto3 sees the secret stored", {i["note"]["S"] for i in stored}, {SECRET})
    phases = [line["progress"]["phase"] for line in lines if "progress" in line]
    rank = {"validating": 0, "running": 1, "finished": 2}
    check("phases never go back", phases == sorted(phases, key=rank.get), True)
    check("last progress", (phases[-1], lines[-2]["progress"]["completed"], lines[-2]["progress"]["total"]),
          ("finished", 6, 6))

    # The same first failure under "stop": every later operation stopped.
    table = "wexl-run-" + uuid.uuid4().hex[:8]
    _, lines, _ = runner.run("stop", document(endpoint, table, "stop"), inputs=inputs)
    result = lines[-1]["result"]
    check("stop status", result["status"], "failed")
    check("stop error", (result["error"] or {}).get("code"), "TransactionCanceledException")
    check("stop later", [(o["name"], o.get("skipReason")) for o in result["outcomes"][4:]],
          [("After", "stopped"), ("Describe", "stopped")])


def conditional_puts(runner, endpoint, ddb):
    table = "wexl-put-" + uuid.uuid4().hex[:8]
    ddb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "id", "KeyType": "HASH"},
                                {"AttributeName": "at", "KeyType": "RANGE"}],
                     AttributeDefinitions=[{"AttributeName": "id", "AttributeType": "S"},
                                           {"AttributeName": "at", "AttributeType": "N"}])
    text = f"""
[defaults]
endpointUrl = "{endpoint}"
"""
    cases = [("Partition", "attribute_not_exists(#pk)", "id", False),
             ("Sort", "attribute_not_exists(#pk)", "at", True),
             ("Spaced", "attribute_not_exists( id )", None, True),
             ("Joined", "attribute_not_exists(id) AND attribute_not_exists(x)", None, True)]
    for i, (name, condition, alias, _) in enumerate(cases):
        names = f'expressionAttributeNames = {{ "#pk" = "{alias}" }}\n' if alias else ""
        text += f"""
[[dynamodb.put]]
name = "{name}"
tableArn = "{arn_of(table)}"
item = {{ id = "c{i}", at = {{ N = "1" }} }}
conditionExpression = "{condition}"
{names}"""
    _, lines, _ = runner.run("puts", text)
    by_name = outcomes(lines)
    for name, _, _, destructive in cases:
        check(f"put {name} destructive", by_name[name].get("destructive"), destructive)
    check("puts succeed", [by_name[n]["status"] for n, *_ in cases], ["success"] * len(cases))


def other_libraries(runner, endpoint, ddb):
    """Export, import and Athena operations run through the executor into their own libraries."""
    source, copy = "wexl-lib-" + uuid.uuid4().hex[:8], "wexl-lib-copy-" + uuid.uuid4().hex[:8]
    for table in (source, copy):
        ddb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                         KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                         AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    for key in ("a", "b", "c"):
        ddb.put_item(TableName=source, Item={"pk": {"S": key}, "n": {"N": "1.50"}})
    text = f"""
[defaults]
endpointUrl = "{endpoint}"

[[dynamodb.export]]
name = "Export"
tableArn = "{arn_of(source)}"
target = {{ type = "file", format = "jsonl", path = "exported.jsonl" }}

[[dynamodb.import]]
name = "Import"
tableArn = "{arn_of(copy)}"
source = {{ type = "inline", items = [ {{ pk = "x" }}, {{ pk = "y", n = 2 }} ] }}

[[athena.listDatabases]]
name = "Databases"
region = "{REGION}"
"""
    # Athena has no fixed local credentials: a profile with test keys.
    aws_dir = os.path.join(runner.work, "aws")
    os.mkdir(aws_dir)
    with open(os.path.join(aws_dir, "credentials"), "w") as f:
        f.write("[default]\naws_access_key_id = testing\naws_secret_access_key = testing\n")
    with open(os.path.join(aws_dir, "config"), "w") as f:
        f.write(f"[default]\nregion = {REGION}\n")
    os.environ["AWS_SHARED_CREDENTIALS_FILE"] = os.path.join(aws_dir, "credentials")
    os.environ["AWS_CONFIG_FILE"] = os.path.join(aws_dir, "config")
    _, lines, _ = runner.run("libraries", text)
    by_name = outcomes(lines)
    check("library statuses", {n: (o["status"], (o.get("error") or {}).get("message")) for n, o in by_name.items()},
          {"Export": ("success", None), "Import": ("success", None), "Databases": ("success", None)})
    exported = os.path.join(runner.collection, "exported.jsonl")
    with open(exported) as f:
        rows = sorted(json.loads(line)["pk"] for line in f)
    check("exported rows", rows, ["a", "b", "c"])
    check("export count", plain(by_name["Export"]["result"]).get("exportedCount"), 3)
    check("imported", plain(by_name["Import"]["result"]).get("importedCount"), 2)
    copied = sorted(i["pk"]["S"] for i in ddb.scan(TableName=copy)["Items"])
    check("boto3 sees the import", copied, ["x", "y"])
    databases = plain(by_name["Databases"]["result"])
    check("athena databases", "default" in [d["name"] for d in databases.get("databases", [])], True)


def secrets_inside_texts(runner, endpoint, ddb):
    """A secret inside a longer text of a result: a table name in an ARN, a part of an attribute."""
    inputs = {"token": {"value": {"type": "string", "value": SECRET}, "secret": True}}
    arn = arn_of("${token}")
    out, lines, _ = runner.run("inside", f"""
[defaults]
endpointUrl = "{endpoint}"

[[dynamodb.createTable]]
name = "Create"
tableArn = "{arn}"
partitionKey = {{ name = "pk", type = "S" }}

[[dynamodb.put]]
name = "Put"
tableArn = "{arn}"
dependsOn = "Create"
item = {{ pk = "k", note = "token=${{token}};", tags = {{ SS = ["a", "x${{token}}"] }} }}

[[dynamodb.get]]
name = "Get"
tableArn = "{arn}"
dependsOn = "Put"
keyValues = {{ pk = "k" }}

[[dynamodb.describeTable]]
name = "Describe"
tableArn = "{arn}"
dependsOn = "Get"
""", inputs=inputs)
    by_name = outcomes(lines)
    check("inside statuses", [o["status"] for o in lines[-1]["result"]["outcomes"]], ["success"] * 4)
    check("inside secret nowhere", SECRET in out, False)
    hidden = arn_of("[REDACTED]")
    check("created arn", plain(by_name["Create"]["result"]).get("tableArn"), hidden)
    check("described arn", plain(by_name["Describe"]["result"])["table"].get("arn"), hidden)
    item = plain(by_name["Get"]["result"]).get("item") or {}
    check("item read back", (item.get("note"), sorted(item.get("tags") or [])), ("token=[REDACTED];", ["a", "x[REDACTED]"]))
    stored = ddb.get_item(TableName=SECRET, Key={"pk": {"S": "k"}})["Item"]
    check("boto3 sees the text stored", stored["note"]["S"], f"token={SECRET};")


class EchoingEndpoint:
    """Answers every request with a DynamoDB refusal quoting the request's headers and body."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                echoed = "".join(f"{k}: {v}\r\n" for k, v in self.headers.items()) + "\r\n" + body
                data = json.dumps({"__type": "com.amazon.coral.validate#ValidationException",
                                   "message": "Rejected: " + echoed}).encode()
                self.send_response(400)
                self.send_header("Content-Type", "application/x-amz-json-1.0")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def escaped_secrets_echoed(runner):
    """Secrets holding a quote or a backslash come back JSON-escaped inside an echoing endpoint's refusal."""
    echo = EchoingEndpoint()
    quote_tag, backslash_tag = uuid.uuid4().hex, uuid.uuid4().hex
    inputs = {"quote": {"value": {"type": "string", "value": 'QuoteOnly"' + quote_tag}, "secret": True},
              "backslash": {"value": {"type": "string", "value": "BackslashOnly\\" + backslash_tag}, "secret": True}}
    out, lines, _ = runner.run("echoed", f"""
[[dynamodb.put]]
name = "Echoed"
endpointUrl = "{echo.url}"
tableArn = "{arn_of('echoed')}"
item = {{ pk = "${{quote}}", note = "${{backslash}}" }}
""", inputs=inputs)
    echo.server.shutdown()
    error = lines[-1]["result"]["outcomes"][0].get("error") or {}
    aws = error.get("awsError") or {}
    texts = {"error.message": error.get("message"), "awsError.message": aws.get("message"),
             "awsError.userMessage": aws.get("userMessage"), "errorChain[0]": (aws.get("errorChain") or [""])[0]}
    check("the echo arrived", all("Rejected: " in (t or "") for t in texts.values()), True)
    for name, text in texts.items():
        check(f"{name} hides the secrets", (quote_tag in text, backslash_tag in text), (False, False))
    check("escaped secrets nowhere", (quote_tag in out, backslash_tag in out), (False, False))


class SilentListener:
    """Accepts connections and reads them, never answering."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)


class CountingProxy:
    """Forwards connections to moto and counts them."""

    def __init__(self, endpoint):
        host, port = endpoint.split("://", 1)[1].rstrip("/").rsplit(":", 1)
        self.target = (host, int(port))
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            upstream = socket.create_connection(self.target)
            for a, b in ((conn, upstream), (upstream, conn)):
                threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def pipe(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def forward_reference(runner, endpoint, ddb):
    """A result read before its operation runs is refused before anything is sent; one read after it runs."""
    proxy = CountingProxy(endpoint)
    table = arn_of("wexl-forward-" + uuid.uuid4().hex[:8])
    out, lines, _ = runner.run("forward", f"""
[defaults]
endpointUrl = "http://127.0.0.1:{proxy.port}"

[[dynamodb.put]]
name = "Seed"
tableArn = "{table}"
item = {{ pk = "first" }}

[[dynamodb.update]]
name = "Write Next"
tableArn = "{table}"
keyValues = {{ pk = "${{read.item.next}}" }}
setExpression = "seen = :t"
expressionAttributeValues = {{ ":t" = true }}

[[dynamodb.get]]
name = "Read"
tableArn = "{table}"
dependsOn = "Seed"
keyValues = {{ pk = "first" }}
""")
    diagnostics = lines[-1].get("diagnostics") or []
    check("forward reference refused",
          [(d.get("code"), d.get("operation"), d.get("field"), d.get("message")) for d in diagnostics],
          [("WEXL_UNRESOLVED_TEMPLATE", "Write Next", "keyValues",
            "Expression reads the result of 'Read', an operation that runs after this one; move it above this one or "
            "add it to dependsOn")])
    check("forward reference sends nothing", proxy.connections, 0)

    # An earlier operation has run, dependency or not: its result is there.
    name = "wexl-earlier-" + uuid.uuid4().hex[:8]
    ddb.create_table(TableName=name, BillingMode="PAY_PER_REQUEST",
                     KeySchema=[{"AttributeName": "pk", "KeyType": "HASH"}],
                     AttributeDefinitions=[{"AttributeName": "pk", "AttributeType": "S"}])
    _, lines, _ = runner.run("earlier", f"""
[defaults]
endpointUrl = "{endpoint}"

[[dynamodb.describeTable]]
name = "load"
tableArn = "{arn_of(name)}"

[[dynamodb.put]]
name = "Q"
tableArn = "${{load.table.arn}}"
item = {{ pk = "seen" }}
""")
    check("earlier result read", ([o["status"] for o in lines[-1]["result"]["outcomes"]],
                                  "Item" in ddb.get_item(TableName=name, Key={"pk": {"S": "seen"}})), (["success"] * 2, True))


def silent_runs(runner):
    listener = SilentListener()
    endpoint = f"http://127.0.0.1:{listener.port}"
    text = f"""
[[dynamodb.get]]
name = "Hang"
endpointUrl = "{endpoint}"
tableArn = "{arn_of('silent')}"
keyValues = {{ pk = "a" }}
"""
    _, lines, elapsed = runner.run("cancelled", text, "--cancel-after-ms", "300")
    result = lines[-1]["result"]
    check("cancelled run", (result["status"], (result["error"] or {}).get("code")), ("failed", "WEXL_CANCELLED"))
    check("cancelled operation", (result["outcomes"][0]["error"] or {}).get("code"), "WEXL_CANCELLED")
    check("cancelled within 3 s", elapsed < 3, True)
    check("cancelled last progress", lines[-2]["progress"]["phase"], "finished")

    _, lines, _ = runner.run("timed", text + "timeoutMs = 500\n")
    result = lines[-1]["result"]
    check("timed out operation", (result["outcomes"][0]["error"] or {}).get("code"), "WEXL_TIMEOUT")
    check("timed out run", (result["status"], result["error"]), ("partial", None))

    # Cancelling only the running operation: the run goes on.
    _, lines, _ = runner.run("opcancel", text + f"""
[[dynamodb.get]]
name = "Second"
endpointUrl = "{endpoint}"
tableArn = "{arn_of('silent')}"
keyValues = {{ pk = "b" }}
timeoutMs = 200
""", "--cancel-operation-after-ms", "300")
    result = lines[-1]["result"]
    check("operation cancel", [(o["name"], (o.get("error") or {}).get("code")) for o in result["outcomes"]],
          [("Hang", "WEXL_CANCELLED"), ("Second", "WEXL_TIMEOUT")])
    check("operation cancel run", result["error"], None)

    _, lines, _ = runner.run("nodsql", f"""
[[dynamodb.get]]
name = "First"
endpointUrl = "{endpoint}"
tableArn = "{arn_of('silent')}"
keyValues = {{ pk = "a" }}

[[dsql.query]]
name = "Users"
clusterArn = "arn:aws:dsql:eu-west-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz"
databaseRole = "admin"
sql = "SELECT 1"
""")
    result = lines[-1]["result"] if "result" in lines[-1] else lines[-1]
    check("no dsql handler", (result.get("status"), result.get("outcomes"), (result.get("error") or {}).get("code"),
                              (result.get("error") or {}).get("message")),
          ("failed", [], "WEXL_UNSUPPORTED_OPERATION", "dsql.query is not supported by this runner"))


def main():
    binary = sys.argv[1]
    endpoint = open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")).read().strip()
    ddb = boto3.client("dynamodb", endpoint_url=endpoint, region_name=REGION,
                       aws_access_key_id="testing", aws_secret_access_key="testing")
    with tempfile.TemporaryDirectory(prefix="wexl-run-") as work:
        runner = Runner(binary, work)
        full_run(runner, endpoint, ddb)
        conditional_puts(runner, endpoint, ddb)
        other_libraries(runner, endpoint, ddb)
        secrets_inside_texts(runner, endpoint, ddb)
        escaped_secrets_echoed(runner)
        forward_reference(runner, endpoint, ddb)
        silent_runs(runner)
    if failures:
        print(f"{failures} check(s) failed", file=sys.stderr)
        sys.exit(1)
    print("wexl-run checks passed")


if __name__ == "__main__":
    main()
