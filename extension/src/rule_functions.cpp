// Rule functions: sovra_register_datalog_rule(name, text),
// sovra_evaluate_datalog_rules([names]), sovra_datalog_evaluation_number(), sovra_datalog_head_tables(names),
// sovra_rule_body_binds(), sovra_rule_body_compiles() and the tables sovra_datalog_dependencies(),
// sovra_datalog_written_contents() and sovra_datalog_refusal().
//
// Evaluation runs on the extension's own connection (it sees committed data
// only), in one transaction, serialised per database.
#include "capi.hpp"
#include "database_state.hpp"
#include "graph_call_text.hpp"
#include "interrupt.hpp"

#include <algorithm>
#include <cctype>

namespace sovra {

namespace {

// The names of a journal entry's columns ("a", "b" as the package quotes them), lower-case; nullopt when the
// text is not such a list.
std::optional<std::vector<std::string>> QuotedNames(const std::string &text) {
	std::vector<std::string> names;
	size_t at = 0;
	while (at < text.size()) {
		if (!names.empty()) {
			if (text.compare(at, 2, ", ") != 0) {
				return std::nullopt;
			}
			at += 2;
		}
		if (at >= text.size() || text[at++] != '"') {
			return std::nullopt;
		}
		std::string name;
		while (true) {
			if (at >= text.size()) {
				return std::nullopt;
			}
			char c = text[at++];
			if (c == '"') {
				if (at < text.size() && text[at] == '"') {
					name += '"';
					at++;
					continue;
				}
				break;
			}
			name += c;
		}
		names.push_back(graph::Lower(name));
	}
	return names;
}

// What the journal holds of `column` in the rows written to `table` since `mark` (see
// EvaluationOptions::rows_added_since).
std::optional<std::vector<std::string>> RowsAddedSince(DatabaseState &state, const std::string &table,
                                                       const std::string &column, uint64_t mark,
                                                       const std::vector<std::string> &unmoved) {
	std::string key = DataVersion::TableKey(table);
	if (!state.data_version.Holds(mark, unmoved)) {
		return std::nullopt;
	}
	auto entries = state.journal.EntriesSince(key, mark, state.data_version.LastMoved(key));
	if (!entries) {
		return std::nullopt;
	}
	std::vector<std::string> values;
	for (auto &entry : *entries) {
		auto names = QuotedNames(entry.columns);
		if (!names) {
			return std::nullopt;
		}
		auto found = std::find(names->begin(), names->end(), graph::Lower(column));
		if (found == names->end()) {
			return std::nullopt;
		}
		size_t index = static_cast<size_t>(found - names->begin());
		size_t count = 0;
		std::vector<graph::JournalValue> cells;
		if (!graph::ReadJournalRows(entry.rows, names->size(), count, &cells)) {
			return std::nullopt;
		}
		size_t width = names->size() + 1;
		for (size_t row = 0; row + width <= cells.size(); row += width) {
			auto &value = cells[row + 1 + index];
			if (*cells[row] == "1" && value) {
				values.push_back(*value);
			}
		}
	}
	return values;
}

// What the journal holds of `columns` in the rows written to `table` since `mark` (see
// EvaluationOptions::rows_written_since).
std::optional<std::vector<std::vector<graph::JournalValue>>> RowsWrittenSince(DatabaseState &state, const std::string &table,
                                                                              const std::vector<std::string> &columns,
                                                                              uint64_t mark) {
	std::string key = DataVersion::TableKey(table);
	if (mark == 0 || !state.data_version.MovedSince(mark)) {
		return std::nullopt;
	}
	std::vector<std::vector<graph::JournalValue>> rows;
	uint64_t last = state.data_version.LastMoved(key);
	if (last <= mark) {
		return rows;
	}
	auto entries = state.journal.EntriesSince(key, mark, last);
	if (!entries) {
		return std::nullopt;
	}
	for (auto &entry : *entries) {
		auto names = QuotedNames(entry.columns);
		if (!names) {
			return std::nullopt;
		}
		std::vector<size_t> index;
		for (auto &column : columns) {
			auto found = std::find(names->begin(), names->end(), graph::Lower(column));
			if (found == names->end()) {
				return std::nullopt;
			}
			index.push_back(static_cast<size_t>(found - names->begin()));
		}
		size_t count = 0;
		std::vector<graph::JournalValue> cells;
		if (!graph::ReadJournalRows(entry.rows, names->size(), count, &cells)) {
			return std::nullopt;
		}
		size_t width = names->size() + 1;
		for (size_t row = 0; row + width <= cells.size(); row += width) {
			if (!cells[row] || (*cells[row] != "1" && *cells[row] != "-1")) {
				return std::nullopt;
			}
			std::vector<graph::JournalValue> values{cells[row]};
			for (size_t at : index) {
				values.push_back(cells[row + 1 + at]);
			}
			rows.push_back(std::move(values));
		}
	}
	return rows;
}

int64_t ReadBigintSetting(const CallerInfo &caller, const char *name, int64_t fallback) {
	return sovra_shared::ReadBigintSetting(caller.context.get(), name, fallback);
}

// The subject of the refusal the calling connection's last rule call (a registration or an evaluation) met,
// or none: kept for sovra_datalog_refusal().
void KeepRefusal(DatabaseState &state, idx_t connection, const RefusalSubject *subject) {
	std::lock_guard<std::mutex> guard(state.rule_refusal_lock);
	if (subject) {
		state.rule_refusals[connection] = *subject;
	} else {
		state.rule_refusals.erase(connection);
	}
}

void RegisterRuleFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		ChunkReader reader(input);
		KeepRefusal(*state, caller.connection_id, nullptr);
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto name = reader.Text(0, row);
			auto text = reader.Text(1, row);
			if (!name.valid || !text.valid) {
				throw RuleError("sovra_register_datalog_rule: the rule name and the rule text must not be NULL; pass "
				                "(name, text).");
			}
			try {
				state->rules.Register(name.value, text.value, state->catalog.Snapshot());
			} catch (const SubjectRefusal &refusal) {
				KeepRefusal(*state, caller.connection_id, &refusal.Subject());
				throw;
			}
			SetBool(output, row, true);
		}
	});
}

