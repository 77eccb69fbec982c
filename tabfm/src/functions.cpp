// tabfm_classify, tabfm_regress, tabfm_download, tabfm_release and tabfm_interrupt: the thin
// layer between DuckDB and the learner in core/.
//
//   SELECT ... FROM tabfm_classify('<train view>', '<target>', test := '<test view>', model := 'tabicl-v2',
//                                  features := ['f1', ..., '__tabicl_rowid'], opts := MAP {'seed': '42'})
//
// Bind reads both views on the extension's own connection (committed data
// only), learns from the labelled rows and predicts every test row; the scan
// then hands out the stored rows: the listed features echoed from the test view,
// `yhat` (typed like the target; DOUBLE for regression), `yhat_score` (DOUBLE:
// the predicted class's probability, or for regression the model's root mean
// squared residual on its context) and, for classification, `proba`
// MAP(VARCHAR, DOUBLE) from each class's text to its probability.
#include "capi_helpers.hpp"
#include "connection.hpp"
#include "idle_watcher.hpp"
#include "sql_text.hpp"
#include "tabfm_core.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace tabfm {

namespace {

using sovra_shared::IsValidRow;
using sovra_shared::SetBool;
using sovra_shared::StringAt;
using sovra_shared::TakeText;
using sovra_shared::TextOf;

const char *const kModelName = "tabicl-v2";
const char *const kRowIdColumn = "__tabicl_rowid";

std::string Upper(std::string text) {
	for (auto &c : text) {
		c = char(std::toupper(static_cast<unsigned char>(c)));
	}
	return text;
}

bool StartsWith(const std::string &text, const std::string &prefix) {
	return text.compare(0, prefix.size(), prefix) == 0;
}

// How a column of a given SQL type reaches the model.
enum class Kind { Number, Time, Category, Refused };

Kind KindOf(const std::string &type_text) {
	std::string type = Upper(type_text);
	if (!type.empty() && type.back() == ']') {
		return Kind::Refused;
	}
	for (const char *prefix : {"STRUCT", "MAP", "UNION", "VARIANT"}) {
		if (StartsWith(type, prefix)) {
			return Kind::Refused;
		}
	}
	static const std::set<std::string> numbers = {"BOOLEAN",  "TINYINT",  "SMALLINT", "INTEGER", "BIGINT",
	                                              "HUGEINT",  "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT",
	                                              "UHUGEINT", "FLOAT",    "DOUBLE",   "BIGNUM"};
	if (numbers.count(type) || StartsWith(type, "DECIMAL")) {
		return Kind::Number;
	}
	static const std::set<std::string> times = {"DATE",         "TIME",         "TIMESTAMP",
	                                            "TIMESTAMP_S",  "TIMESTAMP_MS", "TIMESTAMP_NS",
	                                            "INTERVAL",     "TIMESTAMP WITH TIME ZONE"};
	if (times.count(type)) {
		return Kind::Time;
	}
	return Kind::Category;
}

// The model input made of `column` (already quoted SQL), read as the context's type.
std::string InputExpression(Kind kind, const std::string &column) {
	switch (kind) {
	case Kind::Number:
		return "CAST(" + column + " AS DOUBLE)";
	case Kind::Time:
		return "CAST(epoch(" + column + ") AS DOUBLE)";
	default:
		return "CAST(" + column + " AS VARCHAR)";
	}
}

// The host's text of a label: BOOLEAN as True/False, everything else as DuckDB casts it to VARCHAR.
std::string LabelTextExpression(const std::string &type_text, const std::string &column) {
	if (Upper(type_text) == "BOOLEAN") {
		return "CASE WHEN " + column + " THEN 'True' ELSE 'False' END";
	}
	return "CAST(" + column + " AS VARCHAR)";
}

struct ColumnInfo {
	std::string name;
	std::string type;
};

struct Call {
	Task task;
	std::string fn;
	std::string train;
	std::string target;
	std::string test;
	std::vector<std::string> features;
	CallOptions options;
};

// ---------------------------------------------------------------------------
// Parameters

bool IsNullValue(duckdb_value value) {
	return !value || duckdb_is_null_value(value);
}

std::string RequiredText(duckdb_value value, const std::string &fn, const std::string &what) {
	auto text = TakeText(value);
	if (!text) {
		throw Error(fn + ": " + what + " is missing.");
	}
	return *text;
}

Call ReadCall(duckdb_bind_info info, Task task) {
	Call call;
	call.task = task;
	call.fn = task == Task::Classification ? "tabfm_classify" : "tabfm_regress";
	const std::string &fn = call.fn;
	call.train = RequiredText(duckdb_bind_get_parameter(info, 0), fn, "the training view (first argument)");
	call.target = RequiredText(duckdb_bind_get_parameter(info, 1), fn, "the target column (second argument)");
	call.test = RequiredText(duckdb_bind_get_named_parameter(info, "test"), fn,
	                         "the view of the rows to predict (test := '<view>')");

	duckdb_value model = duckdb_bind_get_named_parameter(info, "model");
	if (model && duckdb_is_null_value(model)) {
		// Given but NULL: an argument that names no model is refused, not read as the default.
		duckdb_destroy_value(&model);
		throw Error(fn + ": model := NULL names no model; write model := '" + kModelName + "' or leave it out.");
	}
	std::string model_name = IsNullValue(model) ? kModelName : TextOf(model);
	if (model) {
		duckdb_destroy_value(&model);
	}
	if (model_name != kModelName) {
		throw Error(fn + ": the model " + Quoted(model_name) + " is not available; write model := '" + kModelName +
		            "'.");
	}

	duckdb_value features = duckdb_bind_get_named_parameter(info, "features");
	if (IsNullValue(features)) {
		if (features) {
			duckdb_destroy_value(&features);
		}
		throw Error(fn + ": the feature list is missing; write features := ['<column>', ..., '" + kRowIdColumn + "'].");
	}
	idx_t count = duckdb_get_list_size(features);
	std::set<std::string> seen;
	for (idx_t i = 0; i < count; i++) {
		duckdb_value child = duckdb_get_list_child(features, i);
		if (IsNullValue(child)) {
			if (child) {
				duckdb_destroy_value(&child);
			}
			duckdb_destroy_value(&features);
			throw Error(fn + ": the feature list holds a NULL; list column names only.");
		}
		std::string name = TextOf(child);
		duckdb_destroy_value(&child);
		if (!seen.insert(name).second) {
			duckdb_destroy_value(&features);
			throw Error(fn + ": the feature " + Quoted(name) + " is listed twice; list each column once.");
		}
		call.features.push_back(name);
	}
	duckdb_destroy_value(&features);
	if (call.features.empty()) {
		throw Error(fn + ": the feature list is empty; list at least '" + std::string(kRowIdColumn) + "'.");
	}

	std::vector<std::pair<std::string, std::string>> entries;
	duckdb_value opts = duckdb_bind_get_named_parameter(info, "opts");
	if (!IsNullValue(opts)) {
		idx_t size = duckdb_get_map_size(opts);
		for (idx_t i = 0; i < size; i++) {
			duckdb_value key = duckdb_get_map_key(opts, i);
			duckdb_value value = duckdb_get_map_value(opts, i);
			std::string key_text = IsNullValue(key) ? std::string() : TextOf(key);
			bool value_null = IsNullValue(value);
			std::string value_text = value_null ? std::string("NULL") : TextOf(value);
			if (key) {
				duckdb_destroy_value(&key);
			}
			if (value) {
				duckdb_destroy_value(&value);
			}
			entries.emplace_back(key_text, value_text);
		}
	}
	if (opts) {
		duckdb_destroy_value(&opts);
	}
	call.options = ParseOptions(entries, fn);
	return call;
}

// ---------------------------------------------------------------------------
// Reading the views

[[noreturn]] void MissingView(const Call &call, const std::string &view, const std::string &message) {
	if (message.find("does not exist") != std::string::npos) {
		throw Error(call.fn + ": no committed table or view named " + Quoted(view) + " -- " + call.fn +
		            " reads it on a connection of its own, so the view must be committed and must not be TEMP.");
	}
	throw Error(call.fn + ": could not read " + Quoted(view) + ": " + message);
}

std::vector<ColumnInfo> Describe(InternalConnection &connection, const Call &call, const std::string &view) {
	std::vector<ColumnInfo> columns;
	connection.Run(
	    "DESCRIBE SELECT * FROM " + sovra::sql::Ident(view),
	    [&](duckdb_result &result) {
		    for (idx_t row = 0; row < duckdb_row_count(&result); row++) {
			    char *name = duckdb_value_varchar(&result, 0, row);
			    char *type = duckdb_value_varchar(&result, 1, row);
			    columns.push_back({name ? name : "", type ? type : ""});
			    duckdb_free(name);
			    duckdb_free(type);
		    }
	    },
	    [&](const std::string &message) { MissingView(call, view, message); });
	return columns;
}

// The database's `threads` setting: how many threads predicting the rows may use (1 when unreadable).
int DatabaseThreads(InternalConnection &connection) {
	int threads = 1;
	try {
		connection.Run("SELECT CAST(current_setting('threads') AS BIGINT)", [&](duckdb_result &result) {
			if (duckdb_row_count(&result) == 1 && !duckdb_value_is_null(&result, 0, 0)) {
				threads = int(std::max<int64_t>(1, std::min<int64_t>(256, duckdb_value_int64(&result, 0, 0))));
			}
		});
	} catch (const std::exception &) {
		threads = 1;
	}
	return threads;
}

const ColumnInfo *Find(const std::vector<ColumnInfo> &columns, const std::string &name) {
	for (auto &column : columns) {
		if (column.name == name) {
			return &column;
		}
	}
	return nullptr;
}

const ColumnInfo &Require(const std::vector<ColumnInfo> &columns, const Call &call, const std::string &view,
                          const std::string &name, const char *role) {
	auto column = Find(columns, name);
	if (!column) {
		throw Error(call.fn + ": the " + role + " column " + Quoted(name) + " is not in " + Quoted(view) + ".");
	}
	return *column;
}

void RefuseNested(const Call &call, const ColumnInfo &column, const std::string &view) {
	if (KindOf(column.type) == Kind::Refused) {
		throw Error(call.fn + ": the feature " + Quoted(column.name) + " of " + Quoted(view) + " has the type " +
		            column.type + "; lists and structs cannot be features -- pass their parts as columns of their own.");
	}
}

// Copies every chunk of a result; the caller owns them.
std::vector<duckdb_data_chunk> FetchAll(duckdb_result &result) {
	std::vector<duckdb_data_chunk> chunks;
	while (true) {
		duckdb_data_chunk chunk = duckdb_fetch_chunk(result);
		if (!chunk) {
			break;
		}
		if (duckdb_data_chunk_get_size(chunk) == 0) {
			duckdb_destroy_data_chunk(&chunk);
			continue;
		}
		chunks.push_back(chunk);
	}
	return chunks;
}

// Appends column `index` of `chunk` (DOUBLE or VARCHAR) to `column`.
void AppendInput(duckdb_data_chunk chunk, idx_t index, FeatureColumn &column) {
	duckdb_vector vector = duckdb_data_chunk_get_vector(chunk, index);
	idx_t size = duckdb_data_chunk_get_size(chunk);
	if (column.categorical) {
		for (idx_t row = 0; row < size; row++) {
			if (IsValidRow(vector, row)) {
				column.texts.emplace_back(std::string(StringAt(vector, row)));
			} else {
				column.texts.emplace_back(std::nullopt);
			}
		}
	} else {
		auto data = static_cast<double *>(duckdb_vector_get_data(vector));
		for (idx_t row = 0; row < size; row++) {
			column.numbers.push_back(IsValidRow(vector, row) ? data[row] : std::nan(""));
		}
	}
}

// ---------------------------------------------------------------------------
// Bind data and the scan

struct BindData {
	Task task = Task::Classification;
	std::vector<duckdb_data_chunk> test_chunks;  // echoed features first, then model inputs
	size_t echo_columns = 0;
	// Classification: the typed labels of the context (one vector) and, per class
	// of the model, its row in that vector.
	duckdb_data_chunk labels = nullptr;
	std::vector<sel_t> class_label_row;
	std::vector<std::string> classes;
	std::vector<double> proba;  // test rows x classes
	std::vector<double> yhat;   // regression
	double spread = 0.0;

