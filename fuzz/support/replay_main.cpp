// The plain driver for compilers without libFuzzer: runs a fuzz target over
// every file of its corpus, then, when asked, over bounded numbers of
// deterministic mutations of those files, so that a normal (or sanitizer)
// build replays the corpora and does a short fuzzing pass of its own.
//
//   fuzz_replay_<target> [options] FILE|DIR...
//     -mutations=N        mutated copies per corpus file (default 0)
//     -seed=S             mutation seed (default 1)
//     -max_len=N          longest mutated input (default 65536)
//     -max_total_time=S   stop mutating after S seconds (default: no limit)
//
// Every input sits in a heap block of exactly its size, so a read past its
// end is caught by AddressSanitizer. The run fails when no input was found:
// a missing corpus must not pass as a replayed one.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

struct Options {
	long mutations = 0;
	uint64_t seed = 1;
	size_t max_len = 65536;
	double max_total_time = 0;
	std::vector<std::string> paths;
};

bool parse_number(const char *arg, const char *name, double &out)
{
	size_t n = std::strlen(name);
	if (std::strncmp(arg, name, n) != 0)
		return false;
	out = std::strtod(arg + n, nullptr);
	return true;
}

Options parse(int argc, char **argv)
{
	Options o;
	for (int i = 1; i < argc; i++) {
		double v;
		if (parse_number(argv[i], "-mutations=", v))
			o.mutations = long(v);
		else if (parse_number(argv[i], "-seed=", v))
			o.seed = uint64_t(v);
		else if (parse_number(argv[i], "-max_len=", v))
			o.max_len = size_t(v);
		else if (parse_number(argv[i], "-max_total_time=", v))
			o.max_total_time = v;
		else if (argv[i][0] == '-')
			std::fprintf(stderr, "ignoring option %s\n", argv[i]);
		else
			o.paths.push_back(argv[i]);
	}
	return o;
}

Bytes read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void collect(const fs::path &path, std::vector<fs::path> &files)
{
	if (fs::is_directory(path)) {
		std::vector<fs::path> found;
		for (const auto &entry : fs::recursive_directory_iterator(path)) {
			if (entry.is_regular_file())
				found.push_back(entry.path());
		}
		std::sort(found.begin(), found.end());
		files.insert(files.end(), found.begin(), found.end());
	} else if (fs::is_regular_file(path)) {
		files.push_back(path);
	} else {
		std::fprintf(stderr, "no such corpus: %s\n", path.c_str());
	}
}

void run_one(const Bytes &input)
{
	// An exact-size block: one byte too far is outside it.
	uint8_t *block = static_cast<uint8_t *>(std::malloc(input.empty() ? 1 : input.size()));
	if (!input.empty())
		std::memcpy(block, input.data(), input.size());
	LLVMFuzzerTestOneInput(block, input.size());
	std::free(block);
}

// xorshift64*: the same seed gives the same mutations everywhere.
struct Random {
	uint64_t state;
	explicit Random(uint64_t seed) : state(seed ? seed : 0x9E3779B97F4A7C15ull) {}
	uint64_t next()
	{
		state ^= state >> 12;
		state ^= state << 25;
		state ^= state >> 27;
		return state * 0x2545F4914F6CDD1Dull;
	}
	size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
};

// Values that tend to sit on the edges of length and type checks.
const uint32_t kInteresting[] = {
	0,          1,          2,          3,      4,       0x7f,     0x80,      0xff,
	0x100,      0x7fff,     0x8000,     0xffff, 0x10000, 0xffffff, 0x1000000, 0x7fffffff,
	0x80000000, 0xfffffffe, 0xffffffff, 128,    4096,    1536,     3073};

