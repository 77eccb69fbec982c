/*
 * Checks the table of ids, features and labels handed to a quantile model, and the refusals raised
 * when that table, the model's signature, its output shape or its files do not fit. Rows are added
 * first and labels after them, so the number of labels alone splits the table into context rows
 * and query rows. The signature and output checks run on plain names and shapes, so they need
 * neither a runtime nor a model file. Refusals arrive as OnnxError, and the tests match fragments
 * of their text.
 */
#include "onnx_quantiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sovra::onnx;

namespace {

// Three rows of two features; the first `labels` rows are labelled.
QuantileData Table(size_t rows, size_t labels) {
	// Every cell can be told from its row: row r has id 10 + r and features r and 0.5 * r, while
	// label i is 100 + i. Row 3 thus holds id 13 and features 3 and 1.5.
	QuantileData data(2);
	size_t first = data.AddRows(rows);
	for (size_t row = 0; row < rows; row++) {
		data.Ids()[first + row] = static_cast<int64_t>(10 + row);
		data.SetFeature(first + row, 0, static_cast<double>(row));
		data.SetFeature(first + row, 1, 0.5 * static_cast<double>(row));
	}
	for (size_t i = 0; i < labels; i++) {
		data.AddLabel(100.0 + static_cast<double>(i));
	}
	return data;
}

// Element type 1 is FLOAT in ONNX's numbering; a dimension of -1 is a dynamic one, which the
// refusals print as "?".
TensorInfo Float(std::vector<int64_t> shape) {
	TensorInfo info;
	info.element_type = 1;
	info.shape = std::move(shape);
	return info;
}

// A signature the check accepts at any width, as its dimensions are dynamic. Names and infos are
// parallel lists: entry i of one describes entry i of the other.
struct Signature {
	std::vector<std::string> input_names = {"X_context", "y_context", "X_query"};
	std::vector<TensorInfo> inputs = {Float({-1, -1}), Float({-1}), Float({-1, -1})};
	std::vector<std::string> output_names = {"quantiles"};
	std::vector<TensorInfo> outputs = {Float({-1, -1})};
};

// Turns the check into a string: the refusal's text, or empty when the signature is accepted. An
// exception of another type passes through and fails the test.
std::string Refusal(const Signature &s, int64_t width) {
	try {
		CheckQuantileSignature(s.input_names, s.inputs, s.output_names, s.outputs, width, "m.onnx");
	} catch (const OnnxError &error) {
		return error.what();
	}
	return "";
}

} // namespace

TEST(OnnxQuantiles, ContextRowsComeFirstAndQueryRowsFollowContiguously) {
	QuantileData data = Table(5, 2);
	ASSERT_NO_THROW(data.Validate());
	EXPECT_EQ(data.ContextRows(), 2u);
	EXPECT_EQ(data.QueryRows(), 3u);
	// The query tensor starts right after the context rows, row-major.
	EXPECT_FLOAT_EQ(data.ContextFeatures()[3], 0.5f);
	// With two features a row, query index 0 is row 2's first feature, 2.0, and index 5 is row 4's
	// second, 0.5 * 4 = 2.0.
	EXPECT_FLOAT_EQ(data.QueryFeatures()[0], 2.0f);
	EXPECT_FLOAT_EQ(data.QueryFeatures()[5], 2.0f);
	EXPECT_FLOAT_EQ(data.Labels()[1], 101.0f);
	EXPECT_EQ(data.QueryId(0), 12);
	EXPECT_EQ(data.QueryId(2), 14);
}

TEST(OnnxQuantiles, RowsAddedInChunksKeepTheirOrder) {
	QuantileData data(1);
	for (int chunk = 0; chunk < 3; chunk++) {
		// AddRows returns the index of the first row it added, here 0, 2 and 4, so first + row is
		// the row's place in the whole table.
		size_t first = data.AddRows(2);
		for (size_t row = 0; row < 2; row++) {
			data.Ids()[first + row] = static_cast<int64_t>(first + row);
			data.SetFeature(first + row, 0, static_cast<double>(first + row) * 2.0);
		}
	}
	// A label marks an existing row as context and adds none: the count stays at 6.
	data.AddLabel(1.0);
	ASSERT_EQ(data.Rows(), 6u);
	for (size_t row = 0; row < 6; row++) {
		EXPECT_EQ(data.IdList()[row], static_cast<int64_t>(row));
		EXPECT_FLOAT_EQ(data.Feature(row, 0), static_cast<float>(row) * 2.0f);
	}
}

TEST(OnnxQuantiles, ValidateRefusesTablesTheModelCannotRunOn) {
	struct Case {
		size_t width, rows, labels;
		const char *message;  // empty: accepted
	};
	for (const Case &c : {
	         Case {2, 3, 4, "the y query returned 4 labels but the X query only 3 rows"},
	         Case {2, 3, 0, "returned no label"},
	         Case {0, 3, 1, "selects no feature column"},
	         Case {2, 3, 3, ""},  // every row labelled: nothing to predict
	         Case {2, 0, 0, ""},  // no row at all
	     }) {
		QuantileData data(c.width);
		// Ids and features stay unset, since the cases differ only in their counts.
		data.AddRows(c.rows);
		for (size_t i = 0; i < c.labels; i++) {
			data.AddLabel(1.0);
		}
		std::string message;
		try {
			data.Validate();
		} catch (const OnnxError &error) {
			message = error.what();
		}
		if (std::string(c.message).empty()) {
			EXPECT_EQ(message, "") << c.rows << "/" << c.labels;
		} else {
			EXPECT_NE(message.find(c.message), std::string::npos) << message;
			// rfind with position 0 can match only at the start, so this tests for a prefix.
			EXPECT_EQ(message.rfind("sovra_onnx_quantile_regress: ", 0), 0u) << message;
		}
	}
}

