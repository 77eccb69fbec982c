/*
 * Builds the SQL that turns a node table and its edges into a network's inputs, checks the
 * recorded model against the request, and turns the returned logits into one prediction per node.
 * FeatureReadSql and EdgeSelectSql share a rule that holds the parts together: both order the
 * table by the same key, so the feature row at position i and the edge index i mean the same node.
 * The checks throw OnnxError, with the caller's function name in front, rather than return a
 * status. Nothing here runs a query or the network; the functions keep no state between calls.
 */
#include "gnn_inference.hpp"

#include "sql_text.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

namespace sovra {
namespace onnx {

namespace {

// Only ASCII a to z change, so the result does not depend on the locale and bytes of UTF-8 text
// pass through untouched.
std::string Upper(std::string text) {
	for (auto &c : text) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 32);
		}
	}
	return text;
}

bool IsFloatType(const std::string &upper) {
	return upper == "FLOAT" || upper == "DOUBLE" || upper == "REAL" || upper == "FLOAT4" || upper == "FLOAT8";
}

// DECIMAL and NUMERIC are matched by prefix because their names carry a precision, as in
// DECIMAL(18,3); the other names must match whole.
bool IsWideNumberType(const std::string &upper) {
	return upper.rfind("DECIMAL", 0) == 0 || upper.rfind("NUMERIC", 0) == 0 || upper == "HUGEINT" ||
	       upper == "UHUGEINT" || upper == "INT128" || upper == "UINT128";
}

bool IsZonedType(const std::string &upper) {
	return upper == "TIMESTAMP WITH TIME ZONE" || upper == "TIMESTAMPTZ";
}

// The text a category or text feature reads; the host reads its rows through the same expression
// (kelvo_duckdb.reasoners.predictive.predictive_reading.text_read_sql).
std::string TextReadSql(const std::string &column, const std::string &type) {
	std::string upper = Upper(type);
	if (IsFloatType(upper)) {
		// A NaN is a missing value, as on the host.
		return "CASE WHEN isnan(" + column + ") THEN NULL ELSE CAST(" + column + " AS VARCHAR) END";
	}
	// The detour through DOUBLE makes the text that of a double: a DECIMAL 1.50 reads as 1.5,
	// without its trailing zero.
	if (IsWideNumberType(upper)) {
		return "CAST(CAST(" + column + " AS DOUBLE) AS VARCHAR)";
	}
	// A direct cast to text would follow the session's time zone; going through epoch microseconds
	// gives the UTC clock time in every session.
	if (IsZonedType(upper)) {
		return "CAST(make_timestamp(epoch_us(" + column + ")) AS VARCHAR)";
	}
	if (upper == "INTERVAL") {
		std::string total = "epoch_us(" + column + ")";
		// The double modulo keeps the remainder between 0 and one day even for negative intervals,
		// since % takes the sign of its left side. Minus one hour is -3600000000, which becomes
		// 82800000000 (23 hours); the day count below is then -1, and the text says -1 days plus
		// 23:00:00.
		std::string rest = "(((" + total + " % 86400000000) + 86400000000) % 86400000000)";
		return "CAST(to_days(CAST((" + total + " - " + rest + ") // 86400000000 AS INTEGER)) + to_microseconds(" +
		       rest + ") AS VARCHAR)";
	}
	return "CAST(" + column + " AS VARCHAR)";
}

// The TIMESTAMP a date feature reads, NULL when unreadable (predictive_reading.date_read_sql).
std::string DateReadSql(const std::string &column, const std::string &type) {
	std::string upper = Upper(type);
	std::string stamp;
	if (IsZonedType(upper)) {
		stamp = "make_timestamp(epoch_us(" + column + "))";
	} else if (upper == "VARCHAR" || upper == "TEXT" || upper == "STRING") {
		// The pattern wants a clock time before the offset, so the -15 that ends 2024-01-15 is not
		// taken for one. Text with an offset is moved to UTC: 2024-01-15 10:00+02 becomes 08:00.
		// Other text is tried as a plain timestamp first, and the shorter formats are reached only
		// when that gives NULL.
		stamp = "CASE WHEN regexp_matches(" + column +
		        ", '\\d:\\d\\d(:\\d\\d(\\.\\d*)?)?\\s*(Z|z|[+-]\\d\\d(:?\\d\\d)?)\\s*$') THEN "
		        "make_timestamp(epoch_us(TRY_CAST(" +
		        column + " AS TIMESTAMPTZ))) ELSE COALESCE(TRY_CAST(" + column +
		        " AS TIMESTAMP), TRY_STRPTIME(trim(" + column + "), ['%Y%m%d', '%Y-%m', '%Y'])) END";
	} else if (upper == "DATE" || upper.rfind("TIMESTAMP", 0) == 0) {
		// Zoned timestamps also begin with TIMESTAMP, so their branch has to stay ahead of this
		// one.
		stamp = "TRY_CAST(" + column + " AS TIMESTAMP)";
	} else {
		// The NULL is typed, so a column of another type still yields its four date items.
		return "CAST(NULL AS TIMESTAMP)";
	}
	// An infinite date becomes NULL, and so does a NULL stamp, because the CASE has no ELSE.
	return "(CASE WHEN isfinite(" + stamp + ") THEN " + stamp + " END)";
}

