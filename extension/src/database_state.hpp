// Everything the extension keeps for one database instance.
//
// Lifetime contract of the internal connection (it holds its database alive):
// the extension opens it while loading and closes it as soon as it is the last
// connection of its database -- a background watcher checks every 200 ms, and
// `SELECT sovra_release()` closes it at once when only the caller's connection
// and the internal one remain (returns true then). Callers that close their last
// connection and may reopen the same database file right away should run
// `SELECT sovra_release()` first. After the close, functions that need SQL
// (sovra_register_fk) raise an error saying so; catalog functions keep working.
#pragma once

#include "capi.hpp"
#include "catalog.hpp"
#include "compiler.hpp"
#include "fivm.hpp"
#include "fk_check.hpp"
#include "graph_caches.hpp"
#include "internal_connection.hpp"
#include "onnx_sessions.hpp"
#include "rule_engine.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace sovra {

// The extension's own connection to its database (see internal_connection.hpp, which both extensions
// share); sees committed data only. Adds the reads the core and the function families make.
class InternalConnection : public sovra_shared::InternalConnection, public SqlRunner {
public:
	explicit InternalConnection(duckdb_connection connection);

	std::vector<Row> Query(const std::string &sql) override;
	bool ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) override;
	bool AppendRows(const std::string &table, const std::string &kinds, const Columns &columns) override;
	bool AppendToTable(const std::string &table, const std::string &kinds, const Columns &columns) override;
	// Runs a query whose columns are all VARCHAR and hands each row's cells to `row`, chunk by chunk.
	void ScanText(const std::string &sql, const std::function<void(const std::vector<TextCell> &)> &row);
	// Runs a text that must be exactly one SELECT statement (texts that arrive as function arguments);
	// anything else is refused with an error naming `function_name`.
	std::vector<Row> QuerySelect(const std::string &sql, const std::string &function_name);
	// The same check; hands every result chunk to `consume` instead of converting rows to text.
	// `describe`, when given, sees the result before its first chunk (its column types, also when it has no rows).
	void QuerySelectChunks(const std::string &sql, const std::string &function_name,
	                       const std::function<void(duckdb_data_chunk)> &consume,
	                       const std::function<void(duckdb_result &)> &describe = nullptr);
	// QuerySelectChunks inside a transaction of its own that asks its number first and ends with ROLLBACK:
	// it takes exactly that one number, which is noted among Taken(), so a reader of the transaction counter
	// can tell it from another writer's (the package's probes count it as the watchers' numbers).
	void ReadSelectChunks(const std::string &sql, const std::string &function_name,
	                      const std::function<void(duckdb_data_chunk)> &consume);
	// ReadSelectChunks of a SELECT of `width` columns with parameters ($1, $2, ...: `parameters` in turn,
	// each a text or NULL for none), kept prepared under its text between calls (the few texts used last):
	// a statement read again and again with other values is planned once. The statement asks its number
	// itself, in a column after its own: `consume` gets chunks of `width` + 1 columns, where that column is
	// NULL on every row of the statement's and one row more, the head, carries the number (every other
	// column NULL there), which the consumer skips. From DuckDB 2 on it is one statement in autocommit.
	void ReadPreparedChunks(const std::string &sql, size_t width,
	                        const std::vector<std::optional<std::string>> &parameters, const std::string &function_name,
	                        const std::function<void(duckdb_data_chunk)> &consume);
	// QuerySelect in such a transaction.
	std::vector<Row> ReadSelect(const std::string &sql, const std::string &function_name);
	// Query in such a transaction: for reads only (what it wrote is rolled back).
	std::vector<Row> QueryAlone(const std::string &sql) override;
	// Runs `read` with a runner whose statements all run in one such transaction: several reads of one
	// snapshot that take one number between them.
	void ReadAloneWith(const std::function<void(SqlRunner &)> &read, const std::string &function_name);
	// A transaction that writes (the rules' evaluation): BEGIN, then its number asked in the same hold of
	// the connection (-1 when it cannot be asked); while it is open the idle watcher's counts record no
	// number (see MarkOwnTransaction). The caller ends it with EndTransaction.
	int64_t BeginTransaction() override;
	void EndTransaction(bool commit) override;
	// Asks the counter's number now (a read of its own, noted among Taken()): a number between `number` and it
	// that is neither the watchers' nor the connection's own is another connection's transaction.
	bool OthersTransactedSince(int64_t number) override;
	~InternalConnection() override;

protected:
	void Closing() override;

