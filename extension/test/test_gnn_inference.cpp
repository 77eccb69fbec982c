// What sovra_gnn_infer decides before and after it reads rows: the request it refuses, the counts the export
// records, which edge ends meet the keys in their own type, and the read-out of the network's logits.
#include "gnn_inference.hpp"
#include "onnx_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace sovra::onnx;

namespace {

// Passed to each check as the name of the calling function, which refusals then put in front of
// their message.
const char kFn[] = "sovra_gnn_infer";

// The text of the error `run` throws, "" when it throws none.
std::string Refusal(const std::function<void()> &run) {
	// Only OnnxError counts as a refusal. Any other exception leaves this helper and makes
	// GoogleTest fail the test.
	try {
		run();
	} catch (const OnnxError &error) {
		return error.what();
	}
	return "";
}

bool Mentions(const std::string &text, const std::string &part) {
	return text.find(part) != std::string::npos;
}

} // namespace

TEST(InferenceRequest, TakesTheThreeTaskTypesAndNamesThemForAnyOther) {
	for (const char *task : {"binary_classification", "multiclass_classification", "regression"}) {
		EXPECT_EQ(Refusal([&]() { CheckTaskType(task, kFn); }), "") << task;
	}
	// Names must match exactly: "Regression" is refused for its capital letter alone.
	for (const char *task : {"", "Regression", "classification"}) {
		std::string refusal = Refusal([&]() { CheckTaskType(task, kFn); });
		// The refusal has to quote the value it was given as well as list the accepted ones, so a
		// caller can see both from the message.
		EXPECT_TRUE(Mentions(refusal, "sovra_gnn_infer: the task type '" + std::string(task) + "'")) << refusal;
		EXPECT_TRUE(Mentions(refusal, "'binary_classification', 'multiclass_classification', 'regression'")) << refusal;
	}
}

TEST(InferenceRequest, RefusesStatisticsAndCodesTheTransformerNeverWrites) {
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	struct Case {
		const char *what;
		// Changes one thing in a valid configuration, so a refusal can only come from that change.
		std::function<void(TransformerConfig &)> set;
		const char *refusal;  // "" when taken
	};
	const std::vector<Case> cases = {
	    {"as written", [](TransformerConfig &) {}, ""},
	    {"a constant column", [](TransformerConfig &c) { c.continuous_stats["Paper.year"] = {3.0, 1.0}; }, ""},
	    {"a mean that is no number", [&](TransformerConfig &c) { c.continuous_stats["Paper.year"] = {nan, 1.0}; },
	     "the statistics of \"Paper.year\" need a finite mean"},
	    {"an infinite spread", [&](TransformerConfig &c) { c.continuous_stats["Paper.year"] = {1.0, inf}; },
	     "the statistics of \"Paper.year\""},
	    {"no spread", [](TransformerConfig &c) { c.continuous_stats["Paper.year"] = {1.0, 0.0}; },
	     "a standard deviation above 0"},
	    {"a negative code", [](TransformerConfig &c) { c.category_maps["Paper.venue"]["B"] = -1; },
	     "the category map of \"Paper.venue\" gives \"B\" the negative code -1"},
	};
	for (auto &c : cases) {
		// Built afresh for each case, so that one case's change does not carry over into the next.
		TransformerConfig config;
		// The pair is the mean and then the standard deviation. The deviation must be finite and
		// above 0, which is why the constant column among the cases has 1.0 there and not 0.
		config.continuous_stats["Paper.year"] = {1.5, 1.1};
		config.category_maps["Paper.venue"] = {{"A", 0}, {"B", 1}};
		c.set(config);
		std::string refusal = Refusal([&]() { CheckTransformerConfig(config, kFn); });
		// The two outcomes are checked separately because an empty fragment is found in any text:
		// Mentions alone would let a case that should be taken pass with a refusal.
		EXPECT_TRUE(std::string(c.refusal).empty() ? refusal.empty() : Mentions(refusal, c.refusal))
		    << c.what << ": " << refusal;
	}
}

TEST(InferenceRequest, ReadsTheCountsTheExportRecords) {
	EXPECT_EQ(RecordedCount(std::string("12"), "node count", kFn), 12);
	// Zero is a valid count and must not be mistaken for a missing one.
	EXPECT_EQ(RecordedCount(std::string("0"), "node count", kFn), 0);
	struct Case {
		std::optional<std::string> text;
		const char *refusal;
	};
	// A missing record and an empty one get the same refusal, while unreadable text is quoted
	// back. "12x" shows that the whole text must be a number: the 12 at its front is not taken.
	for (const auto &c : std::vector<Case> {{std::nullopt, "does not record its node count; export it again"},
	                                        {std::string(), "does not record its node count"},
	                                        {std::string("-1"), "records an unreadable node count ('-1')"},
	                                        {std::string("12x"), "records an unreadable node count ('12x')"}}) {
		std::string refusal = Refusal([&]() { RecordedCount(c.text, "node count", kFn); });
		EXPECT_TRUE(Mentions(refusal, c.refusal)) << refusal;
	}
}

