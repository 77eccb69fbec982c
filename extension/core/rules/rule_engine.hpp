// The rule engine: the per-database rule catalog, the dependency analysis of
// the registered rules (relations read and written, strongly connected
// components, stratification) and their evaluation to a fixpoint over a SQL
// runner, with the derived rows written back into the heads' storage.
//
// DuckDB-free: the registration layer hands in the catalog snapshot and a
// runner over the extension's own connection.
#pragma once

#include "catalog.hpp"
#include "compiler.hpp"
#include "fk_check.hpp"
#include "rule_text.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sovra {

// The storage a rule reads or writes: a concept's rows (its table), one column of a table (a property, or
// a relationship held in a key column), or a bridge table (two paths reaching one bridge share it).
// Names are lower case; keys order by kind, then name.
struct RelationKey {
	enum class Kind { COLUMN, ENTITY, TABLE };
	Kind kind = Kind::COLUMN;
	std::string name;  // COLUMN: "<table>.<column>"; ENTITY, TABLE: the table

	static RelationKey Column(const std::string &table, const std::string &column);
	static RelationKey Entity(const std::string &table);
	static RelationKey Table(const std::string &table);

	bool IsEntity() const {
		return kind == Kind::ENTITY;
	}
	// One text per key ("C:<table>.<column>", "E:<table>", "T:<table>"), for printing.
	std::string Text() const {
		return std::string(1, "CET"[static_cast<int>(kind)]) + ":" + name;
	}
	bool operator==(const RelationKey &other) const {
		return kind == other.kind && name == other.name;
	}
	bool operator!=(const RelationKey &other) const {
		return !(*this == other);
	}
	bool operator<(const RelationKey &other) const {
		return kind != other.kind ? kind < other.kind : name < other.name;
	}
};

struct RelationKeyHash {
	size_t operator()(const RelationKey &key) const {
		return std::hash<std::string>()(key.name) * 3 + static_cast<size_t>(key.kind);
	}
};

struct RuleAnalysis;

struct RegisteredRule {
	std::string name; // catalog key
	std::shared_ptr<const RuleText> text;
	// The rule as its last analysis in the catalog found it, with the catalog it was found against (see
	// rule_eval.hpp): an analysis of the rule against that same catalog takes it instead of binding the body
	// again. None: not analysed yet.
	std::shared_ptr<const RuleAnalysis> analysis;
};

// One relation a rule reads or writes. `key` identifies the storage (two paths
// reaching one bridge table share it); `path` is the logical path
// "Concept.member" (or "Concept" for entity rows) through the variable's concept.
struct RelationUse {
	RelationKey key;
	std::string path;
	bool negated = false;    // read under a negation
	bool aggregated = false; // read inside an aggregate
};

struct RuleDependencies {
	std::string rule_name;
	std::vector<RelationUse> writes; // one per consequence, in order
	std::vector<RelationUse> reads;  // distinct by (key, path, negated, aggregated)
};

// The rule bodies the binder bound in this process so far (a registration, an evaluation, a plan or a
// listing of the rules that analysed a rule against a catalog its last analysis was not made under).
uint64_t RuleBodyBinds();
// How many rule bodies the evaluations compiled in this process so far (a body an evaluation took as an
// earlier one compiled it is not counted; see CompiledBodies).
uint64_t RuleBodyCompiles();

// Reads and writes of one rule against the catalog. Throws RuleError naming
// `function_name` for a head that names no registered relation.
RuleDependencies AnalyseRule(const RegisteredRule &rule, const CatalogSnapshot &catalog,
                             const std::string &function_name);

// A table the heads of rules write: `rows_kept` when its rows are a concept's (the rules write columns of
// them, or add entities) rather than the rules' alone (a bridge the rules rewrite whole).
struct HeadTable {
	std::string table;
	bool rows_kept = false;
};
// The tables the heads of `rules` write, each once, in the order first written. Throws as AnalyseRule.
std::vector<HeadTable> HeadTables(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                  const std::string &function_name);

