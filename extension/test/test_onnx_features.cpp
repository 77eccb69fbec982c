/*
 * Checks how a transformer configuration and raw property values become the input tensors of a
 * graph model, and how its logits are read back as a prediction, with no runtime library or model
 * at hand. ParseTransformerConfig reads the JSON that Config builds, PlanFeatures picks one
 * concept's columns from it, and FeatureMatrix is laid out by that plan and filled cell by cell.
 * Text columns rest on the lowering, splitting and hashing tested first; edge lists and
 * predictions are tested on their own. Expected numbers are written in as worked values, so a
 * change in hashing, scaling or column order shows here. Refusals are expected as OnnxError
 * throughout.
 */
#include "onnx_features.hpp"
#include "onnx_json.hpp"
#include "onnx_runtime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace sovra::onnx;

namespace {

// Passed as the caller's name, which the refusal of a missing library puts at the head of its
// message.
const char kFn[] = "sovra_gnn_infer";

// "age" is listed both as a category and as an integer, and the per-concept entries tell the two
// apart: Org.age has a category map, Person.age has statistics. Paper.age has NaN and Infinity as
// statistics, so the configuration parses only if those tokens are accepted. text_dims stands last
// and is a parameter, so a test can change a text width alone.
std::string Config(const std::string &text_dims = "{\"Paper.bio\": 16}") {
	return "{\"category\": [\"venue\", \"age\"], \"continuous\": [\"year\"], \"datetime\": [\"joined\"], "
	       "\"integer\": [\"age\"], \"text\": [\"bio\"], "
	       "\"category_maps\": {\"Paper.venue\": {\"A\": 0, \"B\": 1, \"missing\": 2}, \"Org.age\": {\"x\": 0}}, "
	       "\"continuous_stats\": {\"Paper.year\": [1.5, 1.118033988749895], \"Paper.age\": [NaN, Infinity], "
	       "\"Person.age\": [40.0, 10.0]}, "
	       "\"text_dims\": " +
	       text_dims + "}";
}

} // namespace

// The hash starts at 5381 and takes hash * 33 + byte, with bytes as signed values. For the two
// bytes C3 A9 that is 5381 * 33 - 61 = 177512, then 177512 * 33 - 87 = 5857809; unsigned bytes
// would give another hash and so other columns. The empty word keeps the start value, and 5381 mod
// 16 is 5.
TEST(OnnxText, Djb2MatchesTheHostsWorkedValues) {
	struct Case {
		const char *word;
		int32_t hash;
		int64_t bucket;
	};
	// The literals are split after \x9f because a hex escape takes in every hex digit that
	// follows, and the "e" would become part of it.
	for (const Case &c : {Case {"abc", 193485963, 11}, Case {"\xc3\xa9", 5857809, 1},
	                      Case {"stra\xc3\x9f" "e", -1358799962, 6}, Case {"", 5381, 5}, Case {"?", 177636, 4}}) {
		EXPECT_EQ(Djb2HashWord(c.word), c.hash) << c.word;
		EXPECT_EQ(TextHashBucket(c.word, 16), c.bucket) << c.word;
	}
	EXPECT_EQ(TextHashBucket("hello", 16), 9);
	EXPECT_EQ(TextHashBucket("world", 16), 13);
	// Floored, not truncated: a negative hash still lands in range.
	EXPECT_EQ(TextHashBucket("stra\xc3\x9f" "e", 10), 8);
	// Long enough to overflow 32 bits many times over; only the range of the bucket is checked.
	std::string long_word(100000, 'z');
	int64_t bucket = TextHashBucket(long_word, 16);
	EXPECT_GE(bucket, 0);
	EXPECT_LT(bucket, 16);
}

