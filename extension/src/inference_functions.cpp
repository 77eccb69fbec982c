// In-database inference on ONNX Runtime:
//
//   sovra_has_onnxruntime()                       -> BOOLEAN
//   sovra_gnn_infer(model path, concept, edges SQL, transformer JSON, task type)
//       -> id VARCHAR, probs DOUBLE, predicted_labels INTEGER, predicted_value DOUBLE
//   sovra_onnx_quantile_regress(model path, X query, y query) -> id BIGINT, quantiles DOUBLE[]
//
// sovra_gnn_infer runs an exported graph network and does all its work while
// binding: it reads the concept's rows ordered by key on the extension's own
// connection (committed data), rebuilds their features from the configuration,
// maps the edges of the edges query to row numbers, runs the network and emits
// one row per node. Quantile regression has its own section below.
#include "capi.hpp"
#include "database_state.hpp"
#include "fk_check.hpp"
#include "onnx_features.hpp"
#include "onnx_quantiles.hpp"
#include "onnx_runtime.hpp"
#include "onnx_sessions.hpp"
#include "sql_text.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace sovra {

namespace {

const char kInfer[] = "sovra_gnn_infer";
const char kHas[] = "sovra_has_onnxruntime";
const char kLibrarySetting[] = "sovra_onnxruntime_override_path";

// ---------------------------------------------------------------------------
// sovra_has_onnxruntime()

struct LibraryPath {
	std::string path;
};

void HasBind(duckdb_bind_info info) {
	auto data = new LibraryPath();
	duckdb_client_context context = nullptr;
	duckdb_scalar_function_get_client_context(info, &context);
	if (context) {
		data->path = ReadTextSetting(context, kLibrarySetting);
		duckdb_destroy_client_context(&context);
	}
	duckdb_scalar_function_set_bind_data(info, data, sovra_shared::DeleteBoxed<LibraryPath>);
	duckdb_scalar_function_set_bind_data_copy(info, sovra_shared::CopyBoxed<LibraryPath>);
}

void HasFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto data = static_cast<LibraryPath *>(duckdb_scalar_function_get_bind_data(info));
	bool available = onnx::OnnxRuntimeAvailable(data ? data->path : "");
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		SetBool(output, row, available);
	}
}

// ---------------------------------------------------------------------------
// sovra_gnn_infer

struct InferRow {
	std::string id;
	onnx::Prediction prediction;
};

struct InferData {
	std::vector<InferRow> rows;
	idx_t next = 0;
};

std::string TextParameter(duckdb_bind_info info, idx_t index, const char *what) {
	auto text = TakeText(duckdb_bind_get_parameter(info, index));
	if (!text) {
		throw onnx::OnnxError(std::string(kInfer) + ": the " + what + " is NULL; pass it as text.");
	}
	return *text;
}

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
	if (IsWideNumberType(upper)) {
		return "CAST(CAST(" + column + " AS DOUBLE) AS VARCHAR)";
	}
	if (IsZonedType(upper)) {
		return "CAST(make_timestamp(epoch_us(" + column + ")) AS VARCHAR)";
	}
	if (upper == "INTERVAL") {
		std::string total = "epoch_us(" + column + ")";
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
		stamp = "CASE WHEN regexp_matches(" + column +
		        ", '\\d:\\d\\d(:\\d\\d(\\.\\d*)?)?\\s*(Z|z|[+-]\\d\\d(:?\\d\\d)?)\\s*$') THEN "
		        "make_timestamp(epoch_us(TRY_CAST(" +
		        column + " AS TIMESTAMPTZ))) ELSE COALESCE(TRY_CAST(" + column +
		        " AS TIMESTAMP), TRY_STRPTIME(trim(" + column + "), ['%Y%m%d', '%Y-%m', '%Y'])) END";
	} else if (upper == "DATE" || upper.rfind("TIMESTAMP", 0) == 0) {
		stamp = "TRY_CAST(" + column + " AS TIMESTAMP)";
	} else {
		return "CAST(NULL AS TIMESTAMP)";
	}
	return "(CASE WHEN isfinite(" + stamp + ") THEN " + stamp + " END)";
}

