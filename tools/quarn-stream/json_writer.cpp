/*
 * Builds the JSON text by appending to one string, indented two spaces per open level. A stack of
 * levels remembers whether each object or array is still empty, and a flag marks a key that waits
 * for its value; before_value uses both to decide on commas and line breaks. Begin and end calls
 * must pair up, since the end methods read the top of the stack without testing for an empty one.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace quarn::stream {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid UTF-8.
size_t utf8_length(const std::string &s, size_t i)
{
	auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
	unsigned char c = byte(i);
	// The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
	// continuation byte such as 0x80 matches no case and gives 0.
	size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
	if (n == 0 || i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		if ((byte(i + k) & 0xC0) != 0x80)
			return 0;
	}
	if (n == 2 && c < 0xC2)
		return 0; // overlong
	if (n == 3) {
		unsigned cp =
			((c & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
		// Refuses overlong forms and UTF-16 surrogates: ED A0 80 decodes to 0xD800.
		if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
			return 0;
	}
	if (n == 4) {
		unsigned cp = ((c & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) |
			      ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
		if (cp < 0x10000 || cp > 0x10FFFF)
			return 0;
	}
	return n;
}

} // namespace

std::string JsonWriter::quote(const std::string &text)
{
	std::string out = "\"";
	for (size_t i = 0; i < text.size();) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		size_t n = utf8_length(text, i);
		// NUL has an escape, but common readers refuse it; no text of
		// ours carries one on purpose.
		if (n == 0 || c == 0) {
			// Only one byte is skipped, so reading resumes at the next. The bytes E2 82 before a
			// quote become two replacements, and the quote is still escaped.
			out += "\\ufffd";
			i++;
			continue;
		}
		if (n > 1) {
			out.append(text, i, n);
			i += n;
			continue;
		}
		switch (c) {
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '\t':
			out += "\\t";
			break;
		default:
			if (c < 0x20 || c == 0x7F) {
				char buf[8];
				std::snprintf(buf, sizeof(buf), "\\u%04x", c);
				out += buf;
			} else {
				out += static_cast<char>(c);
			}
		}
		i++;
	}
	out += "\"";
	return out;
}

void JsonWriter::newline()
{
	m_text += "\n";
	m_text.append(m_levels.size() * 2, ' ');
}

void JsonWriter::before_value()
{
	// key() has already written the comma and the line break, so its value continues on the same
	// line.
	if (m_after_key) {
		m_after_key = false;
		return;
	}
	if (!m_levels.empty()) {
		if (!m_levels.back().empty)
			m_text += ",";
		m_levels.back().empty = false;
		newline();
	}
}

JsonWriter &JsonWriter::key(const std::string &name)
{
	if (!m_levels.empty() && !m_levels.back().empty)
		m_text += ",";
	if (!m_levels.empty())
		m_levels.back().empty = false;
	newline();
	m_text += quote(name) + ": ";
	m_after_key = true;
	return *this;
}

JsonWriter &JsonWriter::begin_object()
{
	before_value();
	m_text += "{";
	// Pushed after before_value(), so that the object counts as an entry of its parent and not of
	// itself.
	m_levels.push_back({true, true});
	return *this;
}

JsonWriter &JsonWriter::end_object()
{
	bool empty = m_levels.back().empty;
	m_levels.pop_back();
	// The level is already popped, so the closing brace lines up with the line that opened it. An
	// empty object stays "{}".
	if (!empty)
		newline();
	m_text += "}";
	if (m_levels.empty())
		m_text += "\n";
	return *this;
}

JsonWriter &JsonWriter::begin_array()
{
	before_value();
	m_text += "[";
	m_levels.push_back({false, true});
	return *this;
}

JsonWriter &JsonWriter::end_array()
{
	bool empty = m_levels.back().empty;
	m_levels.pop_back();
	if (!empty)
		newline();
	m_text += "]";
	return *this;
}

JsonWriter &JsonWriter::value(const std::string &text)
{
	before_value();
	m_text += quote(text);
	return *this;
}

JsonWriter &JsonWriter::value(const char *text)
{
	return text ? value(std::string(text)) : null();
}

JsonWriter &JsonWriter::value(bool flag)
{
	before_value();
	m_text += flag ? "true" : "false";
	return *this;
}

JsonWriter &JsonWriter::value(int64_t number)
{
	before_value();
	m_text += std::to_string(number);
	return *this;
}

JsonWriter &JsonWriter::value(uint64_t number)
{
	before_value();
	m_text += std::to_string(number);
	return *this;
}

JsonWriter &JsonWriter::value(double number)
{
	// null() calls before_value() itself, so this test must come first; otherwise the separator
	// logic would run twice for one value.
	if (!std::isfinite(number))
		return null();
	before_value();
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.3f", number);
	m_text += buf;
	return *this;
}

JsonWriter &JsonWriter::null()
{
	before_value();
	m_text += "null";
	return *this;
}

JsonWriter &JsonWriter::raw(const std::string &json)
{
	// The text goes in unchecked and unescaped, so the caller must pass one complete JSON value.
	before_value();
	m_text += json;
	return *this;
}

} // namespace quarn::stream