// Strata: groups of relation keys in dependency order (a relation's readers
// come after it). Throws RuleError naming the relations when negation, or an
// aggregation without a semiring, sits inside a recursive cycle.
struct Stratum {
	std::vector<RelationKey> relations;
	bool recursive = false;
};
std::vector<Stratum> Stratify(const std::vector<RuleDependencies> &rules,
                              const std::vector<const RegisteredRule *> &registered, const std::string &function_name);

// Registered rules of one database instance, in registration order; a second
// registration under a name replaces the first in place.
class RuleCatalog {
public:
	// Parses and checks the rule (its heads resolve, the program with it stays
	// stratifiable), then stores it. Throws RuleError / ReaderError. A rule registered
	// before (or cleared at one of the last two clears) with the same text is analysed
	// again only when `catalog`'s content is not that of one its kept analysis was
	// found against: what one rule reads and writes rests on its text and the catalog
	// alone, and the strata of the program are found again from those each time.
	void Register(const std::string &name, const std::string &text, const CatalogSnapshot &catalog);
	// Forgets the rule registered under `name` (none is no error); the others keep their order. Its
	// analysis is kept through the next clear, as a cleared rule's is.
	void Unregister(const std::string &name);
	void Clear();
	std::vector<RegisteredRule> Rules() const;
	// The rules registered under `names`, in registration order (a name given twice counts once). Throws
	// RuleError naming `function_name` for a name no rule is registered under.
	std::vector<RegisteredRule> RulesNamed(const std::vector<std::string> &names, const std::string &function_name) const;

private:
	// Keeps the rule's analysis among the retired ones, marked with the clears so far (under mutex_).
	void Retire(const RegisteredRule &rule);

	mutable std::mutex mutex_;
	std::vector<RegisteredRule> rules_;
	// The analyses of rules cleared at the last two clears, by (name, text), with the clear that last retired
	// each (a rule's analyses against catalogs of different content are kept side by side).
	using RetiredAnalysis = std::pair<std::shared_ptr<const RuleAnalysis>, uint64_t>;
	std::map<std::pair<std::string, std::string>, std::vector<RetiredAnalysis>> retired_;
	uint64_t clears_ = 0;
};

// Rows of sovra_datalog_dependencies(): (rule, writes, reads or NULL).
struct DependencyRow {
	std::string rule_name;
	std::string writes;
	std::optional<std::string> reads;
};
std::vector<DependencyRow> DependencyRows(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog);

// A column of a relation the rules wrote that holds, once the evaluation commits, only values of
// parent_table.parent_column (its registered foreign key).
struct DerivedForeignKey {
	std::string child_table;
	std::string child_column;
	std::string parent_table;
	std::string parent_column;
};

class PairFixpoint;

// The pair rounds of a relation an evaluation kept for the next one: their set, the rows they
// ran over, and what the relation's table held as the evaluation committed ("count:sum" of its
// rows' hashes, and its definition: a row hashes as its values alone, so columns swapped by their
// names leave the sum as it was and turn every row round). Keyed by the relation's table and the
// statements the rounds read.
// The rows an evaluation changed one head table by, and nothing else: what the table held before it and
// after it ("count:sum", as EvaluationOptions::written_contents gives them), its two columns (BIGINT, in
// the table's order), the rows taken away (`taken_first`, `taken_second`: each a row the table held before,
// taken once) and then the rows added, in the order written. Nothing else of the evaluation wrote that
// table.
// The most rows, taken away and added, of a table that an evaluation hands back (EvaluationOptions::rows_added).
constexpr size_t kRowsAddedHandedBack = 4096;

struct RowsAdded {
	std::string table;
	std::string before;
	std::string after;
	std::vector<std::string> columns;
	std::vector<int64_t> first;
	std::vector<int64_t> second;
	std::vector<int64_t> taken_first;
	std::vector<int64_t> taken_second;
};

// Where the rows the pair rounds appended last lie in their table, by row id: the pairs (last_first[i],
// last_second[i]) hold the ids end - size + i, and the next row appended takes `end` (-1: not known).
// DuckDB numbers a table's rows as it appends them (a transaction's own rows at its commit, in the order
// they were appended) and keeps the numbers of the rows after one deleted; a checkpoint may number them
// again, and another writer's rows take numbers too. So the places are a guess that every use checks
// against the rows' values.
struct PairRowPlaces {
	int64_t end = -1;
	std::vector<int64_t> last_first, last_second;
};