void mutate_once(Bytes &b, const std::vector<Bytes> &corpus, Random &rnd, size_t max_len)
{
	switch (rnd.below(9)) {
	case 0: // flip a bit
		if (!b.empty())
			b[rnd.below(b.size())] ^= uint8_t(1u << rnd.below(8));
		break;
	case 1: // a random byte
		if (!b.empty())
			b[rnd.below(b.size())] = uint8_t(rnd.next());
		break;
	case 2: { // an interesting value, 1 to 4 bytes, either byte order
		if (b.empty())
			break;
		uint32_t v = kInteresting[rnd.below(std::size(kInteresting))];
		size_t width = 1 + rnd.below(4);
		size_t at = rnd.below(b.size());
		bool big = rnd.next() & 1;
		for (size_t i = 0; i < width && at + i < b.size(); i++) {
			size_t shift = big ? (width - 1 - i) * 8 : i * 8;
			b[at + i] = uint8_t(v >> shift);
		}
		break;
	}
	case 3: { // insert random bytes
		size_t n = 1 + rnd.below(16);
		size_t at = rnd.below(b.size() + 1);
		Bytes ins(n);
		for (auto &c : ins)
			c = uint8_t(rnd.next());
		b.insert(b.begin() + long(at), ins.begin(), ins.end());
		break;
	}
	case 4: { // erase a range
		if (b.size() < 2)
			break;
		size_t at = rnd.below(b.size());
		size_t n = 1 + rnd.below(std::min<size_t>(b.size() - at, 64));
		b.erase(b.begin() + long(at), b.begin() + long(at + n));
		break;
	}
	case 5: { // repeat a range
		if (b.empty())
			break;
		size_t at = rnd.below(b.size());
		size_t n = 1 + rnd.below(std::min<size_t>(b.size() - at, 256));
		Bytes piece(b.begin() + long(at), b.begin() + long(at + n));
		size_t to = rnd.below(b.size() + 1);
		b.insert(b.begin() + long(to), piece.begin(), piece.end());
		break;
	}
	case 6: // cut the end off
		if (!b.empty())
			b.resize(rnd.below(b.size()));
		break;
	case 7: { // the tail of another corpus file
		const Bytes &other = corpus[rnd.below(corpus.size())];
		if (other.empty())
			break;
		size_t from = rnd.below(other.size());
		size_t keep = rnd.below(b.size() + 1);
		b.resize(keep);
		b.insert(b.end(), other.begin() + long(from), other.end());
		break;
	}
	default: { // copy a range over another place
		if (b.size() < 2)
			break;
		size_t from = rnd.below(b.size());
		size_t to = rnd.below(b.size());
		size_t n = 1 + rnd.below(std::min(b.size() - from, b.size() - to));
		std::memmove(b.data() + to, b.data() + from, n);
		break;
	}
	}
	if (b.size() > max_len)
		b.resize(max_len);
}

} // namespace

int main(int argc, char **argv)
{
	Options o = parse(argc, argv);
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);

	std::vector<fs::path> files;
	for (const auto &p : o.paths)
		collect(p, files);
	if (files.empty()) {
		std::fprintf(stderr, "no inputs to replay\n");
		return 1;
	}

	auto begin = std::chrono::steady_clock::now();
	std::vector<Bytes> corpus;
	for (const auto &f : files) {
		corpus.push_back(read_file(f));
		run_one(corpus.back());
	}
	std::printf("replayed %zu inputs\n", corpus.size());

	Random rnd(o.seed);
	long runs = 0;
	bool out_of_time = false;
	for (long round = 0; round < o.mutations && !out_of_time; round++) {
		for (const Bytes &seed : corpus) {
			if (o.max_total_time > 0) {
				std::chrono::duration<double> spent =
					std::chrono::steady_clock::now() - begin;
				if (spent.count() >= o.max_total_time) {
					out_of_time = true;
					break;
				}
			}
			Bytes b = seed;
			size_t ops = 1 + rnd.below(4);
			for (size_t i = 0; i < ops; i++)
				mutate_once(b, corpus, rnd, o.max_len);
			run_one(b);
			runs++;
		}
	}
	std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
	std::printf("ran %ld mutated inputs%s in %.1f s\n", runs,
		    out_of_time ? " (time limit reached)" : "", spent.count());
	return 0;
}
