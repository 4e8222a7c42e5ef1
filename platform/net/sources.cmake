# The socket layer's sources, listed once for its own build and the fuzz
# build: the Windows side over Winsock and IP Helper, the POSIX side over BSD
# sockets. Paths are relative to this folder.
set(QUARN_NET_SOURCES_WIN32
  win32/error_text.c
  win32/net_config.c
  win32/net_event.c
  win32/socket_events.c
  win32/trusted_roots.c
  win32/ws_socket.c
)
set(QUARN_NET_SOURCES_POSIX
  posix/error_codes.c
  posix/net_config.c
  posix/net_event.c
  posix/socket_events.c
  posix/ws_resolve.c
  posix/ws_socket.c
  posix/trusted_roots.c
  posix/wsa_startup.c
)
if(WIN32)
  set(QUARN_NET_SOURCES ${QUARN_NET_SOURCES_WIN32})
else()
  set(QUARN_NET_SOURCES ${QUARN_NET_SOURCES_POSIX})
endif()
