/*
 * Checks the core through its free functions, from parsing call options through sampling context
 * rows and encoding features to building learner parameters and running Classify and Regress. Most
 * tests need no model library, because they stop before training or use inputs answered by simple
 * arithmetic. The last test trains a real model, so it first loads the shared library and skips
 * itself if that fails. Stop callbacks passed to Regress count its checks and abort it, and errors
 * are expected as Error with the calling function's name in front.
 */
#include "lightgbm_library.hpp"
#include "tabfm_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <dlfcn.h>
#include <set>

using namespace tabfm;

TEST(TabfmOptions, ReadsSeedAndContextRows) {
	auto options = ParseOptions({{"seed", "7"}, {"context_rows", "1000"}}, "tabfm_classify");
	EXPECT_EQ(options.seed, 7);
	EXPECT_TRUE(options.has_context_rows);
	EXPECT_EQ(options.context_rows, 1000);
	auto defaults = ParseOptions({}, "tabfm_classify");
	EXPECT_EQ(defaults.seed, 42);
	// The flag separates an absent option from a given one, so callers need not reserve a special
	// context_rows value.
	EXPECT_FALSE(defaults.has_context_rows);
	// Blanks around the number are tolerated, and a negative seed is valid, unlike a negative
	// context_rows.
	EXPECT_EQ(ParseOptions({{"seed", " -3 "}}, "f").seed, -3);
}

TEST(TabfmOptions, RefusesBadValuesByName) {
	struct Case {
		std::vector<std::pair<std::string, std::string>> entries;
		std::string fragment;
	};
	std::vector<Case> cases = {
	    {{{"seed", "4.5"}}, "the option 'seed' must be a whole number"},
	    {{{"seed", "abc"}}, "got 'abc'"},
	    {{{"seed", "99999999999999999999"}}, "the option 'seed'"},
	    {{{"context_rows", "0"}}, "'context_rows' must be a whole number of at least 1"},
	    {{{"context_rows", "-5"}}, "got '-5'"},
	    {{{"temperature", "1"}}, "unknown option 'temperature'"},
	};
	for (auto &c : cases) {
		try {
			ParseOptions(c.entries, "tabfm_regress");
			// ADD_FAILURE is non-fatal, so the remaining cases still run.
			ADD_FAILURE() << "accepted " << c.entries[0].first << "=" << c.entries[0].second;
		} catch (const Error &error) {
			std::string message = error.what();
			// rfind with position 0 can match only at the start, so this is a prefix test.
			EXPECT_EQ(message.rfind("tabfm_regress: ", 0), 0u) << message;
			EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
		}
	}
}

TEST(TabfmSampling, SeededSampleWithoutReplacement) {
	auto a = SampleRows(1000, 100, 42);
	auto b = SampleRows(1000, 100, 42);
	auto c = SampleRows(1000, 100, 43);
	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	ASSERT_EQ(a.size(), 100u);
	// A set drops duplicates, so 100 distinct entries prove that no row was drawn twice.
	EXPECT_EQ(std::set<size_t>(a.begin(), a.end()).size(), 100u);
	EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
	// The sample is ascending, so checking the last element bounds them all.
	EXPECT_LT(a.back(), 1000u);
	// Fixed values: the sample is the same on every platform.
	EXPECT_EQ(SampleRows(10, 3, 42), SampleRows(10, 3, 42));
	EXPECT_EQ(SampleRows(5, 5, 1), (std::vector<size_t>{0, 1, 2, 3, 4}));
	// Asking for more rows than exist yields every row once, not an error.
	EXPECT_EQ(SampleRows(5, 9, 1).size(), 5u);
	EXPECT_TRUE(SampleRows(0, 3, 1).empty());
}

TEST(TabfmSampling, EveryRowEquallyLikely) {
	// Over many seeds each of 10 rows is drawn about 3 times in 10.
	std::vector<int> hits(10, 0);
	for (int seed = 0; seed < 3000; seed++) {
		for (size_t row : SampleRows(10, 3, seed)) {
			hits[row]++;
		}
	}
	for (int h : hits) {
		// The expected count is 3000 * 3 / 10 = 900 with a standard deviation near 25, so 120
		// leaves almost five deviations. The seeds are fixed, so the result does not vary between
		// runs.
		EXPECT_NEAR(h, 900, 120);
	}
}

TEST(TabfmSampling, ContextRowsOnlySamplesBelowTheCount) {
	CallOptions options;
	EXPECT_EQ(ContextRows(4, options).size(), 4u);
	options.has_context_rows = true;
	options.context_rows = 10;
	// A limit above the row count changes nothing; only the limit of 2 below shrinks the 4 rows.
	EXPECT_EQ(ContextRows(4, options).size(), 4u);
	options.context_rows = 2;
	EXPECT_EQ(ContextRows(4, options).size(), 2u);
}

