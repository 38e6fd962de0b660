#!/usr/bin/env python3
"""A "dsql.query" of 100,000 rows x 10 columns through wexl-dsql (the rows
become request-document values and print as JSON) beside `psql -c` of the
same query on the same throw-away server (started with
scripts/pg-test-server), one run each, best of three: times and ratio.

usage: wexl_dsql_bench.py SOURCE_DIR WEXL_DSQL DSQL_STORE"""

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
SQL = ("SELECT g AS c1, g * 2 AS c2, 'row ' || g AS c3, g::numeric / 7 AS c4, g % 2 = 0 AS c5, "
       "md5(g::text) AS c6, g::float8 / 3 AS c7, now() AS c8, NULL::text AS c9, g::bigint << 20 AS c10 "
       "FROM generate_series(1, 100000) AS g")


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        started = time.monotonic()
        fn()
        times.append(time.monotonic() - started)
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        state = Path(tmp) / "pg"
        subprocess.run([f"{SOURCE}/scripts/pg-test-server", "start", str(state)], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            env = dict(line.split("=", 1) for line in (state / "connection.env").read_text().splitlines() if "=" in line)
            data = Path(tmp) / "data"
            (data / "dsql-ca").mkdir(parents=True)
            ca = Path(env["PG_CA_FILE"]).read_bytes()
            sha = hashlib.sha256(ca).hexdigest()
            (data / "dsql-ca" / f"{sha}.pem").write_bytes(ca)
            record = {"clusterArn": ARN, "route": "public", "tokenHost": "serviceHost", "tlsLevel": "verifyFull",
                      "trustMode": "customCaOnly", "customCaSha256": sha}
            subprocess.run([STORE_TOOL, str(data), "save_network", json.dumps([record])], check=True,
                           capture_output=True)
            line = json.dumps({"kind": "dsql.query", "fields": {"sql": SQL}, "clusterArn": ARN, "role": "postgres"})

            def ours():
                done = subprocess.run([DRIVER, "--data-dir", str(data), "--dial", f"localhost:{env['PGPORT']}"],
                                      input=line + "\n", capture_output=True, text=True, check=True)
                result = json.loads(done.stdout)
                assert result["ok"] and result["value"]["statements"][0]["rowCount"] == 100000, done.stdout[:300]

            psql_env = dict(os.environ, PGHOST=env["PGHOST"], PGPORT=env["PGPORT"], PGDATABASE=env["PGDATABASE"],
                            PGSSLMODE="verify-full", PGSSLROOTCERT=env["PG_CA_FILE"])
            psql_env["PGHOST"] = "localhost"

            def theirs():
                subprocess.run(["psql", "-U", "postgres", "-Atc", SQL], env=psql_env, check=True,
                               stdout=subprocess.DEVNULL)

            ours()
            theirs()
            t_ours = best_of(3, ours)
            t_psql = best_of(3, theirs)
            print(f"wexl-dsql {t_ours:.3f}s  psql {t_psql:.3f}s  ratio {t_ours / t_psql:.2f}x (goal <= 3x)")
        finally:
            subprocess.run([f"{SOURCE}/scripts/pg-test-server", "stop", str(state)], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
