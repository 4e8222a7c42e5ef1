/*
 * Waits on a socket and up to eight events with one poll, and asks the kernel about a connection's
 * send side. The wait turns poll bits into NET_FD_* flags and errno values into Winsock codes. The
 * queries share one zeroed TCP_INFO read, from which the ideal backlog is computed. The backlog
 * monitor has no kernel notification behind it: arming stores the current value, and
 * net_send_backlog_check must be called repeatedly to notice a change and signal the event.
 */
#define _GNU_SOURCE /* POLLRDHUP */
#include "socket_events.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/sockios.h>
#endif

#define WAIT_MAX_EVENTS 8
#define MIN_IDEAL_BACKLOG (64u * 1024u)

static void read_network_events(SOCKET s, short revents, struct net_network_events *out)
{
	out->events = 0;
	out->close_error = 0;
	if (revents & POLLOUT)
		out->events |= NET_FD_WRITE;
	/* Reading SO_ERROR also clears it, so this is the one chance to learn the code. With no
	   pending error, POLLHUP or POLLERR counts as a reset, while POLLRDHUP alone is an orderly
	   close and leaves close_error 0. */
	if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
		out->events |= NET_FD_CLOSE;
		int error = 0;
		socklen_t len = sizeof(error);
		if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error)
			out->close_error = quarn_net_code_from_errno(error);
		else if (revents & (POLLHUP | POLLERR))
			out->close_error = WSAECONNRESET;
	}
	if (revents & POLLIN)
		out->events |= NET_FD_READ;
}

int net_wait_socket_and_events(SOCKET s, bool want_write, bool socket_first,
			       net_event_t *const *events, int count, int timeout_ms,
			       struct net_network_events *out)
{
	struct pollfd fds[WAIT_MAX_EVENTS + 1];
	if (count < 0 || count > WAIT_MAX_EVENTS) {
		WSASetLastError(WSAEINVAL);
		return NET_WAIT_FAILED;
	}

	for (;;) {
		/* Slot 0 is the socket and event i sits in slot i + 1, so the index returned below is the
		   caller's own. Poll reports POLLHUP, POLLERR and POLLNVAL unasked. */
		fds[0].fd = s;
		fds[0].events = (short)(POLLIN | POLLRDHUP | (want_write ? POLLOUT : 0));
		fds[0].revents = 0;
		for (int i = 0; i < count; i++) {
			fds[i + 1].fd = net_event_fd(events[i]);
			fds[i + 1].events = POLLIN;
			fds[i + 1].revents = 0;
		}

		int n = poll(fds, (nfds_t)count + 1, timeout_ms);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			WSASetLastError(quarn_net_code_from_errno(errno));
			return NET_WAIT_FAILED;
		}
		if (n == 0)
			return NET_WAIT_TIMEOUT;
		/* read_network_events knows no POLLNVAL, so without this a closed descriptor would be
		   reported as ready with no events. */
		if (fds[0].revents & POLLNVAL) {
			WSASetLastError(quarn_net_code_from_errno(ENOTSOCK));
			return NET_WAIT_FAILED;
		}

		bool socket_ready = fds[0].revents != 0;
		if (socket_first && socket_ready) {
			read_network_events(s, fds[0].revents, out);
			return NET_WAIT_SOCKET;
		}
		for (int i = 0; i < count; i++) {
			/* Poll only shows that the event was signalled; net_event_try decides whether this
			   waiter gets it. The lowest index wins. */
			if ((fds[i + 1].revents & POLLIN) && net_event_try(events[i]))
				return i;
		}
		if (socket_ready) {
			read_network_events(s, fds[0].revents, out);
			return NET_WAIT_SOCKET;
		}
		/* An auto-reset event taken by another waiter: wait again. */
	}
}

/* The kernel's TCP_INFO record up to the delivery rate (its layout is the
 * kernel ABI; the C library's copy of the record stops earlier). */
struct kernel_tcp_info {
	uint8_t state, ca_state, retransmits, probes, backoff, options;
	uint8_t wscale, flags;
	/* The kernel fills the record by position. Eight single bytes and the 24 32-bit fields from
	   here to total_retrans put pacing_rate at offset 104 without padding. */
	uint32_t rto, ato, snd_mss, rcv_mss;
	uint32_t unacked, sacked, lost, retrans, fackets;
	uint32_t last_data_sent, last_ack_sent, last_data_recv, last_ack_recv;
	uint32_t pmtu, rcv_ssthresh, rtt, rttvar, snd_ssthresh, snd_cwnd, advmss, reordering;
	uint32_t rcv_rtt, rcv_space;
	uint32_t total_retrans;
	uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
	uint32_t segs_out, segs_in;
	uint32_t notsent_bytes, min_rtt, data_segs_in, data_segs_out;
	uint64_t delivery_rate;
};