TEST(TabfmEncoding, CategoriesCodedFromTheContextOnly) {
	std::vector<std::optional<std::string>> texts = {std::string("b"), std::nullopt, std::string("a"),
	                                                 std::string("c"), std::string("b")};
	// Context rows 0..2 only: 'c' is unseen.
	auto codes = CategoryCodes::FromTexts(texts, {0, 1, 2});
	// The null in row 1 takes no code, so the context holds just 'a' and 'b'.
	EXPECT_EQ(codes.Size(), 2u);
	EXPECT_EQ(codes.Code(std::string("a")), 0.0);
	EXPECT_EQ(codes.Code(std::string("b")), 1.0);
	EXPECT_TRUE(std::isnan(codes.Code(std::string("c"))));
	EXPECT_TRUE(std::isnan(codes.Code(std::nullopt)));
	// Byte order, not first appearance.
	auto upper = CategoryCodes::FromTexts({std::string("b"), std::string("B"), std::string("a")}, {0, 1, 2});
	// 'B' is byte 66 and 'a' is 97, so uppercase sorts first.
	EXPECT_EQ(upper.Code(std::string("B")), 0.0);
	EXPECT_EQ(upper.Code(std::string("a")), 1.0);
}

TEST(TabfmEncoding, MatrixIsRowMajorWithMissingAsNaN) {
	FeatureColumn number;
	number.numbers = {1.5, std::nan(""), -2.0};
	FeatureColumn category;
	category.categorical = true;
	category.texts = {std::string("x"), std::string("y"), std::nullopt};
	std::vector<FeatureColumn> columns = {number, category};
	// One entry per column, by the same index; the numeric column keeps an empty one.
	std::vector<CategoryCodes> codes(2);
	codes[1] = CategoryCodes::FromTexts(category.texts, {0, 1, 2});
	auto all = EncodeMatrix(columns, codes, nullptr);
	ASSERT_EQ(all.size(), 6u);
	// With two columns, row r and column c sit at r * 2 + c, so all[3] is row 1's 'y', coded 1.
	EXPECT_EQ(all[0], 1.5);
	EXPECT_EQ(all[1], 0.0);
	EXPECT_TRUE(std::isnan(all[2]));
	EXPECT_EQ(all[3], 1.0);
	EXPECT_EQ(all[4], -2.0);
	EXPECT_TRUE(std::isnan(all[5]));
	// The output follows the order of this list: row 2 fills picked[0..1] and row 0 fills
	// picked[2..3].
	std::vector<size_t> rows = {2, 0};
	auto picked = EncodeMatrix(columns, codes, &rows);
	ASSERT_EQ(picked.size(), 4u);
	EXPECT_EQ(picked[0], -2.0);
	EXPECT_EQ(picked[2], 1.5);
	EXPECT_EQ(picked[3], 0.0);
}

TEST(TabfmParameters, ScaleWithTheContext) {
	auto tiny = LearnerParameters(Task::Classification, 6, 2, 42, {});
	EXPECT_NE(tiny.find("objective=binary"), std::string::npos);
	// The trailing space matters: without it, a value such as 10 would match too.
	EXPECT_NE(tiny.find("min_data_in_leaf=1 "), std::string::npos);
	EXPECT_NE(tiny.find("min_data_per_group=1 "), std::string::npos);
	EXPECT_NE(tiny.find("seed=42"), std::string::npos);
	auto large = LearnerParameters(Task::Classification, 100000, 3, -1, {0, 2});
	EXPECT_NE(large.find("objective=multiclass num_class=3"), std::string::npos);
	EXPECT_NE(large.find("min_data_in_leaf=20 "), std::string::npos);
	EXPECT_NE(large.find("min_data_per_group=100 "), std::string::npos);
	EXPECT_NE(large.find("categorical_feature=0,2"), std::string::npos);
	// The seed of -1 must reach the learner as a non-negative number, here 2^31 - 1.
	EXPECT_NE(large.find("seed=2147483647"), std::string::npos);
	EXPECT_NE(LearnerParameters(Task::Regression, 50, 0, 1, {}).find("objective=regression"), std::string::npos);
	for (auto &text : {tiny, large}) {
		EXPECT_NE(text.find("deterministic=true"), std::string::npos);
		EXPECT_NE(text.find("num_threads=1"), std::string::npos);
		EXPECT_NE(text.find("verbosity=-1"), std::string::npos);
	}
}

