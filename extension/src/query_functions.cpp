// The query road: sovra_compile_ast, the "sovra_query_<tree>" pseudo-table and
// the per-connection compile state.
//
// The pseudo-table is a replacement scan answering with DuckDB's `query` table
// function over
//     SELECT * FROM query(sovra_compile_query_sql('<tree>'))
// The inner call is a constant, non-volatile scalar that DuckDB folds while
// binding the caller's statement, so the compile runs once, in the caller's
// connection (its settings, its connection id for the compile state), and the
// compiled SQL runs in the caller's statement and transaction.
#include "capi.hpp"
#include "compiler.hpp"
#include "database_state.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>

namespace sovra {

namespace {

const char kPseudoTablePrefix[] = "sovra_query_";

std::atomic<uint64_t> query_compiles {0};

std::string Truth(bool answer) {
	return answer ? "1" : "0";
}

// Whether every question `kept` asked, asked again in the same order through `options`, gets the answer it
// got then. Asking stops at the first other answer: every question asked so far is one the compile itself
// would ask now, in that order (its callbacks' memos then answer it again).
bool AnswersHold(const KeptCompile &kept, const CompileOptions &options) {
	for (auto &question : kept.questions) {
		try {
			if (question.ask(options) != question.answer) {
				return false;
			}
		} catch (...) {
			return false;  // the compile asks it again, and meets what it throws itself
		}
	}
	return true;
}

bool SameWords(const std::shared_ptr<const std::set<std::string>> &a, const std::shared_ptr<const std::set<std::string>> &b) {
	return a == b || (a && b && *a == *b);
}

// The compile of `tree_text` under `options`, taken from the kept compiles when what it asked still gets the
// same answers (KeptCompile), else compiled afresh and kept with its questions. A caller whose transaction
// may hold rows, or whose catalog reads tables in place of others, compiles afresh and keeps nothing.
CompileResult CompileKept(DatabaseState &state, const CallerInfo &caller, const std::string &tree_text,
                          const CatalogSnapshot &catalog, const std::string &default_catalog,
                          const CompileOptions &options) {
	if (caller.uncommitted_rows || !caller.restricted_tables.empty()) {
		query_compiles.fetch_add(1, std::memory_order_relaxed);
		return CompileQuery(tree_text, catalog, options);
	}
	std::string key;
	key.reserve(tree_text.size() + 4);
	key += options.join_optimisation ? '1' : '0';
	key += options.no_asserted_key_elimination ? '1' : '0';
	key += options.windows_over_one_partition ? '1' : '0';
	key += options.sums_lose_range_over_outer_joins ? '1' : '0';
	key += tree_text;
	auto &store = state.kept_compiles;
	std::shared_ptr<const KeptCompile> found;
	{
		std::lock_guard<std::mutex> guard(store.lock);
		bool same = store.keyed && (&store.catalog.Data() == &catalog.Data() ||
		                            SameContent(store.catalog.Data(), catalog.Data()));
		if (!same) {
			store.Clear();
			store.keyed = true;
		}
		// The catalog's data as this compile has it: found the same by its address from now on.
		store.catalog = catalog;
		found = store.Find(key);
	}
	if (found && found->default_catalog == default_catalog && SameWords(found->keywords, options.keywords) &&
	    AnswersHold(*found, options)) {
		std::lock_guard<std::mutex> guard(store.lock);
		store.Used(key, found);
		return found->result;
	}
	auto kept = std::make_shared<KeptCompile>();
	kept->keywords = options.keywords;
	kept->default_catalog = default_catalog;
	auto &asked = kept->questions;
	CompileOptions noting = options;
	using KeyedTables = std::vector<CompileOptions::KeyedTable>;
	auto note = [&asked](std::function<std::string(const CompileOptions &)> ask, const CompileOptions &from) {
		std::string answer = ask(from);
		asked.push_back({std::move(ask), answer});
		return answer;
	};
	if (options.table_exists) {
		noting.table_exists = [&](const std::string &table) {
			return note([table](const CompileOptions &o) { return Truth(o.table_exists(table)); }, options) == "1";
		};
	}
	if (options.names_view) {
		noting.names_view = [&](const std::string &table) {
			return note([table](const CompileOptions &o) { return Truth(o.names_view(table)); }, options) == "1";
		};
	}
	if (options.vouched_text) {
		// Noted with the names the vouch gives: the same text vouched for again reads the same names.
		noting.vouched_text = [&](const std::string &sql, std::vector<std::string> &names) {
			auto ask = [sql](const CompileOptions &o) {
				std::vector<std::string> found;
				if (!o.vouched_text(sql, found)) {
					return std::string("0");
				}
				std::string answer = "1";
				for (auto &name : found) {
					answer += '\x1f' + name;
				}
				return answer;
			};
			std::string answer = note(ask, options);
			if (answer == "0") {
				return false;
			}
			for (size_t at = 1; at < answer.size();) {
				size_t end = answer.find('\x1f', at + 1);
				end = end == std::string::npos ? answer.size() : end;
				names.push_back(answer.substr(at + 1, end - at - 1));
				at = end;
			}
			return true;
		};
	}
	if (options.rows_may_repeat) {
		noting.rows_may_repeat = [&](const std::string &table, const std::vector<std::string> &columns) {
			return note([table, columns](const CompileOptions &o) { return Truth(o.rows_may_repeat(table, columns)); },
			            options) == "1";
		};
	}
	if (options.verify_foreign_key) {
		noting.verify_foreign_key = [&](const std::string &child_table, const std::string &child_column,
		                                const std::string &parent_table, const std::string &parent_column) {
			return note(
			           [=](const CompileOptions &o) {
				           return Truth(o.verify_foreign_key(child_table, child_column, parent_table, parent_column));
			           },
			           options) == "1";
		};
	}
	if (options.known_foreign_key) {
		noting.known_foreign_key = [&](const std::string &child_table, const std::string &child_column,
		                               const std::string &parent_table, const std::string &parent_column) {
			return note(
			           [=](const CompileOptions &o) {
				           return Truth(o.known_foreign_key(child_table, child_column, parent_table, parent_column));
			           },
			           options) == "1";
		};
	}
	if (options.verify_concept_reference) {
		noting.verify_concept_reference = [&](const std::string &child_table, const std::string &child_column,
		                                      const KeyedTables &parents, bool merged) {
			return note(
			           [=](const CompileOptions &o) {
				           return Truth(o.verify_concept_reference(child_table, child_column, parents, merged));
			           },
			           options) == "1";
		};
	}
	if (options.verify_disjoint_tables) {
		noting.verify_disjoint_tables = [&](const KeyedTables &tables) {
			return note([tables](const CompileOptions &o) { return Truth(o.verify_disjoint_tables(tables)); },
			            options) == "1";
		};
	}
	if (options.column_type) {
		noting.column_type = [&](const std::string &table, const std::string &column) {
			return note([table, column](const CompileOptions &o) { return o.column_type(table, column); }, options);
		};
	}
	if (options.lacks_identity_column) {
		noting.lacks_identity_column = [&](const std::string &table) {
			return note([table](const CompileOptions &o) { return Truth(o.lacks_identity_column(table)); }, options) ==
			       "1";
		};
	}
	if (options.first_column_name) {
		noting.first_column_name = [&](const std::string &statement) {
			return note([statement](const CompileOptions &o) { return o.first_column_name(statement); }, options);
		};
	}
	query_compiles.fetch_add(1, std::memory_order_relaxed);
	kept->result = CompileQuery(tree_text, catalog, noting);
	std::lock_guard<std::mutex> guard(store.lock);
	if (!store.keyed || &store.catalog.Data() != &catalog.Data()) {
		return kept->result;  // another compile found the catalog changed meanwhile
	}
	store.Keep(key, kept);
	return kept->result;
}

// What a compile asks of what its caller sees: the tables and views, the first column of a statement, and
// the texts vouched for as joining nothing outer.
void AskTheCaller(CompileOptions &options, DatabaseState &state, const CallerInfo &caller, SnapshotReader &reads,
                  const std::string &default_catalog) {
	SnapshotReader *raw_reads = &reads;
	options.first_column_name = [&state, raw_reads](const std::string &statement) {
		return state.FirstColumnName(*raw_reads, statement);
	};
	options.table_exists = [&caller, default_catalog](const std::string &table) {
		return CallerSeesTable(caller, default_catalog, table);
	};
	options.names_view = [&caller, default_catalog](const std::string &table) {
		return CallerSeesView(caller, default_catalog, table);
	};
	DatabaseState *raw_state = &state;
	if (options.sums_lose_range_over_outer_joins) {
		options.vouched_text = [raw_state](const std::string &sql, std::vector<std::string> &names) {
			return raw_state->vouched_texts.Vouched(sql, names);
		};
	}
}

// Whether a table's rows may repeat over some columns: asked once per table and columns in a compile (never
// for a bridge the package made with its key: its mapping says so), and kept for later compiles while the
// data version says the table did not move since `forgets` (a writer's DDL moves it; a write of rows only
// leaves a table that may repeat a row as it was, which is all a kept "may repeat" rests on). A caller whose
// transaction may hold its own tables asks afresh.
void AskRowRepeats(CompileOptions &options, DatabaseState &state, const CallerInfo &caller, SnapshotReader &reads,
                   uint64_t forgets) {
	SnapshotReader *raw_reads = &reads;
	auto repeats = std::make_shared<std::map<std::string, bool>>();
	bool keep_repeats = !caller.uncommitted_rows;
	options.rows_may_repeat = [&state, raw_reads, repeats, forgets, keep_repeats](const std::string &table,
	                                                                             const std::vector<std::string> &columns) {
		std::string query = RowsMayRepeatQuery(table, columns);
		auto found = repeats->find(query);
		if (found != repeats->end()) {
			return found->second;
		}
		auto probe = [&]() {
			auto rows = raw_reads->Query(query);
			return !rows.empty() && !rows[0].empty() && rows[0][0] && *rows[0][0] == "1";
		};
		bool verdict = false;
		try {
			verdict = keep_repeats ? state.RowsMayRepeat(table, columns, probe, forgets)
			                       : probe();
		} catch (const std::exception &) {
			verdict = false;  // cannot tell: read as stored
		}
		repeats->emplace(query, verdict);
		return verdict;
	};
}

// The key checks a compile asks (foreign keys, references to a concept's tables, disjoint tables), each
// verdict kept in the database's key checks while the data version says none of the tables it read moved
// since `forgets`.
void AskKeyChecks(CompileOptions &options, DatabaseState &state, SnapshotReader &reads, uint64_t forgets) {
	SnapshotReader *raw_reads = &reads;
	DatabaseState *raw_state = &state;
	// The tables and columns the key checks found, shared by the compile's checks while they read the snapshot
	// they were found on (a failed read ends it, and the next read begins another).
	struct Found {
		SnapshotLookups lookups;
		uint64_t snapshot = 0;
	};
	auto found_lookups = std::make_shared<Found>();
	found_lookups->lookups.definitions = &raw_state->column_lookups;
	// A check run with the lookups: they are kept for the next check when it ends on the snapshot it began on.
	auto with_lookups = [raw_reads, raw_state, found_lookups](const std::function<bool(SnapshotLookups *)> &check) {
		auto snapshot = raw_reads->Snapshot();
		if (snapshot == 0 || snapshot != found_lookups->snapshot) {
			found_lookups->lookups = SnapshotLookups();
			found_lookups->lookups.definitions = &raw_state->column_lookups;
		}
		auto *found = &found_lookups->lookups;
		try {
			bool verdict = check(found);
			found_lookups->snapshot = raw_reads->Snapshot();
			return verdict;
		} catch (...) {
			found_lookups->snapshot = raw_reads->Snapshot();
			throw;
		}
	};
	options.verify_foreign_key = [raw_state, raw_reads, forgets, with_lookups](const std::string &child_table,
	                                                             const std::string &child_column,
	                                                             const std::string &parent_table,
	                                                             const std::string &parent_column) {
		try {
			auto key = "fk " + KeyCheckKey(child_table, child_column, {{parent_table, parent_column, {}}});
			return raw_state->key_checks.Verdict(
			    key,
			    [&]() {
				    return with_lookups([&](SnapshotLookups *found) {
					    return ForeignKeyHolds(*raw_reads, child_table, child_column, parent_table, parent_column, found);
				    });
			    },
			    {child_table, parent_table}, forgets);
		} catch (const std::exception &) {
			return false;  // cannot verify: keep the join
		}
	};
	options.known_foreign_key = [raw_state](const std::string &child_table, const std::string &child_column,
	                                        const std::string &parent_table, const std::string &parent_column) {
		auto kept =
		    raw_state->key_checks.Known("fk " + KeyCheckKey(child_table, child_column, {{parent_table, parent_column, {}}}));
		return kept && *kept;
	};
	options.verify_concept_reference = [raw_state, raw_reads, forgets, with_lookups](
	                                       const std::string &child_table, const std::string &child_column,
	                                       const std::vector<CompileOptions::KeyedTable> &parents, bool merged) {
		std::vector<KeyedTable> tables;
		for (auto &parent : parents) {
			tables.push_back({parent.table, parent.key_column, parent.key_columns});
		}
		try {
			std::vector<std::string> read = {child_table};
			for (auto &table : tables) {
				read.push_back(table.table);
			}
			return raw_state->key_checks.Verdict(
			    std::string(merged ? "merged reference " : "reference ") + KeyCheckKey(child_table, child_column, tables),
			    [&]() {
				    return with_lookups([&](SnapshotLookups *found) {
					    return ConceptKeyReferenceHolds(*raw_reads, child_table, child_column, tables, merged, found);
				    });
			    },
			    read,
			    forgets);
		} catch (const std::exception &) {
			return false;  // cannot verify: keep the join
		}
	};
	options.verify_disjoint_tables = [raw_state, raw_reads, forgets,
	                                  with_lookups](const std::vector<CompileOptions::KeyedTable> &keyed) {
		std::vector<KeyedTable> tables;
		std::vector<std::string> read;
		for (auto &table : keyed) {
			tables.push_back({table.table, table.key_column, table.key_columns});
			read.push_back(table.table);
		}
		try {
			return raw_state->key_checks.Verdict(
			    "disjoint " + KeyCheckKey(std::string(), std::string(), tables),
			    [&]() {
				    return with_lookups([&](SnapshotLookups *found) { return ConceptTablesDisjoint(*raw_reads, tables, found); });
			    },
			    read, forgets);
		} catch (const std::exception &) {
			return false;  // cannot verify: merge the rows
		}
	};
}

// What a compile asks of a table's columns: a column's type, and whether a concept identified by several
// fields had its table adopted without the "id" column the package generates (kept per table while the data
// version says the table did not move since `forgets`: a writer's DDL moves it; a caller whose transaction
// may hold its own tables asks afresh). The table is named as the compiled SQL names it; one the probe cannot
// see keeps the column read.
void AskColumns(CompileOptions &options, DatabaseState &state, const CallerInfo &caller, SnapshotReader &reads,
                uint64_t forgets) {
	SnapshotReader *raw_reads = &reads;
	DatabaseState *raw_state = &state;
	options.column_type = [raw_reads](const std::string &table, const std::string &column) -> std::string {
		try {
			auto rows = raw_reads->Query(
			    "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(" + sql::Literal(table) +
			    ") AND lower(column_name) = lower(" + sql::Literal(column) +
			    ") ORDER BY (database_name = current_database()) DESC, (schema_name = current_schema()) DESC LIMIT 1");
			return rows.empty() || !rows[0][0] ? std::string() : *rows[0][0];
		} catch (const std::exception &) {
			return std::string();
		}
	};
	bool keep_probe = !caller.uncommitted_rows;
	options.lacks_identity_column = [raw_state, raw_reads, forgets, keep_probe](const std::string &table) {
		auto probe = [&]() {
			auto rows = raw_reads->Query("SELECT count(*) FILTER (WHERE lower(name) = 'id'), count(*) FROM pragma_table_info(" +
			                             sql::Literal(sql::Ident(table)) + ")");
			return !rows.empty() && rows[0][0] && rows[0][1] && *rows[0][0] == "0" && *rows[0][1] != "0";
		};
		try {
			if (!keep_probe) {
				return probe();
			}
			return raw_state->key_checks.Verdict("no id column " + table, probe, {table}, forgets);
		} catch (const std::exception &) {
			return false;
		}
	};
}

// The places of `result`'s graph stamps (CompileResult::graph_stamps) in characters (UTF-8 code points), as a
// caller that counts characters indexes the text: comma-separated, in order; empty for a statement of no graph
// call.
std::string GraphStampPlaces(const CompileResult &result) {
	std::string out;
	size_t bytes = 0, characters = 0;
	for (size_t place : result.graph_stamps) {
		for (; bytes < place && bytes < result.sql.size(); bytes++) {
			characters += (static_cast<unsigned char>(result.sql[bytes]) & 0xC0) != 0x80;
		}
		out += (out.empty() ? "" : ",") + std::to_string(characters);
	}
	return out;
}

CompileResult CompileNoting(DatabaseState &state, const CallerInfo &caller, const std::string &tree_text) {
	CompileOptions options;
	options.join_optimisation = caller.join_optimisation;
	// A query's top-level negation over one table is written as an anti join of the table, one of the join
	// rewrites enable_sovra_join turns off: DuckDB plans the NOT EXISTS as a mark join on IS NOT DISTINCT FROM
	// with a filter over it, measurably slower (bench/bench_anti_joins.py).
	options.anti_joins = caller.join_optimisation;
	options.windows_over_one_partition = WindowsOverOnePartition();
	options.sums_lose_range_over_outer_joins = SumsLoseRangeOverOuterJoins();
	// The key checks read committed rows (the extension's own connection): a caller whose transaction may
	// hold others rests on none of them.
	options.no_asserted_key_elimination = caller.no_asserted_key_elimination || caller.uncommitted_rows;
	// Everything the compile reads on the extension's connection (the default catalog's name, key checks,
	// column types) is read from one snapshot, in one transaction taken at the first read and ended when the
	// compile is (one number, noted among the connection's). A verdict is kept only when the data version
	// moved for none of the tables it read since the compile began, before that snapshot did.
	uint64_t forgets = state.data_version.Mark();
	SnapshotReader reads(state.internal);
	std::string default_catalog = state.DefaultCatalog(reads);
	options.keywords = state.Keywords(reads);
	AskTheCaller(options, state, caller, reads, default_catalog);
	AskRowRepeats(options, state, caller, reads, forgets);
	AskKeyChecks(options, state, reads, forgets);
	AskColumns(options, state, caller, reads, forgets);
	CompileResult result;
	try {
		result = CompileKept(state, caller, tree_text, CallerCatalog(state, caller), default_catalog, options);
	} catch (...) {
		reads.End();
		state.RecordCompile(caller.connection_id, false, false);
		throw;
	}
	reads.End();
	state.RecordCompile(caller.connection_id, result.contradiction, result.rests_on_asserted_key,
	                    GraphStampPlaces(result));
	// A name holding the byte the kept compiles' notes part names with is not vouched for.
	if (result.joins_nothing_outer && !caller.uncommitted_rows && caller.restricted_tables.empty() &&
	    std::none_of(result.joins_nothing_outer->begin(), result.joins_nothing_outer->end(),
	                 [](const std::string &name) { return name.find('\x1f') != std::string::npos; })) {
		state.vouched_texts.Vouch(result.sql, *result.joins_nothing_outer);
	}
	return result;
}

void CompileFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto cell = reader.Text(0, row);
			if (!cell.valid) {
				SetNull(output, row);
				continue;
			}
			SetText(output, row, CompileNoting(*state, caller, cell.value).sql);
		}
	});
}