struct KeptPairRounds {
	std::shared_ptr<PairFixpoint> fixpoint;
	std::string table;
	std::string contents;
	// The database's data version once the evaluation's own writes moved it (0: not known): while
	// the table has not moved since, `contents` is what it holds, and the next evaluation does not
	// read it to find out (see EvaluationOptions::unmoved_since).
	uint64_t mark = 0;
	// The table's CREATE statement as the catalog printed it then (duckdb_tables().sql).
	std::string definition;
	PairRowPlaces places;
};
using KeptPairRoundsStore = std::map<std::string, KeptPairRounds>;

// The verdicts of the checks of the rules' head values kept between evaluations: the checks that found
// their value fit for its column, each under its statement and column, and the definitions of the tables
// the rules read and write they were found on. A check whose statement or tables' definitions moved (by
// any connection's DDL) is made again.
struct HeadValueVerdicts {
	std::string definitions;   // empty: none kept
	std::set<std::string> fit; // the checks found fit
};

// The head tables' columns in order (lower-case name, type), as DESCRIBE gave them, kept between evaluations
// by lower-case table name with the database, the name and the definition they were found under (the table's
// `sql` in duckdb_tables(), which spells every column's name and type in order): a table found with the same
// definition text has the same columns, and an evaluation that finds it so does not describe it again. A
// rename, a type change or a table replaced by another definition changes the text.
struct KeptTableShape {
	std::string database;
	std::string name;
	std::string definition;
	std::vector<std::pair<std::string, std::string>> columns;
	// The data version's mark at the start of the evaluation that last found the table so (0: none).
	uint64_t mark = 0;
};
using KeptTableShapes = std::map<std::string, KeptTableShape>;

// One question a body's compile asked of the database, with its answer: whether a table exists (`args`: the
// table), whether a table may hold a row twice over columns (the table, then the columns), whether a foreign
// key holds (the child table and column, the parent table and column).
struct CompiledBodyQuestion {
	enum class Kind { TABLE_EXISTS, ROWS_MAY_REPEAT, FOREIGN_KEY, NAMES_VIEW };
	Kind kind = Kind::TABLE_EXISTS;
	std::vector<std::string> args;
	bool answer = false;
};

// A rule body's compiled text, with the questions its compile asked in the order asked.
struct CompiledBody {
	std::string sql;
	std::vector<CompiledBodyQuestion> questions;
	uint64_t used = 0; // the evaluation that last compiled or took it
};

// The rules' bodies as evaluations compiled them, kept between evaluations while the rules evaluated (their
// names and texts, in order), the catalog's content and the compile's switches are those they were compiled
// under; anything else drops them all. A body is kept under the tree it was compiled from and the catalog
// entries the evaluation added for its stratum, and is taken only once every question its compile asked,
// asked again in the same order, gets the same answer: the compile would then ask nothing else and give the
// same text. An evaluation keeps only the bodies it compiled or took.
struct CompiledBodies {
	bool keyed = false;
	CatalogSnapshot catalog;
	std::vector<std::pair<std::string, std::string>> rules; // name, text
	bool join_optimisation = true;
	bool windows_over_one_partition = false;
	bool sums_lose_range_over_outer_joins = false;
	std::unordered_map<std::string, CompiledBody> bodies;
	uint64_t evaluations = 0;

	void Clear() {
		keyed = false;
		catalog = CatalogSnapshot();
		rules.clear();
		bodies.clear();
	}
};

// The bytes the pair rounds may hold as the last evaluation that read them found them, under the memory
// limit it read them under (see PairRoundsRoad::MemoryBudget).
struct PairBudgetMemo {
	std::string memory_limit; // empty: none kept
	size_t budget = 0;
};

