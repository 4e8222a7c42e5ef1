// The libobs stand-in of the Windows programs that run without a host: its
// utilities behave as libobs's (events that block until signalled and wake
// a waiting thread, semaphores that count, a clock that only goes forward,
// the string and serializer helpers, packet references, the log handler),
// and its object functions answer as libobs does for a null object.
#include <gtest/gtest.h>

#include <obs.h>
extern "C" {
#include <util/array-serializer.h> // declared without C linkage of its own
}
#include <util/dstr.h>
#include <util/platform.h>
#include <util/threading.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

TEST(LibobsStandin, EventsBlockUntilSignalledAndWakeAWaiter)
{
	os_event_t *autoreset = nullptr, *manual = nullptr;
	ASSERT_EQ(os_event_init(&autoreset, OS_EVENT_TYPE_AUTO), 0);
	ASSERT_EQ(os_event_init(&manual, OS_EVENT_TYPE_MANUAL), 0);
	EXPECT_EQ(os_event_try(autoreset), EAGAIN);
	EXPECT_EQ(os_event_timedwait(autoreset, 20), ETIMEDOUT);
	os_event_signal(autoreset);
	EXPECT_EQ(os_event_try(autoreset), 0);
	EXPECT_EQ(os_event_try(autoreset), EAGAIN) << "an auto-reset event wakes once";
	os_event_signal(manual);
	EXPECT_EQ(os_event_try(manual), 0);
	EXPECT_EQ(os_event_timedwait(manual, 0), 0) << "a manual-reset event stays signalled";
	os_event_reset(manual);
	EXPECT_EQ(os_event_try(manual), EAGAIN);

	std::atomic<bool> signalled{false};
	std::thread signaller([&] {
		os_sleep_ms(50);
		signalled = true;
		os_event_signal(autoreset);
	});
	EXPECT_EQ(os_event_wait(autoreset), 0);
	EXPECT_TRUE(signalled) << "the wait returned before the signal";
	signaller.join();
	os_event_destroy(autoreset);
	os_event_destroy(manual);

	os_sem_t *sem = nullptr;
	ASSERT_EQ(os_sem_init(&sem, 0), 0);
	std::thread poster([&] {
		os_sleep_ms(20);
		os_sem_post(sem);
		os_sem_post(sem);
	});
	EXPECT_EQ(os_sem_wait(sem), 0);
	EXPECT_EQ(os_sem_wait(sem), 0) << "two posts, two waits";
	poster.join();
	os_sem_destroy(sem);
}

TEST(LibobsStandin, TheClockOnlyGoesForward)
{
	uint64_t last = os_gettime_ns();
	for (int i = 0; i < 1000; i++) {
		uint64_t now = os_gettime_ns();
		ASSERT_GE(now, last);
		last = now;
	}
	os_sleep_ms(10);
	EXPECT_GT(os_gettime_ns(), last);
}

TEST(LibobsStandin, StringsSerializerAndPackets)
{
	struct dstr s = {};
	dstr_copy(&s, "  padded  ");
	dstr_depad(&s);
	EXPECT_STREQ(s.array, "padded");
	EXPECT_EQ(s.len, 6u);
	dstr_printf(&s, "%s %zu %lld", "x", size_t(42), -7LL);
	EXPECT_STREQ(s.array, "x 42 -7");
	dstr_copy(&s, "   ");
	dstr_depad(&s);
	EXPECT_EQ(s.array, nullptr) << "nothing left frees the string";
	dstr_free(&s);
	EXPECT_EQ(astrcmpi("RTMPS", "rtmps"), 0);
	EXPECT_NE(astrcmpi("rtmp", "rtmps"), 0);
	EXPECT_EQ(astrcmpi_n("Content-Length: 5", "content-length", 14), 0);
	EXPECT_EQ(astrcmpi(nullptr, ""), 0);

	struct array_output_data data;
	struct serializer ser;
	array_output_serializer_init(&ser, &data);
	s_write(&ser, "ab", 2);
	s_write(&ser, "cde", 3);
	EXPECT_EQ(serializer_get_pos(&ser), 5);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(data.bytes.array), data.bytes.num), "abcde");
	array_output_serializer_free(&data);

	// A packet as libobs makes it: its reference count before its data.
	long *refs = static_cast<long *>(bmalloc(sizeof(long) + 4));
	*refs = 1;
	encoder_packet original = {};
	original.data = reinterpret_cast<uint8_t *>(refs + 1);
	original.size = 4;
	encoder_packet copy = {};
	obs_encoder_packet_ref(&copy, &original);
	EXPECT_EQ(*refs, 2);
	obs_encoder_packet_release(&copy);
	EXPECT_EQ(*refs, 1);
	EXPECT_EQ(copy.data, nullptr);
	obs_encoder_packet_release(&original); // frees it
}

TEST(LibobsStandin, LogHandlerAndNullObjects)
{
	struct Seen {
		int level = 0;
		std::string text;
	} seen;
	log_handler_t previous = nullptr;
	void *previous_param = nullptr;
	base_get_log_handler(&previous, &previous_param);
	base_set_log_handler(
		[](int level, const char *format, va_list args, void *param) {
			auto *s = static_cast<Seen *>(param);
			char text[256];
			vsnprintf(text, sizeof(text), format, args);
			s->level = level;
			s->text = text;
		},
		&seen);
	blog(LOG_WARNING, "socket_thread_windows: %d / %zu", 3, size_t(4));
	base_set_log_handler(previous, previous_param);
	EXPECT_EQ(seen.level, LOG_WARNING);
	EXPECT_EQ(seen.text, "socket_thread_windows: 3 / 4");

	EXPECT_EQ(obs_output_get_name(nullptr), nullptr);
	EXPECT_EQ(obs_output_get_video_encoder(nullptr), nullptr);
	EXPECT_STREQ(obs_data_get_string(nullptr, "url"), "");
	EXPECT_EQ(obs_data_get_int(nullptr, "bitrate"), 0);
	EXPECT_FALSE(obs_output_can_begin_data_capture(nullptr, 0));
}
