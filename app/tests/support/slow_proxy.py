"""A loopback HTTP proxy in front of moto_server that holds back the DynamoDB
calls of one operation, so a test can act while they are in flight.

  slow_proxy.py UPSTREAM OPERATION DELAY_MS

Prints the port it listens on as one line, then serves until killed.
"""
import http.client
import http.server
import socketserver
import sys
import time
import urllib.parse

UPSTREAM, OPERATION, DELAY = sys.argv[1], sys.argv[2], int(sys.argv[3]) / 1000.0
TARGET = urllib.parse.urlsplit(UPSTREAM)
SKIPPED = {"connection", "transfer-encoding", "keep-alive"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.headers.get("X-Amz-Target", "").endswith("." + OPERATION):
            time.sleep(DELAY)
        upstream = http.client.HTTPConnection(TARGET.hostname, TARGET.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in SKIPPED}
        upstream.request(self.command, self.path, body=body, headers=headers)
        reply = upstream.getresponse()
        data = reply.read()
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in SKIPPED and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        upstream.close()

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = forward


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
