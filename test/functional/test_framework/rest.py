# Copyright (c) The Tarnwick developers
# Distributed under the MIT software license.
"""Raw HTTP requests to a node's REST endpoints, which take no credentials."""

import http.client


def rest_request(node, path, method="GET", body=None):
    """(status, content type, body bytes) of one request on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=30)
    try:
        conn.request(method, path, body=body)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()
