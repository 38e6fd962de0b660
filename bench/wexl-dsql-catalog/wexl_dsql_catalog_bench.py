#!/usr/bin/env python3
"""A "dsql.listTables" of a schema of 10,000 tables through wexl-dsql (rows
parsed into table summaries, printed as JSON) beside psql running the same
SQL text with the same parameter (PREPARE and EXECUTE, so the schema travels
as a bound value there too), on the same throw-away server (started with
scripts/pg-test-server); one run each: times and ratio.

usage: wexl_dsql_catalog_bench.py SOURCE_DIR WEXL_DSQL DSQL_STORE"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE, DRIVER, STORE_TOOL = sys.argv[1:4]
ARN = "arn:aws:dsql:us-east-1:123456789012:cluster/abcdefghijklmnopqrstuvwxyz"
TABLES = 10000
# The text "dsql.listTables" sends without an expression.
LIST_SQL = """SELECT n.nspname AS schema_name,
       c.relname AS table_name,
       c.relkind AS relkind,
       c.reltuples AS reltuples,
       pg_catalog.obj_description(c.oid, 'pg_class') AS comment
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE c.relkind IN ('r', 'v', 'm', 'p', 'f')
  AND n.nspname = $1
ORDER BY c.relname"""


def timed(fn):
    started = time.monotonic()
    fn()
    return time.monotonic() - started


def main():
    with tempfile.TemporaryDirectory() as tmp:
        state = Path(tmp) / "pg"
        subprocess.run([f"{SOURCE}/scripts/pg-test-server", "start", str(state)], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            env = dict(line.split("=", 1) for line in (state / "connection.env").read_text().splitlines() if "=" in line)
            psql_env = dict(os.environ, PGHOST="localhost", PGPORT=env["PGPORT"], PGDATABASE=env["PGDATABASE"],
                            PGSSLMODE="verify-full", PGSSLROOTCERT=env["PG_CA_FILE"])
            # One transaction per table: a single one would run out of locks.
            setup = "CREATE SCHEMA bench;\n" + "".join(
                f"CREATE TABLE bench.t{i} (id bigint, v text);\n"
                + (f"COMMENT ON TABLE bench.t{i} IS 'table {i}';\n" if i % 10 == 0 else "")
                for i in range(1, TABLES + 1)) + "ANALYZE;\n"
            subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-U", "postgres"], input=setup, text=True,
                           env=psql_env, check=True, stdout=subprocess.DEVNULL)

            data = Path(tmp) / "data"
            (data / "dsql-ca").mkdir(parents=True)
            ca = Path(env["PG_CA_FILE"]).read_bytes()
            sha = hashlib.sha256(ca).hexdigest()
            (data / "dsql-ca" / f"{sha}.pem").write_bytes(ca)
            record = {"clusterArn": ARN, "route": "public", "tokenHost": "serviceHost", "tlsLevel": "verifyFull",
                      "trustMode": "customCaOnly", "customCaSha256": sha}
            subprocess.run([STORE_TOOL, str(data), "save_network", json.dumps([record])], check=True,
                           capture_output=True)
            line = json.dumps({"kind": "dsql.listTables", "fields": {"schema": "bench"}, "clusterArn": ARN,
                               "role": "postgres"})

            def ours():
                done = subprocess.run([DRIVER, "--data-dir", str(data), "--dial", f"localhost:{env['PGPORT']}"],
                                      input=line + "\n", capture_output=True, text=True, check=True)
                result = json.loads(done.stdout)
                assert result["ok"] and result["value"]["count"] == TABLES, done.stdout[:300]

            prepared = f"PREPARE list_tables(text) AS {LIST_SQL};\nEXECUTE list_tables('bench');"

            def theirs():
                done = subprocess.run(["psql", "-X", "-U", "postgres", "-At"], input=prepared, env=psql_env,
                                      check=True, capture_output=True, text=True)
                assert done.stdout.count("\n") == TABLES + 1, done.stdout[:300]  # PREPARE's tag, then the rows

            ours()  # warm the catalogue caches of both sides' server
            theirs()
            t_ours = timed(ours)
            t_psql = timed(theirs)
            print(f"tables {TABLES}: wexl-dsql {t_ours:.3f}s  psql {t_psql:.3f}s  ratio {t_ours / t_psql:.2f}x "
                  f"(goal <= 1.5x)")
        finally:
            subprocess.run([f"{SOURCE}/scripts/pg-test-server", "stop", str(state)], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
