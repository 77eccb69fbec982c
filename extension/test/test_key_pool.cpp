// The grounder's key pool: a key is one number however it was read (as a text, an integer or the
// integer fields of a composite identity), and its text is the one the database writes for it.
#include "problem_ground.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using sovra::solver_internal::KeyPool;

namespace {

struct PartsCase {
	std::vector<int64_t> parts;
	std::string text; // the composite key's text: the parts' digits joined by '_'
};

class KeyPoolParts : public ::testing::TestWithParam<PartsCase> {};

} // namespace

TEST_P(KeyPoolParts, MeetTheirTextEitherWayRound) {
	const auto &c = GetParam();
	KeyPool parts_first;
	int id = parts_first.InternParts(c.parts.data(), c.parts.size());
	EXPECT_EQ(parts_first.Text(id), c.text);
	EXPECT_EQ(parts_first.Intern(c.text), id);
	int64_t value;
	EXPECT_FALSE(parts_first.Integer(id, value));

	KeyPool text_first;
	int other = text_first.Intern("unrelated");
	int from_text = text_first.Intern(c.text);
	EXPECT_NE(from_text, other);
	EXPECT_EQ(text_first.InternParts(c.parts.data(), c.parts.size()), from_text);
	EXPECT_EQ(text_first.Text(from_text), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyPoolParts,
    ::testing::Values(PartsCase {{1, 2}, "1_2"}, PartsCase {{-3, 0}, "-3_0"}, PartsCase {{10, 9, 8}, "10_9_8"},
                      PartsCase {{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()},
                                 "-9223372036854775808_9223372036854775807"}));

TEST(KeyPool, TextsThatAreNoIntegerPartsStayTexts) {
	KeyPool pool;
	std::vector<int64_t> one_two {1, 2};
	int parts = pool.InternParts(one_two.data(), one_two.size());
	std::vector<int64_t> one_two_three {1, 2, 3};
	EXPECT_NE(pool.InternParts(one_two_three.data(), one_two_three.size()), parts);
	// A leading zero, "-0", an empty part, an escaped separator, a part that is no number: texts of
	// their own, none meeting the integers (1, 2).
	std::vector<std::string> texts {"01_2", "1_02", "-0_2", "1__2", "_1_2", "1_2_", "1\\_2", "1_x", "1_2.0", "1-2"};
	std::vector<int> ids;
	for (auto &text : texts) {
		int id = pool.Intern(text);
		EXPECT_NE(id, parts) << text;
		EXPECT_EQ(pool.Text(id), text);
		for (int seen : ids) {
			EXPECT_NE(id, seen) << text;
		}
		ids.push_back(id);
	}
	EXPECT_EQ(pool.Intern("1_2"), parts);
	EXPECT_EQ(pool.Intern("12"), pool.InternInteger(12));
}

TEST(KeyPool, ManyPartsKeysKeepTheirNumbers) {
	KeyPool pool;
	std::vector<int> ids;
	for (int64_t a = 0; a < 300; a++) {
		for (int64_t b = -2; b < 3; b++) {
			int64_t parts[] = {a, b};
			ids.push_back(pool.InternParts(parts, 2));
		}
	}
	size_t at = 0;
	for (int64_t a = 0; a < 300; a++) {
		for (int64_t b = -2; b < 3; b++) {
			EXPECT_EQ(pool.Intern(std::to_string(a) + "_" + std::to_string(b)), ids[at++]);
		}
	}
	EXPECT_EQ(ids.size(), 1500u);
	EXPECT_EQ(ids.back(), 1499);
}

TEST(KeyPool, PartsKeysInternedTogetherGetTheNumbersOneAtATimeGives) {
	// Keys repeated inside a batch and across batches, a key met first as text, batches shorter and
	// longer than the look-ahead, and a pool that grows while a batch is interned (nothing reserved).
	std::vector<int64_t> tuples;
	for (int64_t round = 0; round < 2; round++) {
		for (int64_t a = 0; a < 700; a++) {
			for (int64_t b = 0; b < 4; b++) {
				tuples.push_back(a % (round ? 350 : 700));
				tuples.push_back(b - 1);
			}
		}
	}
	size_t count = tuples.size() / 2;
	for (size_t batch : {size_t(1), size_t(5), size_t(8), size_t(9), size_t(1000), count}) {
		KeyPool one, many;
		int text_one = one.Intern("3_0"), text_many = many.Intern("3_0");
		std::vector<int> expected, got(count);
		for (size_t at = 0; at < count; at++) {
			expected.push_back(one.InternParts(tuples.data() + 2 * at, 2));
		}
		for (size_t at = 0; at < count; at += batch) {
			many.InternManyParts(tuples.data() + 2 * at, std::min(batch, count - at), 2, got.data() + at);
		}
		EXPECT_EQ(got, expected) << batch;
		EXPECT_EQ(text_many, text_one);
		EXPECT_EQ(many.Intern("699_2"), one.Intern("699_2")) << batch;
	}
}