// One SELECT item per feature source (dates: four), in plan order.
std::string SelectItems(const onnx::FeaturePlan &plan, const std::vector<std::string> &columns,
                        const std::vector<std::string> &types) {
	std::string sql;
	for (size_t i = 0; i < plan.sources.size(); i++) {
		std::string column = sql::Ident(columns[i]);
		switch (plan.sources[i].kind) {
		case onnx::FeatureKind::Number:
			sql += ", TRY_CAST(" + column + " AS DOUBLE)";
			break;
		case onnx::FeatureKind::Category:
		case onnx::FeatureKind::Text:
			sql += ", " + TextReadSql(column, types[i]);
			break;
		case onnx::FeatureKind::Date: {
			std::string stamp = DateReadSql(column, types[i]);
			sql += ", CAST(year(" + stamp + ") AS BIGINT), CAST(month(" + stamp + ") AS BIGINT), CAST(day(" + stamp +
			       ") AS BIGINT), CAST(isodow(" + stamp + ") - 1 AS BIGINT)";
			break;
		}
		}
	}
	return sql;
}

int64_t ParseCount(const std::optional<std::string> &text, const std::string &what) {
	if (!text || text->empty()) {
		throw onnx::OnnxError(std::string(kInfer) + ": the model file does not record its " + what +
		                      "; export it again with export_onnx().");
	}
	char *end = nullptr;
	long long value = std::strtoll(text->c_str(), &end, 10);
	if (!end || *end != '\0' || value < 0) {
		throw onnx::OnnxError(std::string(kInfer) + ": the model file records an unreadable " + what + " ('" + *text +
		                      "').");
	}
	return value;
}

