// An AMF0 reader for checking script data (onMetaData, "@setDataFrame")
// in recordings. Written apart from the output's own codec, so that tests do
// not check that codec with itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::support {

struct AmfProperty;

struct AmfValue {
	enum class Type {
		number,       // 0x00
		boolean,      // 0x01
		string,       // 0x02 and long string 0x0C
		object,       // 0x03
		null,         // 0x05
		undefined,    // 0x06
		reference,    // 0x07 (number holds the index)
		ecma_array,   // 0x08
		strict_array, // 0x0A
		date,         // 0x0B (number holds ms, timezone the offset)
		unsupported,  // 0x0D
		xml_document, // 0x0F (text in string)
		typed_object, // 0x10 (class name in string)
	};

	Type type = Type::undefined;
	double number = 0;
	bool boolean = false;
	std::string string;
	std::vector<AmfProperty> properties; // object, ECMA array, typed object
	std::vector<AmfValue> elements;      // strict array
	uint32_t declared_count = 0;         // ECMA array / strict array count field
	int16_t timezone = 0;

	// The value of a named property, or null.
	const AmfValue *find(const std::string &key) const;
	std::optional<double> number_at(const std::string &key) const;
	std::optional<std::string> string_at(const std::string &key) const;
	std::optional<bool> boolean_at(const std::string &key) const;
	// Property names in their order.
	std::vector<std::string> keys() const;
};

struct AmfProperty {
	std::string key;
	AmfValue value;
};

// Reads one AMF0 value at data[pos]; advances pos past it. On malformed or
// truncated input returns nothing and says why in *error. Nesting deeper than
// 64 levels is refused.
std::optional<AmfValue> read_amf0(const uint8_t *data, size_t size, size_t &pos,
				  std::string *error = nullptr);

// Reads values until the input ends (a script tag body). Nothing on error.
std::optional<std::vector<AmfValue>> read_amf0_all(const uint8_t *data, size_t size,
						   std::string *error = nullptr);

} // namespace quarn::support