TEST(OnnxQuantiles, NullFeatureMessageNamesTheColumnTheRowAndTheFillModes) {
	std::string message = NullFeatureMessage("'income'", 7);
	EXPECT_EQ(message.rfind("sovra_onnx_quantile_regress: the feature 'income' is NULL in the row with id 7", 0), 0u);
	EXPECT_NE(message.find("handle_missing='mean'"), std::string::npos);
	EXPECT_NE(message.find("handle_missing='indicator'"), std::string::npos);
}

TEST(OnnxQuantiles, SignatureChecksNamesTypesRanksAndFixedWidths) {
	struct Case {
		const char *label;
		// The lambdas capture nothing, so they convert to plain function pointers.
		void (*mutate)(Signature &);
		int64_t width;
		const char *message;  // empty: accepted
	};
	const Case cases[] = {
	    {"dynamic shapes", [](Signature &) {}, 3, ""},
	    {"inputs in another order", [](Signature &s) {
		     // Only the names move: both feature inputs have the same type and shape, so their
		     // infos still fit. Acceptance shows that inputs are found by name, not by position.
		     std::swap(s.input_names[0], s.input_names[2]);
	     }, 3, ""},
	    {"matching fixed width", [](Signature &s) {
		     s.inputs[0].shape = {-1, 3};
		     s.inputs[2].shape = {-1, 3};
	     }, 3, ""},
	    {"other fixed width", [](Signature &s) { s.inputs[2].shape = {-1, 4}; }, 3,
	     "takes X_query 4 features wide, the X query selects 3 feature columns"},
	    {"missing input", [](Signature &s) { s.input_names[1] = "y"; }, 3, "has no input y_context"},
	    {"two inputs", [](Signature &s) {
		     // Name and info are removed together to keep the lists parallel.
		     s.input_names.pop_back();
		     s.inputs.pop_back();
	     }, 3, "has 2 inputs"},
	    {"labels as a matrix", [](Signature &s) { s.inputs[1].shape = {-1, 1}; }, 3, "takes y_context of shape [?, 1]"},
	    {"double features", [](Signature &s) { s.inputs[0].element_type = 11; }, 3,
	     "takes X_context in another element type than FLOAT32"},
	    {"no quantiles output", [](Signature &s) { s.output_names[0] = "logits"; }, 3, "has no output quantiles"},
	    {"vector output", [](Signature &s) { s.outputs[0].shape = {-1}; }, 3, "answers quantiles of shape [?]"},
	};
	for (const Case &c : cases) {
		// Built anew for each case, so one case's mutation cannot reach the next.
		Signature s;
		c.mutate(s);
		std::string message = Refusal(s, c.width);
		if (std::string(c.message).empty()) {
			EXPECT_EQ(message, "") << c.label;
		} else {
			EXPECT_NE(message.find(c.message), std::string::npos) << c.label << ": " << message;
			EXPECT_NE(message.find("'m.onnx'"), std::string::npos) << c.label;
		}
	}
}

TEST(OnnxQuantiles, OutputMustHaveOneRowPerRowToPredict) {
	// The result is the second dimension, the values per row; zero of them is accepted.
	EXPECT_EQ(CheckQuantileOutput({4, 999}, 4, "m.onnx"), 999);
	EXPECT_EQ(CheckQuantileOutput({4, 0}, 4, "m.onnx"), 0);
	// In turn: too few rows, a missing dimension and one too many.
	for (const std::vector<int64_t> &shape : {std::vector<int64_t> {3, 9}, std::vector<int64_t> {4},
	                                          std::vector<int64_t> {4, 9, 1}}) {
		EXPECT_THROW(CheckQuantileOutput(shape, 4, "m.onnx"), OnnxError);
	}
	try {
		// This block checks only the text; that this shape throws at all is asserted by the loop
		// above.
		CheckQuantileOutput({3, 9}, 4, "m.onnx");
	} catch (const OnnxError &error) {
		EXPECT_NE(std::string(error.what()).find("shape [3, 9] for 4 rows to predict"), std::string::npos);
	}
}

TEST(OnnxQuantiles, MissingRuntimeOrFileIsRefusedBeforeAnyQuery) {
	// A library path that does not exist is tried first; the refusal names the function.
	// (When a runtime is already loaded in the process, the file check answers instead.)
	try {
		QuantileModel model("/nonexistent/libonnxruntime.so.1", "/nonexistent/model.onnx");
		FAIL() << "opened a file that does not exist";
	} catch (const OnnxError &error) {
		std::string message = error.what();
		EXPECT_EQ(message.rfind("sovra_onnx_quantile_regress: ", 0), 0u) << message;
		// Either refusal is right, depending on whether the process already holds a runtime.
		EXPECT_TRUE(message.find("ONNX Runtime is not available") != std::string::npos ||
		            message.find("cannot read the model file '/nonexistent/model.onnx'") != std::string::npos)
		    << message;
	}
}
