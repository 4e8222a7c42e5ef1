// A console reporter that also prints, at the end, one benchmark's time per
// iteration over another's for each set of arguments both ran with: the
// cost of our layers over an anchor measured in the same run. With
// repetitions it compares the medians. Given a counter's name, it prints the
// same ratio of that counter too (e.g. the CPU time of every thread, which
// a shared machine disturbs less than the wall-clock time).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace quarn::bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
	// `measured` and `anchor` are benchmark names ("BM_EncodeTexture");
	// `what` starts each line of the result.
	RatioReporter(std::string measured, std::string anchor, std::string what,
		      std::string counter = {}, std::string counter_what = {})
	    : m_measured(std::move(measured)), m_anchor(std::move(anchor)), m_what(std::move(what)),
	      m_counter(std::move(counter)), m_counter_what(std::move(counter_what))
	{
	}

	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		for (const Run &run : runs) {
			if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
				continue;
			// "BM_X265Alone/640/360/2/min_time:2.000/real_time_median"
			std::string name = run.benchmark_name();
			size_t slash = name.find('/');
			if (slash == std::string::npos)
				continue;
			std::string family = name.substr(0, slash);
			std::string args = name.substr(slash + 1);
			args = args.substr(0, args.find("/min_time"));
			m_times[family][args] = run.GetAdjustedRealTime();
			auto counter = run.counters.find(m_counter);
			if (!m_counter.empty() && counter != run.counters.end())
				m_counters[family][args] = counter->second.value;
		}
	}

	void Finalize() override
	{
		ConsoleReporter::Finalize();
		print_ratios(m_times, m_what);
		if (!m_counter.empty())
			print_ratios(m_counters, m_counter_what);
	}

private:
	using Figures = std::map<std::string, std::map<std::string, double>>;

	void print_ratios(Figures &figures, const std::string &what)
	{
		for (const auto &[args, measured] : figures[m_measured]) {
			auto anchor = figures[m_anchor].find(args);
			if (anchor != figures[m_anchor].end() && anchor->second > 0)
				printf("%s at %s: %.3f\n", what.c_str(), args.c_str(),
				       measured / anchor->second);
		}
	}

	std::string m_measured, m_anchor, m_what, m_counter, m_counter_what;
	Figures m_times, m_counters;
};

} // namespace quarn::bench