	~BindData() {
		for (auto &chunk : test_chunks) {
			duckdb_destroy_data_chunk(&chunk);
		}
		if (labels) {
			duckdb_destroy_data_chunk(&labels);
		}
	}
};

struct ScanState {
	size_t next_chunk = 0;
	size_t next_row = 0;
	// InterruptEpoch() when this run of the statement began to give the rows: an interrupt requested while
	// they are read stops the call too. Noted here, not at the bind: a prepared call predicts when it is
	// prepared, and an interrupt between the prepare and a run stopped nothing that was running.
	uint64_t epoch = 0;
};

const auto DestroyBind = sovra_shared::DeleteBoxed<BindData>;
const auto DestroyScan = sovra_shared::DeleteBoxed<ScanState>;
const auto DestroyConnection = sovra_shared::DeleteBoxed<std::shared_ptr<InternalConnection>>;

// Also gives the calling thread the sentinel that stops the idle watcher when the process exits from it
// (see sovra_shared::ExitStops): every table call of the extension binds here.
InternalConnection &ConnectionOf(duckdb_bind_info info) {
	sovra_shared::ExitStops::ArmThisThread();
	return **static_cast<std::shared_ptr<InternalConnection> *>(duckdb_bind_get_extra_info(info));
}

void AddColumn(duckdb_bind_info info, const std::string &name, duckdb_logical_type type) {
	duckdb_bind_add_result_column(info, name.c_str(), type);
}

void Bind(duckdb_bind_info info, Task task) {
	std::string fn = task == Task::Classification ? "tabfm_classify" : "tabfm_regress";
	// The whole call runs here, where DuckDB's own interrupt does not reach: tabfm_interrupt()
	// (called after the call began) stops it between steps, chunks, boosting rounds and blocks of rows,
	// and once more when the rows are predicted; later, Scan stops while the rows are read.
	uint64_t epoch = InterruptEpoch();
	StopCheck stop = [epoch]() { return InterruptEpoch() != epoch; };
	try {
		Call call = ReadCall(info, task);
		auto &connection = ConnectionOf(info);
		call.options.predict_threads = DatabaseThreads(connection);
		auto train_columns = Describe(connection, call, call.train);
		auto test_columns = Describe(connection, call, call.test);
		const ColumnInfo &target = Require(train_columns, call, call.train, call.target, "target");
		if (KindOf(target.type) == Kind::Refused) {
			throw Error(fn + ": the target " + Quoted(call.target) + " has the type " + target.type +
			            "; a target must be a single value per row.");
		}
		if (task == Task::Regression && KindOf(target.type) != Kind::Number) {
			throw Error(fn + ": the target " + Quoted(call.target) + " has the type " + target.type +
			            "; regression needs a numeric target -- use tabfm_classify for labels.");
		}
		if (task == Task::Regression && Upper(target.type) == "BOOLEAN") {
			throw Error(fn + ": the target " + Quoted(call.target) +
			            " is BOOLEAN; regression needs a numeric target -- use tabfm_classify for labels.");
		}

		// Model inputs: every listed feature but the row id, read as the context's column type.
		std::vector<std::string> train_inputs, test_inputs;
		std::vector<bool> categorical;
		std::vector<std::string> echo;
		for (auto &name : call.features) {
			const ColumnInfo &test_column = Require(test_columns, call, call.test, name, "feature");
			echo.push_back(sovra::sql::Ident(name));
			if (name == kRowIdColumn) {
				continue;
			}
			if (name == call.target) {
				throw Error(fn + ": the target " + Quoted(name) + " cannot also be a feature.");
			}
			const ColumnInfo &train_column = Require(train_columns, call, call.train, name, "feature");
			RefuseNested(call, train_column, call.train);
			RefuseNested(call, test_column, call.test);
			Kind kind = KindOf(train_column.type);
			std::string quoted = sovra::sql::Ident(name);
			train_inputs.push_back(InputExpression(kind, quoted));
			if (kind == Kind::Category || Upper(test_column.type) == Upper(train_column.type)) {
				test_inputs.push_back(InputExpression(kind, quoted));
			} else {
				test_inputs.push_back(InputExpression(kind, "TRY_CAST(" + quoted + " AS " + train_column.type + ")"));
			}
			categorical.push_back(kind == Kind::Category);
		}

		// The context, in one canonical order so that the seeded sample does not
		// depend on the order in which DuckDB's threads return the rows.
		std::string target_column = sovra::sql::Ident(call.target);
		std::string target_expression = task == Task::Classification
		                                    ? LabelTextExpression(target.type, target_column)
		                                    : "CAST(" + target_column + " AS DOUBLE)";
		std::string train_sql = "SELECT ";
		for (auto &input : train_inputs) {
			train_sql += input + ", ";
		}
		train_sql += target_expression + " FROM " + sovra::sql::Ident(call.train) + " WHERE " + target_column +
		             " IS NOT NULL ORDER BY ALL";
		Context context;
		for (bool is_category : categorical) {
			FeatureColumn column;
			column.categorical = is_category;
			context.features.push_back(std::move(column));
		}
		CheckStop(stop, fn);
		connection.Run(train_sql, [&](duckdb_result &result) {
			auto chunks = FetchAll(result);
			for (auto chunk : chunks) {
				CheckStop(stop, fn);
				for (size_t c = 0; c < context.features.size(); c++) {
					AppendInput(chunk, c, context.features[c]);
				}
				duckdb_vector target_vector = duckdb_data_chunk_get_vector(chunk, context.features.size());
				idx_t size = duckdb_data_chunk_get_size(chunk);
				for (idx_t row = 0; row < size; row++) {
					if (task == Task::Classification) {
						context.labels.push_back(std::string(StringAt(target_vector, row)));
					} else {
						context.targets.push_back(static_cast<double *>(duckdb_vector_get_data(target_vector))[row]);
					}
				}
				context.rows += size;
			}
			for (auto &chunk : chunks) {
				duckdb_destroy_data_chunk(&chunk);
			}
		});
		if (context.rows == 0) {
			throw Error(fn + ": " + Quoted(call.train) + " has no row with a non-NULL " + Quoted(call.target) +
			            " to learn from; label at least one row.");
		}

		auto data = new BindData();
		duckdb_bind_set_bind_data(info, data, DestroyBind);
		data->task = task;
		data->echo_columns = echo.size();

		// The test rows: the echoed features as they are, then the model inputs.
		std::string test_sql = "SELECT ";
		for (size_t i = 0; i < echo.size(); i++) {
			test_sql += (i ? ", " : "") + echo[i];
		}
		for (auto &input : test_inputs) {
			test_sql += ", " + input;
		}
		test_sql += " FROM " + sovra::sql::Ident(call.test);
		std::vector<FeatureColumn> test(categorical.size());
		for (size_t c = 0; c < categorical.size(); c++) {
			test[c].categorical = categorical[c];
		}
		size_t test_rows = 0;
		std::vector<duckdb_logical_type> echo_types;
		CheckStop(stop, fn);
		connection.Run(test_sql, [&](duckdb_result &result) {
			for (size_t i = 0; i < echo.size(); i++) {
				echo_types.push_back(duckdb_column_logical_type(&result, i));
			}
			data->test_chunks = FetchAll(result);
			for (auto chunk : data->test_chunks) {
				CheckStop(stop, fn);
				for (size_t c = 0; c < test.size(); c++) {
					AppendInput(chunk, echo.size() + c, test[c]);
				}
				test_rows += duckdb_data_chunk_get_size(chunk);
			}
		});
		for (size_t i = 0; i < echo.size(); i++) {
			AddColumn(info, call.features[i], echo_types[i]);
			duckdb_destroy_logical_type(&echo_types[i]);
		}
		CheckStop(stop, fn);

		if (task == Task::Classification) {
			auto output = Classify(context, test, test_rows, call.options, fn, stop);
			data->classes = output.classes;
			data->proba = std::move(output.proba);
			// The labels typed like the target, one row per class of the model.
			std::string labels_sql = "SELECT DISTINCT " + target_column + ", " +
			                         LabelTextExpression(target.type, target_column) + " AS k FROM " +
			                         sovra::sql::Ident(call.train) + " WHERE " + target_column + " IS NOT NULL ORDER BY k";
			std::map<std::string, size_t> wanted;
			for (size_t i = 0; i < data->classes.size(); i++) {
				wanted[data->classes[i]] = i;
			}
			if (wanted.size() > duckdb_vector_size()) {
				throw Error(fn + ": the target " + Quoted(call.target) + " has " + std::to_string(wanted.size()) +
				            " classes in the context; at most " + std::to_string(duckdb_vector_size()) +
				            " are supported.");
			}
			duckdb_logical_type yhat_type = nullptr;
			data->class_label_row.assign(data->classes.size(), 0);
			connection.Run(labels_sql, [&](duckdb_result &result) {
				yhat_type = duckdb_column_logical_type(&result, 0);
				data->labels = duckdb_create_data_chunk(&yhat_type, 1);
				duckdb_vector labels = duckdb_data_chunk_get_vector(data->labels, 0);
				idx_t filled = 0;
				auto chunks = FetchAll(result);
				for (auto chunk : chunks) {
					duckdb_vector keys = duckdb_data_chunk_get_vector(chunk, 1);
					duckdb_vector values = duckdb_data_chunk_get_vector(chunk, 0);
					idx_t size = duckdb_data_chunk_get_size(chunk);
					for (idx_t row = 0; row < size; row++) {
						auto it = wanted.find(std::string(StringAt(keys, row)));
						if (it == wanted.end()) {
							continue;
						}
						duckdb_selection_vector one = duckdb_create_selection_vector(1);
						duckdb_selection_vector_get_data_ptr(one)[0] = sel_t(row);
						duckdb_vector_copy_sel(values, labels, one, 1, 0, filled);
						duckdb_destroy_selection_vector(one);
						data->class_label_row[it->second] = sel_t(filled++);
						wanted.erase(it);
					}
				}
				for (auto &chunk : chunks) {
					duckdb_destroy_data_chunk(&chunk);
				}
				duckdb_data_chunk_set_size(data->labels, filled);
			});
			if (!wanted.empty()) {
				// The rows changed between the two reads (a commit in between).
				duckdb_destroy_logical_type(&yhat_type);
				throw Error(fn + ": " + Quoted(call.train) + " changed while it was read; run the call again.");
			}
			AddColumn(info, "yhat", yhat_type);
			duckdb_destroy_logical_type(&yhat_type);
		} else {
			auto output = Regress(context, test, test_rows, call.options, fn, stop);
			data->yhat = std::move(output.yhat);
			data->spread = output.spread;
			duckdb_logical_type type = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
			AddColumn(info, "yhat", type);
			duckdb_destroy_logical_type(&type);
		}
		duckdb_logical_type score = duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE);
		AddColumn(info, "yhat_score", score);
		if (task == Task::Classification) {
			duckdb_logical_type key = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
			duckdb_logical_type map = duckdb_create_map_type(key, score);
			AddColumn(info, "proba", map);
			duckdb_destroy_logical_type(&map);
			duckdb_destroy_logical_type(&key);
		}
		duckdb_destroy_logical_type(&score);
		duckdb_bind_set_cardinality(info, test_rows, true);
		CheckStop(stop, fn);
	} catch (const std::exception &error) {
		// A read on the extension's connection stopped by the interrupt fails with DuckDB's own text.
		std::string message = stop() ? fn + ": interrupted." : std::string(error.what());
		duckdb_bind_set_error(info, message.c_str());
	}
}

