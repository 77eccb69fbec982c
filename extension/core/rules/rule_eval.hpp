// The rule engine's own pieces, shared by its files: the relations a rule reads and writes, the
// analysed rules, a stratum's head relations, and the evaluator that runs the strata. Not part of the
// subsystem's interface (rule_engine.hpp).
#pragma once

#include "bound_plan.hpp"
#include "derived_keys.hpp"
#include "entity_retirement.hpp"
#include "pair_rounds.hpp"
#include "rule_engine.hpp"
#include "sql_text.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace rule_internal {

using sql::Ident;

constexpr char kEvaluate[] = "sovra_evaluate_datalog_rules";

std::string Lower(std::string text);
[[noreturn]] void Refuse(const std::string &function_name, const std::string &what);
// Refuse, with the refusal's subject as fields beside the message.
[[noreturn]] void RefuseAbout(const std::string &function_name, const std::string &what, RefusalSubject subject);

// ---------------------------------------------------------------------------
// Relations: where a member of a concept is stored.

enum class StorageKind {
	PROPERTY_COLUMN, // column of the concept's table, keyed by K
	FK_COLUMN,       // FK:<col> on the source's table: target key per source key
	FKT_COLUMN,      // FKT:<col> on the target's table: source key per target key
	BRIDGE_JT,       // bridge between two concepts
	BRIDGE_JV,       // bridge from a concept to values
	ENTITY           // the rows of a concept
};

struct Relation {
	StorageKind kind = StorageKind::PROPERTY_COLUMN;
	RelationKey key;  // storage identity
	std::string path; // logical path
	std::string table;
	std::string key_column; // column kinds: K of `table`
	std::string column;     // column kinds: the column written
	const RelationshipInfo *relationship = nullptr;
	std::string owner_concept; // concept the member was found on
	std::string concept_name;  // ENTITY: the concept

	bool IsColumn() const {
		return kind == StorageKind::PROPERTY_COLUMN || kind == StorageKind::FK_COLUMN ||
		       kind == StorageKind::FKT_COLUMN;
	}
};

std::optional<Relation> ResolveMember(const CatalogSnapshot &catalog, const std::string &concept_name,
                                      const std::string &member_name);

using Scope = std::map<std::string, std::string>; // alias -> concept

// One read of a relation a delta can stand for: a member read through one variable (every node reading it
// through that variable reads the same row) or one relationship call (its node alone).
struct DeltaAtom {
	RelationKey key;
	std::string alias;      // the variable a member is read through; empty for a call
	size_t call_offset = 0; // a call: its node's offset in the rule's text
	bool call = false;

	static DeltaAtom Member(const RelationKey &key, const std::string &alias) {
		return DeltaAtom {key, alias, 0, false};
	}
	static DeltaAtom Call(const RelationKey &key, size_t offset) {
		return DeltaAtom {key, std::string(), offset, true};
	}
	bool operator==(const DeltaAtom &other) const {
		return call == other.call && key == other.key && alias == other.alias && call_offset == other.call_offset;
	}
	bool operator!=(const DeltaAtom &other) const {
		return !(*this == other);
	}
};

// One node that reads a relation. Nodes of one `atom` read the same relation row and are switched to the
// delta together.
struct Occurrence {
	const AstNode *node = nullptr;
	RelationKey key;
	std::optional<DeltaAtom> atom; // none: cannot read a delta (entity rows)
	std::string table;             // the table the relation is stored in
};

// ---------------------------------------------------------------------------
// A rule resolved against the catalog: one unit per consequence.

struct Unit {
	const RegisteredRule *rule = nullptr;
	const Consequence *head = nullptr;
	HeadKind kind = HeadKind::PROPERTY;
	Relation relation;
	std::vector<RelationUse> reads;
	std::vector<Occurrence> occurrences;
	// The rule's body as the binder bound it, once per analysis and shared by the rule's units; the decisions
	// on a unit's query read it. `body_refused`: the binder refused the body (the plan then holds its sources
	// alone, and the body's compile gives the error).
	std::shared_ptr<const plan::BoundPlan> body;
	bool body_refused = false;
};

struct AnalysedRule {
	const RegisteredRule *rule = nullptr;
	Scope scope;
	std::vector<Unit> units;
};