struct EvaluationOptions {
	// The database's column look-ups kept between evaluations (see ColumnLookupMemo); none: looked up each time.
	ColumnLookupMemo *column_lookups = nullptr;
	// The parent columns' integer keys kept between evaluations (see KeptColumnKeys), with the data
	// version's mark taken before the evaluation's snapshot began; none: read by each evaluation.
	KeptColumnKeys *kept_column_keys = nullptr;
	const uint64_t *snapshot_mark = nullptr;
	// Cap on the rounds of a fixpoint that sums (counting, real values); exceeding it
	// raises "... did not converge ...". A fixpoint of an idempotent semiring, which
	// ends on finite data, may run a hundred times as many rounds.
	int64_t max_iterations = 1000;
	bool join_optimisation = true;
	// CompileOptions::windows_over_one_partition for the rules' compiled bodies.
	bool windows_over_one_partition = false;
	// CompileOptions::sums_lose_range_over_outer_joins for the rules' compiled bodies.
	bool sums_lose_range_over_outer_joins = false;
	// CompileOptions::names_view for the rules' compiled bodies; unset: no table is a view.
	std::function<bool(const std::string &table)> names_view;
	// Polled every round; true stops the evaluation with an error.
	std::function<bool()> interrupted;
	// Where the verdicts of key checks are kept between evaluations (by key; `tables` are
	// the tables the check reads); without it every evaluation checks again. `extends`, given the
	// data version a true verdict was found at, says whether the writes since leave it true (see
	// KeyCheckMemo::Verdict).
	std::function<bool(const std::string &key, const std::vector<std::string> &tables, const std::function<bool()> &check,
	                   const std::function<bool(uint64_t found_at)> &extends)>
	    key_verdict;
	// Whether a table may hold a row twice over the columns (CompileOptions::rows_may_repeat), given check(),
	// which asks the catalog in the evaluation's transaction; kept between evaluations where it is set (and
	// answered without check() for a bridge the package made with its key). Unset: check() once per
	// evaluation.
	std::function<bool(const std::string &table, const std::vector<std::string> &columns,
	                   const std::function<bool()> &check)>
	    rows_may_repeat;
	// The texts of `column` in the rows written to `table` since the data version's `mark` (NULLs left
	// out; rows taken away not listed), when every move of `table` since was a write announced with its
	// rows and none of `unmoved` moved since; nullopt otherwise. Unset: never known.
	std::function<std::optional<std::vector<std::string>>(const std::string &table, const std::string &column,
	                                                      uint64_t mark, const std::vector<std::string> &unmoved)>
	    rows_added_since;
	// Receives the tables the evaluation wrote, when set.
	std::vector<std::string> *written_tables = nullptr;
	// Receives, when set, the written columns found to hold only keys of the table their foreign
	// key names (found from the rows at hand; nothing is read to find it for any other relation).
	std::vector<DerivedForeignKey> *derived_foreign_keys = nullptr;
	// Receives, when set, per table a head of the rules writes (its name as the catalog spells it),
	// its row count and the sum of its rows' hashes ("count:sum", the sum empty for no row) as the
	// evaluation's own transaction sees them just before it commits: what the rules left there,
	// against which a reader of the committed table can tell another writer's commit.
	std::vector<std::pair<std::string, std::string>> *written_contents = nullptr;
	// Receives, when set (with written_contents), per head table the evaluation changed only by rows taken
	// away and rows added, no more than kRowsAddedHandedBack of them, those rows (see RowsAdded): a reader
	// that kept the table's rows as they were before may take them on instead of reading the table again.
	std::vector<RowsAdded> *rows_added = nullptr;
	// The rows written to `table` since the data version's `mark`, in the order written, each as its sign
	// ("1" added, "-1" taken away) and the texts of `columns` in that order (nothing for NULL), when no
	// move of every table came since and each move of `table` since was a write announced with its rows
	// (none when it did not move); nullopt otherwise. Unset: never known, and what the kept pair rounds
	// moved along is read again.
	std::function<std::optional<std::vector<std::vector<std::optional<std::string>>>>(
	    const std::string &table, const std::vector<std::string> &columns, uint64_t mark)>
	    rows_written_since;
	// Whether none of `tables` moved since the data version's `mark` (DataVersion::Holds); unset: every
	// table may have moved, and what the kept pair rounds rest on is read again.
	std::function<bool(uint64_t mark, const std::vector<std::string> &tables)> unmoved_since;
	// Set true, when set, once the evaluation took a kept relation's table for what the last evaluation
	// left in it on unmoved_since's word alone, without reading it: a writer that committed to the table
	// after the word was given and before the evaluation began is then not seen by it.
	bool *took_table_on_word = nullptr;
	// Where the pair rounds are kept between evaluations, when set: an evaluation takes the whole
	// store, extends the rounds whose rows were only added to, and leaves in it, once it commits,
	// the rounds it ran.
	KeptPairRoundsStore *kept_pair_rounds = nullptr;
	// Where the head tables' columns are kept between evaluations (see KeptTableShapes), when set; unset:
	// each evaluation describes the head tables it looks up.
	KeptTableShapes *kept_table_shapes = nullptr;
	// Whether a value-keyed head's key is guarded by a constraint of its table (RoadContext::StorageGuardsKey),
	// kept between evaluations by the table, its key and its definition as the catalog prints it (which
	// holds its primary key and unique constraints), when set (under the caller's serialisation of
	// evaluations); an evaluation that reads the definition anyway then asks nothing.
	std::map<std::string, bool> *kept_key_guards = nullptr;
	// Whether no change that can reach the catalog (DDL, a writer the caller did not name) came since the
	// data version's `mark`, on the caller's word given after it: a head table kept at that mark is then
	// taken as it was found, without looking it up (took_table_on_word is set). Unset: always looked up.
	std::function<bool(uint64_t mark)> catalog_unmoved_since;
	// Receives, when set, the number of the evaluation's transaction (SqlRunner::BeginTransaction) once it
	// committed; -1 when the runner could not say, when nothing was begun, or when the transaction also
	// wrote a table beside the heads' (the entities the rules made, remembered for their retirement).
	int64_t *transaction_number = nullptr;
	// Whether the database says which columns are generated (see written_contents), once asked: kept by
	// the caller for the database's life (its release does not change while it is open). Asked at every
	// evaluation when unset.
	std::optional<bool> *generated_columns_listed = nullptr;
	// The database's memory limit as the caller's connection has it (empty when it could not say), and
	// where the pair rounds' budget found under it is kept between evaluations, when set (under the
	// caller's serialisation of evaluations): kept rounds extended under the same limit take it from
	// there instead of asking the database again; every other evaluation of pair rounds asks.
	std::string memory_limit;
	PairBudgetMemo *pair_budget = nullptr;
	// Where the head value checks' verdicts are kept between evaluations, when set (under the caller's
	// serialisation of evaluations); unset: every evaluation checks again.
	HeadValueVerdicts *head_value_verdicts = nullptr;
	// Where the rules' compiled bodies are kept between evaluations (see CompiledBodies), when set (under
	// the caller's serialisation of evaluations); unset: every evaluation compiles them again.
	CompiledBodies *compiled_bodies = nullptr;
	// Whether an incremental view reads `table`, when set. An empty head table of an in-memory database
	// that no view reads may be filled before its primary key is added (see FillBeforeKey); unset, none is.
	std::function<bool(const std::string &table)> table_feeds_views;
	// Whether each head written once is checked for keys its rules give two values before it is written, the
	// least such key named. Set by the evaluation itself when it runs again after such a refusal: the write
	// meets the keys in the database's row order, which differs between runs.
	bool least_conflict_first = false;
};

// The plan of each stratum of the rules, in the order of evaluation, one line each: the road that
// evaluates it (from the shape of its rules alone), then per head relation its path, kind, semiring and
// rules ("+n": the rule reads n deltas of the stratum). Sends no statement; refuses what the evaluation
// refuses before its first statement. `row_types`: when not empty, the types of the row columns of each
// head relation by its path, as the evaluation reads them, and the plans are fitted to them (a head not
// named has none); empty, the plans of the shape alone.
std::vector<std::string> PlanStrata(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog,
                                    const std::map<std::string, std::vector<std::string>> &row_types = {});

// Evaluates every rule to its fixpoint, stratum by stratum, and writes each head
// relation back: it holds afterwards exactly what its rules derive together
// (entity creations add). Everything runs in one transaction of `sql`: on any
// error nothing is written. Returns the number of derived rows written.
int64_t EvaluateRules(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog, SqlRunner &sql,
                      const EvaluationOptions &options);

} // namespace sovra