private:
	// ReadPreparedChunks' statements by text; used and changed with the connection held only.
	std::map<std::string, duckdb_prepared_statement> prepared_;
	void ForgetPrepared();
	// Runs `read` on the connection inside a transaction of its own that asks its number first and ends
	// with ROLLBACK, and notes that number among Taken().
	void ReadAlone(const std::function<void(duckdb_connection)> &read, const std::string &function_name);
	// Appends to `table` of `catalog`.`schema` (NULL: the defaults).
	bool Append(const char *catalog, const char *schema, const std::string &table, const std::string &kinds,
	            const Columns &columns);
};

// The connection's reads of one snapshot, as a SqlRunner, for a caller that reads several times (what a
// compile reads on the connection: its key checks and column types). The first read begins a transaction
// of the connection's own that asks its number; every later read runs in it, the connection held by the
// calling thread meanwhile; End() (or the destructor) ends it with ROLLBACK and notes its one number among
// the connection's Taken(), so a reader of the transaction counter tells it from another writer's. A read
// that fails ends the transaction (DuckDB refuses the rest of a failed one) and the next read begins
// another. Within one transaction a query asked again answers the rows it answered first (kept, unless
// `keep_answers` is false: a reader of large results that asks each query once). `caller`, when given, is
// named by the errors of the connection's hold and of the transaction's start.
class SnapshotReader : public SqlRunner {
public:
	explicit SnapshotReader(InternalConnection &connection, bool keep_answers = true, std::string caller = {})
	    : connection_(connection), keep_answers_(keep_answers), caller_(std::move(caller)) {
	}
	~SnapshotReader() override;
	SnapshotReader(const SnapshotReader &) = delete;
	SnapshotReader &operator=(const SnapshotReader &) = delete;

	std::vector<Row> Query(const std::string &sql) override;
	bool ReadColumns(const std::string &sql, const std::string &kinds, Columns &out) override;
	// InternalConnection::QuerySelectChunks' check of `sql` and hand-over of its result chunk by chunk,
	// read in the transaction; a refusal or failure names `function_name`. Only the statement's own
	// failure ends the transaction: what `describe` or `consume` throws leaves it open for the next read.
	void SelectChunks(const std::string &sql, const std::string &function_name,
	                  const std::function<void(duckdb_data_chunk)> &consume,
	                  const std::function<void(duckdb_result &)> &describe = nullptr);
	// Ends the transaction, when one is open.
	void End();
	// Which snapshot the reads run on: a number of the open transaction's own, never 0 and never given to
	// another transaction of this reader; 0 while none is open. What was found on one snapshot holds for
	// the next read only while this answers the same.
	uint64_t Snapshot() const {
		return held_ ? begun_ : 0;
	}

private:
	// The held connection inside the transaction, begun when none is open.
	duckdb_connection Begun();
	// Runs `read` inside the transaction; ends it when `read` throws.
	void Read(const std::function<void(duckdb_connection)> &read);

	InternalConnection &connection_;
	bool keep_answers_;
	std::string caller_;
	std::unique_ptr<sovra_shared::InternalConnection::Held> held_;
	bool numbered_ = false;
	int64_t number_ = 0;
	uint64_t begun_ = 0;  // transactions begun so far
	std::map<std::string, std::vector<Row>> answered_;
};

struct CompileState {
	bool last_was_contradiction = false;
	int64_t asserted_key_compiles = 0;
	// The places of the last compile's graph stamps, in characters, comma-separated (GraphStampPlaces).
	std::string last_graph_stamps;
};

// One question a query's compile asked of the database through its options' callbacks, with the answer it
// got (a truth as "1" or "0", a name or a type as it was given): `ask` puts the same question to another
// compile's options.
struct KeptCompileQuestion {
	std::function<std::string(const CompileOptions &)> ask;
	std::string answer;
};

// A query's compile kept with the questions it asked, in the order asked: taken again for the same tree,
// catalog, words and switches only once every question, asked again in that order, gets the same answer.
// The compile would then ask nothing else and give the same text.
struct KeptCompile {
	std::shared_ptr<const std::set<std::string>> keywords;
	std::string default_catalog;
	std::vector<KeptCompileQuestion> questions;
	CompileResult result;
};

// The queries' compiles kept for one catalog's content: a catalog of other content drops them all. Past
// kMaxKept the compile used longest ago is dropped. The methods are called with `lock` held.
class KeptCompiles {
public:
	static constexpr size_t kMaxKept = 256;
	std::mutex lock;
	bool keyed = false;
	CatalogSnapshot catalog;