// A rule's analysis kept beside it (RegisteredRule::analysis): what Analyse found for `text` against `catalog`,
// both held so the pointers the analysis keeps (into the text's tree, into the catalog's relationships) stay
// good. `holds_for`: the catalog it was last found to hold for, `catalog` itself or one with the same content
// (a catalog cleared and registered again as it was). Its rule pointers name the rule it was found for then;
// AnalyseAll points them at the rule at hand.
} // namespace rule_internal

struct RuleAnalysis {
	std::shared_ptr<const RuleText> text;
	CatalogSnapshot catalog;
	CatalogSnapshot holds_for;
	rule_internal::AnalysedRule analysed;
};

namespace rule_internal {

// Whether `rule`'s kept analysis was found for its text against this catalog: the same data, or data with
// the same content (a catalog never changes in place: a registration or a rename makes new data).
bool AnalysisHolds(const RegisteredRule &rule, const CatalogSnapshot &catalog);
// `analysed` (of `rule`, against `catalog`) kept for the next analysis of the rule.
std::shared_ptr<const RuleAnalysis> KeepAnalysis(const RegisteredRule &rule, const CatalogSnapshot &catalog,
                                                 const AnalysedRule &analysed);

std::string JoinPaths(const std::set<std::string> &paths);
std::vector<Stratum> StratifyUnits(const std::vector<AnalysedRule> &rules, const std::string &function_name);
// Each rule analysed against `catalog`: its kept analysis where that holds (AnalysisHolds), Analyse otherwise.
std::vector<AnalysedRule> AnalyseAll(const std::vector<const RegisteredRule *> &rules, const CatalogSnapshot &catalog,
                                     const std::string &function_name);

// ---------------------------------------------------------------------------
// Evaluation

// One head relation of a stratum with its working tables.
struct HeadRelation {
	Relation relation;
	std::vector<const Unit *> units;
	std::optional<Semiring> semiring;
	bool has_value = false;
	bool flag = false; // a property whose every head assigns True: FALSE elsewhere
	std::vector<std::string> row_columns; // columns of the working tables; the value last when has_value
	std::string delta_table;
	std::string new_table;   // a table, or (sums) a view of the working table's live rows
	std::string all_table;   // candidates with their number of values, for heads without a semiring
	std::string work_table;  // sums: the rows of the round, updated in place
	std::string delta_member;
	std::vector<std::string> unit_sql;         // full reads
	std::vector<std::vector<std::string>> variant_sql; // per unit: one per recursive atom
	// Keyed minimum / maximum: per unit, its delta reads with the head's aggregate left out (one
	// row per derivation, combined by the caller), or empty where the head has another shape.
	std::vector<std::vector<std::string>> flat_variant_sql;
	// The rows the road wrote into the relation's storage, when it counted them as it wrote.
	std::optional<int64_t> written;
	// Keyed minimum / maximum whose step rules all read "<best value of a source> + <weight>" (or *):
	// per step unit, the rows (target key, source key, weight) of its body, and the operator.
	std::vector<std::string> edge_sql;
	std::vector<char> edge_op;
	// Pair rounds of one relation (PairReads): the steps, the statements of the rows the steps move along
	// (each once) and of the base rules read as pairs. Relations of pairs read together (TaggedReads): the
	// statements of the rows each step end moves along, in the order of the plan's steps.
	PairProgram pair_steps;
	std::vector<std::string> moves_sql;
	std::vector<std::string> pair_base;