void BindClassify(duckdb_bind_info info) {
	Bind(info, Task::Classification);
}

void BindRegress(duckdb_bind_info info) {
	Bind(info, Task::Regression);
}

void Init(duckdb_init_info info) {
	auto state = new ScanState();
	state->epoch = InterruptEpoch();
	duckdb_init_set_init_data(info, state, DestroyScan);
	duckdb_init_set_max_threads(info, 1);
}

void Scan(duckdb_function_info info, duckdb_data_chunk output) {
	auto &data = *static_cast<BindData *>(duckdb_function_get_bind_data(info));
	auto &state = *static_cast<ScanState *>(duckdb_function_get_init_data(info));
	if (InterruptEpoch() != state.epoch) {
		std::string fn = data.task == Task::Classification ? "tabfm_classify" : "tabfm_regress";
		duckdb_function_set_error(info, (fn + ": interrupted.").c_str());
		return;
	}
	if (state.next_chunk >= data.test_chunks.size()) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	duckdb_data_chunk chunk = data.test_chunks[state.next_chunk++];
	idx_t size = duckdb_data_chunk_get_size(chunk);
	size_t first = state.next_row;
	state.next_row += size;
	for (size_t c = 0; c < data.echo_columns; c++) {
		duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(output, c),
		                               duckdb_data_chunk_get_vector(chunk, c));
	}
	duckdb_vector yhat = duckdb_data_chunk_get_vector(output, data.echo_columns);
	auto score = static_cast<double *>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, data.echo_columns + 1)));
	if (data.task == Task::Regression) {
		auto values = static_cast<double *>(duckdb_vector_get_data(yhat));
		for (idx_t row = 0; row < size; row++) {
			values[row] = data.yhat[first + row];
			score[row] = data.spread;
		}
		duckdb_data_chunk_set_size(output, size);
		return;
	}
	size_t k = data.classes.size();
	duckdb_selection_vector picks = duckdb_create_selection_vector(size);
	sel_t *pick = duckdb_selection_vector_get_data_ptr(picks);
	duckdb_vector proba = duckdb_data_chunk_get_vector(output, data.echo_columns + 2);
	duckdb_list_vector_reserve(proba, size * k);
	duckdb_list_vector_set_size(proba, size * k);
	auto entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(proba));
	duckdb_vector pairs = duckdb_list_vector_get_child(proba);
	duckdb_vector keys = duckdb_struct_vector_get_child(pairs, 0);
	auto values = static_cast<double *>(duckdb_vector_get_data(duckdb_struct_vector_get_child(pairs, 1)));
	for (idx_t row = 0; row < size; row++) {
		const double *p = data.proba.data() + (first + row) * k;
		size_t best = 0;
		for (size_t c = 1; c < k; c++) {
			if (p[c] > p[best]) {
				best = c;  // ties keep the smaller label text
			}
		}
		pick[row] = data.class_label_row[best];
		score[row] = p[best];
		entries[row].offset = row * k;
		entries[row].length = k;
		for (size_t c = 0; c < k; c++) {
			duckdb_vector_assign_string_element_len(keys, row * k + c, data.classes[c].data(), data.classes[c].size());
			values[row * k + c] = p[c];
		}
	}
	duckdb_vector_copy_sel(duckdb_data_chunk_get_vector(data.labels, 0), yhat, picks, size, 0, 0);
	duckdb_destroy_selection_vector(picks);
	duckdb_data_chunk_set_size(output, size);
}