// Forgets the rules registered under the names given (a name no rule holds is no error): a rule the model
// no longer has is taken out without clearing the catalog and registering every rule again.
void UnregisterRuleFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto name = reader.Text(0, row);
			if (!name.valid) {
				throw RuleError("sovra_unregister_datalog_rule: the rule name must not be NULL; pass the name the "
				                "rule was registered under.");
			}
			state->rules.Unregister(name.value);
			SetBool(output, row, true);
		}
	});
}

constexpr const char *kEvaluate = "sovra_evaluate_datalog_rules";
constexpr const char *kHeadTables = "sovra_datalog_head_tables";

// The rule names of row `row` of the list in the first column of `input`.
std::vector<std::string> RuleNames(duckdb_data_chunk input, idx_t row) {
	duckdb_vector lists = duckdb_data_chunk_get_vector(input, 0);
	auto list_validity = duckdb_vector_get_validity(lists);
	if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
		throw RuleError(std::string(kEvaluate) + ": the list of rule names must not be NULL; pass the names of "
		                "the rules to evaluate, or call " + kEvaluate + "() to evaluate every rule.");
	}
	auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(lists))[row];
	VectorCells child = CellsOf(duckdb_list_vector_get_child(lists));
	std::vector<std::string> names;
	for (idx_t i = entry.offset; i < entry.offset + entry.length; i++) {
		if (!child.MarkedValid(i)) {
			throw RuleError(std::string(kEvaluate) + ": a rule name in the list is NULL; pass the names of "
			                "registered rules.");
		}
		names.emplace_back(child.Text(i));
	}
	return names;
}

