/*
 * Turns a JSON text into a tree of values in one pass over a byte position. Open containers sit on
 * an explicit stack instead of in recursive calls, and each value is written straight into its
 * final place in the tree. A fault throws at once with the caller's context, so a partly built
 * tree is never returned.
 */
#include "json_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace sovra {
namespace json {

// Runs to the end instead of stopping at the first match, which is what lets the last of several
// equal keys win. Gives nullptr when the key is absent, also for a value that is no object, since
// its members are empty. The pointer leads into members and lasts only while they are unchanged.
const JsonValue *JsonValue::Find(const std::string &key) const {
	const JsonValue *found = nullptr;
	for (auto &member : members) {
		if (member.first == key) {
			found = &member.second;
		}
	}
	return found;
}

namespace {

class Reader {
public:
	Reader(const std::string &text, const std::string &context, const JsonLimits &limits)
	    : text_(text), context_(context), limits_(limits) {
	}

	// The outer loop reads one value into *slot, and the inner loop then decides where the next
	// one goes. For [1,[2]] the slot is the root, then the first item, then the second, whose own
	// first item takes the 2; the inner loop then closes both arrays in a row and returns.
	JsonValue Parse() {
		if (text_.size() > limits_.max_bytes) {
			throw JsonError(context_ + " is " + std::to_string(text_.size()) + " bytes long; at most " +
			                std::to_string(limits_.max_bytes) + " are accepted.");
		}
		JsonValue root;
		std::vector<Frame> stack;
		JsonValue *slot = &root;
		while (true) {
			SkipSpace();
			// Read one value into *slot; containers open a frame and read their first element.
			bool opened = false;
			char c = Peek();
			if (c == '{' || c == '[') {
				// The depth the new container would have: with a limit of 32, the container at
				// level 33 is refused before it is opened.
				if (stack.size() + 1 > limits_.max_depth) {
					Fail("nests deeper than " + std::to_string(limits_.max_depth) + " levels");
				}
				pos_++;
				slot->kind = c == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
				// The frame keeps a raw pointer into the parent's vector. It stays valid because
				// the parent gets its next element only after this frame is popped.
				stack.push_back(Frame {slot, ""});
				SkipSpace();
				char close = c == '{' ? '}' : ']';
				// An empty container must be closed here, since an opened one goes straight on to
				// read an element. For the same reason [1,] fails: after the comma a value is
				// expected and ']' is none.
				if (Peek() == close) {
					pos_++;
					stack.pop_back();
				} else {
					opened = true;
				}
			} else {
				ReadScalar(*slot);
			}
			if (opened) {
				slot = NextSlot(stack.back());
				continue;
			}
			// After a complete value: continue or close the enclosing containers.
			while (true) {
				if (stack.empty()) {
					SkipSpace();
					if (pos_ != text_.size()) {
						Fail("has text after the end of the value");
					}
					return root;
				}
				Frame &frame = stack.back();
				SkipSpace();
				char next = Peek();
				bool object = frame.value->kind == JsonValue::Kind::Object;
				if (next == ',') {
					pos_++;
					slot = NextSlot(frame);
					break;
				}
				if (next == (object ? '}' : ']')) {
					pos_++;
					stack.pop_back();
					continue;
				}
				Fail(object ? "lacks ',' or '}' in an object" : "lacks ',' or ']' in an array");
			}
		}
	}

private:
	// A container being filled; for an object, the pending key.
	struct Frame {
		JsonValue *value;
		std::string key;
	};

	// Where the container's next element goes (an object's key is read first).
	JsonValue *NextSlot(Frame &frame) {
		if (frame.value->kind == JsonValue::Kind::Object) {
			frame.key = ReadKey();
			frame.value->members.emplace_back(frame.key, JsonValue());
			return &frame.value->members.back().second;
		}
		// Growing the vector may move the earlier items, but those are complete and no frame or
		// slot points at them any more.
		frame.value->items.emplace_back();
		return &frame.value->items.back();
	}

	// References, not copies: the text, context and limits must outlive the reader. ReadJson uses
	// it within a single expression.
	const std::string &text_;
	const std::string &context_;
	const JsonLimits &limits_;
	size_t pos_ = 0;

	[[noreturn]] void Fail(const std::string &what) {
		throw JsonError(context_ + " is not valid JSON: it " + what + " (at byte " + std::to_string(pos_) + ").");
	}

	// Throws at the end of the text, so a caller may compare the result without testing the
	// position first.
	char Peek() {
		if (pos_ >= text_.size()) {
			Fail("ends early");
		}
		return text_[pos_];
	}

