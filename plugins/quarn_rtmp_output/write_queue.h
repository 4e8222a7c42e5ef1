/* What the socket loop's write buffer holds, in order: runs of bytes that
 * are either copied into a ring of its own or, for large pieces of an
 * encoder packet, the packet's bytes in place, kept alive by a reference to
 * the packet until the socket thread sent them. Small pieces (chunk headers,
 * FLV body headers) and bytes that are not a packet's (commands, bytes an
 * upper layer enciphered or wrapped) are copied.
 *
 * The queue does no locking and no accounting of its own: the write buffer
 * counts bytes (capacity, fill, waits) as before and serialises the two
 * sides. The appending side stages a write outside the lock (the copies)
 * and publishes it under the lock; the sending side lists and removes runs
 * from the front under the lock and sends outside it. The ring never
 * overflows because the write buffer never holds more than its capacity,
 * of which the copied bytes are a part. */
#pragma once

#include <obs.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "rtmp_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pieces of at least this many bytes of a packet are held, not copied:
 * below it the run's bookkeeping costs about what the copy saves. The
 * output's chunks are 4096 bytes, so a packet's slices are held. */
#define WRITE_QUEUE_HOLD_MIN 2048
/* At most this many runs go to one gathered send. */
#define WRITE_QUEUE_SEND_PIECES WS_SENDV_MAX

/* A reference to an encoder packet that runs of the queue point into. */
struct write_holder {
	struct encoder_packet packet;
	size_t runs;               /* runs still pointing into the packet */
	struct write_holder *next; /* on a list of holders to release */
};

struct write_run {
	const uint8_t *data;
	size_t length;
	struct write_holder *holder; /* null: the bytes are in the ring */
};

struct write_queue {
	uint8_t *ring;
	size_t capacity;
	size_t ring_tail; /* where the next copied bytes go (appender's) */

	struct write_run *runs; /* a ring of slots: count runs from first */
	size_t slots;
	size_t first;
	size_t count;

	struct write_run *staged; /* the appender's write, not yet published */
	size_t staged_count;

	RTMPIoVec *send_pieces; /* the sending side's list for one send */
	long holders;           /* packets held now (for checks) */
};

/* Sizes the queue for a write buffer of capacity bytes (a queue that was
 * in use is freed first). False when memory ran out. */
bool write_queue_init(struct write_queue *q, size_t capacity);
/* Releases every held packet and the memory. */
void write_queue_free(struct write_queue *q);

/* Appending side, outside the lock: stages the first n bytes of the pieces,
 * holding the pieces that lie inside owner's bytes (owner may be null:
 * everything is copied). free_slots is the count of unused run slots read
 * under the lock (write_queue_free_slots). */
void write_queue_stage(struct write_queue *q, const RTMPIoVec *pieces, int count, size_t n,
		       struct encoder_packet *owner, size_t free_slots);
/* Under the lock: the staged write joins the queue. */
void write_queue_publish(struct write_queue *q);
/* The connection was lost while staging: the staged write is dropped. */
void write_queue_unstage(struct write_queue *q);
size_t write_queue_free_slots(const struct write_queue *q);

/* Sending side, under the lock: lists up to n bytes from the front as
 * pieces in q->send_pieces (at most WRITE_QUEUE_SEND_PIECES) and answers
 * their count. The bytes stay valid until removed. */
int write_queue_peek(struct write_queue *q, size_t n);
/* Under the lock: removes n bytes from the front; the holders no longer
 * needed are put on *released, for write_queue_release outside the lock. */
void write_queue_consume(struct write_queue *q, size_t n, struct write_holder **released);
/* Under the lock: removes everything (the connection was lost). */
void write_queue_clear(struct write_queue *q, struct write_holder **released);
/* Drops the packet references of the holders on the list. */
void write_queue_release(struct write_queue *q, struct write_holder *released);

#ifdef __cplusplus
}
#endif
