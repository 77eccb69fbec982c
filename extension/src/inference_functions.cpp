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
#include "gnn_inference.hpp"
#include "onnx_features.hpp"
#include "onnx_quantiles.hpp"
#include "onnx_runtime.hpp"
#include "onnx_sessions.hpp"
#include "sql_text.hpp"

#include <cmath>
#include <cstring>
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

// The concept's rows as sovra_gnn_infer reads them: its table and key column, the columns' types, the plan
// of its features and the column (of its type) each feature source reads.
struct ConceptRows {
	std::string table;
	std::string key;
	std::map<std::string, std::string> column_types;
	onnx::FeaturePlan plan;
	std::vector<std::string> columns;
	std::vector<std::string> types;
};

ConceptRows ReadConcept(DatabaseState &state, const std::string &concept_name, const onnx::TransformerConfig &config,
                        int64_t model_width, const std::string &fn) {
	CatalogSnapshot catalog = state.catalog.Snapshot();
	const ConceptInfo *concept_info = catalog.FindConcept(concept_name);
	if (!concept_info) {
		throw onnx::OnnxError(fn + ": the concept '" + concept_name + "' is not in the catalog.");
	}
	if (concept_info->key_columns.size() != 1) {
		throw onnx::OnnxError(fn + ": the concept '" + concept_name +
		                      "' has a composite key; graph nodes need a single key column.");
	}
	ConceptRows rows;
	rows.table = concept_info->table;
	rows.key = concept_info->key_columns[0];
	for (auto &row : state.internal.Query("DESCRIBE " + sql::Ident(rows.table))) {
		if (row.size() >= 2 && row[0] && row[1]) {
			rows.column_types[*row[0]] = *row[1];
		}
	}
	auto column_of = [&](const std::string &property) -> std::optional<std::string> {
		const PropertyInfo *info = catalog.FindProperty(concept_name, property);
		if (info && rows.column_types.count(info->column)) {
			return info->column;
		}
		if (rows.column_types.count(property)) {
			return property;
		}
		return std::nullopt;
	};
	rows.plan = onnx::PlanFeatures(
	    config, concept_name, [&](const std::string &property) { return column_of(property).has_value(); }, fn);
	if (static_cast<int64_t>(rows.plan.Width()) != model_width) {
		throw onnx::OnnxError(fn + ": the features of '" + concept_name + "' rebuilt from the configuration are " +
		                      std::to_string(rows.plan.Width()) + " columns wide, the network takes " +
		                      std::to_string(model_width) + "; export the network again after fitting.");
	}
	for (auto &source : rows.plan.sources) {
		rows.columns.push_back(*column_of(source.property));
		rows.types.push_back(rows.column_types[rows.columns.back()]);
	}
	return rows;
}