// An end meets the keys as it is only when it has the key's type and that type's values are equal exactly
// when their texts are; any other end is compared as text.
TEST(EdgeEnds, MeetTheKeysInTheirOwnTypeOnlyWhereTextsAgreeWithValues) {
	struct Case {
		const char *key_type;
		const char *end_type;  // nullptr: the statement could not be described
		bool native;
	};
	// Equal types are not enough. DOUBLE is compared as text because 0.0 and -0.0 are equal values
	// with different texts, and VARCHAR is text already. INTEGER against BIGINT also goes by text,
	// since the types differ.
	for (const Case &c : std::vector<Case> {{"INTEGER", "INTEGER", true},
	                                        {"BIGINT", "BIGINT", true},
	                                        {"UUID", "UUID", true},
	                                        {"DATE", "DATE", true},
	                                        {"INTEGER", "BIGINT", false},
	                                        {"BIGINT", "VARCHAR", false},
	                                        {"VARCHAR", "VARCHAR", false},
	                                        {"DOUBLE", "DOUBLE", false},
	                                        {"TIMESTAMP", "TIMESTAMP", false},
	                                        {"INTEGER", nullptr, false}}) {
		EdgeRead read;
		read.key_type = c.key_type;
		// Without a described statement end_types stays empty, so EndMeetsKey must also answer
		// false for a column it has no type for.
		if (c.end_type) {
			read.end_types = {{"src", c.end_type}, {"dst", "VARCHAR"}};
		}
		EXPECT_EQ(EndMeetsKey(read, "src"), c.native) << c.key_type << " " << (c.end_type ? c.end_type : "-");
		// This holds in both situations: dst is either listed as VARCHAR or not listed at all.
		EXPECT_FALSE(EndMeetsKey(read, "dst"));  // a text end
	}
}

TEST(Predictions, ReadOneRowPerNodeAndRefuseLogitsThatDoNotFit) {
	// Two nodes, two classes: the second class's probability and the first maximum's index.
	auto classes = ReadPredictions({0.0f, 2.0f, 3.0f, 1.0f}, 2, 2, 2, false, kFn);
	// Fatal on failure, because the lines below index into the result.
	ASSERT_EQ(classes.size(), 2u);
	// The logits lie row by row, so the first node has {0, 2} and the second {3, 1}. The larger
	// one is at index 1 for the first node and at index 0 for the second.
	EXPECT_EQ(*classes[0].label, 1);
	EXPECT_EQ(*classes[1].label, 0);
	// The softmax of {0, 2} gives the second class e^2 / (1 + e^2), which equals 1 / (1 + e^-2),
	// about 0.881.
	EXPECT_NEAR(classes[0].probs, 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
	// With the flag set and one column, the logit itself is the value. 2.5 is exact in binary, so
	// it can be compared without a tolerance.
	auto values = ReadPredictions({2.5f, -1.5f}, 2, 2, 1, true, kFn);
	EXPECT_EQ(*values[0].value, 2.5);
	// The label is a whole number even here: -1.5 gives -1, not -2.
	EXPECT_EQ(*values[1].label, -1);
	struct Case {
		std::vector<float> logits;
		int64_t rows;
		int64_t width;
		const char *refusal;
	};
	// The second case is consistent in itself, 3 rows of 1 making 3 logits, but does not match the
	// 2 nodes. In the third the rows match, yet 2 nodes of 2 columns need 4 logits and only 3 are
	// there.
	for (const auto &c : std::vector<Case> {{{}, 2, 0, "the network's logits have no columns"},
	                                        {{1.0f, 2.0f, 3.0f}, 3, 1, "returned 3 rows for 2 nodes"},
	                                        {{1.0f, 2.0f, 3.0f}, 2, 2, "returned 3 logits for 2 nodes of 2"}}) {
		// The node count stays at 2 throughout, while rows and width come from the case.
		std::string refusal = Refusal([&]() { ReadPredictions(c.logits, 2, c.rows, c.width, false, kFn); });
		EXPECT_TRUE(Mentions(refusal, "sovra_gnn_infer: ")) << refusal;
		EXPECT_TRUE(Mentions(refusal, c.refusal)) << refusal;
	}
}