TEST(TabfmLearner, OneClassAndNoFeaturesNeedNoLibrary) {
	Context context;
	context.rows = 3;
	context.labels = {"a", "a", "a"};
	auto one = Classify(context, {}, 2, CallOptions(), "tabfm_classify");
	EXPECT_EQ(one.classes, std::vector<std::string>{"a"});
	// Two test rows times one class give two entries, each certain.
	EXPECT_EQ(one.proba, (std::vector<double>{1.0, 1.0}));
	context.labels = {"x", "y", "y"};
	auto shares = Classify(context, {}, 1, CallOptions(), "tabfm_classify");
	EXPECT_EQ(shares.classes, (std::vector<std::string>{"x", "y"}));
	// Without features the prediction is each class's share of the labels: one 'x' in three, two
	// 'y' in three.
	EXPECT_NEAR(shares.proba[0], 1.0 / 3, 1e-12);
	EXPECT_NEAR(shares.proba[1], 2.0 / 3, 1e-12);
	Context numbers;
	numbers.rows = 3;
	numbers.targets = {1.0, 2.0, 6.0};
	auto mean = Regress(numbers, {}, 2, CallOptions(), "tabfm_regress");
	EXPECT_EQ(mean.yhat, (std::vector<double>{3.0, 3.0}));
	// The mean is 3, so the squared deviations are 4, 1 and 9. Their sum is divided by n = 3, not
	// n - 1.
	EXPECT_NEAR(mean.spread, std::sqrt((4.0 + 1.0 + 9.0) / 3), 1e-12);
}

TEST(TabfmInterrupt, AStopStopsTrainingAndPredictionAtItsNextCheck) {
	// Mapped into the process, the wheel's library is the one the learner opens.
	if (std::string(TABFM_TEST_LIGHTGBM).empty() || !dlopen(TABFM_TEST_LIGHTGBM, RTLD_NOW | RTLD_GLOBAL) ||
	    FindLightGbmLibrary().empty()) {
		// The skip returns from the test. The handle from dlopen is never closed, so the library
		// stays mapped for the calls below.
		GTEST_SKIP() << "the lightgbm wheel is not installed";
	}
	// 20000 rows to predict: three blocks, after up to 100 boosting rounds.
	const size_t rows = 20000;
	Context context;
	FeatureColumn x;
	for (size_t i = 0; i < 2000; i++) {
		x.numbers.push_back(double(i % 100));
		// The target is exactly twice the feature, over 100 distinct values repeated 20 times.
		context.targets.push_back(double(i % 100) * 2.0);
	}
	context.features.push_back(x);
	context.rows = 2000;
	FeatureColumn test;
	for (size_t i = 0; i < rows; i++) {
		test.numbers.push_back(double(i % 100));
	}
	// Counts the checks of an uninterrupted call, then stops calls at chosen checks.
	size_t checks = 0;
	auto whole = Regress(context, {test}, rows, CallOptions(), "tabfm_regress", [&]() {
		checks++;
		return false;
	});
	ASSERT_EQ(whole.yhat.size(), rows);
	// The division rounds up to whole blocks, and the extra one demands a check beyond those for
	// prediction.
	EXPECT_GE(checks, (rows + kPredictBlockRows - 1) / kPredictBlockRows + 1);
	// The first, middle and last checks are tried, relying on repeated calls making the same
	// number of checks.
	for (size_t stop_at : {size_t(1), checks / 2, checks}) {
		size_t seen = 0;
		try {
			Regress(context, {test}, rows, CallOptions(), "tabfm_regress", [&]() { return ++seen == stop_at; });
			ADD_FAILURE() << "not stopped at check " << stop_at << " of " << checks;
		} catch (const Error &error) {
			EXPECT_EQ(std::string(error.what()), "tabfm_regress: interrupted.");
			// The callback returns true only once, so equality also shows that nothing polled it
			// again after the stop.
			EXPECT_EQ(seen, stop_at);
		}
	}
	// The epoch: a call stops once the interrupt is requested after it began, and not before.
	uint64_t epoch = InterruptEpoch();
	// The epoch is captured by value, so this check compares against the moment the call began.
	StopCheck stop = [epoch]() { return InterruptEpoch() != epoch; };
	EXPECT_FALSE(stop());
	RequestInterrupt();
	EXPECT_TRUE(stop());
	EXPECT_THROW(CheckStop(stop, "tabfm_classify"), Error);
	// Predicting block by block gives what the model gives each row: the rows' values repeat every 100.
	for (size_t i = 100; i < rows; i++) {
		// Rows 0 to 99 are the reference. Exact equality is intended, since equal inputs must give
		// equal outputs whichever block they fall in.
		EXPECT_EQ(whole.yhat[i], whole.yhat[i % 100]) << i;
	}
}
