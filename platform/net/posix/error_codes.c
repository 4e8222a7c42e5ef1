/*
 * POSIX errors reported under Winsock codes, the thread's last socket error,
 * and the system texts of those codes.
 */
#include "net_config.h"
#include "socket_compat.h"

#include <errno.h>
#include <stdio.h>

/* Each thread starts at 0 and changes only its own value. Nothing here resets it after a
   successful call, so it has meaning only right after a failure. */
static _Thread_local int last_socket_error;

/* errno values and the Winsock code each is reported as, with the text the
 * system gives for that code. */
static const struct {
	/* 0 marks a row that no errno leads to; it is there only to give its code a text. */
	int err;
	/* Several rows may share a code: EACCES and EPERM both report WSAEACCES, for example. */
	int code;
	/* NULL on rows whose code already has its text in another row, so each text is kept once. */
	const char *text;
} code_table[] = {
	{EINTR, WSAEINTR,
	 "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
	{EBADF, WSAEBADF, "The file handle supplied is not valid."},
	{EACCES, WSAEACCES,
	 "An attempt was made to access a socket in a way forbidden by its access permissions."},
	{EPERM, WSAEACCES, NULL},
	{EFAULT, WSAEFAULT,
	 "The system detected an invalid pointer address in attempting to use a pointer argument "
	 "in a call."},
	{EINVAL, WSAEINVAL, "An invalid argument was supplied."},
	{EMFILE, WSAEMFILE, "Too many open sockets."},
	{ENFILE, WSAEMFILE, NULL},
	{EAGAIN, WSAEWOULDBLOCK,
	 "A non-blocking socket operation could not be completed immediately."},
#if EWOULDBLOCK != EAGAIN
	{EWOULDBLOCK, WSAEWOULDBLOCK, NULL},
#endif
	/* A non-blocking connect under way answers "would block" on Winsock. */
	{EINPROGRESS, WSAEWOULDBLOCK, NULL},
	{0, WSAEINPROGRESS, "A blocking operation is currently executing."},
	{EALREADY, WSAEALREADY,
	 "An operation was attempted on a non-blocking socket that already had an operation in "
	 "progress."},
	{ENOTSOCK, WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
	{EDESTADDRREQ, WSAEDESTADDRREQ,
	 "A required address was omitted from an operation on a socket."},
	{EMSGSIZE, WSAEMSGSIZE,
	 "A message sent on a datagram socket was larger than the internal message buffer or some "
	 "other network limit, or the buffer used to receive a datagram into was smaller than the "
	 "datagram itself."},
	{EPROTOTYPE, WSAEPROTOTYPE,
	 "A protocol was specified in the socket function call that does not support the semantics "
	 "of the socket type requested."},
	{ENOPROTOOPT, WSAENOPROTOOPT,
	 "An unknown, invalid, or unsupported option or level was specified in a getsockopt or "
	 "setsockopt call."},
	{EPROTONOSUPPORT, WSAEPROTONOSUPPORT,
	 "The requested protocol has not been configured into the system, or no implementation for "
	 "it exists."},
	{ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT,
	 "The support for the specified socket type does not exist in this address family."},
	{EOPNOTSUPP, WSAEOPNOTSUPP,
	 "The attempted operation is not supported for the type of object referenced."},
	{EPFNOSUPPORT, WSAEPFNOSUPPORT,
	 "The protocol family has not been configured into the system or no implementation for it "
	 "exists."},
	{EAFNOSUPPORT, WSAEAFNOSUPPORT,
	 "An address incompatible with the requested protocol was used."},
	{EADDRINUSE, WSAEADDRINUSE,
	 "Only one usage of each socket address (protocol/network address/port) is normally "
	 "permitted."},
	{EADDRNOTAVAIL, WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
	{ENETDOWN, WSAENETDOWN, "A socket operation encountered a dead network."},
	{ENETUNREACH, WSAENETUNREACH,
	 "A socket operation was attempted to an unreachable network."},
	{ENETRESET, WSAENETRESET,
	 "The connection has been broken due to keep-alive activity detecting a failure while the "
	 "operation was in progress."},
	{ECONNABORTED, WSAECONNABORTED,
	 "An established connection was aborted by the software in your host machine."},
	{ECONNRESET, WSAECONNRESET,
	 "An existing connection was forcibly closed by the remote host."},
	/* Writing to a connection the peer has closed. */
	{EPIPE, WSAECONNRESET, NULL},
	{ENOBUFS, WSAENOBUFS,
	 "An operation on a socket could not be performed because the system lacked sufficient "
	 "buffer space or because a queue was full."},
	{ENOMEM, WSAENOBUFS, NULL},
	{EISCONN, WSAEISCONN, "A connect request was made on an already connected socket."},
	{ENOTCONN, WSAENOTCONN,
	 "A request to send or receive data was disallowed because the socket is not connected and "
	 "(when sending on a datagram socket using a sendto call) no address was supplied."},
	{ESHUTDOWN, WSAESHUTDOWN,
	 "A request to send or receive data was disallowed because the socket had already been "
	 "shut down in that direction with a previous shutdown call."},
	{ETIMEDOUT, WSAETIMEDOUT,
	 "A connection attempt failed because the connected party did not properly respond after a "
	 "period of time, or established connection failed because connected host has failed to "
	 "respond."},
	{ECONNREFUSED, WSAECONNREFUSED,
	 "No connection could be made because the target machine actively refused it."},
	{ELOOP, WSAELOOP, "Cannot translate name."},
	{ENAMETOOLONG, WSAENAMETOOLONG, "Name component or name was too long."},
	{EHOSTDOWN, WSAEHOSTDOWN,
	 "A socket operation failed because the destination host was down."},
	{EHOSTUNREACH, WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
	{0, WSATYPE_NOT_FOUND, "The specified class was not found."},
	{0, WSAHOST_NOT_FOUND, "No such host is known."},
	{0, WSATRY_AGAIN,
	 "This is usually a temporary error during hostname resolution and means that the local "
	 "server did not receive a response from an authoritative server."},
	{0, WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."},
	{0, WSANO_DATA,
	 "The requested name is valid, but no data of the requested type was found."},
};

/* Counted from the table itself, so a new row is picked up by both lookups without further change. */
#define CODE_TABLE_SIZE (sizeof(code_table) / sizeof(code_table[0]))

/* Searches the table from the top and answers with the first row that matches. An errno without a
   row is shifted by 10000, so 28 comes back as 10028 and the caller can still read the original
   number from it. */
int quarn_net_code_from_errno(int err)
{
	/* This test has to come before the search: the text-only rows carry err 0, and success would
	   otherwise match the first of them and be reported as WSAEINPROGRESS. */
	if (err == 0)
		return 0;
	for (size_t i = 0; i < CODE_TABLE_SIZE; i++) {
		if (code_table[i].err == err)
			return code_table[i].code;
	}
	/* Nothing on Winsock corresponds; keep the errno visible. */
	return 10000 + err;
}

/* Translates a getaddrinfo result, whose EAI_ numbers are separate from errno and from h_errno.
   Call it straight after the failed lookup, because one case still reads errno. */
int quarn_net_code_from_gai(int gai_result)
{
	switch (gai_result) {
	case 0:
		return 0;
	/* The ways of saying that the name has no usable address share one Winsock code. The two
	   guarded constants are not declared by every C library or under every feature setting. */
	case EAI_NONAME:
#ifdef EAI_NODATA
	case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
	case EAI_ADDRFAMILY:
#endif
		return WSAHOST_NOT_FOUND;
	case EAI_AGAIN:
		return WSATRY_AGAIN;
	case EAI_FAMILY:
		return WSAEAFNOSUPPORT;
	case EAI_SOCKTYPE:
		return WSAESOCKTNOSUPPORT;
	case EAI_SERVICE:
		return WSATYPE_NOT_FOUND;
	case EAI_MEMORY:
		return WSAENOBUFS;
	case EAI_BADFLAGS:
		return WSAEINVAL;
	/* The resolver leaves the real cause in errno here, so any call made in between that changes
	   errno would change the answer. */
	case EAI_SYSTEM:
		return quarn_net_code_from_errno(errno);
	/* Results not listed above are treated like a permanent resolver failure, so a failed lookup
	   is never reported as 0. */
	case EAI_FAIL:
	default:
		return WSANO_RECOVERY;
	}
}

/* The same translation for the older gethostbyname family, which numbers its failures in its own
   way. An EAI_ value must not be passed here, since equal numbers mean different things in the two
   sets. */
int quarn_net_code_from_h_errno(int herr)
{
	switch (herr) {
	case 0:
		return 0;
	case HOST_NOT_FOUND:
		return WSAHOST_NOT_FOUND;
	case TRY_AGAIN:
		return WSATRY_AGAIN;
	case NO_DATA:
		return WSANO_DATA;
	/* Values outside the four standard ones, such as glibc's negative internal error, also end up
	   here. */
	case NO_RECOVERY:
	default:
		return WSANO_RECOVERY;
	}
}

/* Reading does not clear the value, so asking twice gives the same code. */
int WSAGetLastError(void)
{
	return last_socket_error;
}

/* Stores the code as given, without translation: callers holding an errno must first pass it
   through quarn_net_code_from_errno. */
void WSASetLastError(int code)
{
	last_socket_error = code;
}

/* Copies the text into the caller's buffer and returns that buffer, cut to size - 1 characters if
   it is too long. When the code has no text the result is NULL and the buffer is left as it was,
   so callers must test the result and not the buffer. */
const char *net_error_text(int code, char *buffer, size_t size)
{
	for (size_t i = 0; i < CODE_TABLE_SIZE; i++) {
		/* A matching code alone is not enough: rows without text are passed over, so the search
		   can go on to a row that has one. */
		if (code_table[i].code == code && code_table[i].text) {
			snprintf(buffer, size, "%s", code_table[i].text);
			return buffer;
		}
	}
	/* Reached also for the codes made by adding 10000 to an unlisted errno, unless the sum equals
	   a code in the table. */
	return NULL;
}
