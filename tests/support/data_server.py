"""A loopback HTTP server for the data-file tests.

Each path maps to a list of canned responses, served in turn (the last one repeats). Every
request is recorded with its path and headers, so tests can count downloads and inspect the
conditional headers that were sent. Run as a script it serves until killed, printing its port.
"""

import http.server
import threading
import time


class Reply:
    def __init__(self, status=200, body=b"", headers=None, delay=0.0, declared_length=None, cut_after=None, stall=0.0):
        self.status = status
        self.body = body
        self.headers = dict(headers or {})
        self.delay = delay  # seconds before answering
        self.declared_length = declared_length  # Content-Length to announce instead of the real one
        self.cut_after = cut_after  # close the connection after this many body bytes
        self.stall = stall  # seconds to stall after the cut-off point


class DataServer:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with outer.lock:
                    outer.requests.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                    replies = outer.routes.get(self.path) or outer.routes.get(self.path.rsplit("/", 1)[-1])
                    if not replies:
                        reply = Reply(404, b"not here\n")
                    elif len(replies) > 1:
                        reply = replies.pop(0)
                    else:
                        reply = replies[0]
                time.sleep(reply.delay)
                body = reply.body
                self.send_response(reply.status)
                for k, v in reply.headers.items():
                    self.send_header(k, v)
                if reply.status != 304:
                    length = reply.declared_length if reply.declared_length is not None else len(body)
                    self.send_header("Content-Length", str(length))
                self.send_header("Connection", "close")
                self.end_headers()
                if reply.status == 304:
                    return
                try:
                    if reply.cut_after is not None:
                        self.wfile.write(body[: reply.cut_after])
                        self.wfile.flush()
                        time.sleep(reply.stall)
                    else:
                        self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}/v1"
        # A short poll keeps shutdown (run after every test) from costing half a second.
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def serve(self, name, *replies):
        with self.lock:
            self.routes[f"/v1/{name}"] = list(replies)

    def hits(self, name):
        with self.lock:
            return [h for p, h in self.requests if p.endswith("/" + name)]


if __name__ == "__main__":
    import pathlib
    import sys

    # Serves every file of a directory with a delay, for cross-process tests.
    directory = pathlib.Path(sys.argv[1])
    delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0.0
    server = DataServer()
    for f in directory.iterdir():
        if f.is_file():
            server.serve(f.name, Reply(200, f.read_bytes(), {"ETag": f'"{f.name}"'}, delay=delay))
    server.start()
    print(server.port, flush=True)
    threading.Event().wait()
