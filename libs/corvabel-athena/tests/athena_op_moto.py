#!/usr/bin/env python3
"""athena-op against moto_server: each call of the Athena interface of
request documents, its answer checked, and where boto3 reads the same thing
its answer compared with boto3's.

Usage: athena_op_moto.py ATHENA_OP (moto_server's endpoint from
CORVABEL_MOTO_STATE_DIR/endpoint).
"""
import json
import os
import subprocess
import sys
import urllib.request
import uuid

import boto3

REGION = "us-east-1"


def endpoint():
    with open(os.path.join(os.environ["CORVABEL_MOTO_STATE_DIR"], "endpoint")) as f:
        return f.read().strip()


def call(op, url, name, args, *, profile=None, expect_ok=True):
    command = [op, "--endpoint", url, "--region", REGION]
    if profile:
        command += ["--profile", profile]
    command += ["call", name, json.dumps(args)]
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 1, (name, done.stdout, done.stderr)
    answer = json.loads(lines[0])
    if expect_ok:
        assert done.returncode == 0 and "ok" in answer, (name, args, answer, done.stderr)
        return answer["ok"]
    assert done.returncode == 1 and "error" in answer, (name, args, answer, done.stderr)
    return answer["error"]


def run(op, url, operation, *, flags=(), expect_ok=True):
    """athena-op run: the operation's printed outcome."""
    command = [op, "--endpoint", url, "--region", REGION, "run", *flags, json.dumps(operation)]
    env = dict(os.environ, AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing")
    done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    lines = done.stdout.strip().splitlines()
    assert len(lines) == 1, (operation, done.stdout, done.stderr)
    answer = json.loads(lines[0])
    assert isinstance(answer["elapsedMs"], int), answer
    if expect_ok:
        assert done.returncode == 0 and answer["ok"] is True, (operation, answer, done.stderr)
        return answer["result"]
    assert done.returncode == 1 and answer["ok"] is False, (operation, answer, done.stderr)
    return answer["error"]


def plain(tagged):
    """The tagged JSON of a result value as plain Python values."""
    kind, content = tagged["type"], tagged.get("value")
    if kind in ("map", "nativeMap"):
        return {k: plain(v) for k, v in content.items()}
    if kind == "list":
        return [plain(v) for v in content]
    if kind == "integer":
        return int(content)
    if kind == "null":
        return None
    return content


def seed_results(url, results):
    body = {"account_id": "123456789012", "region": REGION, "results": results}
    request = urllib.request.Request(url + "/moto-api/static/athena/query-results",
                                     data=json.dumps(body).encode(), method="POST")
    urllib.request.urlopen(request, timeout=30).read()


def main():
    op = sys.argv[1]
    url = endpoint()
    boto = boto3.client("athena", endpoint_url=url, region_name=REGION,
                        aws_access_key_id="testing", aws_secret_access_key="testing")
    # Names of this run's own, so that reruns on one server do not meet.
    marker = uuid.uuid4().hex[:8]

    # start_query with sql, catalog, database and output location.
    submission = call(op, url, "start_query", {
        "sql": "SELECT * FROM orders", "catalog": "AwsDataCatalog", "database": "default",
        "output_location": f"s3://results-{marker}/out/"})
    query_id = submission["query_execution_id"]
    assert isinstance(query_id, str) and query_id, submission
    assert submission["request_id"], submission

    # get_query_execution: state, statement type and output location, as boto3 reads them.
    execution = call(op, url, "get_query_execution", {"query_execution_id": query_id})
    theirs = boto.get_query_execution(QueryExecutionId=query_id)["QueryExecution"]
    assert execution["state"] == "SUCCEEDED" == theirs["Status"]["State"], (execution, theirs)
    assert execution["statement_type"] == "DML" == theirs["StatementType"], execution
    assert execution["output_location"] == theirs["ResultConfiguration"]["OutputLocation"], execution
    assert execution["output_location"].startswith(f"s3://results-{marker}/out/"), execution
    assert set(execution) == {"bytes_scanned", "execution_time_ms", "state", "state_change_reason",
                              "statement_type", "output_location", "request_id"}, execution

    # get_results of seeded results: a label, a name only, a blank column; a NULL cell.
    seed_results(url, [{
        "rows": [{"Data": [{"VarCharValue": "a"}, {"VarCharValue": "b"}, {"VarCharValue": " "}]},
                 {"Data": [{"VarCharValue": "1"}, {}, {"VarCharValue": "true"}]}],
        "column_info": [
            {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": "a", "Label": "Alpha",
             "Type": "varchar", "Precision": 0, "Scale": 0, "Nullable": "UNKNOWN", "CaseSensitive": True},
            {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": "b",
             "Type": "integer", "Precision": 10, "Scale": 0, "Nullable": "UNKNOWN", "CaseSensitive": False},
            {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": " ", "Label": "",
             "Type": "boolean", "Precision": 0, "Scale": 0, "Nullable": "UNKNOWN", "CaseSensitive": False}]}])
    seeded = call(op, url, "start_query", {"sql": "SELECT a, b, c FROM t"})["query_execution_id"]
    page = call(op, url, "get_results", {"query_execution_id": seeded, "page_size": 100})
    assert [c["name"] for c in page["columns"]] == ["Alpha", "b", "column_3"], page
    assert [c["type"] for c in page["columns"]] == ["varchar", "integer", "boolean"], page
    assert page["column_names"] == ["a", "b", " "], page
    assert page["rows"] == [["a", "b", " "], ["1", None, "true"]], page
    assert page["next_token"] is None and page["update_count"] is None, page

    # stop_query answers nothing.
    assert call(op, url, "stop_query", {"query_execution_id": query_id}) is None

    # An unknown workgroup: the service's code and the shared AWS error record.
    error = call(op, url, "start_query", {"sql": "SELECT 1", "workgroup": f"missing-{marker}"},
                 profile="dev", expect_ok=False)
    assert error["code"] == "InvalidRequestException", error
    aws_error = error["awsError"]
    assert aws_error["service"] == "athena" and aws_error["operation"] == "StartQueryExecution", aws_error
    assert aws_error["profile"] == "dev" and aws_error["region"] == REGION, aws_error
    assert aws_error["resource"] == "AwsDataCatalog" and aws_error["failureKind"] == "service", aws_error
    assert error["message"] == aws_error["userMessage"], error
    assert error["details"] is None, error

    # list_databases of AwsDataCatalog.
    databases = call(op, url, "list_databases", {"catalog": "AwsDataCatalog"})
    names = [d["name"] for d in databases["items"]]
    assert "default" in names, databases
    assert names == [d["Name"] for d in boto.list_databases(CatalogName="AwsDataCatalog")["DatabaseList"]]

    # Bad usage is refused before any call.
    done = subprocess.run([op, "--endpoint", url, "call", "get_results", "{}"], capture_output=True, text=True)
    assert done.returncode == 2 and not done.stdout, done

    run_checks(op, url, boto, marker)

    print("athena-op against moto_server: all checks passed")


def column(name, label=None):
    info = {"CatalogName": "hive", "SchemaName": "", "TableName": "", "Name": name, "Type": "varchar",
            "Precision": 0, "Scale": 0, "Nullable": "UNKNOWN", "CaseSensitive": True}
    if label is not None:
        info["Label"] = label
    return info


def run_checks(op, url, boto, marker):
    """Whole operations through the executor's Athena entry."""
    # athena.query over results whose first row repeats the labels id, id, name.
    seed_results(url, [{
        "rows": [{"Data": [{"VarCharValue": "id"}, {"VarCharValue": "id"}, {"VarCharValue": "name"}]},
                 {"Data": [{"VarCharValue": "1"}, {"VarCharValue": "10"}, {"VarCharValue": "ann"}]},
                 {"Data": [{"VarCharValue": "2"}, {"VarCharValue": "20"}, {}]},
                 {"Data": [{"VarCharValue": "3"}, {"VarCharValue": "30"}, {"VarCharValue": "cy"}]}],
        "column_info": [column("id", "id"), column("id", "id"), column("name", "name")]}])
    result = plain(run(op, url, {"kind": "athena.query", "fields": {
        "sql": "SELECT id, id, name FROM people", "database": "default", "pollIntervalMs": 0,
        "outputLocation": f"s3://results-{marker}/run/", "profileName": "dev", "region": REGION}}))
    assert result["state"] == "succeeded" and result["statementType"] == "dml", result
    assert [c["name"] for c in result["columns"]] == ["id", "id_2", "name"], result
    assert result["rowCount"] == 3 and result["truncated"] is False, result
    assert result["rows"] == [{"id": "1", "id_2": "10", "name": "ann"}, {"id": "2", "id_2": "20", "name": None},
                              {"id": "3", "id_2": "30", "name": "cy"}], result
    theirs = boto.get_query_execution(QueryExecutionId=result["queryExecutionId"])["QueryExecution"]
    assert result["outputLocation"] == theirs["ResultConfiguration"]["OutputLocation"], (result, theirs)
    assert result["updateCount"] is None and result["requestId"] != "unknown", result
    assert set(result) == {"queryExecutionId", "state", "statementType", "bytesScanned", "executionTimeMs",
                           "elapsedMs", "outputLocation", "columns", "rowCount", "truncated", "updateCount",
                           "requestId", "rows"}, result

    # Without waiting: queued, no rows, the submission's request id.
    queued = plain(run(op, url, {"kind": "athena.query", "fields": {
        "sql": "SELECT 1", "waitForCompletion": False}}))
    assert queued["state"] == "queued" and "rows" not in queued, queued
    assert queued["rowCount"] == 0 and queued["columns"] == [] and queued["requestId"] != "unknown", queued
    assert boto.get_query_execution(QueryExecutionId=queued["queryExecutionId"])["QueryExecution"]["Query"] \
        == "SELECT 1"

    # athena.listDatabases as boto3 lists them.
    databases = plain(run(op, url, {"kind": "athena.listDatabases", "fields": {}}))
    names = [d["Name"] for d in boto.list_databases(CatalogName="AwsDataCatalog")["DatabaseList"]]
    assert [d["name"] for d in databases["databases"]] == names and databases["count"] == len(names), databases
    assert databases["requestId"] != "unknown", databases

    # A failed call carries the service's code and the context of the fields.
    error = run(op, url, {"kind": "athena.query", "fields": {
        "sql": "SELECT 1", "workgroup": f"missing-{marker}", "profileName": "dev", "region": REGION}},
        expect_ok=False)
    assert error["code"] == "InvalidRequestException", error
    assert error["awsError"]["profile"] == "dev" and error["awsError"]["region"] == REGION, error
    assert "raw" not in error["awsError"] or error["awsError"]["raw"] is None, error


if __name__ == "__main__":
    main()