// The characters (UTF-8 code points) of the `length` bytes of `text` from `from`.
size_t Characters(const std::string &text, size_t from, size_t length) {
	size_t count = 0;
	for (size_t at = from; at < from + length && at < text.size(); at++) {
		count += (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
	}
	return count;
}

// sovra_compile_ast_noted(tree, forget_key_checks): the compiled SQL behind two flag characters,
// '1' or '0' each: whether the compile proved the query contradictory, and whether it rested on an
// asserted key (a join removed because the rows let it). A statement that reads one graph call's whole
// answer row for row (CompileResult::graph_answer_call_at) has between the flags and the SQL
// "\x1f<call>,<tail>\x1f", in characters: where its " FROM sovra_graph_algorithm(" starts and how long
// the text after the call's arguments is. A statement of graph calls has after that "\x1d<places>\x1d": where its
// calls read the stamp their caller states, in characters, comma-separated (GraphStampPlaces). With
// forget_key_checks true the database's data version moves
// first, as sovra_forget_key_checks moves it (no kept key verdict holds past it): a caller whose rows may
// have changed since the last compile says so and compiles in one statement.
//
// sovra_compile_ast_noted(tree, forget_key_checks, catalog_changes): the same behind the catalog's count
// of changes (sovra_catalog_changes()) and '\x1e', read before the compile. When catalog_changes is given
// and the count is another, nothing is compiled and nothing follows the '\x1e': someone registered into
// (or cleared) the catalog since the caller last knew it, and the caller registers again first.
void CompileNotedFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		auto &caller = CallerOf(info);
		ChunkReader reader(input);
		auto forget = duckdb_data_chunk_get_vector(input, 1);
		auto forget_values = static_cast<bool *>(duckdb_vector_get_data(forget));
		bool counted = duckdb_data_chunk_get_column_count(input) > 2;
		duckdb_vector expected = counted ? duckdb_data_chunk_get_vector(input, 2) : nullptr;
		auto expected_values = counted ? static_cast<int64_t *>(duckdb_vector_get_data(expected)) : nullptr;
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto cell = reader.Text(0, row);
			if (!cell.valid) {
				SetNull(output, row);
				continue;
			}
			std::string noted;
			if (counted) {
				auto changes = state->catalog.Version();
				noted = std::to_string(changes) + '\x1e';
				if (IsValidRow(expected, row) && static_cast<uint64_t>(expected_values[row]) != changes) {
					SetText(output, row, noted);
					continue;
				}
			}
			if (IsValidRow(forget, row) && forget_values[row]) {
				state->data_version.Moved();
			}
			auto result = CompileNoting(*state, caller, cell.value);
			noted.reserve(noted.size() + result.sql.size() + 2);
			noted += result.contradiction ? '1' : '0';
			noted += result.rests_on_asserted_key ? '1' : '0';
			if (result.graph_answer_call_at) {
				noted += '\x1f' + std::to_string(Characters(result.sql, 0, result.graph_answer_call_at)) + ',' +
				         std::to_string(Characters(result.sql, result.sql.size() - result.graph_answer_tail,
				                                   result.graph_answer_tail)) +
				         '\x1f';
			}
			if (!result.graph_stamps.empty()) {
				noted += '\x1d' + GraphStampPlaces(result) + '\x1d';
			}
			noted += result.sql;
			SetText(output, row, noted);
		}
	});
}