std::vector<InferRow> Infer(DatabaseState &state, const std::string &library_path, const std::string &model_path,
                            const std::string &concept_name, const std::string &edges_sql, const std::string &config_json,
                            const std::string &task_type) {
	const std::string fn = kInfer;
	if (task_type != "binary_classification" && task_type != "multiclass_classification" && task_type != "regression") {
		throw onnx::OnnxError(fn + ": the task type '" + task_type +
		                      "' is not one of 'binary_classification', 'multiclass_classification', 'regression'.");
	}
	onnx::RequireOnnxRuntime(library_path, fn);
	onnx::TransformerConfig config = onnx::ParseTransformerConfig(config_json, fn);
	// What PropertyTransformer.to_json() never writes would give every row NaN or a code the network never saw.
	for (auto &entry : config.continuous_stats) {
		double mean = entry.second.first, std_dev = entry.second.second;
		if (!std::isfinite(mean) || !std::isfinite(std_dev) || std_dev <= 0.0) {
			throw onnx::OnnxError(fn + ": the statistics of \"" + entry.first +
			                      "\" need a finite mean and a standard deviation above 0 (a constant column is "
			                      "recorded with 1.0); pass the text PropertyTransformer.to_json() writes.");
		}
	}
	for (auto &entry : config.category_maps) {
		for (auto &code : entry.second) {
			if (code.second < 0) {
				throw onnx::OnnxError(fn + ": the category map of \"" + entry.first + "\" gives \"" + code.first +
				                      "\" the negative code " + std::to_string(code.second) +
				                      "; codes number the categories from 0.");
			}
		}
	}

	// The model: the tensor contract and what the export recorded. The network sums the messages
	// of a node's edges with ScatterND (reduction add), whose updates ONNX Runtime spreads over
	// its threads without ordering them: two threads adding to the row of one node lose one of
	// the sums, so a node with many edges got a different answer on every run. The session runs
	// on one thread, which keeps every sum exact (and is no slower on a busy machine).
	// The session is the one the database kept for the file's current bytes, when it has one.
	std::shared_ptr<onnx::OnnxSession> opened = onnx::OpenSession(&state.onnx_sessions, library_path, model_path, fn, 1);
	onnx::OnnxSession &session = *opened;
	auto inputs = session.InputNames();
	auto outputs = session.OutputNames();
	if (inputs != std::vector<std::string>({"x", "edge_index"}) || outputs.empty() || outputs[0] != "logits") {
		throw onnx::OnnxError(fn + ": '" + model_path +
		                      "' is not an exported network (inputs x and edge_index, output logits); write it with "
		                      "export_onnx().");
	}
	auto exported_type = session.Metadata("sovra_node_type");
	if (!exported_type) {
		throw onnx::OnnxError(fn + ": '" + model_path +
		                      "' does not record the node type it predicts; export it again with export_onnx().");
	}
	if (*exported_type != concept_name) {
		throw onnx::OnnxError(fn + ": the network in '" + model_path + "' predicts the concept '" + *exported_type +
		                      "', not '" + concept_name + "'.");
	}
	int64_t node_count = ParseCount(session.Metadata("sovra_node_count"), "node count");
	bool reads_edges = session.Metadata("sovra_edge_input").value_or("1") != "0";
	auto x_info = session.InputInfo(0);
	if (x_info.shape.size() != 2 || x_info.shape[1] < 0) {
		throw onnx::OnnxError(fn + ": the network's input x is not a matrix of fixed width.");
	}
	int64_t model_width = x_info.shape[1];

	// The concept's table and columns.
	CatalogSnapshot catalog = state.catalog.Snapshot();
	const ConceptInfo *concept_info = catalog.FindConcept(concept_name);
	if (!concept_info) {
		throw onnx::OnnxError(fn + ": the concept '" + concept_name + "' is not in the catalog.");
	}
	if (concept_info->key_columns.size() != 1) {
		throw onnx::OnnxError(fn + ": the concept '" + concept_name +
		                      "' has a composite key; graph nodes need a single key column.");
	}
	const std::string &table = concept_info->table;
	const std::string &key = concept_info->key_columns[0];
	std::map<std::string, std::string> column_types;
	for (auto &row : state.internal.Query("DESCRIBE " + sql::Ident(table))) {
		if (row.size() >= 2 && row[0] && row[1]) {
			column_types[*row[0]] = *row[1];
		}
	}
	auto column_of = [&](const std::string &property) -> std::optional<std::string> {
		const PropertyInfo *info = catalog.FindProperty(concept_name, property);
		if (info && column_types.count(info->column)) {
			return info->column;
		}
		if (column_types.count(property)) {
			return property;
		}
		return std::nullopt;
	};
	onnx::FeaturePlan plan = onnx::PlanFeatures(
	    config, concept_name, [&](const std::string &property) { return column_of(property).has_value(); }, fn);
	if (static_cast<int64_t>(plan.Width()) != model_width) {
		throw onnx::OnnxError(fn + ": the features of '" + concept_name + "' rebuilt from the configuration are " +
		                      std::to_string(plan.Width()) + " columns wide, the network takes " +
		                      std::to_string(model_width) + "; export the network again after fitting.");
	}
	std::vector<std::string> columns, types;
	for (auto &source : plan.sources) {
		columns.push_back(*column_of(source.property));
		types.push_back(column_types[columns.back()]);
	}

	// Rows ordered by key, as the host numbers them.
	std::string quoted_key = sql::Ident(key);
	std::string sql = "SELECT CAST(" + quoted_key + " AS VARCHAR)" + SelectItems(plan, columns, types) + " FROM " +
	                  sql::Ident(table) + " ORDER BY " + quoted_key;
	onnx::FeatureMatrix matrix(plan, 0);
	std::vector<std::string> ids;
	state.internal.QuerySelectChunks(sql, fn, [&](duckdb_data_chunk chunk) {
		idx_t size = duckdb_data_chunk_get_size(chunk);
		duckdb_vector key_vector = duckdb_data_chunk_get_vector(chunk, 0);
		size_t first = matrix.Rows();
		for (idx_t row = 0; row < size; row++) {
			matrix.AddRow();
			ids.emplace_back(IsValidRow(key_vector, row) ? std::string(StringAt(key_vector, row)) : std::string());
		}
		idx_t vector_index = 1;
		for (size_t s = 0; s < plan.sources.size(); s++) {
			switch (plan.sources[s].kind) {
			case onnx::FeatureKind::Number: {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, vector_index++);
				auto data = static_cast<double *>(duckdb_vector_get_data(vector));
				for (idx_t row = 0; row < size; row++) {
					matrix.SetNumber(s, first + row,
					                 IsValidRow(vector, row) ? std::optional<double>(data[row]) : std::nullopt);
				}
				break;
			}
			case onnx::FeatureKind::Category:
			case onnx::FeatureKind::Text: {
				duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, vector_index++);
				for (idx_t row = 0; row < size; row++) {
					matrix.SetText(s, first + row,
					               IsValidRow(vector, row) ? std::optional<std::string_view>(StringAt(vector, row))
					                                    : std::nullopt);
				}
				break;
			}
			case onnx::FeatureKind::Date: {
				duckdb_vector parts[4];
				for (auto &part : parts) {
					part = duckdb_data_chunk_get_vector(chunk, vector_index++);
				}
				for (idx_t row = 0; row < size; row++) {
					bool valid = true;
					for (auto &part : parts) {
						valid = valid && IsValidRow(part, row);
					}
					std::optional<onnx::CalendarDate> date;
					if (valid) {
						onnx::CalendarDate value;
						value.year = static_cast<int64_t *>(duckdb_vector_get_data(parts[0]))[row];
						value.month = static_cast<int64_t *>(duckdb_vector_get_data(parts[1]))[row];
						value.day = static_cast<int64_t *>(duckdb_vector_get_data(parts[2]))[row];
						value.day_of_week = static_cast<int64_t *>(duckdb_vector_get_data(parts[3]))[row];
						date = value;
					}
					matrix.SetDate(s, first + row, date);
				}
				break;
			}
			}
		}
	});
	if (static_cast<int64_t>(matrix.Rows()) != node_count) {
		throw onnx::OnnxError(fn + ": '" + concept_name + "' has " + std::to_string(matrix.Rows()) +
		                      " rows, the network was exported for " + std::to_string(node_count) +
		                      "; export the network again.");
	}

	// Edges between two nodes of the concept, matched to the row numbers of the read above (the
	// same order); the whole statement is checked to be exactly one SELECT. An undirected graph's
	// list is its base query twice, the second time with the ends swapped: the base runs once and
	// each edge it gives is added in both directions (when its two ends have one type, so that the
	// doubled list would read them alike). Ends meet keys by their text, or as they are when an end
	// has the key's own type and that type's values are equal exactly when their texts are.
	auto describe = [&](const std::string &source) {
		std::map<std::string, std::string> types;
		try {
			for (auto &row : state.internal.Query("DESCRIBE SELECT src, dst FROM (\n" + source + "\n) AS sovra_e")) {
				if (row.size() >= 2 && row[0] && row[1]) {
					types[*row[0]] = *row[1];
				}
			}
		} catch (const std::exception &) {
			types.clear();  // the statement below reads the text and reports its own error
		}
		return types;
	};
	std::string edge_source = edges_sql;
	bool mirror = false;
	std::map<std::string, std::string> end_types;
	if (auto base = onnx::UndirectedEdgeBase(edges_sql)) {
		auto base_types = describe(*base);
		if (base_types.count("src") && base_types.count("dst") && base_types["src"] == base_types["dst"]) {
			edge_source = *base;
			mirror = true;
			end_types = base_types;
		}
	}
	if (!mirror) {
		end_types = describe(edge_source);
	}
	static const std::set<std::string> exact_types = {"TINYINT",  "SMALLINT",  "INTEGER",  "BIGINT",  "HUGEINT",
	                                                  "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT",
	                                                  "DATE",     "UUID",      "BOOLEAN"};
	const std::string &key_type = column_types[key];
	auto meets_key = [&](const std::string &end) {
		return end_types.count(end) && end_types[end] == key_type && exact_types.count(Upper(key_type));
	};
	bool src_native = meets_key("src"), dst_native = meets_key("dst");
	onnx::EdgeListBuilder edges(matrix.Rows());
	auto type_of = [](const std::string &column) {
		std::string text = "CAST(" + column + " AS VARCHAR)";
		return "CASE WHEN length(" + text + ") >= 2 AND starts_with(" + text + ", '''') AND ends_with(" + text +
		       ", '''') THEN " + text + "[2:-2] ELSE " + text + " END";
	};
	auto numbered = [&](const char *alias, bool native) {
		std::string k = native ? quoted_key : "CAST(" + quoted_key + " AS VARCHAR)";
		return "(SELECT " + k + " AS k, row_number() OVER (ORDER BY " + quoted_key + ") - 1 AS i FROM " +
		       sql::Ident(table) + ") AS " + alias;
	};
	auto end_of = [](const std::string &column, bool native) {
		return native ? column : "CAST(" + column + " AS VARCHAR)";
	};
	std::string concept_literal = sql::Literal(concept_name);
	std::string edge_select = "SELECT sovra_s.i, sovra_d.i FROM (\n" + edge_source + "\n) AS sovra_edges JOIN " +
	                          numbered("sovra_s", src_native) + " ON " + end_of("sovra_edges.src", src_native) +
	                          " = sovra_s.k JOIN " + numbered("sovra_d", dst_native) + " ON " +
	                          end_of("sovra_edges.dst", dst_native) + " = sovra_d.k WHERE " +
	                          type_of("sovra_edges.src_type") + " = " + concept_literal + " AND " +
	                          type_of("sovra_edges.dst_type") + " = " + concept_literal;
	if (!reads_edges) {
		edge_select += " LIMIT 0";
	}
	state.internal.QuerySelectChunks(edge_select, fn, [&](duckdb_data_chunk chunk) {
		idx_t size = duckdb_data_chunk_get_size(chunk);
		duckdb_vector sources = duckdb_data_chunk_get_vector(chunk, 0);
		duckdb_vector targets = duckdb_data_chunk_get_vector(chunk, 1);
		auto source_data = static_cast<int64_t *>(duckdb_vector_get_data(sources));
		auto target_data = static_cast<int64_t *>(duckdb_vector_get_data(targets));
		for (idx_t row = 0; row < size; row++) {
			if (IsValidRow(sources, row) && IsValidRow(targets, row)) {
				edges.Add(source_data[row], target_data[row]);  // bounds-checked
			}
		}
	});
	if (mirror) {
		edges.AddReversed();
	}

	int64_t out_rows = 0, out_width = 0;
	size_t edge_count = edges.Count();
	std::vector<int64_t> edge_data = edges.TakeTensor();
	std::vector<float> logits =
	    session.Run(matrix.Data(), static_cast<int64_t>(matrix.Rows()), static_cast<int64_t>(matrix.Width()),
	                edge_data, static_cast<int64_t>(edge_count), out_rows, out_width);
	if (out_width < 1) {
		throw onnx::OnnxError(fn + ": the network's logits have no columns; export a network with at least one "
		                           "output per node.");
	}
	if (out_rows != static_cast<int64_t>(matrix.Rows())) {
		throw onnx::OnnxError(fn + ": the network returned " + std::to_string(out_rows) + " rows for " +
		                      std::to_string(matrix.Rows()) + " nodes.");
	}
	bool regression = task_type == "regression";
	std::vector<InferRow> rows(ids.size());
	for (size_t row = 0; row < ids.size(); row++) {
		rows[row].id = std::move(ids[row]);
		rows[row].prediction =
		    onnx::ReadPrediction(logits.data() + row * out_width, static_cast<size_t>(out_width), regression);
	}
	return rows;
}

void InferBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	const char *names[] = {"id", "probs", "predicted_labels", "predicted_value"};
	duckdb_type types[] = {DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_DOUBLE, DUCKDB_TYPE_INTEGER, DUCKDB_TYPE_DOUBLE};
	for (size_t idx = 0; idx < 4; idx++) {
		duckdb_logical_type type = duckdb_create_logical_type(types[idx]);
		duckdb_bind_add_result_column(info, names[idx], type);
		duckdb_destroy_logical_type(&type);
	}
	try {
		std::string model_path = TextParameter(info, 0, "model path");
		std::string concept_name = TextParameter(info, 1, "concept name");
		std::string edges_sql = TextParameter(info, 2, "edges query");
		std::string config = TextParameter(info, 3, "transformer configuration");
		std::string task_type = TextParameter(info, 4, "task type");
		duckdb_client_context context = nullptr;
		duckdb_table_function_get_client_context(info, &context);
		std::string library_path = ReadTextSetting(context, kLibrarySetting);
		if (context) {
			duckdb_destroy_client_context(&context);
		}
		auto data = new InferData();
		try {
			data->rows = Infer(*state, library_path, model_path, concept_name, edges_sql, config, task_type);
		} catch (...) {
			delete data;
			throw;
		}
		duckdb_bind_set_cardinality(info, data->rows.size(), true);
		duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<InferData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void InferInit(duckdb_init_info info) {
}

void InferFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<InferData *>(duckdb_function_get_bind_data(info));
	duckdb_vector columns[4];
	for (idx_t idx = 0; idx < 4; idx++) {
		columns[idx] = duckdb_data_chunk_get_vector(output, idx);
	}
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (data->next < data->rows.size() && count < capacity) {
		const InferRow &row = data->rows[data->next++];
		SetText(columns[0], count, row.id);
		static_cast<double *>(duckdb_vector_get_data(columns[1]))[count] = row.prediction.probs;
		if (row.prediction.label) {
			static_cast<int32_t *>(duckdb_vector_get_data(columns[2]))[count] = *row.prediction.label;
		} else {
			SetNull(columns[2], count);
		}
		if (row.prediction.value) {
			static_cast<double *>(duckdb_vector_get_data(columns[3]))[count] = *row.prediction.value;
		} else {
			SetNull(columns[3], count);
		}
		count++;
	}
	duckdb_data_chunk_set_size(output, count);
}