// One evaluation per row. `named`: the first column lists the rules to evaluate. `counted`: the last column is
// the catalog's count of changes (sovra_catalog_changes()) the caller expects; when it is given and the count
// is another, nothing is evaluated and the row answers NULL (someone registered into or cleared the catalog
// since the caller last knew it, and the caller registers again first); otherwise the row answers the count,
// read before the evaluation, which registers nothing. `telling`: the column after the count is the caller's
// word of what moved since its word before, taken first as sovra_tables_moved takes it (a statement fewer
// before the evaluation), whether or not the count is the one expected.
void EvaluateRulesRows(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, bool named,
                   bool counted, bool telling = false) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		EvaluationOptions options;
		options.max_iterations = ReadBigintSetting(caller, "sovra_max_fixpoint_iterations", options.max_iterations);
		options.join_optimisation = caller.join_optimisation;
		options.windows_over_one_partition = WindowsOverOnePartition();
		options.sums_lose_range_over_outer_joins = SumsLoseRangeOverOuterJoins();
		if (options.sums_lose_range_over_outer_joins) {
			std::string default_catalog = state->DefaultCatalog();
			options.names_view = [&caller, default_catalog](const std::string &table) {
				return CallerSeesView(caller, default_catalog, table);
			};
		}
		uint64_t epoch = InterruptEpoch();
		options.interrupted = [epoch]() { return InterruptEpoch() != epoch; };
		if (options.max_iterations < 1) {
			throw RuleError("sovra_evaluate_datalog_rules: sovra_max_fixpoint_iterations is " +
			                std::to_string(options.max_iterations) + "; set it to 1 or more.");
		}
		// Read here, from the caller's settings, for nothing: a statement asking it costs about a millisecond.
		options.memory_limit = sovra_shared::ReadTextSetting(caller.context.get(), "memory_limit");
		DatabaseState *raw_state = state.get();
		options.column_lookups = &raw_state->column_lookups;
		// The data version's mark when the evaluation began, before its transaction's snapshot did: a
		// verdict its checks find is kept only when none of the tables they read moved since.
		uint64_t since = 0;
		options.key_verdict = [raw_state, &since](const std::string &key, const std::vector<std::string> &tables,
		                                          const std::function<bool()> &check,
		                                          const std::function<bool(uint64_t)> &extends) {
			return raw_state->key_checks.Verdict(key, check, tables, since, extends);
		};
		options.rows_may_repeat = [raw_state, &since](const std::string &table, const std::vector<std::string> &columns,
		                                              const std::function<bool()> &check) {
			return raw_state->RowsMayRepeat(table, columns, check, since);
		};
		options.kept_column_keys = &raw_state->kept_column_keys;
		options.snapshot_mark = &since;
		options.rows_added_since = [raw_state](const std::string &table, const std::string &column, uint64_t mark,
		                                       const std::vector<std::string> &unmoved) {
			return RowsAddedSince(*raw_state, table, column, mark, unmoved);
		};
		// The rows written since a mark are the journal's only where the caller's word of what moved came
		// with this evaluation: the extension sees no other connection's commits, and an evaluation asked
		// by plain SQL (another connection's, after its own writes) vouches for none.
		if (telling) {
			options.rows_written_since = [raw_state](const std::string &table, const std::vector<std::string> &columns,
			                                         uint64_t mark) {
				return RowsWrittenSince(*raw_state, table, columns, mark);
			};
		}
		options.unmoved_since = [raw_state](uint64_t mark, const std::vector<std::string> &tables) {
			return raw_state->tables_named_at > mark && raw_state->data_version.Holds(mark, tables);
		};
		options.catalog_unmoved_since = [raw_state](uint64_t mark) {
			return raw_state->tables_named_at > mark && raw_state->data_version.MovedAllAt() <= mark;
		};
		options.table_feeds_views = [raw_state](const std::string &table) {
			return !raw_state->views.ViewsForTable(table, false).empty();
		};
		idx_t size = duckdb_data_chunk_get_size(input);
		auto data = static_cast<int64_t *>(duckdb_vector_get_data(output));
		duckdb_vector expected = counted ? duckdb_data_chunk_get_vector(input, named ? 1 : 0) : nullptr;
		auto expected_values = counted ? static_cast<int64_t *>(duckdb_vector_get_data(expected)) : nullptr;
		ChunkReader reader(input);
		idx_t moves = named ? 2 : 1;
		for (idx_t row = 0; row < size; row++) {
			std::lock_guard<std::mutex> guard(state->rule_evaluation);
			// An evaluation asked without the catalog's count vouches for no table: asked by plain SQL (on
			// another connection, after writes of its own that nothing told the extension of), any table
			// may have moved, and nothing kept before it (a key verdict, a kept round, a kept graph) is
			// taken unread. The package tells the data version of every writer's change before it
			// evaluates behind the count (its evaluation beside a refused rule, which passes none, reads
			// again what it kept).
			if (!counted) {
				state->data_version.Moved();
			}
			if (telling) {
				auto cell = reader.Text(moves, row);
				std::string names = cell.valid ? std::string(cell.value) : std::string();
				state->TellTablesMoved(cell.valid ? &names : nullptr);
			}
			uint64_t changes = counted ? state->catalog.Version() : 0;
			if (counted && IsValidRow(expected, row) && static_cast<uint64_t>(expected_values[row]) != changes) {
				SetNull(output, row);
				continue;
			}
			std::vector<std::string> written;
			std::vector<DerivedForeignKey> derived;
			std::vector<std::pair<std::string, std::string>> contents;
			options.written_tables = &written;
			options.derived_foreign_keys = &derived;
			options.written_contents = &contents;
			std::vector<RowsAdded> added;
			options.rows_added = &added;
			options.kept_pair_rounds = &state->kept_pair_rounds;
			options.kept_table_shapes = &state->kept_table_shapes;
			options.kept_key_guards = &state->kept_key_guards;
			options.generated_columns_listed = &state->generated_columns_listed;
			options.head_value_verdicts = &state->head_value_verdicts;
			options.compiled_bodies = &state->compiled_bodies;
			options.pair_budget = &state->pair_budget;
			int64_t number = -1;
			options.transaction_number = &number;
			bool on_word = false;
			options.took_table_on_word = &on_word;
			state->rule_written_contents.erase(caller.connection_id);
			state->rule_rows_added.erase(caller.connection_id);
			state->rule_evaluation_numbers.erase(caller.connection_id);
			KeepRefusal(*state, caller.connection_id, nullptr);
			// The rules this call evaluates: every registered rule, or those it names. The others stay
			// registered, and their relations as the last evaluation of them left them.
			std::vector<RegisteredRule> rules =
			    named ? state->rules.RulesNamed(RuleNames(input, row), kEvaluate) : state->rules.Rules();
			for (int attempt = 0;; attempt++) {
				since = state->data_version.Mark();
				try {
					auto evaluated = EvaluateRules(rules, CallerCatalog(*state, caller), state->internal, options);
					data[row] = counted ? static_cast<int64_t>(changes) : evaluated;
					break;
				} catch (...) {
					state->data_version.TablesMoved(written);
					// A failed evaluation keeps no compiled body: the next compiles them again.
					state->compiled_bodies.Clear();
					// A failure after a kept relation's table was taken on the caller's word (a row another
					// writer committed there since equal to one the rounds add, a conflict at the commit),
					// and a commit another writer's commit conflicted with (its columns renamed while the
					// evaluation ran, say): evaluated once more in full, the kept rounds gone with the failed
					// evaluation, so every table is read as it is.
					bool commit_failed = false;
					try {
						throw;
					} catch (const CommitFailed &) {
						commit_failed = true;
					} catch (...) {
					}
					// The head tables taken as last found are looked up again too.
					if (on_word) {
						state->kept_table_shapes.clear();
					}
					if (!(on_word || commit_failed) || attempt > 0 || options.interrupted()) {
						try {
							throw;
						} catch (const SubjectRefusal &refusal) {
							KeepRefusal(*state, caller.connection_id, &refusal.Subject());
						} catch (...) {
						}
						throw;
					}
				}
				on_word = false;
				written.clear();
				derived.clear();
				contents.clear();
				added.clear();
				number = -1;
			}
			state->rule_written_contents[caller.connection_id] = std::move(contents);
			if (!added.empty()) {
				state->rule_rows_added[caller.connection_id] = std::move(added);
			}
			if (number >= 0) {
				state->rule_evaluation_numbers[caller.connection_id] = number;
			}
			// Checks that read a table the rules rewrote no longer hold for certain; what the
			// evaluation found of the columns it wrote holds instead, as the query road's own check
			// of that key would find it.
			std::vector<std::pair<std::string, std::vector<std::string>>> holding;
			for (auto &key : derived) {
				holding.emplace_back("fk " + KeyCheckKey(key.child_table, key.child_column,
				                                         {{key.parent_table, key.parent_column, {}}}),
				                     std::vector<std::string> {key.child_table, key.parent_table});
			}
			auto found_at = state->data_version.MoveOwnTables(written, since);
			state->key_checks.Keep(holding, found_at);
			// What the kept rounds' tables hold is known at that version, unless something else moved
			// while the evaluation ran.
			for (auto &kept : state->kept_pair_rounds) {
				kept.second.mark = found_at.value_or(0);
			}
		}
	});
}

void EvaluateRulesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	EvaluateRulesRows(info, input, output, duckdb_data_chunk_get_column_count(input) > 0, false);
}

void EvaluateRulesCountedFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	EvaluateRulesRows(info, input, output, duckdb_data_chunk_get_column_count(input) > 1, true);
}

void EvaluateRulesTellingFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	EvaluateRulesRows(info, input, output, duckdb_data_chunk_get_column_count(input) > 2, true, true);
}

// sovra_datalog_head_tables(names): the tables the heads of the rules named write, one line each, as the
// caller's catalog has them (see CallerCatalog): '1' when their rows are a concept's that the rules write
// columns of or add to, '0' when the rules rewrite the whole table, then a tab and the table's name.
void HeadTablesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			auto rules = state->rules.RulesNamed(RuleNames(input, row), kHeadTables);
			std::string text;
			for (auto &table : HeadTables(rules, CallerCatalog(*state, caller), kHeadTables)) {
				text += std::string(text.empty() ? "" : "\n") + (table.rows_kept ? "1\t" : "0\t") + table.table;
			}
			SetText(output, row, text);
		}
	});
}

// sovra_datalog_evaluation_number(): the transaction number of the last evaluation the calling connection
// ran, once it committed; NULL when it failed, when none ran, when its number could not be asked or when it
// wrote a table beside the heads' (see EvaluationOptions::transaction_number). A reader of the database's
// transaction counter can then tell the evaluation's one number from another writer's.
void EvaluationNumberFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		int64_t number = -1;
		{
			std::lock_guard<std::mutex> guard(state->rule_evaluation);
			auto found = state->rule_evaluation_numbers.find(caller.connection_id);
			if (found != state->rule_evaluation_numbers.end()) {
				number = found->second;
			}
		}
		sovra_shared::WriteConnectionId(number, input, output);
	});
}

