// The client's levelled log: the default handler's threshold and filtering,
// and the two hex formats.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tests/support/log_capture.h"
#include "rtmp_log.h"

namespace {

// Runs fn with stderr redirected and answers what it wrote.
template <typename Fn> std::string capture_stderr(Fn fn)
{
	// Text already buffered in stderr has to leave before the descriptor is swapped, or it would
	// end up in the captured output.
	fflush(stderr);
	FILE *file = std::tmpfile();
	int err = fileno(stderr);
	// The duplicate keeps the real stderr reachable. The swap is made on the descriptor, so
	// whatever is written through the stderr stream during fn lands in the temporary file.
	int saved = dup(err);
	dup2(fileno(file), err);
	fn();
	// This flush must come before the descriptor is restored; text still buffered would otherwise
	// go to the real stderr and be missing from the result.
	fflush(stderr);
	dup2(saved, err);
	close(saved);
	std::string out;
	// Both descriptors share one file offset, which the writes left at the end, so reading needs
	// to start over from the beginning.
	std::rewind(file);
	char buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof(buf), file)) > 0)
		out.append(buf, n);
	std::fclose(file);
	return out;
}

// One message logged at a level under a given threshold; an empty expected string means the
// handler drops it.
struct ThresholdCase {
	RTMPLogLevel threshold;
	int level;
	const char *message;
	const char *expected; // what reaches stderr
};

class DefaultHandler : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DefaultHandler, FiltersByThresholdAndNoName)
{
	const ThresholdCase &c = GetParam();
	// The threshold outlives the test, so it is put back before the check. A null handler selects
	// the default one, which writes to stderr.
	RTMPLogLevel saved = RTMP_LogGetThreshold();
	RTMP_LogSetHandler(nullptr);
	RTMP_LogSetThreshold(c.threshold);
	std::string out = capture_stderr([&] { RTMP_Log(c.level, "%s", c.message); });
	RTMP_LogSetThreshold(saved);
	EXPECT_EQ(out, c.expected);
}

// Lower levels are more severe: CRIT passes an ERROR threshold while WARNING does not. Text
// containing "no-name" is dropped even as an error at DEBUG2, and is printed only when the
// threshold is ALL.
INSTANTIATE_TEST_SUITE_P(
	Levels, DefaultHandler,
	::testing::Values(ThresholdCase{RTMP_LOGERROR, RTMP_LOGERROR, "bad", "ERROR: bad\n"},
			  ThresholdCase{RTMP_LOGERROR, RTMP_LOGCRIT, "worse", "CRIT: worse\n"},
			  ThresholdCase{RTMP_LOGERROR, RTMP_LOGWARNING, "hidden", ""},
			  ThresholdCase{RTMP_LOGWARNING, RTMP_LOGWARNING, "careful",
					"WARNING: careful\n"},
			  ThresholdCase{RTMP_LOGDEBUG2, RTMP_LOGDEBUG2, "deep", "DEBUG2: deep\n"},
			  ThresholdCase{RTMP_LOGDEBUG, RTMP_LOGINFO, "note", "INFO: note\n"},
			  ThresholdCase{RTMP_LOGDEBUG2, RTMP_LOGERROR, "stream no-name here", ""},
			  ThresholdCase{RTMP_LOGALL, RTMP_LOGERROR, "stream no-name here",
					"ERROR: stream no-name here\n"}));

TEST(DefaultHandlerLimits, CutsMessagesAt2047Characters)
{
	RTMPLogLevel saved = RTMP_LogGetThreshold();
	RTMP_LogSetHandler(nullptr);
	RTMP_LogSetThreshold(RTMP_LOGERROR);
	std::string longText(5000, 'x');
	std::string out = capture_stderr([&] { RTMP_Log(RTMP_LOGERROR, "%s", longText.c_str()); });
	RTMP_LogSetThreshold(saved);
	// The limit applies to the formatted message alone; the level prefix and the newline come on
	// top of the 2047 characters.
	EXPECT_EQ(out, "ERROR: " + std::string(2047, 'x') + "\n");
}

std::vector<std::string> texts(const quarn::test::LogCapture &log)
{
	std::vector<std::string> out;
	for (const auto &line : log.lines())
		out.push_back(line.text);
	return out;
}