	// The compile kept under `key`, or null.
	std::shared_ptr<const KeptCompile> Find(const std::string &key) const {
		auto at = compiles_.find(key);
		return at == compiles_.end() ? nullptr : at->second.compile;
	}
	// The compile kept under `key` used now, when it is still `compile`.
	void Used(const std::string &key, const std::shared_ptr<const KeptCompile> &compile) {
		auto at = compiles_.find(key);
		if (at != compiles_.end() && at->second.compile == compile) {
			order_.splice(order_.end(), order_, at->second.place);
		}
	}
	// `compile` kept under `key` as used now (in place of one kept there before); past kMaxKept, the compile
	// used longest ago dropped.
	void Keep(const std::string &key, std::shared_ptr<const KeptCompile> compile) {
		auto at = compiles_.find(key);
		if (at != compiles_.end()) {
			at->second.compile = std::move(compile);
			order_.splice(order_.end(), order_, at->second.place);
			return;
		}
		at = compiles_.emplace(key, Entry {std::move(compile), order_.end()}).first;
		at->second.place = order_.insert(order_.end(), &at->first);
		if (compiles_.size() > kMaxKept) {
			compiles_.erase(compiles_.find(*order_.front()));
			order_.pop_front();
		}
	}
	void Clear() {
		compiles_.clear();
		order_.clear();
	}

private:
	// The keys by their last use, the longest ago first (each the key the map holds: its nodes stay put).
	using Order = std::list<const std::string *>;
	struct Entry {
		std::shared_ptr<const KeptCompile> compile;
		Order::iterator place;  // in order_
	};
	std::unordered_map<std::string, Entry> compiles_;
	Order order_;
};

// The texts of statements this database's query compiles wrote and found to join nothing outer, each with the
// names it reads (CompileResult::joins_nothing_outer), the latest kMaxKept of them: a statement that reads one
// as a common table expression given as SQL text asks it here (CompileOptions::vouched_text). What a text joins
// is in the text itself, so a vouch holds for as long as it is kept; whether a name it reads is a view is asked
// again at each read.
class VouchedTexts {
public:
	static constexpr size_t kMaxKept = 256;
	void Vouch(const std::string &sql, const std::vector<std::string> &names) {
		std::lock_guard<std::mutex> guard(lock_);
		auto at = texts_.find(sql);
		if (at != texts_.end()) {
			return;
		}
		texts_.emplace(sql, names);
		order_.push_back(sql);
		if (order_.size() > kMaxKept) {
			texts_.erase(order_.front());
			order_.pop_front();
		}
	}
	bool Vouched(const std::string &sql, std::vector<std::string> &names) const {
		std::lock_guard<std::mutex> guard(lock_);
		auto at = texts_.find(sql);
		if (at == texts_.end()) {
			return false;
		}
		names = at->second;
		return true;
	}

private:
	mutable std::mutex lock_;
	std::unordered_map<std::string, std::vector<std::string>> texts_;
	std::deque<std::string> order_;
};

class DatabaseState {
public:
	explicit DatabaseState(duckdb_connection internal_connection);