// tabfm_download('<model>'): the learner needs no downloaded weights, and the extension never uses the network.
void BindDownload(duckdb_bind_info info) {
	duckdb_bind_set_error(info, "tabfm_download is not available offline");
}

void ScanNothing(duckdb_function_info info, duckdb_data_chunk output) {
	duckdb_data_chunk_set_size(output, 0);
}

void RegisterTable(duckdb_connection connection, const std::shared_ptr<InternalConnection> &internal, const char *name,
                   duckdb_table_function_bind_t bind, bool prediction, size_t optional_varchars) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	if (prediction) {
		duckdb_table_function_add_parameter(function, varchar);
		duckdb_table_function_add_parameter(function, varchar);
		duckdb_table_function_add_named_parameter(function, "test", varchar);
		duckdb_table_function_add_named_parameter(function, "model", varchar);
		duckdb_logical_type list = duckdb_create_list_type(varchar);
		duckdb_table_function_add_named_parameter(function, "features", list);
		duckdb_destroy_logical_type(&list);
		duckdb_logical_type map = duckdb_create_map_type(varchar, varchar);
		duckdb_table_function_add_named_parameter(function, "opts", map);
		duckdb_destroy_logical_type(&map);
	} else {
		for (size_t i = 0; i < optional_varchars; i++) {
			duckdb_table_function_add_parameter(function, varchar);
		}
	}
	duckdb_destroy_logical_type(&varchar);
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<InternalConnection>(internal),
	                                     DestroyConnection);
	duckdb_table_function_set_bind(function, bind);
	duckdb_table_function_set_init(function, Init);
	duckdb_table_function_set_function(function, prediction ? Scan : ScanNothing);
	auto state = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (state == DuckDBError) {
		throw std::runtime_error(std::string("anofox_tabfm: could not register ") + name + ".");
	}
}

void ReleaseFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &internal = **static_cast<std::shared_ptr<InternalConnection> *>(duckdb_scalar_function_get_extra_info(info));
	idx_t size = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < size; row++) {
		SetBool(output, row, internal.CloseIfAtMost(2));
	}
}

// tabfm_interrupt(): stops the calls of every connection of the process that are running now (they
// fail saying they were interrupted), and the statement the extension runs for them on its own connection.
void InterruptFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RequestInterrupt();
	auto &internal = **static_cast<std::shared_ptr<InternalConnection> *>(duckdb_scalar_function_get_extra_info(info));
	internal.Interrupt();
	idx_t size = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < size; row++) {
		SetBool(output, row, true);
	}
}

// tabfm_numbers_taken(after, before): how many of the transaction numbers strictly between the two the
// extension's idle watcher took for its own statements (a reader of the counter skips them: no other
// connection can have taken them).
void NumbersTakenFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &internal = **static_cast<std::shared_ptr<InternalConnection> *>(duckdb_scalar_function_get_extra_info(info));
	sovra_shared::WriteNumbersTaken(internal.Taken(), input, output);
}

// tabfm_connection_id(): the id of the extension's own connection to the database (NULL when not known).
void ConnectionIdFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &internal = **static_cast<std::shared_ptr<InternalConnection> *>(duckdb_scalar_function_get_extra_info(info));
	sovra_shared::WriteConnectionId(internal.Id(), input, output);
}