// sovra_query_compiles(): how many queries' trees this process compiled afresh so far, the kept compiles
// taken aside (CompileKept); the cost of a call in compiles is the difference of two readings around it.
void QueryCompilesFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto count = static_cast<int64_t>(query_compiles.load(std::memory_order_relaxed));
		idx_t size = duckdb_data_chunk_get_size(input);
		auto data = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < size; row++) {
			data[row] = count;
		}
	});
}

// What the calling connection's last compile noted (CompileState), written into every row by `write`.
template <class Write>
void WriteLastCompile(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output, Write write) {
	RunGuarded(info, [&]() {
		auto last = StateOf(info)->CompileStateOf(CallerOf(info).connection_id);
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			write(output, row, last);
		}
	});
}

void LastCompileWasContradictionFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	WriteLastCompile(info, input, output, [](duckdb_vector out, idx_t row, const CompileState &last) {
		SetBool(out, row, last.last_was_contradiction);
	});
}

// sovra_last_compile_graph_stamps(): where the text of the calling connection's last compile reads the stamps
// of its graph calls, in characters, comma-separated (empty for a text of no graph call).
void LastCompileGraphStampsFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	WriteLastCompile(info, input, output, [](duckdb_vector out, idx_t row, const CompileState &last) {
		SetText(out, row, last.last_graph_stamps);
	});
}

void AssertedKeyCompileCountFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto count = StateOf(info)->CompileStateOf(CallerOf(info).connection_id).asserted_key_compiles;
		idx_t size = duckdb_data_chunk_get_size(input);
		auto data = static_cast<int64_t *>(duckdb_vector_get_data(output));
		for (idx_t row = 0; row < size; row++) {
			data[row] = count;
		}
	});
}

// Moves the database's data version (any table may have changed), so that no verdict kept before holds:
// the package calls it before a compile or an evaluation once any statement, of anyone, may have changed
// rows since the last call.
void ForgetKeyChecksFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		StateOf(info)->data_version.Moved();
		idx_t size = duckdb_data_chunk_get_size(input);
		for (idx_t row = 0; row < size; row++) {
			SetBool(output, row, true);
		}
	});
}

// sovra_tables_moved(names): moves the database's data version for the tables named alone (plain
// lower-case names joined by commas), so that what was found of other tables still holds; a name of
// another form, or none, moves every table as sovra_forget_key_checks() does. The package calls it in
// place of that when its own statements, whose tables it knows, are all that may have changed rows.
// A name followed by @N says the table moved only by the write sovra_graph_write_begins answered N for,
// announced since with its rows: when that announcement is the table's last move, it is not moved again.
void TablesMovedFn(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	RunGuarded(info, [&]() {
		auto state = StateOf(info);
		ChunkReader reader(input);
		for (idx_t row = 0; row < reader.Size(); row++) {
			auto cell = reader.Text(0, row);
			std::string names = cell.valid ? std::string(cell.value) : std::string();
			state->TellTablesMoved(cell.valid ? &names : nullptr);
			SetBool(output, row, true);
		}
	});
}

