"""Placeholder for the unit's web server.

The device manager starts it once the daemons are awake (or when their start failed, so that
the unit can still be reached). It serves one plain page on port 80 and stays running until
it is stopped; when the port cannot be had it stays running without serving.
"""

import http.server
import signal
import socketserver
import sys

PORT = 80
PAGE = b"PA unit: web UI placeholder\n"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)

    def log_message(self, fmt, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # The stock bind looks up our host name, which can hang for long on a unit that has
        # no name server.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "localhost"
        self.server_port = self.server_address[1]


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        server = Server(("", PORT), Handler)
    except OSError as e:
        print("app.py: cannot serve on port %d (%s), idle" % (PORT, e), flush=True)
        while True:
            signal.pause()
    print("app.py: web UI placeholder serving on port %d" % PORT, flush=True)
    with server:
        server.serve_forever()


if __name__ == "__main__":
    main()