// sovra_rule_body_binds(): how many rule bodies the binder bound in this process so far (RuleBodyBinds): what
// a registration or an evaluation cost in binds is the difference of two readings around it.
void RuleBodyBindsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		sovra_shared::WriteConnectionId(static_cast<int64_t>(RuleBodyBinds()), input, output);
	});
}

// sovra_rule_body_compiles(): how many rule bodies the evaluations compiled in this process so far
// (RuleBodyCompiles), read as sovra_rule_body_binds() is.
void RuleBodyCompilesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		sovra_shared::WriteConnectionId(static_cast<int64_t>(RuleBodyCompiles()), input, output);
	});
}

// ---------------------------------------------------------------------------
// sovra_datalog_dependencies(): rows computed at bind, emitted in chunks.

struct DependencyData {
	std::vector<DependencyRow> rows;
	idx_t next = 0;
};

void DependenciesBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_bind_add_result_column(info, "rule_name", varchar);
	duckdb_bind_add_result_column(info, "writes", varchar);
	duckdb_bind_add_result_column(info, "reads", varchar);
	duckdb_destroy_logical_type(&varchar);
	try {
		auto data = new DependencyData();
		try {
			data->rows = DependencyRows(state->rules.Rules(), state->catalog.Snapshot());
		} catch (...) {
			delete data;
			throw;
		}
		duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<DependencyData>);
	} catch (const std::exception &error) {
		duckdb_bind_set_error(info, error.what());
	}
}

void DependenciesInit(duckdb_init_info info) {
}

void DependenciesFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<DependencyData *>(duckdb_function_get_bind_data(info));
	duckdb_vector columns[3] = {duckdb_data_chunk_get_vector(output, 0), duckdb_data_chunk_get_vector(output, 1),
	                            duckdb_data_chunk_get_vector(output, 2)};
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (data->next < data->rows.size() && count < capacity) {
		const DependencyRow &row = data->rows[data->next++];
		SetText(columns[0], count, row.rule_name);
		SetText(columns[1], count, row.writes);
		if (row.reads) {
			SetText(columns[2], count, *row.reads);
		} else {
			SetNull(columns[2], count);
		}
		count++;
	}
	duckdb_data_chunk_set_size(output, count);
}