// ---------------------------------------------------------------------------
// sovra_onnx_quantile_regress(model path, X query, y query): quantile regression in the database.
//
// The X query selects the row id and then the numeric features: the labelled
// rows first (one per label of the y query, in the same order), then the rows to
// predict. Both queries run when the scan starts (once per execution, not while
// binding), on the extension's own connection (committed data), and each must
// be exactly one SELECT. The model runs over the whole table at once; one row
// per row to predict comes out, in the X query's order.
namespace quantile {

const std::string kFn = onnx::kQuantileFunction;

std::string LibraryPathOf(duckdb_bind_info info) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return "";
	}
	std::string result = ReadTextSetting(context, kLibrarySetting);
	duckdb_destroy_client_context(&context);
	return result;
}

std::string TextArgument(duckdb_bind_info info, idx_t index, const char *what) {
	auto text = TakeText(duckdb_bind_get_parameter(info, index));
	if (!text) {
		throw onnx::OnnxError(kFn + ": the " + what + " is NULL; pass it as text.");
	}
	return *text;
}

// A column of a query result that cannot be read: its position and why.
struct ColumnFault {
	enum class Kind { NullFeature, NullLabel, NullId, NotNumeric, IdNotInteger, IdOutOfRange };
	Kind kind;
	idx_t column;
	int64_t id = 0;
};

