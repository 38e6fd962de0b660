#!/usr/bin/env python3
"""A ListTables endpoint with a fixed latency per request, and boto3 listing
the same regions with 8 threads for comparison.

  list_tables_stub.py serve LATENCY_MS TABLES_PER_REGION
      prints "port N" once listening; answers ListTables in pages of 100 for
      every region (the region is read from the request's credential scope)
  list_tables_stub.py boto3 URL REGIONS ROUNDS
      prints "seconds S" per round: every region listed to its last page
"""
import json
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def serve(latency_ms, tables):
    names = [f"bench-{i:04}" for i in range(tables)]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body leave in two writes; with Nagle's algorithm the body
        # would wait for the client's delayed acknowledgement.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")) or 0)
            request = json.loads(body or b"{}")
            start = request.get("ExclusiveStartTableName")
            first = names.index(start) + 1 if start in names else 0
            page = names[first:first + 100]
            reply = {"TableNames": page}
            if first + 100 < len(names):
                reply["LastEvaluatedTableName"] = page[-1]
            out = json.dumps(reply).encode()
            time.sleep(latency_ms / 1000.0)
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/x-amz-json-1.0")
                self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a cancelled run dropped its connection

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


def boto3_rounds(url, regions, rounds):
    import boto3

    session = boto3.session.Session(aws_access_key_id="bench", aws_secret_access_key="bench")
    clients = {r: session.client("dynamodb", region_name=r, endpoint_url=url) for r in regions}

    def list_region(region):
        names = []
        for page in clients[region].get_paginator("list_tables").paginate():
            names.extend(page["TableNames"])
        return len(names)

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(list_region, regions))  # connections and clients warmed
        for _ in range(rounds):
            started = time.perf_counter()
            list(pool.map(list_region, regions))
            print(f"seconds {time.perf_counter() - started:.6f}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(int(sys.argv[2]), int(sys.argv[3]))
    else:
        boto3_rounds(sys.argv[2], sys.argv[3].split(","), int(sys.argv[4]))