	size_t KeyCount() const {
		return row_columns.size() - (has_value ? 1 : 0);
	}
};

// ---------------------------------------------------------------------------
// The plan of a stratum: which road evaluates it, chosen from the shape of its rules (their heads, the
// reads of the stratum's own relations, the semiring, the kinds of the relations) before any of its
// statements runs, then fitted to the types of its heads' row columns before its road sends one
// (FitToTypes). A road that fails is an error, never a reason to try another; only the data may send the
// pair rounds to the fallback the plan names.

enum class StratumRoad {
	ENTITIES,        // rules creating entities: each rule once
	ONCE,            // not recursive: each head's rules once, over the relations of the strata before
	PAIR_ROUNDS,     // a set of pairs of one concept by linear steps: the rounds run in memory over integer
	                 // keys, else (the plan's fallback) the one recursive statement
	ONE_STATEMENT,   // sets of rows by linear rules: one recursive statement (for relations that read
	                 // each other too, their rows tagged with the relation)
	KEYED_STATEMENT, // a property's minimum or maximum by linear rules: one statement keyed by the entity
	SEMI_NAIVE,      // rounds over the rows new in the round before
	SUM_ROUNDS       // a sum that does not absorb (counting, reals): each round derives everything again
};

const char *RoadName(StratumRoad road);

struct PlannedUnit {
	const Unit *unit = nullptr;
	std::string rule;
	// The atoms reading a relation of the stratum: each is one query of the rule reading that relation's delta.
	std::vector<DeltaAtom> delta_atoms;
	bool reads_own_entities = false; // reads the head relation as rows, which no delta stands for
	// A node reading a relation of the stratum also reads a bridge outside it (a subtype's bridge of the
	// same relationship): the rows there are read in full, never as a round's new rows, so only rounds
	// that start from every rule in full take them in.
	bool reads_beside_delta = false;
	bool flat = false;  // a keyed minimum or maximum compared one derivation at a time (FlatHeadValue)
	bool edges = false; // and its derivations are "<best value of a source> + <weight>" (EdgeShape)
	// Pair rounds: the step's two ends and the calls that lead them away (PairStepShape).
	std::vector<std::pair<const AstNode *, std::pair<std::string, std::string>>> moves; // call, (from, to)
	int start[2] = {0, 0};
	int move_of[2] = {-1, -1};
	int reads = -1; // the head of the stratum whose pairs the step reads
	bool diagonal = false; // a base rule whose pairs start from one shared entity (DiagonalSeedShape)
};

struct PlannedHead {
	std::string path;
	StorageKind kind = StorageKind::PROPERTY_COLUMN;
	std::string semiring; // its name, empty without one
	bool has_value = false;
	bool flag = false;
	std::vector<PlannedUnit> units;
};

struct StratumPlan {
	StratumRoad road = StratumRoad::ONCE;
	bool recursive = false;
	std::vector<PlannedHead> heads;
	// KEYED_STATEMENT: every step compared one derivation at a time; and relaxed in memory (over integer
	// keys and real values, else by the statement).
	bool keyed_flat = false;
	bool keyed_in_memory = false;
	std::vector<PlannedHead> entities; // ENTITIES: the concepts whose entities the rules create
	// The road the planned one gives way to when, as it runs, the data do not fit it: the pair rounds
	// number their keys with 32 bits and hold their sets within a memory budget (PairRoundsRoad::MemoryBudget), and a
	// runner may read or append no columns. Only what the data or the runner decide is left to the run;
	// the runner then takes this road and tries nothing else.
	std::optional<StratumRoad> fallback;
	// Why the columns' types turned the road (or the keyed rounds' place) from the one the shape names
	// (FitToTypes); empty when they did not.
	std::string by_types;
	// KEYED_STATEMENT: the types of the working table's key and value, as the statement casts to them.
	std::string key_type, value_type;

	// One line: the road (what the types decided, its fallback), then per head its path, kind, semiring and
	// rules (a rule reading n deltas "+n").
	std::string ToString() const;
};

// Turns the plan of a stratum by the types of its heads' row columns (`row_types`, per head in the plan's
// order; empty where they could not be read), read once the stratum's working tables and queries exist and
// before its road sends a statement: pairs a BIGINT does not hold exactly are one recursive statement
// (sets of pairs read each other's this way too); a keyed statement whose working table gives no two
// types runs in semi-naive rounds, and its rounds run in memory only over integer keys and real values.
void FitToTypes(StratumPlan &plan, const std::vector<std::vector<std::string>> &row_types);

inline bool IsTrueConstant(const AstNode *node) {
	return node && node->Is(NodeCode::CONSTANT) && node->name.empty() && (node->value == "True" || node->value == "true");
}

// What `table` holds, as "count:sum" of its rows' hashes (the package's data version sums the same).
// `generated_listed`: whether the database says which columns are generated (GeneratedColumnsListed).
std::string TableContents(SqlRunner &sql, const std::string &table, bool generated_listed);
bool GeneratedColumnsListed(SqlRunner &sql);

// The single value of a one-row, one-column query ("0" when it has none), and as a number.
std::string Count(SqlRunner &sql, const std::string &query);
int64_t CountOf(SqlRunner &sql, const std::string &query);
// The column types of one of the evaluation's temporary working tables, in column order (none for a table
// that does not exist: `made` says whether the evaluation created it, as a failed statement would end
// the evaluation's transaction).
std::vector<SqlRunner::Row> WorkingTableTypes(SqlRunner &sql, const std::string &table, bool made);

// The row count a statement that writes returns (0 when it gives none).
int64_t RowCount(const std::vector<SqlRunner::Row> &rows);

// A head table as the evaluation's transaction finds it (the transaction makes no table it names): the one
// table of that name in the main schema of the default database, with its columns in order (lower-case
// name, type); not found when the name is another's or the database's more than once.
struct HeadTableShape {
	bool found = false;
	std::string name; // as the database spells it
	std::vector<std::pair<std::string, std::string>> columns;
	// Its CREATE statement as the catalog prints it (duckdb_tables().sql): its columns' names, order and
	// types; none when the catalog gives none.
	std::optional<std::string> definition;
};

// What every road of one evaluation shares: its connection, its options, the working tables it made and
// the head tables as its transaction finds them.
class RoadContext {
public:
	RoadContext(SqlRunner &sql_runner, const EvaluationOptions &evaluation_options)
	    : sql(sql_runner), options(evaluation_options) {
	}