// One SELECT item per feature source (dates: four), in plan order.
std::string SelectItems(const FeaturePlan &plan, const std::vector<std::string> &columns,
                        const std::vector<std::string> &types) {
	// Each item starts with a comma because the key comes before them in FeatureReadSql. `columns`
	// and `types` are read by the position of the source, so they need an entry for each one.
	std::string sql;
	for (size_t i = 0; i < plan.sources.size(); i++) {
		std::string column = sql::Ident(columns[i]);
		switch (plan.sources[i].kind) {
		case FeatureKind::Number:
			sql += ", TRY_CAST(" + column + " AS DOUBLE)";
			break;
		case FeatureKind::Category:
		case FeatureKind::Text:
			sql += ", " + TextReadSql(column, types[i]);
			break;
		case FeatureKind::Date: {
			std::string stamp = DateReadSql(column, types[i]);
			// isodow counts Monday as 1 to Sunday as 7; less one, the weekday runs from 0 to 6. An
			// unreadable date gives NULL in all four columns.
			sql += ", CAST(year(" + stamp + ") AS BIGINT), CAST(month(" + stamp + ") AS BIGINT), CAST(day(" + stamp +
			       ") AS BIGINT), CAST(isodow(" + stamp + ") - 1 AS BIGINT)";
			break;
		}
		}
	}
	return sql;
}

} // namespace

void CheckTaskType(const std::string &task_type, const std::string &fn) {
	if (task_type != "binary_classification" && task_type != "multiclass_classification" && task_type != "regression") {
		throw OnnxError(fn + ": the task type '" + task_type +
		                "' is not one of 'binary_classification', 'multiclass_classification', 'regression'.");
	}
}

void CheckTransformerConfig(const TransformerConfig &config, const std::string &fn) {
	for (auto &entry : config.continuous_stats) {
		double mean = entry.second.first, std_dev = entry.second.second;
		// The finiteness test is needed beside the comparison: a NaN deviation is not <= 0 and
		// would pass it.
		if (!std::isfinite(mean) || !std::isfinite(std_dev) || std_dev <= 0.0) {
			throw OnnxError(fn + ": the statistics of \"" + entry.first +
			                "\" need a finite mean and a standard deviation above 0 (a constant column is "
			                "recorded with 1.0); pass the text PropertyTransformer.to_json() writes.");
		}
	}
	for (auto &entry : config.category_maps) {
		for (auto &code : entry.second) {
			if (code.second < 0) {
				throw OnnxError(fn + ": the category map of \"" + entry.first + "\" gives \"" + code.first +
				                "\" the negative code " + std::to_string(code.second) +
				                "; codes number the categories from 0.");
			}
		}
	}
}

int64_t RecordedCount(const std::optional<std::string> &text, const std::string &what, const std::string &fn) {
	if (!text || text->empty()) {
		throw OnnxError(fn + ": the model file does not record its " + what + "; export it again with export_onnx().");
	}
	char *end = nullptr;
	long long value = std::strtoll(text->c_str(), &end, 10);
	// The whole text has to be the number: for "12a" the parse stops at the a, so it is refused,
	// while "0" is accepted.
	if (!end || *end != '\0' || value < 0) {
		throw OnnxError(fn + ": the model file records an unreadable " + what + " ('" + *text + "').");
	}
	return value;
}

NetworkContract ReadNetworkContract(const OnnxSession &session, const std::string &model_path,
                                    const std::string &concept_name, const std::string &fn) {
	auto inputs = session.InputNames();
	auto outputs = session.OutputNames();
	// The names must come in this order, since the width is later read from input 0. Outputs after
	// the first are not looked at, and the empty test has to precede outputs[0].
	if (inputs != std::vector<std::string>({"x", "edge_index"}) || outputs.empty() || outputs[0] != "logits") {
		throw OnnxError(fn + ": '" + model_path +
		                "' is not an exported network (inputs x and edge_index, output logits); write it with "
		                "export_onnx().");
	}
	auto exported_type = session.Metadata("sovra_node_type");
	if (!exported_type) {
		throw OnnxError(fn + ": '" + model_path +
		                "' does not record the node type it predicts; export it again with export_onnx().");
	}
	if (*exported_type != concept_name) {
		throw OnnxError(fn + ": the network in '" + model_path + "' predicts the concept '" + *exported_type +
		                "', not '" + concept_name + "'.");
	}
	NetworkContract contract;
	contract.node_count = RecordedCount(session.Metadata("sovra_node_count"), "node count", fn);
	// Only a recorded "0" turns edges off; a model without this entry counts as reading them.
	contract.reads_edges = session.Metadata("sovra_edge_input").value_or("1") != "0";
	auto x_info = session.InputInfo(0);
	// A negative dimension is one the model leaves open, so it gives no width to hold the features
	// against.
	if (x_info.shape.size() != 2 || x_info.shape[1] < 0) {
		throw OnnxError(fn + ": the network's input x is not a matrix of fixed width.");
	}
	contract.width = x_info.shape[1];
	return contract;
}

