#include "write_queue.h"

#include <string.h>

#include <util/bmem.h>
#include <util/threading.h>

/* Only a run that starts at least WRITE_QUEUE_HOLD_MIN bytes long is held,
 * and the front run alone can be shorter (partly sent), so the held runs of
 * a full buffer number at most capacity / WRITE_QUEUE_HOLD_MIN + 1; copied
 * runs next to each other merge, so there is at most one between two held
 * ones, plus one where the ring wraps. The spare slots leave room for a
 * staged write's own bookkeeping (see write_queue_stage). */
#define SPARE_SLOTS 16

bool write_queue_init(struct write_queue *q, size_t capacity)
{
	write_queue_free(q);
	size_t slots = 2 * (capacity / WRITE_QUEUE_HOLD_MIN) + SPARE_SLOTS;
	q->ring = bmalloc(capacity);
	q->runs = bmalloc(slots * sizeof(*q->runs));
	q->staged = bmalloc(slots * sizeof(*q->staged));
	q->send_pieces = bmalloc(WRITE_QUEUE_SEND_PIECES * sizeof(*q->send_pieces));
	q->capacity = capacity;
	q->slots = slots;
	return q->ring && q->runs && q->staged && q->send_pieces;
}

void write_queue_free(struct write_queue *q)
{
	struct write_holder *released = NULL;
	write_queue_unstage(q);
	write_queue_clear(q, &released);
	write_queue_release(q, released);
	bfree(q->ring);
	bfree(q->runs);
	bfree(q->staged);
	bfree(q->send_pieces);
	memset(q, 0, sizeof(*q));
}

size_t write_queue_free_slots(const struct write_queue *q)
{
	return q->slots - q->count;
}

static struct write_run *last_staged(struct write_queue *q)
{
	return q->staged_count ? &q->staged[q->staged_count - 1] : NULL;
}

/* Copies the bytes to the ring's tail, wrapping at its end; bytes that
 * continue the last staged copy extend it. */
static void stage_copy(struct write_queue *q, const uint8_t *from, size_t n)
{
	while (n > 0) {
		size_t room = q->capacity - q->ring_tail;
		size_t take = n < room ? n : room;
		uint8_t *to = q->ring + q->ring_tail;
		memcpy(to, from, take);
		struct write_run *last = last_staged(q);
		if (last && !last->holder && last->data + last->length == to)
			last->length += take;
		else
			q->staged[q->staged_count++] = (struct write_run){to, take, NULL};
		from += take;
		n -= take;
		q->ring_tail = q->ring_tail + take == q->capacity ? 0 : q->ring_tail + take;
	}
}

static bool inside(const struct encoder_packet *owner, const uint8_t *data, size_t n)
{
	return owner && owner->data && data >= owner->data && n <= owner->size &&
	       (size_t)(data - owner->data) <= owner->size - n;
}

void write_queue_stage(struct write_queue *q, const RTMPIoVec *pieces, int count, size_t n,
		       struct encoder_packet *owner, size_t free_slots)
{
	struct write_holder *holder = NULL;
	for (int i = 0; i < count && n > 0; i++) {
		const uint8_t *data = pieces[i].data;
		size_t take = pieces[i].length < n ? pieces[i].length : n;
		n -= take;
		/* A held run may be followed by a copied one that wraps: three
		 * slots keep the staged write within the free ones. */
		if (take >= WRITE_QUEUE_HOLD_MIN && inside(owner, data, take) &&
		    q->staged_count + 3 <= free_slots) {
			if (!holder) {
				holder = bzalloc(sizeof(*holder));
				obs_encoder_packet_ref(&holder->packet, owner);
				os_atomic_inc_long(&q->holders);
			}
			holder->runs++;
			q->staged[q->staged_count++] = (struct write_run){data, take, holder};
		} else {
			stage_copy(q, data, take);
		}
	}
}

static struct write_run *slot(struct write_queue *q, size_t index)
{
	size_t at = q->first + index;
	return &q->runs[at >= q->slots ? at - q->slots : at];
}

void write_queue_publish(struct write_queue *q)
{
	for (size_t i = 0; i < q->staged_count; i++) {
		struct write_run run = q->staged[i];
		struct write_run *last = q->count ? slot(q, q->count - 1) : NULL;
		if (last && !last->holder && !run.holder && last->data + last->length == run.data) {
			last->length += run.length;
			continue;
		}
		*slot(q, q->count) = run;
		q->count++;
	}
	q->staged_count = 0;
}

/* One run less pointing into its packet: the last puts the holder on the
 * list. */
static void let_go(struct write_run *run, struct write_holder **released)
{
	struct write_holder *holder = run->holder;
	if (holder && --holder->runs == 0) {
		holder->next = *released;
		*released = holder;
	}
}

void write_queue_unstage(struct write_queue *q)
{
	struct write_holder *released = NULL;
	for (size_t i = 0; i < q->staged_count; i++)
		let_go(&q->staged[i], &released);
	q->staged_count = 0;
	write_queue_release(q, released);
}

int write_queue_peek(struct write_queue *q, size_t n)
{
	int count = 0;
	for (size_t i = 0; i < q->count && n > 0 && count < WRITE_QUEUE_SEND_PIECES; i++) {
		struct write_run *run = slot(q, i);
		size_t take = run->length < n ? run->length : n;
		q->send_pieces[count++] = (RTMPIoVec){run->data, take};
		n -= take;
	}
	return count;
}

void write_queue_consume(struct write_queue *q, size_t n, struct write_holder **released)
{
	while (n > 0 && q->count > 0) {
		struct write_run *run = slot(q, 0);
		if (n < run->length) {
			run->data += n;
			run->length -= n;
			return;
		}
		n -= run->length;
		let_go(run, released);
		q->first = q->first + 1 == q->slots ? 0 : q->first + 1;
		q->count--;
	}
}

void write_queue_clear(struct write_queue *q, struct write_holder **released)
{
	while (q->count > 0) {
		let_go(slot(q, 0), released);
		q->first = q->first + 1 == q->slots ? 0 : q->first + 1;
		q->count--;
	}
	q->first = 0;
}

void write_queue_release(struct write_queue *q, struct write_holder *released)
{
	while (released) {
		struct write_holder *next = released->next;
		obs_encoder_packet_release(&released->packet);
		bfree(released);
		os_atomic_dec_long(&q->holders);
		released = next;
	}
}
