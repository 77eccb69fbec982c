// Error messages quote the user's text whole: a message never ends in, or holds, part of a
// character, whatever bytes the user's text has where it is cut or quoted.
#include "fivm.hpp"
#include "function_catalog.hpp"
#include "path_walk.hpp"
#include "sql_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace sovra;

namespace {

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool WellFormed(const std::string &text) {
	size_t i = 0;
	while (i < text.size()) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		size_t extra;
		unsigned int cp, least;
		if (c < 0x80) {
			i++;
			continue;
		} else if (c >= 0xC2 && c <= 0xDF) {
			extra = 1, cp = c & 0x1F, least = 0x80;
		} else if (c >= 0xE0 && c <= 0xEF) {
			extra = 2, cp = c & 0x0F, least = 0x800;
		} else if (c >= 0xF0 && c <= 0xF4) {
			extra = 3, cp = c & 0x07, least = 0x10000;
		} else {
			return false;
		}
		if (i + extra >= text.size()) {
			return false;
		}
		for (size_t k = 1; k <= extra; k++) {
			unsigned char next = static_cast<unsigned char>(text[i + k]);
			if ((next & 0xC0) != 0x80) {
				return false;
			}
			cp = (cp << 6) | (next & 0x3F);
		}
		if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
			return false;
		}
		i += extra + 1;
	}
	return true;
}

// Texts of one, two, three and four bytes a character, alone and after ASCII of every length
// up to the longest cut a message makes.
std::vector<std::string> Texts() {
	std::vector<std::string> out;
	for (const char *character : {"\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
		for (size_t ascii = 0; ascii < 64; ascii += 7) {
			for (size_t repeat : {1, 40}) {
				std::string text(ascii, 'a');
				for (size_t r = 0; r < repeat; r++) {
					text += character;
				}
				out.push_back(text);
			}
		}
	}
	return out;
}

} // namespace

TEST(MessageText, PrefixAndCharacterAreWholeCharactersAtEveryByte) {
	for (const auto &text : Texts()) {
		ASSERT_TRUE(WellFormed(text));
		for (size_t at = 0; at <= text.size() + 1; at++) {
			std::string prefix = sql::Utf8Prefix(text, at);
			EXPECT_TRUE(WellFormed(prefix)) << text << " cut at " << at;
			EXPECT_LE(prefix.size(), at);
			EXPECT_GT(prefix.size() + 4, std::min(at, text.size()));
			EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0);
			std::string character = sql::Utf8CharacterAt(text, at);
			if (at >= text.size()) {
				EXPECT_EQ(character, "");
				continue;
			}
			EXPECT_TRUE(WellFormed(character)) << text << " at " << at;
			// The character holding byte `at` is found in the text where it covers that byte.
			size_t start = text.rfind(character, at);
			ASSERT_NE(start, std::string::npos);
			EXPECT_LT(at, start + character.size());
			EXPECT_TRUE(character.size() == 1 || static_cast<unsigned char>(character[0]) >= 0xC0);
		}
	}
	// Bytes that are no character are shown as one question mark, never passed on.
	EXPECT_EQ(sql::Utf8CharacterAt("a\x80", 1), "?");
	EXPECT_EQ(sql::Utf8CharacterAt("\xE2\x82", 0), "?");
	EXPECT_EQ(sql::Utf8CharacterAt("\xC3x", 0), "?");
}

TEST(MessageText, ErrorsQuotingTheUsersTextAreWellFormed) {
	// (what is called, with the user's text) for each parser whose errors quote or cut that text.
	std::vector<std::pair<const char *, std::function<void(const std::string &)>>> calls = {
	    {"path pattern", [](const std::string &t) { ParsePathRegex(t); }},
	    {"path after a label", [](const std::string &t) { ParsePathRegex("follows " + t); }},
	    {"lambda", [](const std::string &t) { functions::NormaliseLambda("x -> x " + t, 1); }},
	    {"constant", [](const std::string &t) { sql::ClassifyConstant(t); }},
	};
	int refused = 0;
	for (const auto &call : calls) {
		for (const auto &text : Texts()) {
			try {
				call.second(text);
			} catch (const std::exception &error) {
				refused++;
				EXPECT_TRUE(WellFormed(error.what())) << call.first << ": " << error.what();
			}
		}
	}
	// Every one of these texts is refused by every parser.
	EXPECT_EQ(refused, static_cast<int>(calls.size() * Texts().size()));
}