// Values wrap after 255, since each index is narrowed to a byte.
std::vector<uint8_t> counting(size_t n)
{
	std::vector<uint8_t> bytes(n);
	for (size_t i = 0; i < n; i++)
		bytes[i] = static_cast<uint8_t>(i);
	return bytes;
}

TEST(HexBytes, SixteenBytesALineTheLastKeepsItsSpace)
{
	quarn::test::LogCapture log(RTMP_LOGDEBUG);
	auto bytes = counting(18);
	// A value with letter digits shows that the hex is lower case; the byte after it keeps its
	// counted value, 0x11.
	bytes[16] = 0xAB;
	RTMP_LogHexBytes(RTMP_LOGDEBUG, bytes.data(), bytes.size());
	EXPECT_EQ(texts(log),
		  (std::vector<std::string>{"00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
					    "ab 11 "}));
}

TEST(HexBytes, NothingAboveTheThreshold)
{
	quarn::test::LogCapture log(RTMP_LOGINFO);
	auto bytes = counting(4);
	RTMP_LogHexBytes(RTMP_LOGDEBUG, bytes.data(), bytes.size());
	RTMP_LogHexDump(RTMP_LOGDEBUG, bytes.data(), bytes.size());
	EXPECT_TRUE(log.lines().empty());
}

// The dump line of one row, built column by column as documented.
std::string dump_line(unsigned offset, const std::vector<uint8_t> &row)
{
	// Each row is padded to 78 columns whatever its length, so a short last row ends in spaces.
	std::string line(78, ' ');
	char hex[8];
	snprintf(hex, sizeof(hex), "%04x", offset % 65535);
	line.replace(2, 4, hex);
	line[6] = ':';
	for (size_t n = 0; n < row.size(); n++) {
		snprintf(hex, sizeof(hex), "%02x", row[n]);
		// Each byte takes three columns, with one extra after the eighth: byte 7 starts at column
		// 30 and byte 8 at column 34.
		line.replace(9 + 3 * n + (n >= 8 ? 1 : 0), 2, hex);
		line[60 + n] = (row[n] >= 0x20 && row[n] < 0x7f) ? static_cast<char>(row[n]) : '.';
	}
	return line;
}

TEST(HexDump, OffsetHexAndTextColumns)
{
	quarn::test::LogCapture log(RTMP_LOGDEBUG);
	// 0x7f, space and '~' sit at the edges of the printable range; 18 bytes leave a second row of
	// two.
	std::vector<uint8_t> bytes = {'R', 'T', 'M', 'P', 0x00, 0x7f, ' ', '~', 1,
				      2,   3,   4,   5,   6,    7,    8,   'x', 'y'};
	RTMP_LogHexDump(RTMP_LOGDEBUG, bytes.data(), bytes.size());
	std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 16);
	std::vector<uint8_t> second(bytes.begin() + 16, bytes.end());
	EXPECT_EQ(texts(log),
		  (std::vector<std::string>{dump_line(0, first), dump_line(16, second)}));
	// A worked line: the separator column after the eighth byte.
	EXPECT_EQ(texts(log)[0].substr(0, 34), "  0000:  52 54 4d 50 00 7f 20 7e  ");
	EXPECT_EQ(texts(log)[0].substr(60, 16), "RTMP.. ~........");
}

TEST(HexDump, OffsetWrapsModulo65535AndEmptyLogsOneLine)
{
	quarn::test::LogCapture log(RTMP_LOGDEBUG);
	// These 65552 bytes make 4097 rows, so the last one, index 4096, is the first whose offset
	// wraps.
	std::vector<uint8_t> bytes(65536 + 16, 'a');
	RTMP_LogHexDump(RTMP_LOGDEBUG, bytes.data(), bytes.size());
	auto lines = texts(log);
	ASSERT_EQ(lines.size(), (65536 + 16) / 16);
	// Row 4096 starts at 65536, which is 1 modulo 65535.
	EXPECT_EQ(lines[4096].substr(2, 4), "0001");

	quarn::test::LogCapture empty(RTMP_LOGDEBUG);
	RTMP_LogHexDump(RTMP_LOGDEBUG, bytes.data(), 0);
	EXPECT_EQ(texts(empty), std::vector<std::string>{""});
	// A null pointer logs nothing even with a nonzero length, so the count stays at the one empty
	// line from the call before.
	RTMP_LogHexDump(RTMP_LOGDEBUG, nullptr, 4);
	EXPECT_EQ(texts(empty).size(), 1u);
}

} // namespace