	void SkipSpace() {
		while (pos_ < text_.size() &&
		       (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
			pos_++;
		}
	}

	bool Consume(const char *word) {
		size_t len = std::char_traits<char>::length(word);
		// Compares only the word's own length: in "trueish" the word true is taken, and the next
		// step then refuses the rest.
		if (text_.compare(pos_, len, word) == 0) {
			pos_ += len;
			return true;
		}
		return false;
	}

	std::string ReadKey() {
		SkipSpace();
		if (Peek() != '"') {
			Fail("has an object key that is not a string");
		}
		std::string key = ReadString();
		SkipSpace();
		if (Peek() != ':') {
			Fail("lacks ':' after an object key");
		}
		pos_++;
		return key;
	}

	void ReadScalar(JsonValue &value) {
		char c = Peek();
		if (c == '"') {
			value.kind = JsonValue::Kind::String;
			value.text = ReadString();
		} else if (Consume("true")) {
			value.kind = JsonValue::Kind::Bool;
			value.boolean = true;
		} else if (Consume("false")) {
			value.kind = JsonValue::Kind::Bool;
		} else if (Consume("null")) {
			value.kind = JsonValue::Kind::Null;
		} else if (Consume("NaN")) {
			value.kind = JsonValue::Kind::Number;
			value.number = std::numeric_limits<double>::quiet_NaN();
			value.text = "NaN";
		} else if (Consume("Infinity")) {
			value.kind = JsonValue::Kind::Number;
			value.number = std::numeric_limits<double>::infinity();
			value.text = "Infinity";
		} else if (Consume("-Infinity")) {
			// Must be tried before the number branch, which would take the minus sign and then
			// fail for want of a digit.
			value.kind = JsonValue::Kind::Number;
			value.number = -std::numeric_limits<double>::infinity();
			value.text = "-Infinity";
		} else if (c == '-' || (c >= '0' && c <= '9')) {
			ReadNumber(value);
		} else {
			Fail("has an unexpected character");
		}
	}

	void ReadNumber(JsonValue &value) {
		// The integral flag tells about the spelling only: 1e3 and 1.0 are not integral, while
		// 12345678901234567890 is, though it exceeds a signed 64-bit integer. A caller that needs
		// the exact value reads text, not number.
		size_t start = pos_;
		bool integral = true;
		if (text_[pos_] == '-') {
			pos_++;
		}
		auto digits = [&]() {
			size_t from = pos_;
			while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
				pos_++;
			}
			if (pos_ == from) {
				Fail("has a malformed number");
			}
		};
		digits();
		if (pos_ < text_.size() && text_[pos_] == '.') {
			integral = false;
			pos_++;
			digits();
		}
		if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
			integral = false;
			pos_++;
			if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
				pos_++;
			}
			digits();
		}
		std::string literal = text_.substr(start, pos_ - start);
		value.kind = JsonValue::Kind::Number;
		value.integral = integral;
		value.number = std::strtod(literal.c_str(), nullptr);
		value.text = std::move(literal);
	}

	uint32_t ReadHex4() {
		// Tested once for all four digits, so the loop can advance without looking for the end.
		if (pos_ + 4 > text_.size()) {
			Fail("ends inside a \\u escape");
		}
		uint32_t value = 0;
		for (int i = 0; i < 4; i++) {
			char h = text_[pos_++];
			value <<= 4;
			if (h >= '0' && h <= '9') {
				value |= static_cast<uint32_t>(h - '0');
			} else if (h >= 'a' && h <= 'f') {
				value |= static_cast<uint32_t>(h - 'a' + 10);
			} else if (h >= 'A' && h <= 'F') {
				value |= static_cast<uint32_t>(h - 'A' + 10);
			} else {
				Fail("has a malformed \\u escape");
			}
		}
		return value;
	}

	std::string ReadString() {
		pos_++;  // opening quote
		std::string out;
		while (true) {
			if (pos_ >= text_.size()) {
				Fail("ends inside a string");
			}
			// Read as unsigned: as a negative char, a byte of a UTF-8 sequence would fall under
			// the control character test below.
			unsigned char c = static_cast<unsigned char>(text_[pos_++]);
			if (c == '"') {
				return out;
			}
			if (c < 0x20) {
				Fail("has a control character inside a string");
			}
			if (c != '\\') {
				out += static_cast<char>(c);
				continue;
			}
			if (pos_ >= text_.size()) {
				Fail("ends inside a string");
			}
			char e = text_[pos_++];
			switch (e) {
			case '"':
			case '\\':
			case '/':
				out += e;
				break;
			case 'b':
				out += '\b';
				break;
			case 'f':
				out += '\f';
				break;
			case 'n':
				out += '\n';
				break;
			case 'r':
				out += '\r';
				break;
			case 't':
				out += '\t';
				break;
			case 'u': {
				uint32_t cp = ReadHex4();
				if (cp >= 0xD800 && cp <= 0xDBFF && text_.compare(pos_, 2, "\\u") == 0) {
					size_t save = pos_;
					pos_ += 2;
					uint32_t low = ReadHex4();
					if (low >= 0xDC00 && low <= 0xDFFF) {
						cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
					} else {
						pos_ = save;
					}
				}
				if (cp >= 0xD800 && cp <= 0xDFFF) {
					// An unpaired surrogate: UTF-8 cannot hold it; the host encodes it as '?'.
					cp = '?';
				}
				AppendUtf8(out, cp);
				break;
			}
			default:
				Fail("has an unknown escape in a string");
			}
		}
	}
};

} // namespace

// Six bits go into each trailing byte and the rest into the first: 0x20AC becomes E2 82 AC.
// Surrogates and values above 0x10FFFF are for the caller to keep out; the reader replaces a lone
// surrogate before it calls this.
void AppendUtf8(std::string &out, uint32_t cp) {
	if (cp < 0x80) {
		out += static_cast<char>(cp);
	} else if (cp < 0x800) {
		out += static_cast<char>(0xC0 | (cp >> 6));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else if (cp < 0x10000) {
		out += static_cast<char>(0xE0 | (cp >> 12));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	} else {
		out += static_cast<char>(0xF0 | (cp >> 18));
		out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
		out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
		out += static_cast<char>(0x80 | (cp & 0x3F));
	}
}

JsonValue ReadJson(const std::string &text, const std::string &context, const JsonLimits &limits) {
	return Reader(text, context, limits).Parse();
}

} // namespace json
} // namespace sovra