	SqlRunner &sql;
	const EvaluationOptions &options;
	// Working tables Fill has created, and every working table the evaluation has created (and not dropped).
	std::set<std::string> filled;
	std::set<std::string> made;
	// Numbers the working tables and members the evaluation names, each once.
	size_t table_counter = 0;
	// Head tables (lower-case names) whose rounds run on a temporary copy of the same name (ShadowCopies).
	std::set<std::string> shadowed;
	// In the run after a write met a constraint: the columns (lower-case) of head tables that strata still to
	// come write, by lower-case table name, each with the value their emptying leaves (NULL, FALSE for a flag).
	std::map<std::string, std::map<std::string, std::string>> pending_columns;

	std::string TempName(const std::string &what);

	// A head table as the evaluation's transaction finds it, read once (see HeadTableShape).
	const HeadTableShape &ShapeOf(const std::string &table);
	// The definition of head table `table` as this evaluation's transaction reads it; none when it is not one
	// table of the main schema or the catalog prints none.
	std::optional<std::string> DefinitionOf(const std::string &table);
	// Whether the database says which columns are generated, asked once per database (see
	// EvaluationOptions::generated_columns_listed).
	bool GeneratedListed();

	int64_t CreateTable(const std::string &name, const std::string &select);

	// Puts the rows of `select` into the working table `name`: created at its first use, then
	// emptied and filled again. A table created or dropped inside the transaction is held until
	// the transaction ends, so a table per round would hold memory for every round; a table
	// reused holds the rows the rounds wrote (deleted rows too, until the end), which for rounds
	// that derive only new rows is no more than the relation holds. Later rows take the column
	// types of the first.
	int64_t Fill(const std::string &name, const std::string &select);

	// The column types of a working table (see WorkingTableTypes), each its type's text (empty when unread).
	std::vector<SqlRunner::Row> TypesOf(const std::string &table);

	// Empties the relation's storage: a column's values, a table's rows.
	void ClearStorage(const HeadRelation &head);

	// Whether a primary key or unique constraint of a value-keyed head's table (ValueKeyed) covers exactly its
	// key (its source and the places before its value), so that the write itself meets a key given two
	// values. Asked once per evaluation, and kept between evaluations by `options.key_verdict` while the
	// data version says nothing but rows of the table moved (a write of rows leaves its constraints).
	// Where the evaluation read the head table's definition anyway (its shape, or the definitions of the
	// tables the rules read and write), the answer kept under it (EvaluationOptions::kept_key_guards) is taken.
	bool StorageGuardsKey(const HeadRelation &head);
	// The definitions the evaluation read of the tables its rules read and write (by lower-case name, one
	// table of that name among the databases), for StorageGuardsKey.
	std::map<std::string, std::string> definitions_read;
	// What else refuses a value-keyed head's rows in its table, read once per evaluation where a write has
	// failed already (the evaluation that checks each head before its write): whether the key's own
	// constraint exists, the table's other unique constraints and indexes as the catalog prints them, and
	// its CHECK constraints over the head's row columns and the table's others (as printed, and their
	// expression), and the select items giving those other columns as a write of the rows leaves them (their
	// defaults, else NULL).
	struct KeyGuard {
		bool key_unique = false;
		std::vector<std::string> others;
		std::vector<std::pair<std::string, std::string>> checks;
		std::string beside;
		std::map<std::string, bool> beside_read;
	};
	const KeyGuard &KeyGuardOf(const HeadRelation &head);
	// The guard read for the head's table this evaluation; none when it was not read.
	const KeyGuard *KnownKeyGuard(const HeadRelation &head) const;
	// What refuses a value of a column head (a property in its concept's table) besides its key, read once per
	// evaluation where a write has failed already: the column's type as the table declares it, and the
	// table's CHECK constraints that read the column (as printed, and their expression, which may read the
	// table's other columns too).
	struct ColumnGuard {
		std::string type;
		std::vector<std::pair<std::string, std::string>> checks;
		// The columns (lower-case) each CHECK reads, in the order of `checks`.
		std::vector<std::vector<std::string>> reads;
	};
	const ColumnGuard &ColumnGuardOf(const HeadRelation &head);

