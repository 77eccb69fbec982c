// The roads a stratum's heads are evaluated by once its plan names one: one runner per road, each given the
// context every road shares (RoadContext), and per road the builder of the statements it sends, each a
// function of the heads' data alone (their tables, row columns, semiring and compiled reads), so that the
// text is checked without a database.
//
// The pair rounds have a header of their own (road_pairs.hpp); the entities are evaluated by the Evaluator
// itself (rule_strata.cpp), their retirement by EntityRetirement (entity_retirement.hpp).
#pragma once

#include <functional>
#include "rule_eval.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <map>
#include <string>
#include <vector>

namespace sovra {
namespace rule_internal {

// ---------------------------------------------------------------------------
// Statements every road builds from a head.

// The head's row columns, quoted, comma separated.
std::string RowColumnList(const HeadRelation &head);

// SELECT of the relation's current rows, named like the row columns.
std::string CurrentRows(const HeadRelation &head);

// The statement that empties the relation's storage.
std::string ClearStorageStatement(const HeadRelation &head);

// SELECT of the combined head rows of `sources` (SQL texts): distinct rows, or
// one value per key combined by the semiring's addition (without a semiring:
// the least value, and the number of distinct values in "__n" when asked).
// `refuse_conflicts`: a key given more than one value (a head without a semiring) stops the statement
// with an error that names the key (ConflictIn reads it back).
std::string CombinedRows(const HeadRelation &head, const std::vector<std::string> &sources, bool distinct,
                         bool count_values, bool refuse_conflicts = false);

// The text of a row's key, for refusals: its one column, or its columns as "(a, b)"; `column` gives the
// expression of the key's column at an index.
std::string KeyText(const HeadRelation &head, const std::function<std::string(size_t)> &column);

// Whether the head's last row column is a value keyed by the columns before it: a relationship to a value
// with places before its last (its storage's primary key is the source and those places).
bool ValueKeyed(const HeadRelation &head);

// For a value-keyed head: its combined `rows` (distinct), stopped with an error that names a key they give
// more than one value (ConflictIn reads it back).
std::string RefusingKeyedClashes(const HeadRelation &head, const std::string &rows);

// The key a statement of CombinedRows(..., refuse_conflicts) stopped at, read from its error.
std::optional<std::string> ConflictIn(const std::string &error);
// What the database said of a row a constraint of the table refused (a key's duplicate, a CHECK, a NOT NULL
// column), from a statement's error or the appender's; nullopt for any other error.
std::optional<std::string> ConstraintRefusalIn(const std::string &error);

// Refuses keys that the rules give two values without a semiring to combine them (`values`, when known:
// the values given, as text). A value-keyed head (ValueKeyed) is refused naming its rules: a semiring
// combines no such values.
[[noreturn]] void RefuseConflict(const HeadRelation &head, const std::string &key, const std::string &values = "");

// A value-keyed head's key given more than one value, checked before the head is written:
//
// A first evaluation lets the storage's primary key meet such a key as the rows go in (no road reads its
// rows once more to look, unless the table has no key over those places: RoadContext::StorageGuardsKey);
// a road's write the database refuses by a constraint stops the evaluation with a refusal of that kind
// (RefuseKeyedClashMet), and the evaluation runs again with every head checked before its write
// (EvaluationOptions::least_conflict_first), where RefuseKeyedClashIn names the least key given two values
// and the values, the same every time, and RefuseRowsBreakingChecks a row a CHECK of the table refuses.
//
// The SELECT of the least key of `rows` (the head's row columns) given more than one value of the last:
// its text, the least and the greatest of its values (as text), and their number.
std::string KeyedClash(const HeadRelation &head, const std::string &rows);
// Refuses the least key of `rows` given more than one value (KeyedClash), when there is one.
void RefuseKeyedClashIn(RoadContext &context, const HeadRelation &head, const std::string &rows);
// Whether a database error is its refusal of a row whose primary key a row already holds.
bool DuplicateKeyError(const std::string &error);
// When `error`, raised writing a value-keyed head on a first evaluation, is the database's refusal by a
// constraint (a duplicate key, a CHECK, a NOT NULL): the refusal that runs the evaluation again, each head
// checked before its write. Else returns, and the caller throws.
void RefuseKeyedClashMet(const RoadContext &context, const HeadRelation &head, const std::exception &error);

// Refuses, for a head stored in a table of its own whose table has CHECK constraints over its row columns
// (KeyGuard), the least row of `rows` (the head's row columns) that breaks one, naming the row and the
// constraint; for a column of a concept's table (ColumnGuard), the least key whose row, holding the value
// `rows` give it, breaks a CHECK that reads the column, named with that value.
void RefuseRowsBreakingChecks(RoadContext &context, const HeadRelation &head, const std::string &rows);
// The same for the rows a head leaves in `table` (its table, or a copy of it): a column head's value is read
// in each row, NULL where the rules give its key none.
void RefuseStoredRowsBreakingChecks(RoadContext &context, const HeadRelation &head, const std::string &table);
// Refuses the rows of the head's rules that its table refuses by a constraint of its own (`why`: what
// refuses them), kind "table constraint": the table, the rules, and what to change. `check_rows_first`: the
// evaluation runs again with the rows checked before their write, to name one (RefusalSubject).
[[noreturn]] void RefuseRowsOfTable(const HeadRelation &head, const std::string &why, bool check_rows_first = false);

// The queries of a linear head's rules without the relation (base) and of those reading it once
// (step, reading the delta).
void LinearUnits(const HeadRelation &head, std::vector<std::string> &base, std::vector<std::string> &step);

// ---------------------------------------------------------------------------
// ONCE: a stratum that is not recursive, its storage emptied.

namespace once_statements {
// The one statement writing the head's combined rows straight into its storage.
std::string Write(const HeadRelation &head);
} // namespace once_statements

class OnceRoad {
public:
	explicit OnceRoad(RoadContext &context) : context_(context) {
	}
	// Each head's rules run once, straight into its storage, in one statement per head; a key given two
	// values stops it (RefuseConflict). Sets each head's `written`.
	void Run(std::vector<HeadRelation> &heads);

private:
	RoadContext &context_;
};

// ---------------------------------------------------------------------------
// ONE_STATEMENT: sets of rows by linear rules, one recursive statement.

namespace one_statement {
// The recursive statement deriving one relation's rows from its base and step reads.
std::string Rows(const HeadRelation &head, const std::vector<std::string> &base, const std::vector<std::string> &step);

// Relations derived together: the statement filling `table` with every head's rows tagged "__t" (the head's
// number), and per head the SELECT of its rows from that table. `types`: per head, its row columns' types.
struct Together {
	std::string table;
	std::string rows;
	std::vector<std::string> picks;
};
Together TogetherRows(const std::vector<HeadRelation> &heads, const std::vector<std::vector<std::string>> &types);

// The statements bringing the relation's table to the rows of `select`: into an empty table, `insert_all`;
// else, the rows put in the head's new table, the missing ones counted, the lost ones deleted, the missing
// ones inserted, and (a row stored twice) every row inserted again.
struct BringTo {
	std::string count_stored;
	std::string insert_all;
	std::string count_missing;
	std::string delete_lost;
	std::string insert_missing;
	std::string insert_again;
};
BringTo BringToRows(const HeadRelation &head, const std::string &select);
} // namespace one_statement

class OneStatementRoad {
public:
	explicit OneStatementRoad(RoadContext &context) : context_(context) {
	}
	// A set of rows derived by linear rules (each reads the relation at most once) is one
	// recursive statement: the database keeps the rows found so far in its own hash table and
	// feeds each round only the new ones to the rules. The relation's table is then brought to
	// the result by deleting the rows it no longer holds and inserting the new ones, so facts
	// that did not change are not written again.
	void Run(HeadRelation &head);
	// Relations that read each other (odd and even walks, say), each a set of rows by rules that read
	// the stratum's relations at most once: one recursive statement derives them all together, its
	// rows tagged with their relation, and each relation's table is then brought to its rows.
	void RunTogether(std::vector<HeadRelation> &heads);

private:
	RoadContext &context_;
	// Brings the relation's table to the rows of `select` (its row columns): straight in when the
	// table is empty, else by deleting the rows it no longer holds and inserting the new. A value-keyed
	// head's key given two values is refused (RefuseKeyedClashMet, RefuseKeyedClashIn).
	void BringTo(HeadRelation &head, const std::string &select);
	// The same, `made` the number of the rows when the head's new table holds them already.
	void BringTo(HeadRelation &head, const std::string &select, std::optional<int64_t> made);
};

// ---------------------------------------------------------------------------
// KEYED_STATEMENT: a property's minimum or maximum by linear rules.

namespace keyed {
// The recursive statement keyed by the entity, its rows (k, v, __r), its rounds capped at `cap`; the key's
// and the value's types are the plan's.
std::string Rows(const StratumPlan &plan, const HeadRelation &head, const std::vector<std::string> &base,
                 const std::vector<std::string> &step, int64_t cap);
// The number of the rows of the head's new table at the cap.
std::string CountCapped(const HeadRelation &head, int64_t cap);
// The updates writing the new values into the column and clearing the values of keys not derived.
std::vector<std::string> WriteBack(const HeadRelation &head);
// The rounds in memory: their seeds (k, v), the edges (target, source, weight) of one step read, and the
// empty table their rows go into.
std::string Seeds(const HeadRelation &head, const std::vector<std::string> &base);
std::string Edges(const std::string &edge_sql);
std::string EmptyResult();
} // namespace keyed

class KeyedRoad {
public:
	KeyedRoad(RoadContext &context, const StratumPlan &plan, const std::set<std::string> &paths)
	    : context_(context), plan_(plan), paths_(paths) {
	}
	// A property combined by a minimum or a maximum (shortest, widest, most likely paths) over
	// linear rules is one recursive statement keyed by the entity: the database keeps the best
	// value per key found so far, and each round only the keys that improved feed the rules.
	// Only values that changed are written back. Rounds are capped as in the semi-naive rounds. The key's
	// and the value's types are the plan's (FitToTypes).
	void Run(HeadRelation &head);

private:
	RoadContext &context_;
	const StratumPlan &plan_;
	const std::set<std::string> &paths_;
	// The keyed statement's rounds run here when every step rule reads "<value of a source> + <weight>"
	// (or *) over integer keys and real values: the rows (target, source, weight) are read once, and
	// each round relaxes the edges out of the keys that improved in the round before, exactly as the
	// statement does (a key takes the best improving candidate of the round, compared as the
	// database compares reals: NaN above everything). Fills `new_table` with (k, v, __r) as the
	// statement would, over the integer keys and real values the plan found (FitToTypes); false, having
	// written nothing that counts, when the runner reads or appends no columns.
	bool RunInEngine(HeadRelation &head, const std::vector<std::string> &base, int64_t cap);
};

// ---------------------------------------------------------------------------
// SEMI_NAIVE: rounds over the rows new in the round before.

namespace semi_naive {
// The rows of `sources` the relation does not hold yet (a head without a value).
std::string Unseen(const HeadRelation &head, const std::vector<std::string> &sources);
// The rows of `candidates` (a parenthesised SELECT) that add a key or improve its stored value.
std::string Improving(const HeadRelation &head, const std::string &candidates);
// The first key of `table` ("__n" counting its values) given more than one value.
std::string Conflict(const HeadRelation &head, const std::string &table);
// The first key of `candidates` (a parenthesised SELECT) that the relation already stores with another value.
std::string StoredClash(const HeadRelation &head, const std::string &candidates);
// A value-keyed head (ValueKeyed): the rows of `table` and the stored rows of the keys they hold.
std::string KeyedRows(const HeadRelation &head, const std::string &table);
// The statements writing the rows of `table` into the relation's storage, replacing a stored key's value.
std::vector<std::string> Apply(const HeadRelation &head, const std::string &table);
} // namespace semi_naive

class SemiNaiveRoad {
public:
	SemiNaiveRoad(RoadContext &context, const std::set<std::string> &paths) : context_(context), paths_(paths) {
	}
	void Run(std::vector<HeadRelation> &heads);

private:
	RoadContext &context_;
	const std::set<std::string> &paths_;
	// Fills the working table `name` with the head rows of `sources` that add to or improve
	// on the stored state. Returns their number.
	int64_t NewRows(const HeadRelation &head, const std::vector<std::string> &sources, const std::string &name);
};

// ---------------------------------------------------------------------------
// SUM_ROUNDS: every round of a sum derives the whole relation again, in tables of a fixed size.
//
// Its rows go into one working table per head, updated in place: a key derived before has its value
// changed, a new key is added, and a key the round no longer derives is only marked. The table never
// holds more rows than keys were ever derived, and an update in place costs no memory per round, where a
// table per round would hold its rows until the transaction ends. `new_table` is a view of the rows the
// round derived.

namespace sum_rounds {
std::string RoundRows(const HeadRelation &head);
// "<a>.<c> = <b>.<c> AND ..." over the identifying columns: the keys of a valued relation, every column of
// a set (index columns may hold NULL).
std::string MatchRows(const HeadRelation &head, const std::string &a, const std::string &b);
// The statements making the head's working table `work_table` for the rows of `select`, and its view.
std::vector<std::string> CreateWorkTable(const HeadRelation &head, const std::string &work_table,
                                         const std::string &select);
std::string FillWorkTable(const HeadRelation &head, const std::string &select);
// Brings the relation's storage to the rows of the round.
std::string Replace(const HeadRelation &head);
// Whether any value of the round differs from the stored one (a row when it does); the largest change of a
// real value; the number of values that turned infinite or not a number.
std::string Changed(const HeadRelation &head);
std::string LargestChange(const HeadRelation &head);
std::string CountNotFinite(const HeadRelation &head);
} // namespace sum_rounds

class SumRoundsRoad {
public:
	SumRoundsRoad(RoadContext &context, const std::set<std::string> &paths) : context_(context), paths_(paths) {
	}
	void Run(std::vector<HeadRelation> &heads);

private:
	RoadContext &context_;
	const std::set<std::string> &paths_;
};

// ---------------------------------------------------------------------------
// The roads that empty a head's storage and write it again (ONCE, SEMI_NAIVE, SUM_ROUNDS) write values a
// later round replaces, and NULL in a column first, which a CHECK of the table may refuse though the rows
// the rules leave keep it. In the run after such a write met a constraint (least_conflict_first), where a
// head's table has a CHECK over what the head writes, the road runs on a temporary copy of the table of the
// same name, which the rules' unqualified reads and writes find first (it has no constraint: the rows meet
// the table's own at the end); the CHECKs judge the rows the road leaves there, and one write qualified by
// its catalog brings them to the table, in the evaluation's transaction. The copies go when the road ends,
// by Finish or, on a failure, with the object (the transaction's rollback drops them as well).
class ShadowCopies {
public:
	explicit ShadowCopies(RoadContext &context) : context_(context) {
	}
	~ShadowCopies();
	// Makes the copy of each head table that needs one, before the storage is emptied. `later_columns`: only
	// of a table where a CHECK of a column head reads a column that a later stratum writes (a road whose
	// writes of the head hold only the values it leaves).
	void Make(const std::vector<HeadRelation> &heads, bool later_columns = false);
	// After the road: refuses the least row a CHECK refuses, writes the heads' rows to their tables, drops
	// the copies.
	void Finish(const std::vector<HeadRelation> &heads);

private:
	struct Copy {
		std::string table;    // the lower-case name
		std::string copy;     // temp.main."<name>"
		std::string original; // "<database>".main."<name>"
		// Columns that strata still to come write, read by a CHECK of a column head here: emptied on the
		// copy as those strata will empty them, and written back with the heads' columns (by key column).
		std::map<std::string, std::vector<std::string>> emptied;
	};
	bool Needs(const HeadRelation &head, bool later_columns);
	RoadContext &context_;
	std::vector<Copy> copies_;
};

} // namespace rule_internal
} // namespace sovra