// Registers a table function of the rules' that reads the database's state.
void RegisterStateTable(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state, const char *name,
                        duckdb_table_function_bind_t bind, duckdb_table_function_t run) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	duckdb_table_function_set_extra_info(function, new std::shared_ptr<DatabaseState>(state), DeleteState);
	duckdb_table_function_set_bind(function, bind);
	duckdb_table_function_set_init(function, DependenciesInit);
	duckdb_table_function_set_function(function, run);
	auto result = duckdb_register_table_function(connection, function);
	duckdb_destroy_table_function(&function);
	if (result == DuckDBError) {
		throw std::runtime_error(std::string("sovra: could not register the function ") + name + ".");
	}
}

void RegisterDependencies(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterStateTable(connection, state, "sovra_datalog_dependencies", DependenciesBind, DependenciesFn);
}

// ---------------------------------------------------------------------------
// sovra_datalog_written_contents(): per table the caller's last evaluation wrote, what it left there
// as its own transaction saw it (row count and sum of row hashes, "count:sum"). A reader that finds
// the committed table otherwise knows another writer committed to it since the evaluation began.

struct WrittenContentsData {
	std::vector<std::pair<std::string, std::string>> rows;
	std::vector<RowsAdded> added;
	idx_t next = 0;
};

// The entry of `by_connection` for the connection whose statement binds the function, under `lock`.
template <class Value>
std::optional<Value> CallersEntry(duckdb_bind_info info, std::mutex &lock, const std::map<idx_t, Value> &by_connection) {
	duckdb_client_context context = nullptr;
	duckdb_table_function_get_client_context(info, &context);
	if (!context) {
		return std::nullopt;
	}
	idx_t connection = duckdb_client_context_get_connection_id(context);
	duckdb_destroy_client_context(&context);
	std::lock_guard<std::mutex> guard(lock);
	auto found = by_connection.find(connection);
	if (found == by_connection.end()) {
		return std::nullopt;
	}
	return found->second;
}

void WrittenContentsBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_bind_add_result_column(info, "table_name", varchar);
	duckdb_bind_add_result_column(info, "contents", varchar);
	// Where the evaluation changed the table only by rows taken away and then rows added (NULL otherwise):
	// what it held before, the two columns written, the rows added and the rows taken away, each as their
	// numbers, each row's two in turn, spaced.
	duckdb_bind_add_result_column(info, "added_before", varchar);
	duckdb_bind_add_result_column(info, "added_first", varchar);
	duckdb_bind_add_result_column(info, "added_second", varchar);
	duckdb_bind_add_result_column(info, "added_rows", varchar);
	duckdb_bind_add_result_column(info, "taken_rows", varchar);
	duckdb_destroy_logical_type(&varchar);
	auto data = new WrittenContentsData();
	if (auto rows = CallersEntry(info, state->rule_evaluation, state->rule_written_contents)) {
		data->rows = std::move(*rows);
	}
	if (auto added = CallersEntry(info, state->rule_evaluation, state->rule_rows_added)) {
		data->added = std::move(*added);
	}
	duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<WrittenContentsData>);
}

// The rows added that belong to the written table `row` (its name, its contents), if any.
const RowsAdded *AddedTo(const std::vector<RowsAdded> &added, const std::pair<std::string, std::string> &row) {
	const RowsAdded *found = nullptr;
	for (auto &entry : added) {
		bool same = entry.table.size() == row.first.size() &&
		            std::equal(entry.table.begin(), entry.table.end(), row.first.begin(), [](char a, char b) {
			            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
		            });
		if (same && entry.after == row.second) {
			found = &entry;
		}
	}
	return found;
}

// Rows as their numbers, each row's two in turn, spaced.
std::string PairNumbers(const std::vector<int64_t> &first, const std::vector<int64_t> &second) {
	std::string numbers;
	numbers.reserve(first.size() * 16);
	for (size_t at = 0; at < first.size(); at++) {
		numbers += (at ? " " : "") + std::to_string(first[at]) + " " + std::to_string(second[at]);
	}
	return numbers;
}

void WrittenContentsFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<WrittenContentsData *>(duckdb_function_get_bind_data(info));
	duckdb_vector columns[7];
	for (idx_t column = 0; column < 7; column++) {
		columns[column] = duckdb_data_chunk_get_vector(output, column);
	}
	idx_t capacity = duckdb_vector_size();
	idx_t count = 0;
	while (data->next < data->rows.size() && count < capacity) {
		const auto &row = data->rows[data->next++];
		SetText(columns[0], count, row.first);
		SetText(columns[1], count, row.second);
		if (const RowsAdded *added = AddedTo(data->added, row)) {
			SetText(columns[2], count, added->before);
			SetText(columns[3], count, added->columns[0]);
			SetText(columns[4], count, added->columns[1]);
			SetText(columns[5], count, PairNumbers(added->first, added->second));
			SetText(columns[6], count, PairNumbers(added->taken_first, added->taken_second));
		} else {
			for (idx_t column = 2; column < 7; column++) {
				SetNull(columns[column], count);
			}
		}
		count++;
	}
	duckdb_data_chunk_set_size(output, count);
}

// sovra_datalog_written_text(): the rows of sovra_datalog_written_contents() as one text, for a caller that
// asks them beside other values in one statement without a join: a line per table, its fields apart by
// tabs (the table's name and contents; where the evaluation changed it only by rows taken away and added,
// the five fields of those after them), each field's backslashes, tabs and line ends written \\, \t and
// \n. Empty when none.
std::string Escaped(const std::string &field) {
	std::string out;
	out.reserve(field.size());
	for (char c : field) {
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\n') {
			out += "\\n";
		} else {
			out += c;
		}
	}
	return out;
}

void WrittenTextFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		std::vector<std::pair<std::string, std::string>> rows;
		std::vector<RowsAdded> added;
		{
			std::lock_guard<std::mutex> guard(state->rule_evaluation);
			auto found = state->rule_written_contents.find(caller.connection_id);
			if (found != state->rule_written_contents.end()) {
				rows = found->second;
			}
			auto more = state->rule_rows_added.find(caller.connection_id);
			if (more != state->rule_rows_added.end()) {
				added = more->second;
			}
		}
		std::string text;
		for (auto &row : rows) {
			text += (text.empty() ? "" : "\n") + Escaped(row.first) + "\t" + Escaped(row.second);
			if (const RowsAdded *rows_added = AddedTo(added, row)) {
				text += "\t" + Escaped(rows_added->before) + "\t" + Escaped(rows_added->columns[0]) + "\t" +
				        Escaped(rows_added->columns[1]) + "\t" + PairNumbers(rows_added->first, rows_added->second) +
				        "\t" + PairNumbers(rows_added->taken_first, rows_added->taken_second);
			}
		}
		idx_t count = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < count; row++) {
			SetText(output, row, text);
		}
	});
}

void RegisterWrittenContents(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterStateTable(connection, state, "sovra_datalog_written_contents", WrittenContentsBind, WrittenContentsFn);
}

// ---------------------------------------------------------------------------
// sovra_datalog_refusal(): what the caller's last rule call (a registration or an evaluation) was refused
// over, as fields (one row), when its refusal has a subject (RefusalSubject); no row when it ran, when none
// ran and when the refusal has none. A field that does not apply to the refusal's kind is NULL; `rules` and
// `texts` are lists (empty when the message names no rule).

struct RefusalData {
	std::optional<RefusalSubject> subject;
	bool done = false;
};

void RefusalBind(duckdb_bind_info info) {
	auto state = TableStateOf(info);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	for (auto name : {"kind", "rule_name", "path", "column_name", "value_type", "column_type", "key"}) {
		duckdb_bind_add_result_column(info, name, varchar);
	}
	duckdb_logical_type texts = duckdb_create_list_type(varchar);
	duckdb_bind_add_result_column(info, "rules", texts);
	duckdb_bind_add_result_column(info, "texts", texts);
	duckdb_destroy_logical_type(&texts);
	duckdb_destroy_logical_type(&varchar);
	auto data = new RefusalData();
	data->subject = CallersEntry(info, state->rule_refusal_lock, state->rule_refusals);
	duckdb_bind_set_bind_data(info, data, sovra_shared::DeleteBoxed<RefusalData>);
}