TEST(OnnxText, LowerAndSplitFollowTheHostsUnicodeRules) {
	struct Case {
		const char *input;
		const char *lowered;
	};
	for (const Case &c : {
	         Case {"HeLLo WORLD", "hello world"},
	         Case {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},  // dotted capital I: two code points
	         Case {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\x91",
	               "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83\xce\xb1"},  // final sigma only at a word's end
	         Case {"\xce\x91\xce\xa3.\xce\xa3", "\xce\xb1\xcf\x83.\xcf\x82"},  // '.' is skipped as case-ignorable
	         Case {"Stra\xc3\x9f" "e \xc3\x89" "COLE", "stra\xc3\x9f" "e \xc3\xa9" "cole"},
	         Case {"\xc7\x85", "\xc7\x86"},  // title-case digraph
	     }) {
		EXPECT_EQ(LowerText(c.input), c.lowered) << c.input;
	}
	// Runs of Unicode white space (no-break space, em space, information separator); zero-width space is a letter.
	auto words = SplitWords("  a\xc2\xa0" "b\xe2\x80\x83" "c  d\x1c" "e\xe2\x80\x8b" "f  ");
	// Five words, not six: a split at the zero-width space would part "e" from "f".
	ASSERT_EQ(words.size(), 5u);
	EXPECT_EQ(words[0], "a");
	EXPECT_EQ(words[3], "d");
	EXPECT_EQ(words[4], "e\xe2\x80\x8b" "f");
	EXPECT_TRUE(SplitWords(" \t\n ").empty());

	// The row starts at zero and counts words per bucket. Lowering comes before hashing, so
	// "Hello" and "hello" both count in bucket 9 and "world" in 13. The runs of spaces must give
	// no empty words, which would show up in bucket 5.
	double row[kTextBuckets] = {0};
	HashTextInto("Hello   world    hello", row);
	for (int64_t b = 0; b < kTextBuckets; b++) {
		EXPECT_EQ(row[b], b == 9 ? 2.0 : b == 13 ? 1.0 : 0.0) << b;
	}
}

TEST(OnnxJson, ReadsValuesAndNonFiniteTokens) {
	auto value = ParseJson(" {\"a\": [1, -2.5e1, NaN, Infinity, -Infinity], \"b\": \"\\u00e9\\ud83d\\ude00\\n\", "
	                       "\"c\": {\"d\": null, \"e\": true}, \"f\": []} ",
	                       "test");
	ASSERT_EQ(value.kind, JsonValue::Kind::Object);
	auto &a = value.Find("a")->items;
	ASSERT_EQ(a.size(), 5u);
	// Integral goes by how the number is written: -2.5e1 equals -25 and is still not integral.
	EXPECT_TRUE(a[0].integral);
	EXPECT_EQ(a[1].number, -25.0);
	EXPECT_FALSE(a[1].integral);
	EXPECT_TRUE(std::isnan(a[2].number));
	EXPECT_EQ(a[3].number, INFINITY);
	EXPECT_EQ(a[4].number, -INFINITY);
	// The escaped surrogate pair becomes one character of four bytes, not two of three bytes each.
	EXPECT_EQ(value.Find("b")->text, "\xc3\xa9\xf0\x9f\x98\x80\n");
	EXPECT_TRUE(value.Find("c")->Find("e")->boolean);
	EXPECT_TRUE(value.Find("f")->items.empty());
}

TEST(OnnxJson, RefusesMalformedDeepAndOversizedTexts) {
	// Lower-case nan is refused though NaN is read, and so is a raw line break inside a string.
	for (const char *bad : {"", "{", "{\"a\" 1}", "[1,]", "[1] x", "\"abc", "{\"a\": nan}", "[01x]", "\"\\q\"",
	                        "{1: 2}", "[\"a\nb\"]"}) {
		EXPECT_THROW(ParseJson(bad, "test"), OnnxError) << bad;
	}
	// Forty levels exceed the default cap of 32, and the thirty further down stay under it.
	std::string deep(40, '[');
	deep += std::string(40, ']');
	try {
		ParseJson(deep, "the configuration");
		FAIL() << "nesting was not capped";
	} catch (const OnnxError &error) {
		EXPECT_NE(std::string(error.what()).find("deeper than 32"), std::string::npos) << error.what();
	}
	std::string shallow(30, '[');
	shallow += std::string(30, ']');
	EXPECT_NO_THROW(ParseJson(shallow, "test"));
	JsonLimits small;
	// The text below has 15 bytes, so its size alone refuses it.
	small.max_bytes = 10;
	EXPECT_THROW(ParseJson("[1, 2, 3, 4, 5]", "test", small), OnnxError);
	// A deep text is read without recursion.
	JsonLimits wide;
	// Raised above the 100000 levels below, so that the cap does not refuse the text first.
	wide.max_depth = 200000;
	std::string very_deep(100000, '[');
	very_deep += std::string(100000, ']');
	EXPECT_NO_THROW(ParseJson(very_deep, "test", wide));
}