void RegisterScalar(duckdb_connection registration, const std::shared_ptr<InternalConnection> &internal,
                    const char *name, duckdb_scalar_function_t fn, duckdb_type returns = DUCKDB_TYPE_BOOLEAN,
                    const std::vector<duckdb_type> &parameters = {}) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, name);
	for (auto type : parameters) {
		duckdb_logical_type parameter = duckdb_create_logical_type(type);
		duckdb_scalar_function_add_parameter(function, parameter);
		duckdb_destroy_logical_type(&parameter);
	}
	duckdb_logical_type result = duckdb_create_logical_type(returns);
	duckdb_scalar_function_set_return_type(function, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_function(function, fn);
	duckdb_scalar_function_set_volatile(function);
	duckdb_scalar_function_set_extra_info(function, new std::shared_ptr<InternalConnection>(internal),
	                                      DestroyConnection);
	auto state = duckdb_register_scalar_function(registration, function);
	duckdb_destroy_scalar_function(&function);
	if (state == DuckDBError) {
		throw std::runtime_error(std::string("anofox_tabfm: could not register ") + name + ".");
	}
}

} // namespace

void RegisterFunctions(duckdb_connection registration, const std::shared_ptr<InternalConnection> &internal) {
	RegisterTable(registration, internal, "tabfm_classify", BindClassify, true, 0);
	RegisterTable(registration, internal, "tabfm_regress", BindRegress, true, 0);
	// tabfm_download('<model>')
	RegisterTable(registration, internal, "tabfm_download", BindDownload, false, 1);

	RegisterScalar(registration, internal, "tabfm_release", ReleaseFn);
	RegisterScalar(registration, internal, "tabfm_interrupt", InterruptFn);
	RegisterScalar(registration, internal, "tabfm_numbers_taken", NumbersTakenFn, DUCKDB_TYPE_BIGINT,
	               {DUCKDB_TYPE_BIGINT, DUCKDB_TYPE_BIGINT});
	RegisterScalar(registration, internal, "tabfm_connection_id", ConnectionIdFn, DUCKDB_TYPE_BIGINT);
}

} // namespace tabfm