void PseudoTableScan(duckdb_replacement_scan_info info, const char *table_name, void *data) {
	size_t prefix_length = sizeof(kPseudoTablePrefix) - 1;
	if (std::strncmp(table_name, kPseudoTablePrefix, prefix_length) != 0) {
		return;
	}
	std::string tree_text(table_name + prefix_length);
	std::string sql = "SELECT * FROM query(sovra_compile_query_sql(" + sql::Literal(tree_text) + "))";
	duckdb_replacement_scan_set_function_name(info, "query");
	duckdb_value parameter = duckdb_create_varchar_length(sql.data(), sql.size());
	duckdb_replacement_scan_add_parameter(info, parameter);
	duckdb_destroy_value(&parameter);
}

} // namespace

void RegisterQueryFunctions(duckdb_connection connection, duckdb_database database,
                            const std::shared_ptr<DatabaseState> &state) {
	const ScalarDefinition definitions[] = {
	    {"sovra_compile_ast", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, CompileFn, true, BindCaller},
	    // Folded at bind time when its argument is constant (the pseudo-table road).
	    {"sovra_compile_query_sql", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_VARCHAR, CompileFn, false, BindCaller},
	    {"sovra_last_compile_was_contradiction", {}, DUCKDB_TYPE_BOOLEAN, LastCompileWasContradictionFn, true,
	     BindCaller},
	    {"sovra_last_compile_graph_stamps", {}, DUCKDB_TYPE_VARCHAR, LastCompileGraphStampsFn, true, BindCaller},
	    {"sovra_asserted_key_compile_count", {}, DUCKDB_TYPE_BIGINT, AssertedKeyCompileCountFn, true, BindCaller},
	    {"sovra_query_compiles", {}, DUCKDB_TYPE_BIGINT, QueryCompilesFn, true, BindCaller},
	    {"sovra_forget_key_checks", {}, DUCKDB_TYPE_BOOLEAN, ForgetKeyChecksFn, true, BindCaller},
	    {"sovra_tables_moved", {DUCKDB_TYPE_VARCHAR}, DUCKDB_TYPE_BOOLEAN, TablesMovedFn, true, BindCaller},
	};
	for (auto &definition : definitions) {
		RegisterScalar(connection, state, definition);
	}
	duckdb_logical_type text = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_logical_type boolean = duckdb_create_logical_type(DUCKDB_TYPE_BOOLEAN);
	duckdb_logical_type count = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
	RegisterSet(connection, "sovra_compile_ast_noted",
	            {MakeScalar(state, "sovra_compile_ast_noted", {text, boolean}, text, CompileNotedFn, true),
	             MakeScalar(state, "sovra_compile_ast_noted", {text, boolean, count}, text, CompileNotedFn, true)});
	duckdb_destroy_logical_type(&count);
	duckdb_destroy_logical_type(&boolean);
	duckdb_destroy_logical_type(&text);
	duckdb_add_replacement_scan(database, PseudoTableScan, nullptr, nullptr);
}

} // namespace sovra