TEST(OnnxConfig, RefusesMissingMembersAndWrongTypes) {
	EXPECT_NO_THROW(ParseTransformerConfig(Config(), kFn));
	for (const char *member : {"\"text_dims\": {\"Paper.bio\": 16}", "\"category\": [\"venue\", \"age\"], "}) {
		std::string text = Config();
		auto at = text.find(member);
		ASSERT_NE(at, std::string::npos);
		text.erase(at, std::string(member).size());
		// Keep the text well-formed JSON after removing the member.
		if (text.find(", }") != std::string::npos) {
			// text_dims is the last member, so erasing it leaves a comma before the closing brace.
			// Without this repair the throw could come from the JSON parser and prove nothing
			// about the missing member.
			text.replace(text.find(", }"), 3, "}");
		}
		EXPECT_THROW(ParseTransformerConfig(text, kFn), OnnxError) << text;
	}
	EXPECT_THROW(ParseTransformerConfig("[]", kFn), OnnxError);
	EXPECT_THROW(ParseTransformerConfig(Config("{\"Paper.bio\": 1.5}"), kFn), OnnxError);
	std::string bad_stats = Config();
	bad_stats.replace(bad_stats.find("[40.0, 10.0]"), 12, "[40.0]");
	EXPECT_THROW(ParseTransformerConfig(bad_stats, kFn), OnnxError);
}

TEST(OnnxPlan, SelectsTheConceptsFeaturesInByteOrder) {
	auto config = ParseTransformerConfig(Config(), kFn);
	auto plan = PlanFeatures(config, "Paper", [](const std::string &) { return true; }, kFn);
	// Names sort as bytes, not as numbers, so bio_dim_10 to bio_dim_15 stand between bio_dim_1 and
	// bio_dim_2.
	std::vector<std::string> expected = {"age"};
	for (const char *suffix : {"0", "1", "10", "11", "12", "13", "14", "15", "2", "3", "4", "5", "6", "7", "8", "9"}) {
		expected.push_back(std::string("bio_dim_") + suffix);
	}
	for (const char *key : {"joined_day", "joined_dayofweek", "joined_month", "joined_year", "venue", "year"}) {
		expected.push_back(key);
	}
	EXPECT_EQ(plan.keys, expected);
	EXPECT_EQ(plan.Width(), expected.size());

	// Person has only its own number (listed as a category of another concept); Org's age is a category.
	auto person = PlanFeatures(config, "Person", [](const std::string &name) { return name == "age"; }, kFn);
	ASSERT_EQ(person.keys, std::vector<std::string>({"age"}));
	EXPECT_EQ(person.sources[0].kind, FeatureKind::Number);
	auto org = PlanFeatures(config, "Org", [](const std::string &name) { return name == "age"; }, kFn);
	ASSERT_EQ(org.keys, std::vector<std::string>({"age"}));
	EXPECT_EQ(org.sources[0].kind, FeatureKind::Category);

	// A concept without features is one zero column; a text width other than 16 is refused.
	auto none = PlanFeatures(config, "Venue", [](const std::string &) { return false; }, kFn);
	EXPECT_TRUE(none.keys.empty());
	EXPECT_EQ(none.Width(), 1u);
	auto wide = ParseTransformerConfig(Config("{\"Paper.bio\": 384}"), kFn);
	EXPECT_THROW(PlanFeatures(wide, "Paper", [](const std::string &) { return true; }, kFn), OnnxError);
}

