/*
 * Socket calls with Winsock's contract on top of BSD sockets: failures set the
 * thread's last socket error to the Winsock code, sends never raise SIGPIPE,
 * interrupted calls are resumed, and time-outs are given in milliseconds.
 */
#include "socket_compat.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <stddef.h>
#include <sys/time.h>
#include <sys/uio.h>

/* Must directly follow the failed call, before anything else can change errno. Returning
   SOCKET_ERROR lets callers report and leave in one statement. */
static int fail_with_errno(void)
{
	WSASetLastError(quarn_net_code_from_errno(errno));
	return SOCKET_ERROR;
}

/* A descriptor whose flags cannot be read counts as blocking. */
static int is_nonblocking(SOCKET s)
{
	int flags = fcntl(s, F_GETFL);
	return flags >= 0 && (flags & O_NONBLOCK);
}

/* A would-block answer of a blocking socket means its time-out expired,
 * which Winsock reports as a time-out. */
static int fail_transfer(SOCKET s)
{
	/* Kept in a local because is_nonblocking calls fcntl, which may overwrite errno. */
	int err = errno;
	if ((err == EAGAIN || err == EWOULDBLOCK) && !is_nonblocking(s)) {
		WSASetLastError(WSAETIMEDOUT);
		return SOCKET_ERROR;
	}
	WSASetLastError(quarn_net_code_from_errno(err));
	return SOCKET_ERROR;
}

/* Protocol records and socket groups are refused, and flags has no effect. The descriptor is
   always close-on-exec, so programs started later do not inherit it. */
SOCKET WSASocketW(int family, int type, int protocol, void *protocol_info, unsigned int group,
		  unsigned long flags)
{
	(void)flags;
	if (protocol_info || group) {
		WSASetLastError(WSAEINVAL);
		return INVALID_SOCKET;
	}
	int s = socket(family, type | SOCK_CLOEXEC, protocol);
	if (s < 0) {
		fail_with_errno();
		return INVALID_SOCKET;
	}
	return s;
}

int closesocket(SOCKET s)
{
	/* close() releases the descriptor even when interrupted on Linux;
	 * retrying could close a descriptor another thread just opened. */
	if (close(s) != 0 && errno != EINTR)
		return fail_with_errno();
	return 0;
}

/* Supports switching non-blocking mode and asking how many bytes wait to be read; other commands
   fail with WSAEINVAL. */
int ioctlsocket(SOCKET s, long cmd, unsigned long *arg)
{
	if (!arg) {
		WSASetLastError(WSAEFAULT);
		return SOCKET_ERROR;
	}
	if (cmd == (long)FIONBIO) {
		int flags = fcntl(s, F_GETFL);
		if (flags < 0)
			return fail_with_errno();
		/* Changes one bit of the flags just read, since F_SETFL replaces the whole set and would
		   drop the others. */
		flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
		if (fcntl(s, F_SETFL, flags) != 0)
			return fail_with_errno();
		return 0;
	}
	if (cmd == (long)FIONREAD) {
		int waiting = 0;
		if (ioctl(s, FIONREAD, &waiting) != 0)
			return fail_with_errno();
		*arg = waiting > 0 ? (unsigned long)waiting : 0;
		return 0;
	}
	WSASetLastError(WSAEINVAL);
	return SOCKET_ERROR;
}

int ws_bind(SOCKET s, const struct sockaddr *address, int length)
{
	/* socklen_t is unsigned, so a negative length would turn into a huge one. */
	if (length < 0) {
		WSASetLastError(WSAEFAULT);
		return SOCKET_ERROR;
	}
	if (bind(s, address, (socklen_t)length) != 0)
		return fail_with_errno();
	return 0;
}

/* After an interrupted connect the attempt goes on in the background: wait
 * for it to finish and take its result. */