void RefusalFn(duckdb_function_info info, duckdb_data_chunk output) {
	auto data = static_cast<RefusalData *>(duckdb_function_get_bind_data(info));
	if (data->done || !data->subject) {
		duckdb_data_chunk_set_size(output, 0);
		return;
	}
	data->done = true;
	const RefusalSubject &s = *data->subject;
	const std::string *fields[] = {&s.kind, &s.rule, &s.path, &s.column, &s.value_type, &s.column_type, &s.key};
	for (idx_t column = 0; column < 7; column++) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, column);
		if (fields[column]->empty()) {
			SetNull(vector, 0);
		} else {
			SetText(vector, 0, *fields[column]);
		}
	}
	const std::vector<std::string> *lists[] = {&s.rules, &s.texts};
	for (idx_t column = 0; column < 2; column++) {
		duckdb_vector vector = duckdb_data_chunk_get_vector(output, 7 + column);
		auto entry = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(vector));
		duckdb_list_vector_reserve(vector, lists[column]->size());
		duckdb_vector child = duckdb_list_vector_get_child(vector);
		entry[0].offset = 0;
		entry[0].length = lists[column]->size();
		for (idx_t idx = 0; idx < lists[column]->size(); idx++) {
			SetText(child, idx, (*lists[column])[idx]);
		}
		duckdb_list_vector_set_size(vector, lists[column]->size());
	}
	duckdb_data_chunk_set_size(output, 1);
}

void RegisterRefusal(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	RegisterStateTable(connection, state, "sovra_datalog_refusal", RefusalBind, RefusalFn);
}

} // namespace

void RegisterRuleFunctions(duckdb_connection connection, const std::shared_ptr<DatabaseState> &state) {
	constexpr duckdb_type V = DUCKDB_TYPE_VARCHAR;
	const ScalarDefinition definitions[] = {
	    {"sovra_register_datalog_rule", {V, V}, DUCKDB_TYPE_BOOLEAN, RegisterRuleFn, true, BindCaller},
	    {"sovra_unregister_datalog_rule", {V}, DUCKDB_TYPE_BOOLEAN, UnregisterRuleFn},
	    {"sovra_datalog_evaluation_number", {}, DUCKDB_TYPE_BIGINT, EvaluationNumberFn, true, BindCaller},
	    {"sovra_datalog_written_text", {}, V, WrittenTextFn, true, BindCaller},
	    {"sovra_rule_body_binds", {}, DUCKDB_TYPE_BIGINT, RuleBodyBindsFn, true},
	    {"sovra_rule_body_compiles", {}, DUCKDB_TYPE_BIGINT, RuleBodyCompilesFn, true},
	};
	for (auto &definition : definitions) {
		RegisterScalar(connection, state, definition);
	}
	// sovra_evaluate_datalog_rules() evaluates every registered rule; with a list of names, those rules alone;
	// with the catalog's count of changes after them, behind that count, and with the caller's word of the
	// tables moved since its last after that, once told of those (see EvaluateRulesRows).
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	duckdb_logical_type names = duckdb_create_list_type(varchar);
	RegisterSet(connection, kHeadTables, {MakeScalar(state, kHeadTables, {names}, varchar, HeadTablesFn, true)});
	RegisterSet(connection, kEvaluate,
	            {MakeScalar(state, kEvaluate, {}, bigint, EvaluateRulesFn, true),
	             MakeScalar(state, kEvaluate, {names}, bigint, EvaluateRulesFn, true),
	             MakeScalar(state, kEvaluate, {bigint}, bigint, EvaluateRulesCountedFn, true),
	             MakeScalar(state, kEvaluate, {names, bigint}, bigint, EvaluateRulesCountedFn, true),
	             MakeScalar(state, kEvaluate, {bigint, varchar}, bigint, EvaluateRulesTellingFn, true),
	             MakeScalar(state, kEvaluate, {names, bigint, varchar}, bigint, EvaluateRulesTellingFn, true)});
	duckdb_destroy_logical_type(&names);
	duckdb_destroy_logical_type(&bigint);
	duckdb_destroy_logical_type(&varchar);
	RegisterDependencies(connection, state);
	RegisterWrittenContents(connection, state);
	RegisterRefusal(connection, state);
}

} // namespace sovra
