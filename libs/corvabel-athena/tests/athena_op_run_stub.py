#!/usr/bin/env python3
"""athena-op run against a scripted Athena endpoint: the page sizes asked
near the cap, a repeated pagination token, the redaction of a failed query's
texts, cancels and deadlines of a query that never ends (with and without
its own clientRequestToken), a listing over two pages, and field errors that
send nothing. The stub answers by X-Amz-Target and records every request.

Usage: athena_op_run_stub.py ATHENA_OP
"""
import http.server
import json
import os
import subprocess
import sys
import threading

SECRET_SQL = "SELECT * FROM secret_table WHERE owner = 'ann'"
DATA_PATH = "s3://data-bucket/warehouse/2024/part-0001.parquet"


class Stub:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.answer = None  # (operation, body) -> (status, reply dict)
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"{}")
                operation = self.headers["X-Amz-Target"].split(".", 1)[1]
                with stub.lock:
                    stub.requests.append((operation, body))
                    number = sum(1 for o, _ in stub.requests if o == operation)
                status, reply = stub.answer(operation, body, number)
                data = json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/x-amz-json-1.1")
                self.send_header("x-amzn-RequestId", f"rid-{operation}-{number}")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def reset(self, answer):
        with self.lock:
            self.requests = []
            self.answer = answer

    def sent(self, operation=None):
        with self.lock:
            return [(o, b) for o, b in self.requests if operation is None or o == operation]


def run(op, stub, operation, *flags):
    command = [op, "--endpoint", stub.url, "--region", "eu-west-1", "run", *flags, json.dumps(operation)]
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 1, (operation, done.stdout, done.stderr)
    answer = json.loads(lines[0])
    assert done.returncode == (0 if answer["ok"] else 1), (answer, done.returncode)
    return answer


def query(fields):
    return {"kind": "athena.query", "fields": {"sql": SECRET_SQL, "pollIntervalMs": 50, **fields}}


def execution(state, reason=None):
    status = {"State": state}
    if reason:
        status["StateChangeReason"] = reason
    return {"QueryExecution": {"QueryExecutionId": "q-1", "Query": SECRET_SQL, "StatementType": "DML",
                               "Status": status}}


def page(first, count, token):
    reply = {"ResultSet": {
        "Rows": [{"Data": [{"VarCharValue": str(first + i)}]} for i in range(count)],
        "ResultSetMetadata": {"ColumnInfo": [{"Name": "n", "Label": "n", "Type": "integer"}]}}}
    if token:
        reply["NextToken"] = token
    return reply


def answers(state="SUCCEEDED", reason=None, results=None, start=None):
    def answer(operation, body, number):
        if operation == "StartQueryExecution":
            return start(body) if start else (200, {"QueryExecutionId": "q-1"})
        if operation == "GetQueryExecution":
            return 200, execution(state, reason)
        if operation == "GetQueryResults":
            return 200, results(body, number)
        if operation == "StopQueryExecution":
            return 200, {}
        raise AssertionError(operation)
    return answer


def plain(tagged):
    kind, content = tagged["type"], tagged.get("value")
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    if kind == "list":
        return [plain(v) for v in content]
    if kind == "integer":
        return int(content)
    return None if kind == "null" else content