static int finish_interrupted_connect(SOCKET s)
{
	/* A connecting socket becomes writable both when it succeeds and when it fails, so SO_ERROR is
	   read afterwards to tell which. */
	struct pollfd p = {.fd = s, .events = POLLOUT};
	int n;
	do {
		n = poll(&p, 1, -1);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return fail_with_errno();

	int err = 0;
	socklen_t len = sizeof(err);
	if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
		return fail_with_errno();
	if (err) {
		WSASetLastError(quarn_net_code_from_errno(err));
		return SOCKET_ERROR;
	}
	return 0;
}

int ws_connect(SOCKET s, const struct sockaddr *address, int length)
{
	if (length < 0) {
		WSASetLastError(WSAEFAULT);
		return SOCKET_ERROR;
	}
	if (connect(s, address, (socklen_t)length) == 0)
		return 0;
	/* Calling connect again would not resume it but report an attempt already under way. A
	   non-blocking caller gets the failure at once, as it must not be made to wait. */
	if (errno == EINTR && !is_nonblocking(s))
		return finish_interrupted_connect(s);
	return fail_with_errno();
}

/* May send less than length; the result is the number of bytes taken, and the caller sends the
   rest. */
int ws_send(SOCKET s, const char *data, int length, int flags)
{
	if (length < 0) {
		WSASetLastError(WSAEINVAL);
		return SOCKET_ERROR;
	}
	ssize_t n;
	do {
		/* Without MSG_NOSIGNAL, writing to a closed connection could end the process; now it fails
		   with EPIPE, reported as WSAECONNRESET. Repeating after EINTR duplicates nothing, because
		   a send that had already taken bytes returns their count. */
		n = send(s, data, (size_t)length, flags | MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return fail_transfer(s);
	return (int)n;
}

/* Stops the build if the two layouts ever differ, since the pointer cast in ws_sendv depends on
   them being equal. */
_Static_assert(sizeof(ws_piece) == sizeof(struct iovec) &&
		       offsetof(ws_piece, data) == offsetof(struct iovec, iov_base) &&
		       offsetof(ws_piece, length) == offsetof(struct iovec, iov_len),
	       "a ws_piece is passed to sendmsg as a struct iovec");

/* Sends several pieces in order with one system call. The result counts bytes across all pieces
   and may end in the middle of one. */
int ws_sendv(SOCKET s, const ws_piece *pieces, int count, int flags)
{
	if (count < 0 || (count > 0 && !pieces)) {
		WSASetLastError(WSAEINVAL);
		return SOCKET_ERROR;
	}
	struct msghdr message;
	memset(&message, 0, sizeof(message));
	message.msg_iov = (struct iovec *)(uintptr_t)pieces;
	/* Pieces beyond WS_SENDV_MAX are left out of this call; the caller notices from the byte count
	   and passes them again. */
	message.msg_iovlen = (size_t)(count < WS_SENDV_MAX ? count : WS_SENDV_MAX);
	ssize_t n;
	do {
		n = sendmsg(s, &message, flags | MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return fail_transfer(s);
	return (int)n;
}

/* On a stream socket, 0 for a non-zero length means that the peer has finished sending, not that
   nothing has arrived yet. */
int ws_recv(SOCKET s, char *data, int length, int flags)
{
	if (length < 0) {
		WSASetLastError(WSAEINVAL);
		return SOCKET_ERROR;
	}
	ssize_t n;
	do {
		n = recv(s, data, (size_t)length, flags);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return fail_transfer(s);
	return (int)n;
}

/* These two options differ in form: Winsock uses a 32-bit count of milliseconds, POSIX a struct
   timeval. */
static int is_timeout_option(int level, int name)
{
	return level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO);
}

int ws_setsockopt(SOCKET s, int level, int name, const void *value, int length)
{
	if (length < 0 || (length > 0 && !value)) {
		WSASetLastError(WSAEFAULT);
		return SOCKET_ERROR;
	}
	if (is_timeout_option(level, name)) {
		uint32_t ms;
		if (length < (int)sizeof(ms)) {
			WSASetLastError(WSAEFAULT);
			return SOCKET_ERROR;
		}
		/* Copied bytewise, as the caller's pointer need not be aligned for a uint32_t. */
		memcpy(&ms, value, sizeof(ms));
		/* 1500 ms becomes 1 s and 500,000 µs. A value of 0 means no time-out on both sides. */
		struct timeval tv = {.tv_sec = ms / 1000, .tv_usec = (ms % 1000) * 1000};
		if (setsockopt(s, level, name, &tv, sizeof(tv)) != 0)
			return fail_with_errno();
		return 0;
	}
	if (setsockopt(s, level, name, value, (socklen_t)length) != 0)
		return fail_with_errno();
	return 0;
}

/* On entry *length is the room in value, on success the size written; a failure leaves it
   unchanged. */
int ws_getsockopt(SOCKET s, int level, int name, void *value, int *length)
{
	if (!length || *length < 0 || !value) {
		WSASetLastError(WSAEFAULT);
		return SOCKET_ERROR;
	}
	if (is_timeout_option(level, name)) {
		struct timeval tv;
		socklen_t len = sizeof(tv);
		if (*length < (int)sizeof(uint32_t)) {
			WSASetLastError(WSAEFAULT);
			return SOCKET_ERROR;
		}
		if (getsockopt(s, level, name, &tv, &len) != 0)
			return fail_with_errno();
		/* The reverse of the conversion in ws_setsockopt: 1 s and 500,000 µs give 1500. Fractions
		   of a millisecond are dropped. */
		uint32_t ms = (uint32_t)tv.tv_sec * 1000u + (uint32_t)(tv.tv_usec / 1000);
		memcpy(value, &ms, sizeof(ms));
		*length = (int)sizeof(ms);
		return 0;
	}
	socklen_t len = (socklen_t)*length;
	if (getsockopt(s, level, name, value, &len) != 0)
		return fail_with_errno();
	*length = (int)len;
	return 0;
}

/* Linux does not keep this mode for good and may return to delayed acknowledgements, so it has to
   be asked for again whenever it matters. */
int ws_acknowledge_now(SOCKET s)
{
	int on = 1;
	if (setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on)) != 0)
		return fail_with_errno();
	return 0;
}

int ws_shutdown(SOCKET s, int how)
{
	/* Any value other than SD_RECEIVE and SD_SEND shuts down both directions. */
	int posix_how = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
	if (shutdown(s, posix_how) != 0)
		return fail_with_errno();
	return 0;
}

/* Returns 1 when ready, 0 on time-out and SOCKET_ERROR on failure; a negative time-out waits
   without limit. A hang-up or socket error also counts as ready, so the read that follows is what
   reveals it. */
int ws_wait_readable(SOCKET s, int timeout_ms)
{
	struct pollfd p = {.fd = s, .events = POLLIN};
	for (;;) {
		int n = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
		if (n >= 0)
			return n > 0 ? 1 : 0;
		if (errno != EINTR)
			return fail_with_errno();
	}
}
