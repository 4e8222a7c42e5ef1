"""An RTMP publishing peer for tests: a server that speaks plain, encrypted,
TLS and HTTP-tunnelled RTMP, checks publisher credentials and records what
was published, plus a small client that drives its branches.

Python 3 standard library only.
"""