def main():
    op = sys.argv[1]
    stub = Stub()

    # maxRows 5 over pages of 3 rows: MaxResults 7, then 4; 5 rows, truncated.
    stub.reset(answers(results=lambda body, n: page(3 * n - 2, 3, f"t-{n}")))
    answer = run(op, stub, query({"maxRows": 5}))
    result = plain(answer["result"])
    assert [b["MaxResults"] for _, b in stub.sent("GetQueryResults")] == [7, 4], stub.sent("GetQueryResults")
    assert [b.get("NextToken") for _, b in stub.sent("GetQueryResults")] == [None, "t-1"]
    assert result["rowCount"] == 5 and result["truncated"] is True, result
    assert [r["n"] for r in result["rows"]] == ["1", "2", "3", "4", "5"], result
    assert result["requestId"] == "rid-GetQueryResults-2", result
    assert not stub.sent("StopQueryExecution")

    # A repeated NextToken.
    stub.reset(answers(results=lambda body, n: page(n, 1, "same")))
    error = run(op, stub, query({}))["error"]
    assert error["code"] == "WEXL_AWS", error
    assert error["message"] == "Athena returned a repeated pagination token.", error
    assert error["details"] == {"queryExecutionId": "q-1"}, error
    assert len(stub.sent("GetQueryResults")) == 2 and not stub.sent("StopQueryExecution")

    # FAILED, the reason quoting the SQL and an S3 object path.
    stub.reset(answers(state="FAILED", reason=f"Query {SECRET_SQL} failed reading {DATA_PATH}: access denied"))
    error = run(op, stub, query({}))["error"]
    assert error["code"] == "WEXL_AWS", error
    assert error["message"] == ("Query [SQL redacted] failed reading "
                                "s3://data-bucket/[redacted]/part-0001.parquet: access denied"), error
    assert error["details"] == {"queryExecutionId": "q-1"}, error
    assert not stub.sent("StopQueryExecution")

    # A refused submission: the service's texts redacted, the raw body gone.
    stub.reset(answers(start=lambda body: (400, {"__type": "InvalidRequestException",
                                                 "Message": f"mismatched input in {SECRET_SQL} at {DATA_PATH}"})))
    error = run(op, stub, query({}))["error"]
    assert error["code"] == "InvalidRequestException", error
    aws = error["awsError"]
    for text in (error["message"], aws["message"], aws["userMessage"], *(aws.get("errorChain") or [])):
        assert "secret_table" not in text and "warehouse" not in text, error
    assert "[SQL redacted]" in aws["message"], aws
    assert aws.get("raw") is None and aws["awsErrorCode"] == "InvalidRequestException", aws
    assert "details" not in error, error

    # RUNNING forever, cancelled 500 ms in: one stop, none with a token of its own.
    for token in (None, "token-of-the-document"):
        stub.reset(answers(state="RUNNING"))
        fields = {"clientRequestToken": token} if token else {}
        error = run(op, stub, query(fields), "--cancel-after-ms", "500")["error"]
        assert error["code"] == "WEXL_CANCELLED" and error["message"] == "Execution was cancelled.", error
        assert error["details"] == {"queryExecutionId": "q-1"}, error
        stops = stub.sent("StopQueryExecution")
        assert [b for _, b in stops] == ([] if token else [{"QueryExecutionId": "q-1"}]), stops
        if token:
            assert stub.sent("StartQueryExecution")[0][1]["ClientRequestToken"] == token

    # The operation's deadline.
    stub.reset(answers(state="RUNNING"))
    answer = run(op, stub, query({}), "--timeout-ms", "400")
    error = answer["error"]
    assert error["code"] == "WEXL_TIMEOUT" and error["message"] == "The deadline expired.", error
    assert error["details"] == {"queryExecutionId": "q-1"}, error
    assert len(stub.sent("StopQueryExecution")) == 1
    assert answer["elapsedMs"] < 60000, answer

    # listTables follows two pages.
    def tables(operation, body, number):
        assert operation == "ListTableMetadata", operation
        reply = {"TableMetadataList": [{"Name": f"t{number}", "TableType": "EXTERNAL_TABLE",
                                        "Columns": [{"Name": "a", "Type": "int", "Comment": "first"}],
                                        "PartitionKeys": [{"Name": "dt", "Type": "string"}]}]}
        if number == 1:
            reply["NextToken"] = "page-2"
        return 200, reply
    stub.reset(tables)
    result = plain(run(op, stub, {"kind": "athena.listTables", "fields": {"database": "sales"}})["result"])
    sent = [b for _, b in stub.sent()]
    assert [b.get("NextToken") for b in sent] == [None, "page-2"], sent
    assert all(b["DatabaseName"] == "sales" and b["CatalogName"] == "AwsDataCatalog" for b in sent), sent
    assert result["count"] == 2 and [t["name"] for t in result["tables"]] == ["t1", "t2"], result
    assert result["tables"][0] == {"name": "t1", "tableType": "EXTERNAL_TABLE",
                                   "columns": [{"name": "a", "type": "int", "comment": "first"}],
                                   "partitionKeys": [{"name": "dt", "type": "string"}]}, result
    assert result["requestId"] == "rid-ListTableMetadata-2", result

    # Field errors send nothing.
    for operation, key in [
            ({"kind": "athena.query", "fields": {}}, "sql"),
            (query({"maxRows": -1}), "maxRows"),
            ({"kind": "athena.listTables", "fields": {}}, "database"),
            ({"kind": "athena.describeTable", "fields": {"database": "sales"}}, "tableName")]:
        stub.reset(lambda *args: (500, {}))
        error = run(op, stub, operation)["error"]
        assert error == {"code": "WEXL_TYPE_MISMATCH", "message": f"Invalid resolved Athena field: {key}."}, error
        assert not stub.sent(), stub.sent()

    print("athena-op run against the stub: all checks passed")


if __name__ == "__main__":
    main()
