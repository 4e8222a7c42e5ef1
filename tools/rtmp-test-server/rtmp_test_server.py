#!/usr/bin/env python3
"""RTMP test server: plain, TLS, encrypted (RTMPE) and HTTP-tunnelled
(RTMPT) publishing with optional publisher authentication, recording what
was published. See README.md beside this file.

As a process:
  python3 rtmp_test_server.py --port 0 --record-dir DIR [options]
prints the bound port as its first line on stdout (and/or writes it to
--port-file) and serves until SIGTERM, SIGINT or, with --stdin-eof, until
its standard input closes.

As a module:
  from rtmp_test_server import RTMPTestServer
  with RTMPTestServer(record_dir=d, auth="adobe", users={"u": "p"}) as srv:
      ... publish to rtmp://127.0.0.1:{srv.port}/live/name ...
      srv.recorder.media_messages("name")
"""

import argparse
import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from rtmppeer import auth, handshake, sigtransform, tunnel  # noqa: E402
from rtmppeer.recorder import load_events, load_stream, stream_file_stem  # noqa: E402,F401
from rtmppeer.server import RTMPTestServer, ServerConfig, TRANSPORTS  # noqa: E402,F401


def _user(text):
    name, sep, password = text.partition(":")
    if not sep or not name:
        raise argparse.ArgumentTypeError("a user is NAME:PASSWORD")
    return name, password


def _script(text):
    try:
        value = json.loads(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(f"not JSON: {exc}") from exc
    if not isinstance(value, list):
        raise argparse.ArgumentTypeError("a scripted command is a JSON array")
    return value


def build_parser():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=0, help="port, 0 for a free one (default)")
    p.add_argument("--port-file", help="write the bound port to this file")
    p.add_argument("--record-dir", help="write events.jsonl and streams/ here")
    p.add_argument("--tls-cert", help="PEM certificate (chain): serve TLS")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--transport", choices=TRANSPORTS, default="auto",
                   help="auto: tell raw RTMP from HTTP tunnel requests by the first byte")
    p.add_argument("--handshake-fault", choices=handshake.FAULTS)
    p.add_argument("--signature-type", type=int, choices=(8, 9),
                   help="answer encrypted handshakes with this type (needs --signature-keys)")
    p.add_argument("--signature-keys", help="JSON file with the XTEA/Blowfish key tables")
    p.add_argument("--auth", choices=auth.SCHEMES, help="require publisher authentication")
    p.add_argument("--user", type=_user, action="append", default=[],
                   metavar="NAME:PASSWORD", help="a known publisher (repeatable)")
    p.add_argument("--users-file",
                   help="file with one NAME:PASSWORD per line (keeps passwords off the command line)")
    p.add_argument("--auth-fault", choices=auth.FAULTS)
    p.add_argument("--tunnel-fault", choices=tunnel.FAULTS)
    p.add_argument("--tunnel-fault-at", type=int, default=1,
                   help="which tunnel response is faulty: 0 the open one (default 1)")
    p.add_argument("--tunnel-client-id", help="the id given to tunnels (default random)")
    p.add_argument("--chunk-size", type=int, help="announce this Set Chunk Size after connect")
    p.add_argument("--window-ack-size", type=int, default=2500000)
    p.add_argument("--peer-bandwidth", type=int, default=2500000)
    p.add_argument("--ping", type=int, help="send a Ping with this value after connect")
    p.add_argument("--publish-status", default="NetStream.Publish.Start",
                   help="onStatus code answering publish")
    p.add_argument("--extra-status", help="an onStatus code sent before the answer to publish")
    p.add_argument("--media-before-start", action="store_true",
                   help="send an audio message before the answer to publish")
    p.add_argument("--send-after-connect", type=_script, action="append", default=[],
                   metavar="JSON", help='a command sent after connect: ["name", txn, args...]')
    p.add_argument("--send-after-publish", type=_script, action="append", default=[],
                   metavar="JSON", help="a command sent on the stream after the answer to publish")
    p.add_argument("--no-continuation-extended-ts", dest="continuation_extended_ts",
                   action="store_false", default=True,
                   help="expect 1-byte headers after an extended timestamp without the "
                        "repeated 4-byte field (the default expects it, as the chunk "
                        "stream format has it)")
    p.add_argument("--idle-timeout", type=float, default=60.0)
    p.add_argument("--no-enhanced-answer", dest="enhanced_answer", action="store_false",
                   default=True,
                   help="answer an enhanced connect without fourCcList, info maps and capsEx "
                        "(as nginx and node-media-server do)")
    p.add_argument("--second-port", type=int,
                   help="also listen on this port (0: a free one)")
    p.add_argument("--reconnect-request-after", type=float, metavar="S",
                   help="S seconds after a publish on the first port, ask the client to "
                        "reconnect")
    p.add_argument("--reconnect-tcurl", default="rtmp://{host}:{second_port}/{app}",
                   help="the tcUrl of the reconnect request ({host}, {second_port}, {app} "
                        "filled in; empty: none)")
    p.add_argument("--caps-ex", type=int, default=3,
                   help="the capsEx of the enhanced answer (default 3: Reconnect, Multitrack)")
    p.add_argument("--stdin-eof", action="store_true", help="stop when standard input closes")
    return p


def config_from_args(args):
    users = dict(args.user)
    if args.users_file:
        with open(args.users_file, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\r\n")
                if line:
                    name, password = _user(line)
                    users[name] = password
    keys = sigtransform.load_keys(args.signature_keys) if args.signature_keys else None
    return ServerConfig(
        host=args.host, port=args.port, tls_cert=args.tls_cert, tls_key=args.tls_key,
        transport=args.transport, record_dir=args.record_dir,
        handshake_fault=args.handshake_fault, signature_type=args.signature_type,
        signature_keys=keys, auth=args.auth, users=users, auth_fault=args.auth_fault,
        tunnel_fault=args.tunnel_fault, tunnel_fault_at=args.tunnel_fault_at,
        tunnel_client_id=args.tunnel_client_id, chunk_size=args.chunk_size,
        window_ack_size=args.window_ack_size, peer_bandwidth=args.peer_bandwidth,
        ping=args.ping, publish_status=args.publish_status, extra_status=args.extra_status,
        media_before_start=args.media_before_start,
        after_connect=args.send_after_connect, after_publish=args.send_after_publish,
        continuation_extended_ts=args.continuation_extended_ts,
        idle_timeout=args.idle_timeout, enhanced_answer=args.enhanced_answer,
        caps_ex=args.caps_ex, second_port=args.second_port,
        reconnect_request_after=args.reconnect_request_after,
        reconnect_tcurl=args.reconnect_tcurl)


def main(argv=None):
    args = build_parser().parse_args(argv)
    try:
        server = RTMPTestServer(config_from_args(args))
    except (ValueError, OSError) as exc:
        print(f"rtmp_test_server: {exc}", file=sys.stderr)
        return 2
    server.start()
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="ascii") as f:
            f.write(f"{server.port}\n")
        os.replace(tmp, args.port_file)
    print(server.port, flush=True)
    if args.stdin_eof:
        def watch_stdin():
            sys.stdin.buffer.read()
            done.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    while not done.wait(0.5):
        pass
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
