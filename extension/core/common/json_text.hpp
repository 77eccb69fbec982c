// A small JSON reader for texts handed to the extension's functions (so untrusted):
// bounded size and nesting, iterative, and it accepts the bare tokens NaN, Infinity
// and -Infinity that the package writes for non-finite numbers. Each number keeps
// its text as written, so a 64-bit key is read without a double's rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace json {

class JsonError : public std::runtime_error {
public:
	using std::runtime_error::runtime_error;
};

struct JsonLimits {
	size_t max_bytes = 64u * 1024u * 1024u;
	size_t max_depth = 32;
};

struct JsonValue {
	enum class Kind { Null, Bool, Number, String, Array, Object };
	Kind kind = Kind::Null;
	bool boolean = false;
	double number = 0.0;
	// Whether the number was written without fraction or exponent.
	bool integral = false;
	// A string's text, or a number as written.
	std::string text;
	std::vector<JsonValue> items;
	// Members in text order; a repeated key keeps its last value on lookup.
	std::vector<std::pair<std::string, JsonValue>> members;

	const JsonValue *Find(const std::string &key) const;
};

// Parses one JSON value (surrounding white space allowed); throws JsonError
// whose message starts with `context` and names the offset of the fault.
// Appends the UTF-8 encoding of one code point.
void AppendUtf8(std::string &out, uint32_t cp);

JsonValue ReadJson(const std::string &text, const std::string &context, const JsonLimits &limits = JsonLimits());

} // namespace json
} // namespace sovra