inline double AsDouble(const duckdb_hugeint &value) {
	return HugeToDouble(value);
}
template <class T>
double AsDouble(T value) {
	return static_cast<double>(value);
}

// Reads a numeric vector of one of DuckDB's numeric types (BOOLEAN and DECIMAL included) and
// hands each valid row's value to `store(row, value)` and each NULL row to `null(row)`.
// Returns false for any other type.
template <class STORE, class ONNULL>
bool ReadNumbers(duckdb_vector vector, idx_t size, STORE &&store, ONNULL &&null) {
	duckdb_logical_type type = duckdb_vector_get_column_type(vector);
	duckdb_type id = duckdb_get_type_id(type);
	duckdb_type storage = id;
	double scale = 1.0;
	if (id == DUCKDB_TYPE_DECIMAL) {
		storage = duckdb_decimal_internal_type(type);
		scale = std::pow(10.0, duckdb_decimal_scale(type));
	}
	duckdb_destroy_logical_type(&type);
	uint64_t *validity = duckdb_vector_get_validity(vector);
	void *data = duckdb_vector_get_data(vector);
	bool decimal = id == DUCKDB_TYPE_DECIMAL;
	if (decimal && storage != DUCKDB_TYPE_SMALLINT && storage != DUCKDB_TYPE_INTEGER &&
	    storage != DUCKDB_TYPE_BIGINT && storage != DUCKDB_TYPE_HUGEINT) {
		return false;
	}
	return WithNumberCells(storage, data, [&](const auto *values) {
		for (idx_t row = 0; row < size; row++) {
			if (validity && !duckdb_validity_row_is_valid(validity, row)) {
				null(row);
			} else {
				store(row, decimal ? AsDouble(values[row]) / scale : AsDouble(values[row]));
			}
		}
	});
}

// Reads the row ids (any integer type that fits BIGINT) into `ids`.
void ReadIds(duckdb_vector vector, idx_t size, int64_t *ids) {
	VectorCells cells = CellsOf(vector);
	duckdb_type id = cells.Type();
	void *data = duckdb_vector_get_data(vector);
	for (idx_t row = 0; row < size; row++) {
		if (!cells.MarkedValid(row)) {
			throw ColumnFault {ColumnFault::Kind::NullId, 0};
		}
		if (FitsInt64(id)) {
			ids[row] = cells.Integer(row);
			continue;
		}
		switch (id) {
		case DUCKDB_TYPE_UBIGINT: {
			uint64_t value = static_cast<uint64_t>(cells.Integer(row));
			if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
				throw ColumnFault {ColumnFault::Kind::IdOutOfRange, 0};
			}
			ids[row] = static_cast<int64_t>(value);
			break;
		}
		case DUCKDB_TYPE_HUGEINT: {
			duckdb_hugeint value = static_cast<duckdb_hugeint *>(data)[row];
			bool fits = (value.upper == 0 && value.lower <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) ||
			            (value.upper == -1 && value.lower > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
			if (!fits) {
				throw ColumnFault {ColumnFault::Kind::IdOutOfRange, 0};
			}
			ids[row] = static_cast<int64_t>(value.lower);
			break;
		}
		default:
			throw ColumnFault {ColumnFault::Kind::IdNotInteger, 0};
		}
	}
}

// The (name, type) rows of DESCRIBE over a query text; empty when it cannot be described.
std::vector<SqlRunner::Row> DescribeQuery(DatabaseState &state, const std::string &sql) {
	try {
		return state.internal.QuerySelect("DESCRIBE SELECT * FROM (\n" + sql + "\n) AS sovra_q", kFn);
	} catch (...) {
		return {};
	}
}