/* Doubles from 64 KiB until the value fits, stopping at 1 GiB: 0 gives 65536 and 100000 gives
   131072. */
static uint32_t round_up_pow2(uint64_t value)
{
	uint64_t p = MIN_IDEAL_BACKLOG;
	while (p < value && p < (1u << 30))
		p <<= 1;
	return (uint32_t)p;
}

/* 0 or a Winsock code; *len is how much of the record the kernel filled. */
static int read_tcp_info(SOCKET s, struct kernel_tcp_info *ti, socklen_t *len)
{
	/* Fields beyond a shorter kernel record must read as 0. */
	memset(ti, 0, sizeof(*ti));
	*len = sizeof(*ti);
	if (getsockopt(s, IPPROTO_TCP, TCP_INFO, ti, len) != 0)
		return quarn_net_code_from_errno(errno);
	return 0;
}

int net_query_ideal_send_backlog(SOCKET s, uint32_t *backlog)
{
	struct kernel_tcp_info ti;
	socklen_t len;
	int error = read_tcp_info(s, &ti, &len);
	if (error)
		return error;

	/* The cast keeps the product from wrapping at 32 bits. The rate is in bytes per second and
	   min_rtt in microseconds: 12500000 * 20000 / 1000000 = 250000, which rounds up to 262144. */
	uint64_t window = (uint64_t)ti.snd_cwnd * ti.snd_mss;
	uint64_t bdp = 0;
	/* Older kernels fill less of the record: the rate is then 0. */
	if (len >= sizeof(ti) && ti.delivery_rate && ti.min_rtt)
		bdp = ti.delivery_rate * (uint64_t)ti.min_rtt / 1000000u;
	*backlog = round_up_pow2(bdp > window ? bdp : window);
	return 0;
}

int net_query_bytes_acked(SOCKET s, uint64_t *acked)
{
	struct kernel_tcp_info ti;
	socklen_t len;
	int error = read_tcp_info(s, &ti, &len);
	if (error)
		return error;
	/* Kernels before the count fill a shorter record. */
	if (len < offsetof(struct kernel_tcp_info, bytes_received))
		return WSAENOPROTOOPT;
	*acked = ti.bytes_acked;
	return 0;
}

int net_query_unsent_bytes(SOCKET s, uint32_t *unsent)
{
#ifdef SIOCOUTQNSD
	int n = 0;
	if (ioctl(s, SIOCOUTQNSD, &n) != 0)
		return quarn_net_code_from_errno(errno);
	*unsent = n > 0 ? (uint32_t)n : 0;
	return 0;
#else
	(void)s;
	(void)unsent;
	return WSAENOPROTOOPT;
#endif
}

int net_set_unsent_limit(SOCKET s, uint32_t bytes)
{
#ifdef TCP_NOTSENT_LOWAT
	/* The option is a signed int; a larger limit would turn negative. */
	int value = bytes > (uint32_t)INT32_MAX ? INT32_MAX : (int)bytes;
	if (setsockopt(s, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof(value)) != 0)
		return quarn_net_code_from_errno(errno);
	return 0;
#else
	(void)s;
	(void)bytes;
	return WSAENOPROTOOPT;
#endif
}

int net_send_backlog_arm(struct net_send_backlog_monitor *monitor, SOCKET s, net_event_t *event)
{
	monitor->socket = s;
	monitor->event = event;
	monitor->armed = false;
	int error = net_query_ideal_send_backlog(s, &monitor->armed_value);
	if (error == 0)
		monitor->armed = true;
	return error;
}

void net_send_backlog_check(struct net_send_backlog_monitor *monitor)
{
	uint32_t now;
	if (!monitor->event || net_query_ideal_send_backlog(monitor->socket, &now) != 0)
		return;
	/* An unarmed monitor that still has its event signals on every successful check, until it is
	   armed again. */
	if (!monitor->armed || now != monitor->armed_value) {
		monitor->armed = false;
		net_event_signal(monitor->event);
	}
}

void net_raise_thread_priority(void)
{
	/* Linux threads have their own nice value; lowering it needs privileges
	 * that a streamer may lack, and then the priority stays as it is. */
	pid_t tid = (pid_t)syscall(SYS_gettid);
	setpriority(PRIO_PROCESS, (id_t)tid, -5);
}

/* Clearing the event is what silences net_send_backlog_check; armed = false alone would make it
   signal. */
void net_send_backlog_disarm(struct net_send_backlog_monitor *monitor)
{
	monitor->armed = false;
	monitor->event = NULL;
}
