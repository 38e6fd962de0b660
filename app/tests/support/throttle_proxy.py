"""A loopback HTTP proxy in front of moto_server that refuses some DynamoDB
calls, so a test can see how a reader copes with them.

  throttle_proxy.py UPSTREAM SCAN_THROTTLES DENIED_TABLE

The first SCAN_THROTTLES Scans of every segment (of every table) are answered
with ThrottlingException; a DescribeTable or Scan whose table name ends with
DENIED_TABLE is answered with AccessDeniedException. Everything else goes
through. Prints the port it listens on as one line, then serves until killed.
"""
import http.client
import http.server
import json
import socketserver
import sys
import threading
import urllib.parse

UPSTREAM, THROTTLES, DENIED = sys.argv[1], int(sys.argv[2]), sys.argv[3]
TARGET = urllib.parse.urlsplit(UPSTREAM)
SKIPPED = {"connection", "transfer-encoding", "keep-alive"}
LOCK = threading.Lock()
SCANS = {}


def refusal(code, message):
    return json.dumps({"__type": "com.amazonaws.dynamodb.v20120810#" + code, "message": message}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            if k.lower() not in SKIPPED and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refused(self, body):
        operation = self.headers.get("X-Amz-Target", "").rpartition(".")[2]
        if operation not in ("Scan", "DescribeTable"):
            return None
        request = json.loads(body or b"{}")
        table = request.get("TableName", "")
        if DENIED and table.endswith(DENIED):
            return refusal("AccessDeniedException", "User is not authorized to read " + table)
        if operation == "Scan":
            with LOCK:
                key = (table, request.get("Segment"))
                SCANS[key] = SCANS.get(key, 0) + 1
                if SCANS[key] <= THROTTLES:
                    return refusal("ThrottlingException", "Rate of requests exceeds the allowed throughput.")
        return None

    def forward(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        refused = self.refused(body)
        if refused is not None:
            self.answer(400, refused, [("Content-Type", "application/x-amz-json-1.0")])
            return
        upstream = http.client.HTTPConnection(TARGET.hostname, TARGET.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in SKIPPED}
        upstream.request(self.command, self.path, body=body, headers=headers)
        reply = upstream.getresponse()
        data = reply.read()
        self.answer(reply.status, data, reply.getheaders())
        upstream.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