// Name and type of a query's column, for messages.
std::pair<std::string, std::string> DescribeColumn(DatabaseState &state, const std::string &sql, idx_t column) {
	{
		auto rows = DescribeQuery(state, sql);
		if (column < rows.size() && rows[column].size() >= 2 && rows[column][0] && rows[column][1]) {
			return {"'" + *rows[column][0] + "'", *rows[column][1]};
		}
	}
	return {"in column " + std::to_string(column + 1), "of a type that is not numeric"};
}

onnx::QuantileData ReadQueries(DatabaseState &state, const std::string &x_sql, const std::string &y_sql) {
	std::unique_ptr<onnx::QuantileData> data;
	try {
		state.internal.QuerySelectChunks(x_sql, kFn, [&](duckdb_data_chunk chunk) {
			idx_t columns = duckdb_data_chunk_get_column_count(chunk);
			if (!data) {
				if (columns < 2) {
					throw onnx::OnnxError(kFn + ": the X query selects " + std::to_string(columns) +
					                      " column(s); it must select the row id first and then at least one numeric "
					                      "feature.");
				}
				data.reset(new onnx::QuantileData(columns - 1));
			}
			idx_t size = duckdb_data_chunk_get_size(chunk);
			size_t first = data->AddRows(size);
			int64_t *ids = data->Ids() + first;
			ReadIds(duckdb_data_chunk_get_vector(chunk, 0), size, ids);
			for (idx_t column = 1; column < columns; column++) {
				size_t feature = column - 1;
				bool numeric = ReadNumbers(
				    duckdb_data_chunk_get_vector(chunk, column), size,
				    [&](idx_t row, double value) { data->SetFeature(first + row, feature, value); },
				    [&](idx_t row) { throw ColumnFault {ColumnFault::Kind::NullFeature, column, ids[row]}; });
				if (!numeric) {
					throw ColumnFault {ColumnFault::Kind::NotNumeric, column};
				}
			}
		});
	} catch (const ColumnFault &fault) {
		auto described = DescribeColumn(state, x_sql, fault.column);
		switch (fault.kind) {
		case ColumnFault::Kind::NullFeature:
			throw onnx::OnnxError(onnx::NullFeatureMessage(described.first, fault.id));
		case ColumnFault::Kind::NotNumeric:
			throw onnx::OnnxError(kFn + ": the feature " + described.first + " of the X query is " + described.second +
			                      ", not numeric; the model takes numeric features only.");
		case ColumnFault::Kind::NullId:
			throw onnx::OnnxError(kFn + ": the row id (the first column of the X query) is NULL in a row; every row "
			                            "needs its id.");
		case ColumnFault::Kind::IdOutOfRange:
			throw onnx::OnnxError(kFn + ": a row id (the first column of the X query) does not fit BIGINT.");
		default:
			throw onnx::OnnxError(kFn + ": the first column of the X query must be the integer row id, not " +
			                      described.second + ".");
		}
	}
	if (!data) {
		// No row: the width comes from the query's columns.
		auto rows = DescribeQuery(state, x_sql);
		if (rows.size() < 2) {
			throw onnx::OnnxError(kFn + ": the X query selects " + std::to_string(rows.size()) +
			                      " column(s); it must select the row id first and then at least one numeric "
			                      "feature.");
		}
		data.reset(new onnx::QuantileData(rows.size() - 1));
	}
	try {
		state.internal.QuerySelectChunks(y_sql, kFn, [&](duckdb_data_chunk chunk) {
			idx_t columns = duckdb_data_chunk_get_column_count(chunk);
			if (columns != 1) {
				throw onnx::OnnxError(kFn + ": the y query selects " + std::to_string(columns) +
				                      " columns; it must select one column, the labels.");
			}
			idx_t size = duckdb_data_chunk_get_size(chunk);
			bool numeric = ReadNumbers(
			    duckdb_data_chunk_get_vector(chunk, 0), size, [&](idx_t, double value) { data->AddLabel(value); },
			    [&](idx_t) { throw ColumnFault {ColumnFault::Kind::NullLabel, 0}; });
			if (!numeric) {
				throw ColumnFault {ColumnFault::Kind::NotNumeric, 0};
			}
		});
	} catch (const ColumnFault &fault) {
		if (fault.kind == ColumnFault::Kind::NullLabel) {
			throw onnx::OnnxError(kFn + ": the y query returned a NULL label; it must list the labels of the labelled "
			                            "rows only.");
		}
		throw onnx::OnnxError(kFn + ": the labels of the y query are " + DescribeColumn(state, y_sql, 0).second +
		                      ", not numeric; quantile regression needs a numeric target.");
	}
	return std::move(*data);
}