	void CheckInterrupt();
	[[noreturn]] void NotConverged(const std::set<std::string> &paths, int64_t rounds);
	[[noreturn]] void Diverges(const std::set<std::string> &paths, int64_t round, const std::string &why);

private:
	// Whether the column `column` (lower-case) beside a relation head's row columns can be given as a write of
	// the rows leaves it; adds it to the guard's `beside` where it can.
	bool BesideAsWritten(KeyGuard &guard, const HeadRelation &head, const std::string &column);

	std::map<std::string, HeadTableShape> head_shapes_; // by lower-case name
	std::map<std::string, KeyGuard> key_guards_;        // by lower-case table name
	std::map<std::string, ColumnGuard> column_guards_;  // by lower-case table and column names
	std::map<std::string, bool> storage_guards_key_;    // by lower-case table name
};

// What the pair rounds of one evaluation hand on: the rounds the last evaluation kept, for this one to
// extend (see KeptPairRoundsStore); the rounds this one ran and may keep, their contents still to be
// filled in; and the contents ("count:sum", as TableContents reads them) of head tables the rounds know
// without reading them, by lower-case name: what they held before, and the rows added. The evaluation
// reads the last two before it commits.
struct PairRoundsState {
	KeptPairRoundsStore kept_in;
	KeptPairRoundsStore kept_out;
	std::map<std::string, std::string> known_contents;
	// Per head table (lower-case name) the rounds changed only by rows taken away and then rows added, those
	// rows (see RowsAdded); a table in `rows_not_added` was written some other way as well, and hands back
	// nothing.
	std::map<std::string, RowsAdded> rows_added;
	std::set<std::string> rows_not_added;
};

struct PairRoundsHooks;

class Evaluator {
public:
	Evaluator(const std::vector<RegisteredRule> &rules, const CatalogSnapshot &catalog, SqlRunner &sql,
	          const EvaluationOptions &options)
	    : rules_(rules), catalog_(catalog), sql_(sql), options_(options), context_(sql, options) {
	}

	int64_t Run();

	// The plan of each stratum, in the order of evaluation. Sends no statement. `row_types`: when given, the
	// types of the row columns of each head by its path (a head not named: none read), to fit the plans to.
	std::vector<StratumPlan> Plans(const std::map<std::string, std::vector<std::string>> *row_types = nullptr);

	// The tables the heads of the rules write (each once, in the order first met).
	const std::vector<std::string> &HeadTables() const {
		return head_tables_;
	}
	// Whether the evaluation wrote a table beside HeadTables() (the entities it made, kept for retirement).
	bool WroteBesideHeads() const {
		return retire_.wrote_beside_heads;
	}