// The features of one chunk of the rows FeatureReadSql reads (its vectors after the key's) into the matrix
// rows from `first` on.
void ReadFeatureChunk(const onnx::FeaturePlan &plan, duckdb_data_chunk chunk, idx_t size, size_t first,
                      onnx::FeatureMatrix &matrix) {
	idx_t vector_index = 1;
	for (size_t s = 0; s < plan.sources.size(); s++) {
		switch (plan.sources[s].kind) {
		case onnx::FeatureKind::Number: {
			duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, vector_index++);
			auto data = static_cast<double *>(duckdb_vector_get_data(vector));
			for (idx_t row = 0; row < size; row++) {
				matrix.SetNumber(s, first + row, IsValidRow(vector, row) ? std::optional<double>(data[row]) : std::nullopt);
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
}

// The concept's rows ordered by key, as the host numbers them: their keys as text into `ids`, their features
// into `matrix`.
void ReadFeatures(DatabaseState &state, const ConceptRows &rows, onnx::FeatureMatrix &matrix,
                  std::vector<std::string> &ids, const std::string &fn) {
	std::string sql = onnx::FeatureReadSql(rows.table, rows.key, rows.plan, rows.columns, rows.types);
	state.internal.QuerySelectChunks(sql, fn, [&](duckdb_data_chunk chunk) {
		idx_t size = duckdb_data_chunk_get_size(chunk);
		duckdb_vector key_vector = duckdb_data_chunk_get_vector(chunk, 0);
		size_t first = matrix.Rows();
		for (idx_t row = 0; row < size; row++) {
			matrix.AddRow();
			ids.emplace_back(IsValidRow(key_vector, row) ? std::string(StringAt(key_vector, row)) : std::string());
		}
		ReadFeatureChunk(rows.plan, chunk, size, first, matrix);
	});
}

// Edges between two nodes of the concept, matched to the row numbers of ReadFeatures (the same order); the
// whole statement is checked to be exactly one SELECT. An undirected graph's list is its base query twice,
// the second time with the ends swapped: the base runs once and each edge it gives is added in both
// directions (when its two ends have one type, so that the doubled list would read them alike).
onnx::EdgeListBuilder ReadEdges(DatabaseState &state, const ConceptRows &rows, const std::string &concept_name,
                                const std::string &edges_sql, bool reads_edges, size_t nodes, const std::string &fn) {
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
	onnx::EdgeRead read;
	read.source = edges_sql;
	read.table = rows.table;
	read.key = rows.key;
	read.key_type = rows.column_types.count(rows.key) ? rows.column_types.at(rows.key) : std::string();
	read.concept_name = concept_name;
	read.reads_edges = reads_edges;
	bool mirror = false;
	if (auto base = onnx::UndirectedEdgeBase(edges_sql)) {
		auto base_types = describe(*base);
		if (base_types.count("src") && base_types.count("dst") && base_types["src"] == base_types["dst"]) {
			read.source = *base;
			mirror = true;
			read.end_types = base_types;
		}
	}
	if (!mirror) {
		read.end_types = describe(read.source);
	}
	onnx::EdgeListBuilder edges(nodes);
	state.internal.QuerySelectChunks(onnx::EdgeSelectSql(read), fn, [&](duckdb_data_chunk chunk) {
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
	return edges;
}

std::vector<InferRow> Infer(DatabaseState &state, const std::string &library_path, const std::string &model_path,
                            const std::string &concept_name, const std::string &edges_sql, const std::string &config_json,
                            const std::string &task_type) {
	const std::string fn = kInfer;
	onnx::CheckTaskType(task_type, fn);
	onnx::RequireOnnxRuntime(library_path, fn);
	onnx::TransformerConfig config = onnx::ParseTransformerConfig(config_json, fn);
	onnx::CheckTransformerConfig(config, fn);

	// The model: the tensor contract and what the export recorded. The network sums the messages
	// of a node's edges with ScatterND (reduction add), whose updates ONNX Runtime spreads over
	// its threads without ordering them: two threads adding to the row of one node lose one of
	// the sums, so a node with many edges got a different answer on every run. The session runs
	// on one thread, which keeps every sum exact (and is no slower on a busy machine).
	// The session is the one the database kept for the file's current bytes, when it has one.
	std::shared_ptr<onnx::OnnxSession> opened = onnx::OpenSession(&state.onnx_sessions, library_path, model_path, fn, 1);
	onnx::OnnxSession &session = *opened;
	onnx::NetworkContract contract = onnx::ReadNetworkContract(session, model_path, concept_name, fn);

	ConceptRows rows = ReadConcept(state, concept_name, config, contract.width, fn);
	onnx::FeatureMatrix matrix(rows.plan, 0);
	std::vector<std::string> ids;
	ReadFeatures(state, rows, matrix, ids, fn);
	if (static_cast<int64_t>(matrix.Rows()) != contract.node_count) {
		throw onnx::OnnxError(fn + ": '" + concept_name + "' has " + std::to_string(matrix.Rows()) +
		                      " rows, the network was exported for " + std::to_string(contract.node_count) +
		                      "; export the network again.");
	}
	onnx::EdgeListBuilder edges = ReadEdges(state, rows, concept_name, edges_sql, contract.reads_edges, matrix.Rows(), fn);

	int64_t out_rows = 0, out_width = 0;
	size_t edge_count = edges.Count();
	std::vector<int64_t> edge_data = edges.TakeTensor();
	std::vector<float> logits =
	    session.Run(matrix.Data(), static_cast<int64_t>(matrix.Rows()), static_cast<int64_t>(matrix.Width()),
	                edge_data, static_cast<int64_t>(edge_count), out_rows, out_width);
	std::vector<onnx::Prediction> predictions =
	    onnx::ReadPredictions(logits, matrix.Rows(), out_rows, out_width, task_type == "regression", fn);
	std::vector<InferRow> out(ids.size());
	for (size_t row = 0; row < ids.size(); row++) {
		out[row].id = std::move(ids[row]);
		out[row].prediction = predictions[row];
	}
	return out;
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

// Reads the row ids (any integer type, HUGEINT included, whose values fit BIGINT) into `ids`.
void ReadIds(duckdb_vector vector, idx_t size, int64_t *ids) {
	VectorCells cells = CellsOf(vector);
	for (idx_t row = 0; row < size; row++) {
		if (!cells.MarkedValid(row)) {
			throw ColumnFault {ColumnFault::Kind::NullId, 0};
		}
		if (!cells.IsWholeNumber()) {
			throw ColumnFault {ColumnFault::Kind::IdNotInteger, 0};
		}
		auto id = cells.WholeNumber(row);
		if (!id) {
			throw ColumnFault {ColumnFault::Kind::IdOutOfRange, 0};
		}
		ids[row] = *id;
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