TEST(OnnxPlan, RebuildsEachKindAsTheHostEncodesIt) {
	auto config = ParseTransformerConfig(Config(), kFn);
	auto plan = PlanFeatures(config, "Paper", [](const std::string &name) { return name != "age"; }, kFn);
	// Columns and sources are numbered apart: "joined" is one source with four columns and "bio"
	// one with sixteen. The setters take a source index, while reading the data needs a column
	// index.
	auto column = [&](const std::string &key) {
		for (size_t i = 0; i < plan.keys.size(); i++) {
			if (plan.keys[i] == key) {
				return i;
			}
		}
		ADD_FAILURE() << key;
		// Written as size_t(0) because every return of a lambda without a declared type must have
		// the same type. ADD_FAILURE does not stop the test, so a value is still needed.
		return size_t(0);
	};
	auto source = [&](const std::string &property) {
		for (size_t i = 0; i < plan.sources.size(); i++) {
			if (plan.sources[i].property == property) {
				return i;
			}
		}
		ADD_FAILURE() << property;
		return size_t(0);
	};
	FeatureMatrix matrix(plan, 4);
	double numbers[] = {1.0, 2.0, 3.0};
	for (size_t row = 0; row < 3; row++) {
		matrix.SetNumber(source("year"), row, numbers[row]);
	}
	matrix.SetNumber(source("year"), 3, std::nullopt);
	matrix.SetText(source("venue"), 0, std::string_view("B"));
	matrix.SetText(source("venue"), 1, std::string_view("unseen"));
	matrix.SetText(source("venue"), 2, std::nullopt);
	matrix.SetText(source("venue"), 3, std::string_view("A"));
	CalendarDate date;
	date.year = 2015;
	date.month = 12;
	date.day = 31;
	date.day_of_week = 3;  // a Thursday
	matrix.SetDate(source("joined"), 0, date);
	matrix.SetDate(source("joined"), 1, std::nullopt);
	matrix.SetText(source("bio"), 0, std::string_view("Hello  world HELLO"));
	matrix.SetText(source("bio"), 1, std::nullopt);

	const auto &data = matrix.Data();
	size_t width = matrix.Width();
	// The data is row-major: a row's columns lie side by side, and the next row starts width cells
	// later.
	auto at = [&](size_t row, const std::string &key) { return data[row * width + column(key)]; };
	// Each value is (year - 1.5) / 1.118..., so 1.0 gives -0.447. The missing year in row 3 is
	// scaled as 0, which gives -1.342 and not 0.
	float expected_year[] = {-0.4472135954999579f, 0.4472135954999579f, 1.3416407864998738f, -1.3416407864998738f};
	// An unseen venue gets 0, the same code as "A", while a missing one gets the code of the
	// "missing" entry, 2.
	float expected_venue[] = {1.0f, 0.0f, 2.0f, 0.0f};
	for (size_t row = 0; row < 4; row++) {
		EXPECT_FLOAT_EQ(at(row, "year"), expected_year[row]);
		EXPECT_EQ(at(row, "venue"), expected_venue[row]);
	}
	EXPECT_EQ(at(0, "joined_year"), static_cast<float>(1.5));
	// Month 12 gives 11/12, day 31 gives 30/31 and weekday 3 gives 3/7, with Monday as 0.
	EXPECT_EQ(at(0, "joined_month"), static_cast<float>(0.9166666666666666));
	EXPECT_EQ(at(0, "joined_day"), static_cast<float>(0.967741935483871));
	EXPECT_EQ(at(0, "joined_dayofweek"), static_cast<float>(0.42857142857142855));
	for (const char *part : {"joined_year", "joined_month", "joined_day", "joined_dayofweek"}) {
		EXPECT_EQ(at(1, part), 0.0f) << part;
	}
	EXPECT_EQ(at(0, "bio_dim_9"), 2.0f);
	EXPECT_EQ(at(0, "bio_dim_13"), 1.0f);
	EXPECT_EQ(at(1, "bio_dim_9"), 0.0f);
}

TEST(OnnxEdges, KeepsOnlyEdgesBetweenKnownRows) {
	EdgeListBuilder edges(3);
	EXPECT_TRUE(edges.Add(0, 2));
	EXPECT_FALSE(edges.Add(-1, 0));
	EXPECT_FALSE(edges.Add(1, 3));
	EXPECT_TRUE(edges.Add(2, 1));
	EXPECT_EQ(edges.Count(), 2u);
	// All sources come first, then all targets: edges (0,2) and (2,1) give 0, 2 and then 2, 1.
	EXPECT_EQ(edges.Tensor(), std::vector<int64_t>({0, 2, 2, 1}));
}