	// What the roads share (the head tables as the transaction finds them, among others).
	RoadContext &Context() {
		return context_;
	}
	// What the pair rounds take from the last evaluation and hand on to the next.
	PairRoundsState &PairRounds() {
		return pair_rounds_;
	}

private:
	const std::vector<RegisteredRule> &rules_;
	const CatalogSnapshot &catalog_;
	SqlRunner &sql_;
	const EvaluationOptions &options_;
	// The connection, the options and the working tables every road shares.
	RoadContext context_;
	std::vector<AnalysedRule> analysed_;
	std::vector<std::string> head_tables_;
	// What entity retirement hands on across the strata (see EntityRetirement).
	RetireState retire_;
	std::map<std::string, bool> table_exists_;
	std::map<std::string, bool> rows_may_repeat_;  // by RowsMayRepeatQuery's text
	std::map<std::string, std::string> column_types_; // "<table>\x01<column>", lower case -> its type
	// The definitions of the tables the rules read and write as this evaluation's transaction reads them,
	// once read (see HeadValueVerdicts), and the tables found.
	std::optional<std::string> definitions_;
	std::set<std::string> defined_tables_;
	// Whether a head value check kept (see HeadValueVerdicts) found `check` of `unit` fit; reads the
	// definitions at the first call of the evaluation and drops the verdicts found on others.
	bool KeptFit(const Unit &unit, const std::string &check);
	// Keeps `check` of `unit` fit, when every table it reads was found.
	void KeepFit(const Unit &unit, const std::string &check);
	// Delta tables a road that may not need them has not made yet, by name: the statement that makes
	// each (see MakeDelta). The compile takes them for tables that exist, as they will when read.
	std::map<std::string, std::string> deferred_deltas_;
	// Makes the head's delta table when its making was deferred.
	void MakeDelta(const HeadRelation &head);
	// The types of the head's row columns, in order: from its table's columns, else from its delta
	// table's (made for the purpose when deferred); empty when neither says.
	std::vector<std::string> RowColumnTypes(const HeadRelation &head);
	std::map<std::string, bool> foreign_key_holds_;
	// The columns the rules write, the key checks' lookups and the foreign keys found to hold (see DerivedKeys).
	DerivedKeyState derived_keys_;
	DerivedKeys KeyNotes() {
		return DerivedKeys(sql_, options_, catalog_, derived_keys_);
	}
	PairRoundsState pair_rounds_;
	std::map<RelationKey, std::string> bridge_concepts_;       // concept over the bridge
	std::map<RelationKey, std::string> delta_bridge_concepts_; // concept over its delta

	// ---- building the head-row queries

	std::string VariableText(const Unit &unit, const std::string &alias) const;

	const Scope &ScopeOf(const Unit &unit) const;

	// One value a unit's query projects: its text, and the node of the head it writes (its value, an index,
	// a field; the argument of a flat value), or null for a variable of the body or a constant the engine
	// writes (`constant`).
	struct HeadValue {
		std::string text;
		const AstNode *node = nullptr;
		bool constant = false;
	};

	// Projections of a unit, in the order of the relation's row columns. `flat`: a property's value
	// without its head aggregate (see FlatHeadValue).
	std::vector<HeadValue> Projections(const HeadRelation &head, const Unit &unit, const NodeRewrite &rewrite,
	                                     bool flat = false) const;

	// The argument of a property head "min(<expr>)" (or max) whose aggregate is the semiring's
	// addition, the one aggregate of the unit's query (its argument holds none, and the body's plan
	// records no total and no window): the minimum over the derivations of a key equals the minimum
	// of the per-derivation values, so the rows may be combined after filtering. Null for any other head.
	const AstNode *FlatHeadValue(const HeadRelation &head, const Unit &unit) const;

	// A flat head value "<the relation of the source> + <weight>" (or *, either way round) where that
	// read is the unit's only read of the relation and the source is of the head's concept: the
	// source's alias, the weight node and the operator.
	bool EdgeShape(const HeadRelation &head, const Unit &unit, std::string &source, const AstNode *&weight,
	               char &op) const;

	// The rows (target key, source key, weight) of a unit of EdgeShape.
	std::string EdgeTree(const Unit &unit, const NodeRewrite &rewrite, const std::string &source,
	                     const AstNode &weight) const;

	std::string UnitTree(const HeadRelation &head, const Unit &unit, const NodeRewrite &rewrite,
	                     bool flat = false) const;

	// The grouping the unit's query writes for `values` in place of its body's empty grouping (see
	// rule_engine.cpp), or empty for none.
	static std::string HeadGrouping(const Unit &unit, const std::vector<HeadValue> &values);
	// The unit's rule body, rewritten, projecting `values` as __c0, __c1, ... in place of its own projections.
	std::string BodyProjecting(const Unit &unit, const NodeRewrite &rewrite, const std::vector<HeadValue> &values) const;

	bool TableExists(const std::string &table);
	// Whether the values the rows written to the child table since `found_at` hold in the column are all
	// keys of the parent column (options_.rows_added_since; false when it does not know).
	bool AddedValuesAreKeys(const std::string &child_table, const std::string &child_column,
	                        const std::string &parent_table, const std::string &parent_column, uint64_t found_at);