// What binding records: the arguments and the runtime setting. Binding declares the fixed result
// columns only; the queries and the model run once per execution, in the scan's initialisation, so
// a statement that is bound more than once (a prepared or relational statement) runs the model once.
struct QuantileBindData {
	std::shared_ptr<DatabaseState> state;
	std::string library_path;
	std::string model_path;
	std::string x_sql;
	std::string y_sql;
};

struct QuantileScanState {
	onnx::QuantileResult result;
	size_t next = 0;
};

void QuantileBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	duckdb_logical_type id_type = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type double_type = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
	duckdb_logical_type list_type = duckdb_create_list_type(double_type);
	duckdb_bind_add_result_column(info, "id", id_type);
	duckdb_bind_add_result_column(info, "quantiles", list_type);
	duckdb_destroy_logical_type(&id_type);
	duckdb_destroy_logical_type(&double_type);
	duckdb_destroy_logical_type(&list_type);
	try {
		std::unique_ptr<QuantileBindData> bind_data(new QuantileBindData());
		bind_data->state = state;
		bind_data->model_path = TextArgument(info, 0, "model path");
		bind_data->x_sql = TextArgument(info, 1, "X query");
		bind_data->y_sql = TextArgument(info, 2, "y query");
		bind_data->library_path = LibraryPathOf(info);
		duckdb_bind_set_bind_data(info, bind_data.release(), sovra_shared::DeleteBoxed<QuantileBindData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void QuantileInit(duckdb_init_info info) {
	auto bind_data = static_cast<const QuantileBindData *>(duckdb_init_get_bind_data(info));
	try {
		// The runtime and the file first: they fail before any query runs.
		onnx::QuantileModel model(bind_data->library_path, bind_data->model_path, &bind_data->state->onnx_sessions);
		onnx::QuantileData data = ReadQueries(*bind_data->state, bind_data->x_sql, bind_data->y_sql);
		std::unique_ptr<QuantileScanState> scan(new QuantileScanState());
		scan->result = model.Run(data);
		duckdb_init_set_init_data(info, scan.release(), sovra_shared::DeleteBoxed<QuantileScanState>);
	} catch (const std::exception &error) {
		duckdb_init_set_error(info, error.what());
	}
}

void QuantileFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<QuantileScanState *>(duckdb_function_get_init_data(info));
	const onnx::QuantileResult &result = data->result;
	duckdb_vector ids = duckdb_data_chunk_get_vector(output, 0);
	duckdb_vector lists = duckdb_data_chunk_get_vector(output, 1);
	idx_t count = std::min<idx_t>(duckdb_vector_size(), result.ids.size() - data->next);
	idx_t width = static_cast<idx_t>(result.width);
	if (duckdb_list_vector_reserve(lists, count * width) == DuckDBError) {
		duckdb_function_set_error(info, (kFn + ": could not allocate the quantile lists.").c_str());
		return;
	}
	auto id_data = static_cast<int64_t *>(duckdb_vector_get_data(ids));
	auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists));
	auto values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(lists)));
	const float *source = result.values.data() + data->next * width;
	std::memcpy(id_data, result.ids.data() + data->next, count * sizeof(int64_t));
	for (idx_t row = 0; row < count; row++) {
		entries[row].offset = row * width;
		entries[row].length = width;
	}
	for (idx_t i = 0; i < count * width; i++) {
		values[i] = source[i];
	}
	duckdb_list_vector_set_size(lists, count * width);
	data->next += count;
	duckdb_data_chunk_set_size(output, count);
}

void RegisterQuantileFunction(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, onnx::kQuantileFunction);
	for (int i = 0; i < 3; i++) {
		duckdb_logical_type logical = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
		duckdb_table_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, QuantileBind);
	duckdb_table_function_set_init(function, QuantileInit);
	duckdb_table_function_set_function(function, QuantileFn);
	auto result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error("sovra: could not register the function " + kFn + ".");
	}
}

} // namespace quantile

} // namespace

void RegisterOnnxFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	ScalarDefinition has;
	has.name = kHas;
	has.return_type = DUCKDB_TYPE_BOOLEAN;
	has.function = HasFn;
	has.bind = HasBind;
	RegisterScalar(connection, state, has);

	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, kInfer);
	for (int i = 0; i < 5; i++) {
		duckdb_logical_type logical = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
		duckdb_table_function_add_parameter(function, logical);
		duckdb_destroy_logical_type(&logical);
	}
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, InferBind);
	duckdb_table_function_set_init(function, InferInit);
	duckdb_table_function_set_function(function, InferFn);
	auto result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + kInfer + ".");
	}
	quantile::RegisterQuantileFunction(connection, state);
}

} // namespace sovra
