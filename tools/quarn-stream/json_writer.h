// A small writer of indented JSON text, enough for the streamer's report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn::stream {

class JsonWriter {
public:
	// Objects and arrays; inside an object every value needs a key first.
	JsonWriter &begin_object();
	JsonWriter &end_object();
	JsonWriter &begin_array();
	JsonWriter &end_array();
	JsonWriter &key(const std::string &name);

	JsonWriter &value(const std::string &text);
	JsonWriter &value(const char *text);
	JsonWriter &value(bool flag);
	JsonWriter &value(int64_t number);
	JsonWriter &value(uint64_t number);
	JsonWriter &value(int number) { return value(static_cast<int64_t>(number)); }
	// Non-finite numbers become null, as JSON has no text for them.
	JsonWriter &value(double number);
	JsonWriter &null();
	// A value already written as JSON (a number, a quoted string, ...).
	JsonWriter &raw(const std::string &json);

	template <typename T> JsonWriter &field(const std::string &name, const T &v)
	{
		return key(name).value(v);
	}

	const std::string &text() const { return m_text; }

	// A JSON string literal of `text` (quotes included); NUL bytes and bytes
	// that are no valid UTF-8 become U+FFFD.
	static std::string quote(const std::string &text);

private:
	void before_value();
	void newline();

	std::string m_text;
	struct Level {
		bool is_object;
		bool empty;
	};
	std::vector<Level> m_levels;
	bool m_after_key = false;
};

} // namespace quarn::stream