	// This state's number in the process (sovra_catalog_id()): one per database instance that loaded the
	// extension, never given to another, so a caller holding two connections can tell whether they share
	// one catalog.
	const int64_t id;
	Catalog catalog;
	RuleCatalog rules;
	// Serialises rule evaluations of this database (they share working tables).
	std::mutex rule_evaluation;
	// What the last successful evaluation each connection ran left in the tables the rules' heads write
	// (table, "count:sum"; see EvaluationOptions::written_contents), under rule_evaluation.
	std::map<idx_t, std::vector<std::pair<std::string, std::string>>> rule_written_contents;
	// The transaction number of that evaluation (see EvaluationOptions::transaction_number), when known,
	// under rule_evaluation.
	std::map<idx_t, int64_t> rule_evaluation_numbers;
	// The rows that evaluation only added to head tables, where it hands them back (see
	// EvaluationOptions::rows_added), under rule_evaluation.
	std::map<idx_t, std::vector<RowsAdded>> rule_rows_added;
	// What the last rule call (a registration or an evaluation) each connection made was refused over, when
	// its refusal has a subject (see RefusalSubject; sovra_datalog_refusal()), under rule_refusal_lock.
	std::map<idx_t, RefusalSubject> rule_refusals;
	std::mutex rule_refusal_lock;
	// The pair rounds the last evaluation kept (see EvaluationOptions::kept_pair_rounds), under
	// rule_evaluation.
	KeptPairRoundsStore kept_pair_rounds;
	// The head tables' columns the evaluations described (see EvaluationOptions::kept_table_shapes), under
	// rule_evaluation.
	KeptTableShapes kept_table_shapes;
	// Whether value-keyed heads' keys are guarded by their tables (see EvaluationOptions::kept_key_guards),
	// under rule_evaluation.
	std::map<std::string, bool> kept_key_guards;
	// Whether the database says which columns are generated (see EvaluationOptions::generated_columns_listed),
	// under rule_evaluation.
	std::optional<bool> generated_columns_listed;
	// The verdicts of the rules' head value checks kept between evaluations (see HeadValueVerdicts), under
	// rule_evaluation.
	HeadValueVerdicts head_value_verdicts;
	// The rules' bodies the evaluations compiled (see EvaluationOptions::compiled_bodies), under
	// rule_evaluation.
	CompiledBodies compiled_bodies;
	// The pair rounds' memory budget the last evaluation read (see EvaluationOptions::pair_budget), under
	// rule_evaluation.
	PairBudgetMemo pair_budget;
	// The queries' compiles kept while what they asked stands (see KeptCompile), under its own lock.
	KeptCompiles kept_compiles;
	// The query compiles' texts that join nothing outer (see VouchedTexts).
	VouchedTexts vouched_texts;
	// Incremental views: kept across sovra_clear_catalog(), with their rows.
	fivm::ViewRegistry views;
	InternalConnection internal;
	// Name of the database's default catalog (current_database() on the internal connection, read at the
	// first call that needs it); empty when it cannot be read (the internal connection is closed).
	std::string DefaultCatalog();
	// The same, read with `reads` when it is not known yet.
	std::string DefaultCatalog(SqlRunner &reads);
	// The default catalog from now on (sovra_use_database: the caller made another database the default).
	void SetDefaultCatalog(const std::string &name);
	// The words DuckDB quotes when it prints a name (duckdb_keywords(), in lower case), read with `reads` at
	// the process's first compile that asks; null when they cannot be read (asked again next time).
	std::shared_ptr<const std::set<std::string>> Keywords(SqlRunner &reads);
	// The name DuckDB gives the first column of `statement` (a SELECT of no table that answers no rows,
	// CompileOptions::first_column_name), run with `reads`; "" when it cannot be run. How DuckDB names an
	// item is the library's, not a database's: kept for the process.
	std::string FirstColumnName(SnapshotReader &reads, const std::string &statement);
	// What every verdict kept below rests on (data_version.hpp): moved by sovra_forget_key_checks() and
	// sovra_compile_ast_noted(tree, true) for any writer's change, and by the rules' evaluation for its own.
	DataVersion data_version;
	// The data version after the last sovra_tables_moved(names): the caller's word that the tables it
	// named are all that moved since its word before. What the rules kept is taken as current without
	// reading it only on a word given after it was kept (a caller that writes and evaluates by hand
	// gives none, and the kept tables are read again).
	std::atomic<uint64_t> tables_named_at {0};
	// The caller's word of what moved since its word before (sovra_tables_moved(names)): plain lower-case
	// names joined by commas move those tables alone, a name followed by @N one whose last move was the
	// write sovra_graph_write_begins answered N for, announced since with its rows (not moved again); a
	// name of another form, an empty text or none (null) moves every table.
	void TellTablesMoved(const std::string *names);
	// Verdicts of the query road's and the rules' key checks, each holding while the data version says
	// none of the tables it read moved.
	KeyCheckMemo key_checks {data_version};
	// Whether `table` may hold a row twice over `columns` (CompileOptions::rows_may_repeat): check()'s answer
	// (RowsMayRepeatQuery's), kept in key_checks for the query road and the rules alike while the table did
	// not move (a "may repeat" also over a move that names it: a write of rows leaves it so). `since`: the
	// mark taken before check()'s snapshot began.
	bool RowsMayRepeat(const std::string &table, const std::vector<std::string> &columns,
	                   const std::function<bool()> &check, std::optional<uint64_t> since);
	// The parent columns' integer keys the rules' evaluations read, while their tables stand.
	KeptColumnKeys kept_column_keys {data_version};
	// The column look-ups of the key checks, kept by their tables' definitions (see ColumnLookupMemo).
	ColumnLookupMemo column_lookups;
	graph::GraphCache graphs;
	graph::GraphJournal journal;
	// The ONNX Runtime sessions the inference functions opened, for their later calls over the same files.
	onnx::SessionCache onnx_sessions;

	void RecordCompile(idx_t connection_id, bool contradiction, bool rests_on_asserted_key,
	                   const std::string &graph_stamps = std::string());
	CompileState CompileStateOf(idx_t connection_id) const;

private:
	std::string DefaultCatalogRead(const std::function<std::vector<SqlRunner::Row>(const std::string &)> &read);
	std::mutex default_catalog_mutex_;
	std::optional<std::string> default_catalog_;
	mutable std::mutex compile_mutex_;
	std::map<idx_t, CompileState> compile_states_;
};

// Hands the state to the process-wide watcher that closes idle internal connections.
void WatchDatabase(const std::shared_ptr<DatabaseState> &state);

} // namespace sovra