	std::string Compile(const std::string &tree, const CatalogSnapshot &catalog, const Unit &unit);
	// The compiled bodies kept by the evaluations before (options_.compiled_bodies), dropped unless they were
	// compiled for these rules, this catalog's content and these switches; then keyed so.
	void KeyCompiledBodies();
	// Whether each question, asked again in order through `options`, gets the answer recorded.
	static bool AnswersHold(const std::vector<CompiledBodyQuestion> &questions, const CompileOptions &options);
	// The catalog entries the evaluation added to a catalog a body is compiled against, as one text, by the
	// catalog's data ("" for catalog_ itself: its content keys the kept bodies); a catalog not found here is
	// compiled against afresh every time.
	std::map<const CatalogData *, std::string> catalog_additions_;
	// The entries StratumCatalog added to the catalog it is making, as catalog_additions_ spells them.
	std::string stratum_additions_;

	// Refuses, naming the rule, a computed head value that the column it is written into could hold
	// only by a conversion that changes or rejects it: a real into an integer column (rounded), a
	// text into a number, a number into a truth value. A wider number (an integer into a real)
	// goes in as it is; a literal value was checked where the rule was stated. `rows` is the unit's
	// compiled SQL, whose column `value_column` ("__c<i>") holds the value written into `column`.
	void CheckHeadValueType(const Unit &unit, const AstNode *value, const std::string &rows,
	                        const std::string &value_column, const std::string &table, const std::string &column,
	                        const std::string &path);
	// CheckHeadValueType for every value a unit writes (none for a relationship between concepts).
	void CheckHeadValueTypes(const HeadRelation &head, const Unit &unit, const std::string &rows);

	// ---- strata

	HeadRelation PlanRelation(const RelationKey &key);

	// `delta`: with the (empty) delta table a recursive road reads; `defer`: made only once a statement
	// may read it (see MakeDelta).
	void CreateWorkingTables(HeadRelation &head, bool delta, bool defer = false);

	// Top-level conjuncts of a unit's body that call a relationship stored in a
	// bridge: they are compiled as rows of the bridge (a variable over a concept
	// whose table is the bridge, joined to the ends through its key columns), so
	// that the compiler's foreign-key join elimination can drop end variables that
	// are only used for their keys.
	struct BridgeCall {
		const AstNode *node = nullptr;
		Relation relation;
		DeltaAtom atom;
	};

	std::vector<BridgeCall> BridgeCalls(const Unit &unit) const;

	std::string BridgeConceptName(const RelationKey &relation_key, bool delta) const;

	void AddBridgeConcept(CatalogData &data, const Relation &relation, const std::string &table, bool with_value,
	                      bool delta);

	// The catalog the stratum's queries compile against: one extra member per
	// recursive relation reading its delta table, and the bridge concepts.
	CatalogSnapshot StratumCatalog(const std::vector<HeadRelation> &heads, bool recursive);

	// The rewrite of one unit's tree: bridge calls as bridge rows (the call of
	// `delta_atom` reading the delta), other nodes of `delta_atom` renamed to the
	// delta member; without an atom (nullptr), the unit as written.
	NodeRewrite UnitRewrite(const Unit &unit, const std::vector<BridgeCall> &calls, const DeltaAtom *delta_atom,
	                        const std::map<RelationKey, const HeadRelation *> &by_key,
	                        std::shared_ptr<NodeRewrite> &self) const;

	int64_t Written(const HeadRelation &head);

	// The fields of an entity head (`columns`) that name the entity, each as (the table's column, the field):
	// its key column when that keys the entity alone and the head writes it, else every column of an identity
	// of two or more when the head writes them all; empty when the head leaves part of the identity out.
	std::vector<std::pair<std::string, std::string>> IdentityFields(const Relation &r,
	                                                                const std::vector<std::string> &columns) const;
	// The columns that key the entities of `r`'s concept: its key column, or every field of an identity of two
	// or more when the key column is one of those fields (no column is generated from them then).
	EntityKey EntityKeyOf(const Relation &r) const;

	int64_t EvaluateEntities(const RelationKey &key);
	// Refuses a creating rule whose derived `rows` (its fields `columns`) hold a key twice.
	void RefuseRepeatedEntities(const Unit &unit, const std::string &rows,
	                            const std::vector<std::pair<std::string, std::string>> &identity,
	                            const std::vector<std::string> &columns);
	// One creating rule's derived rows, kept while the other rules of the same entities are derived.
	struct DerivedEntities {
		const Unit *unit;
		std::string rows;
		std::vector<std::pair<std::string, std::string>> identity;
		std::vector<std::string> columns;
	};
	// Refuses two creating rules (or two parts of one) whose rows give one entity's field different values:
	// written in turn, the later would overwrite the earlier.
	void RefuseEntityClash(const DerivedEntities &earlier, const DerivedEntities &later);