std::string FeatureReadSql(const std::string &table, const std::string &key, const FeaturePlan &plan,
                           const std::vector<std::string> &columns, const std::vector<std::string> &types) {
	std::string quoted_key = sql::Ident(key);
	// The order is that of the key's own type, not of its text: integer key 2 comes before 10.
	// EdgeSelectSql numbers nodes by the same order, so changing one alone would attach edges to
	// the wrong rows.
	return "SELECT CAST(" + quoted_key + " AS VARCHAR)" + SelectItems(plan, columns, types) + " FROM " +
	       sql::Ident(table) + " ORDER BY " + quoted_key;
}

bool EndMeetsKey(const EdgeRead &read, const std::string &end) {
	static const std::set<std::string> exact_types = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
	                                                  "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
	                                                  "DATE",     "UUID",      "BOOLEAN"};
	auto found = read.end_types.find(end);
	// A native comparison needs the end's type to be known, spelled exactly as the key's, and in
	// the list. Otherwise EdgeSelectSql compares both sides as text.
	return found != read.end_types.end() && found->second == read.key_type && exact_types.count(Upper(read.key_type));
}

std::string EdgeSelectSql(const EdgeRead &read) {
	// Each end is decided on its own, so one may join natively while the other joins as text.
	bool src_native = EndMeetsKey(read, "src"), dst_native = EndMeetsKey(read, "dst");
	std::string quoted_key = sql::Ident(read.key);
	auto type_of = [](const std::string &column) {
		std::string text = "CAST(" + column + " AS VARCHAR)";
		// Strips one pair of single quotes around a type name. DuckDB slices count from 1 and
		// include both bounds, so [2:-2] drops the first and last characters; the length test
		// leaves a lone quote as it is.
		return "CASE WHEN length(" + text + ") >= 2 AND starts_with(" + text + ", '''') AND ends_with(" + text +
		       ", '''') THEN " + text + "[2:-2] ELSE " + text + " END";
	};
	auto numbered = [&](const char *alias, bool native) {
		std::string k = native ? quoted_key : "CAST(" + quoted_key + " AS VARCHAR)";
		// row_number starts at 1, hence the minus one: the first node by key is index 0. The
		// numbering uses the key itself even when k is its text.
		return "(SELECT " + k + " AS k, row_number() OVER (ORDER BY " + quoted_key + ") - 1 AS i FROM " +
		       sql::Ident(read.table) + ") AS " + alias;
	};
	auto end_of = [](const std::string &column, bool native) {
		return native ? column : "CAST(" + column + " AS VARCHAR)";
	};
	std::string concept_literal = sql::Literal(read.concept_name);
	// The inner joins drop edges with an end that matches no node, and the type conditions keep
	// edges whose two ends are both of the concept. The line breaks around the source keep a
	// trailing line comment in it from swallowing the closing bracket.
	std::string edge_select = "SELECT sovra_s.i, sovra_d.i FROM (\n" + read.source + "\n) AS sovra_edges JOIN " +
	                          numbered("sovra_s", src_native) + " ON " + end_of("sovra_edges.src", src_native) +
	                          " = sovra_s.k JOIN " + numbered("sovra_d", dst_native) + " ON " +
	                          end_of("sovra_edges.dst", dst_native) + " = sovra_d.k WHERE " +
	                          type_of("sovra_edges.src_type") + " = " + concept_literal + " AND " +
	                          type_of("sovra_edges.dst_type") + " = " + concept_literal;
	if (!read.reads_edges) {
		// The statement keeps its two columns and yields no row, so callers can read it the same
		// way.
		edge_select += " LIMIT 0";
	}
	return edge_select;
}

std::vector<Prediction> ReadPredictions(const std::vector<float> &logits, size_t nodes, int64_t out_rows,
                                        int64_t out_width, bool regression, const std::string &fn) {
	// This has to come first, as the width divides the logit count below.
	if (out_width < 1) {
		throw OnnxError(fn + ": the network's logits have no columns; export a network with at least one "
		                     "output per node.");
	}
	if (out_rows != static_cast<int64_t>(nodes)) {
		throw OnnxError(fn + ": the network returned " + std::to_string(out_rows) + " rows for " +
		                std::to_string(nodes) + " nodes.");
	}
	// Dividing avoids multiplying nodes by width, which could overflow. With 10 logits, width 3
	// and 4 nodes, 10 / 3 is 3 full rows, fewer than 4, so it is refused.
	if (logits.size() / static_cast<size_t>(out_width) < nodes) {
		throw OnnxError(fn + ": the network returned " + std::to_string(logits.size()) + " logits for " +
		                std::to_string(nodes) + " nodes of " + std::to_string(out_width) + ".");
	}
	std::vector<Prediction> predictions(nodes);
	for (size_t row = 0; row < nodes; row++) {
		// Logits lie row after row: at width 3, row 2 starts at position 6.
		predictions[row] = ReadPrediction(logits.data() + row * out_width, static_cast<size_t>(out_width), regression);
	}
	return predictions;
}

} // namespace onnx
} // namespace sovra
