# The socket layer's sources, listed once for its own build and the fuzz
# build. Paths are relative to this folder.
set(QUARN_NET_SOURCES
  posix/error_codes.c
  posix/net_config.c
  posix/net_event.c
  posix/socket_events.c
  posix/ws_resolve.c
  posix/ws_socket.c
  posix/wsa_startup.c
)