	// The road of the stratum whose head relations are `heads` (PlanRelation's), from their rules alone.
	// Refuses entity rules inside a recursion. Runs nothing.
	StratumPlan PlanStratum(const Stratum &stratum, const std::vector<HeadRelation> &heads) const;

	// Evaluates the stratum's heads by the plan's road, fitted to its types first (FitToTypes), and by the
	// plan's fallback when the data do not fit the road. A statement the road sends that fails, and a refusal
	// of the road's own, are the evaluation's error, naming the stratum's rules.
	void RunRoad(const StratumPlan &shape, std::vector<HeadRelation> &heads, const CatalogSnapshot &stratum_catalog,
	             const std::set<std::string> &paths);
	// "evaluating the rules <the rules of the plan's heads, by name>", the start of a refusal that names them.
	static RulesNamed StratumRules(const StratumPlan &plan);
	// When `error` is the database's refusal of the heads' rows by a constraint of a head table (a unique
	// constraint or index, a CHECK, a column that may not be NULL): the refusal naming the rules, the table,
	// the constraint and the key or column the database names, kind "table constraint". Else returns.
	void RefuseTableConstraint(const StratumPlan &plan, const std::vector<HeadRelation> &heads,
	                           const std::string &error);
	// The types of the heads' row columns that FitToTypes reads for the plan's road (none for other roads), read
	// where the road would first need them: one relation's pairs after the compile of the rows its steps move
	// along (PairReads), relations of pairs and keyed statements from their working tables.
	std::vector<std::vector<std::string>> PlanTypes(const StratumPlan &plan, std::vector<HeadRelation> &heads,
	                                                const CatalogSnapshot &stratum_catalog);
	// The steps of one relation's pair rounds and the statements they read (into the head's pair_steps,
	// moves_sql and pair_base).
	void PairReads(const PlannedHead &plan, HeadRelation &head, const CatalogSnapshot &stratum_catalog);

	// Whether a step rule of a pair relation derives the round's pairs from those of the round before: its
	// body is exactly the relation's own call "a.<head> = b" and calls of other relationships that each lead
	// one end of the head away from a or b. Fills the unit's ends and moves.
	// `read`: the head relation whose pairs the step reads; `stratum`: the stratum's relations, which
	// no other call of the step may read.
	bool PairStepShape(const HeadRelation &head, PlannedUnit &unit, const HeadRelation &read,
	                   const std::set<RelationKey> &stratum) const;
	// Whether a rule of the pairs that reads none of the stratum's relations is exactly two calls of
	// other relationships, each joining one end of the head to one shared variable p (same generation's
	// siblings: x.child_of(p), y.child_of(p)): its pairs are then the ends both calls lead to from any
	// p. Fills the unit's moves (both from p) and marks it `diagonal`.
	bool DiagonalSeedShape(PlannedUnit &unit, const std::set<RelationKey> &stratum) const;

	// Whether the heads are sets of pairs of one concept whose step rules PairStepShape reads, each
	// read one head's pairs (noted in the unit); with several heads (relations reading each other),
	// each step also keeps the second end's start at the pair read's second end and moves it, unless
	// it reads its own head.
	bool PairHeads(const std::vector<HeadRelation> &heads, std::vector<PlannedHead> &planned) const;

	int64_t EvaluateStratum(const Stratum &stratum);


	// ---- the pair rounds' side of the evaluation (the rounds are PairRoundsRoad's)

	// The rows of one relationship call "<from>.<member> = <to>" of a step rule, as the rule's
	// body reads them: a query of its own over the call and its two variables, projecting the
	// variable the pair joins on first.
	std::string CallRows(const Unit &unit, const AstNode &call, const std::string &from, const std::string &to,
	                     const CatalogSnapshot &stratum_catalog);
	// What the pair rounds ask of the evaluation: the keys their relations' ends hold noted, the tables
	// the rules write.
	PairRoundsHooks PairHooks();
	// The reads of the rows the steps of relations of pairs read together move along (the tagged rounds),
	// into each head's moves_sql: one per step end that moves, in the order of the plan's steps.
	void TaggedReads(const StratumPlan &plan, std::vector<HeadRelation> &heads, const CatalogSnapshot &stratum_catalog);
};

} // namespace rule_internal
} // namespace sovra