TEST(OnnxEdges, AddsTheSecondDirectionOfEveryKeptEdge) {
	EdgeListBuilder edges(3);
	edges.Add(0, 2);
	edges.Add(1, 3);  // out of range: not kept, not mirrored
	edges.Add(1, 1);
	edges.AddReversed();
	EXPECT_EQ(edges.Count(), 4u);
	// (0,2), (1,1) and their mirrors (2,0), (1,1), handed over ordered by target (stable).
	EXPECT_EQ(edges.TakeTensor(), std::vector<int64_t>({2, 1, 1, 0, 0, 1, 1, 2}));
	// Taking the tensor empties the builder.
	EXPECT_EQ(edges.Count(), 0u);
}

TEST(OnnxEdges, FindsTheBaseOfAnUndirectedEdgeList) {
	const std::string line = "\n            ";
	// Both halves must hold the same text inside exactly this wrapping, line breaks and
	// indentation included; one space too many or a missing first line break means no base is
	// found.
	auto doubled = [&](const std::string &first, const std::string &second) {
		return line + "SELECT src, src_type, dst, dst_type, weight FROM (" + first + ")" + line + "UNION ALL" + line +
		       "SELECT dst, dst_type, src, src_type, weight FROM (" + second + ")\n        ";
	};
	const std::string base = "SELECT a AS src, 'T' AS src_type, b AS dst, 'T' AS dst_type, 1.0 AS weight FROM e";
	struct Case {
		std::string text;
		std::optional<std::string> expected;
	};
	std::vector<Case> cases = {
	    {doubled(base, base), base},
	    {doubled("SELECT (x) FROM (y)", "SELECT (x) FROM (y)"), std::string("SELECT (x) FROM (y)")},
	    {doubled(base, base + " WHERE a > 1"), std::nullopt},  // the halves differ
	    {doubled(base, base).substr(1), std::nullopt},
	    {doubled(base, base) + " ", std::nullopt},
	    {base, std::nullopt},
	    {doubled("", ""), std::nullopt},
	    {"", std::nullopt},
	};
	for (auto &c : cases) {
		EXPECT_EQ(UndirectedEdgeBase(c.text), c.expected) << c.text;
	}
}

TEST(OnnxPrediction, ReadsLogitsAsTheHostDoes) {
	// Softmax of 0 and ln 3 is 1/4 and 3/4, so the second class wins with 0.75.
	float two[] = {0.0f, std::log(3.0f)};
	auto binary = ReadPrediction(two, 2, false);
	EXPECT_NEAR(binary.probs, 0.75, 1e-6);
	EXPECT_EQ(*binary.label, 1);
	EXPECT_EQ(*binary.value, 0.0);
	float tie[] = {2.0f, 2.0f, 1.0f};
	// On a tie the lowest class index wins.
	EXPECT_EQ(*ReadPrediction(tie, 3, false).label, 0);
	float one[] = {5.0f};
	EXPECT_EQ(ReadPrediction(one, 1, false).probs, 1.0);
	float negative[] = {-2.75f};
	auto regression = ReadPrediction(negative, 1, true);
	EXPECT_EQ(*regression.value, -2.75);
	// The label is cut toward zero: -2.75 gives -2, where flooring would give -3.
	EXPECT_EQ(*regression.label, -2);
	EXPECT_EQ(regression.probs, 1.0);
	// A NaN output is a missing prediction, with neither value nor label.
	float nan[] = {NAN};
	auto missing = ReadPrediction(nan, 1, true);
	EXPECT_FALSE(missing.value.has_value());
	EXPECT_FALSE(missing.label.has_value());
}

TEST(OnnxRuntimeLibrary, AMissingLibraryIsAClearRefusal) {
	const std::string path = "/nonexistent/libonnxruntime.so.1";
	EXPECT_FALSE(OnnxRuntimeAvailable(path));
	try {
		RequireOnnxRuntime(path, kFn);
		FAIL() << "a missing library was accepted";
	} catch (const OnnxError &error) {
		std::string message = error.what();
		EXPECT_NE(message.find("sovra_gnn_infer: ONNX Runtime is not available"), std::string::npos) << message;
		EXPECT_NE(message.find(path), std::string::npos) << message;
		EXPECT_NE(message.find("sovra_onnxruntime_override_path"), std::string::npos) << message;
	}
	// The constructor itself throws, so no session object comes to exist.
	EXPECT_THROW(OnnxSession(path, "/nonexistent/model.onnx", kFn), OnnxError);
}
