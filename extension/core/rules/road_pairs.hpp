// PAIR_ROUNDS: sets of pairs of one concept by linear steps, the rounds run in memory over integer keys
// (pair_rounds.hpp), and the relation's table then given only its difference. One relation's rounds may be
// kept for the next evaluation, which extends them (the rows added since) or takes back what rows lost
// since supported; relations reading each other run over one set of pairs whose second end also tells its
// relation (tagged).
//
// The runner sends the statements its builders (pair_statements) make from the heads' data alone, the
// reads of the rows its steps move along compiled before it runs (the heads' moves_sql). What it asks of
// the evaluation that runs it (the keys its relations' ends hold noted) it is given as a function.
#pragma once

#include "rule_eval.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sovra {
namespace rule_internal {

namespace pair_statements {
// The two BIGINT columns "__a", "__b" of the tables the pairs are staged in, with no row.
std::string StagedColumns();
// The two integer columns of `select` (named `first`, `second`) as BIGINT, rows with a NULL left out.
std::string PairsOf(const std::string &select, const std::string &first, const std::string &second);
// The head's stored pairs as BIGINT, rows with a NULL end left out, and the number of its rows.
std::string StoredPairs(const HeadRelation &head);
std::string CountStored(const HeadRelation &head);
// Deletes the head's rows with a NULL end; the rows equal to a pair of `pairs` (a table or a parenthesised
// SELECT of "__a", "__b"), with `hashes` returning each row's hash as the data version sums it. `first`,
// when given, holds the pairs' first ends: the table's scan then reads only the rows near them.
std::string DeleteNulls(const HeadRelation &head);
std::string DeletePairs(const HeadRelation &head, const std::string &pairs, bool hashes,
                        const std::vector<int64_t> *first = nullptr);
// Deletes the head's rows equal to the pairs `first`, `second` (each stored once, a few) where `places` says
// they lie (PairRowPlaces: each is one of the pairs appended last), returning each row's hash: the scan
// reads only the rows of those ids. Where the pairs fill every id from their first to their last, the rows
// of those ids go whole, each handed back with its two values after its hash (PlacedNotGone then finds any
// row numbered otherwise since); otherwise a row goes only when its values are the pair its id was given,
// so rows numbered otherwise since are left alone. Empty when a pair is not among those placed, or an end's
// column is named as DuckDB names the row id.
std::string DeletePlaced(const HeadRelation &head, const PairRowPlaces &places, const std::vector<int64_t> &first,
                         const std::vector<int64_t> &second);
// The rows `deleted` by DeletePlaced that are not among the pairs `first`, `second` (each pair matched once),
// taken out of `deleted`, as the INSERT that puts them back into the head's table; empty when every row
// deleted was a pair asked for. What is left of `deleted` holds the hashes of the pairs' rows alone.
std::string PlacedNotGone(const HeadRelation &head, std::vector<SqlRunner::Row> &deleted,
                          const std::vector<int64_t> &first, const std::vector<int64_t> &second);
// The row id the next row appended to `table` (in the main schema of the default database) takes at its
// commit, as far as the transactions committed tell: rows the reading transaction appended are not counted.
std::string RowsEnd(const std::string &table);
// A test of `column` true of every number of `values` (one at least) and of few others: the numbers as
// ranges, those close together in one. Empty when they lie in too many places for a test to pay.
std::string NearAll(const std::string &column, std::vector<int64_t> values);
// The pairs given (one at least) written out as a parenthesised SELECT of "__a", "__b" (each end's numbers
// as one BIGINT list); empty when an end is the least BIGINT, which is left to be staged.
std::string WrittenOut(const std::vector<int64_t> &first, const std::vector<int64_t> &second);
// Inserts the pairs `rows` (a parenthesised SELECT or a table of "__a", "__b") into the head's table; with
// `hashes`, returning each row's hash as the data version sums it.
std::string InsertFrom(const HeadRelation &head, const std::string &rows, bool hashes);
// The contents ("count:sum") of the head's table after the pairs of `rows` were put in or taken out of
// contents `count`:`sum` (`sum` empty: none).
std::string ContentsAfterInsert(const std::string &count, const std::string &sum, const std::string &rows);
std::string ContentsAfterDelete(const std::string &count, const std::string &sum, const std::string &rows);
} // namespace pair_statements

// The contents ("count:sum") of a table after the rows whose hashes `hashes` holds (one a row, as a
// RETURNING hands them back) were put into it (`added`) or taken out of it, its contents before being
// `count`:`sum` (`sum` empty: none); summed as DuckDB sums them. Nullopt when a row holds no hash.
std::optional<std::string> ContentsMovedBy(const std::string &count, const std::string &sum,
                                           const std::vector<SqlRunner::Row> &hashes, bool added);

// The most pairs a statement writes out (pair_statements::WrittenOut); more are staged in a table first.
constexpr size_t kWrittenOut = 512;

// The count and the sum of table contents "count:sum" (as TableContents reads them); false for other text.
bool ContentsParts(const std::string &contents, std::string &count, std::string &sum);

// What the pair rounds ask of the evaluation that runs them.
struct PairRoundsHooks {
	// Notes each end of the head as holding only keys of its foreign key's table, when all of `keys` are.
	std::function<void(const HeadRelation &head, const std::vector<int64_t> &keys)> note_keys;
	// The tables the rules write (a relation moved along that is one of them is read, never taken on word).
	const std::vector<std::string> *head_tables = nullptr;
};

class PairRoundsRoad {
public:
	PairRoundsRoad(RoadContext &context, PairRoundsState &state, PairRoundsHooks hooks)
	    : context_(context), sql_(context.sql), options_(context.options), state_(state), hooks_(std::move(hooks)) {
	}

	// A set of pairs of integer keys derived by linear rules whose steps PairStepShape reads (the head's
	// pair_steps, moves_sql and pair_base): the rows of the other relations are read once, the rounds run in
	// memory over the pairs new in the round before, and the relation's table then receives only the
	// difference (the rows it no longer holds deleted, the new ones inserted). False, having written nothing,
	// when a key read is not an integer, there are more keys than the rounds number, or the runner reads or
	// appends no columns, or the rounds would hold more than the memory budget; the plan's fallback then
	// derives the rows.
	bool Run(HeadRelation &head);

	// Relations of pairs that read each other (PairHeads with several heads), derived together: the rounds
	// run over one set of pairs whose second end also tells its relation, and each relation's table then
	// receives its difference. The rows each step end moves along are read by the heads' moves_sql
	// (TaggedReads). False, having written nothing, as Run.
	bool RunTagged(const StratumPlan &plan, std::vector<HeadRelation> &heads);

	// The bytes the pair rounds may hold. Their sets live outside the database's buffer manager, which
	// neither counts nor spills them: they may take what the database's memory limit leaves beside the
	// memory the database holds now (the database runs nothing of the evaluation's while they run). No
	// bound when the runner does not say.
	size_t MemoryBudget();

private:
	RoadContext &context_;
	SqlRunner &sql_;
	const EvaluationOptions &options_;
	PairRoundsState &state_;
	PairRoundsHooks hooks_;

	// MemoryBudget as the last evaluation that asked found it, for kept rounds extended under the same
	// memory limit (see EvaluationOptions::pair_budget); asked again otherwise.
	size_t KeptMemoryBudget();
	// The names of the columns of `select` when it has `count` columns, each of an integer type that a
	// BIGINT holds exactly; empty otherwise.
	std::vector<std::string> IntegerColumns(const std::string &select, size_t count);
	// Reads the two columns of `select` as BIGINT pairs, leaving out rows with a NULL.
	bool ReadPairs(const std::string &select, std::vector<int64_t> &first, std::vector<int64_t> &second);
	// The rows written since a mark to each relation the statements read (one list per statement): those
	// added, and those taken away that were not added since.
	struct MovesWritten {
		std::vector<PairMoves> added, removed;
		bool any_removed = false;
	};
	// The rows written since the data version's `mark` to each relation the statements `moves_sql` read,
	// when each is the plain read of a stored relation's two columns and every write to it since is known
	// row by row (EvaluationOptions::rows_written_since); nullopt otherwise.
	std::optional<MovesWritten> MovesWrittenSince(const std::vector<std::string> &moves_sql, uint64_t mark);
	// The rows the tagged rounds run over, read, with each second end tagged; `keys` receives (when derived
	// foreign keys are noted) every key read, once. False when a key read is not an integer or too large to
	// be tagged, or the runner reads no columns.
	bool ReadTaggedProgram(const StratumPlan &plan, std::vector<HeadRelation> &heads, PairProgram &program,
	                       std::vector<int64_t> &keys);
	// Kept rounds (`kept`, under `kept_key`) brought to the rows of `program` while the relation's table holds
	// what they left in it: what rows lost since supported taken out (rows read whole, not `rows_known`), what
	// the rows added derive put in. True when the table was brought so (the rounds kept again), false when the
	// road gives way having written nothing; none when the rounds are to run whole.
	std::optional<bool> RunKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program,
	                            const std::string &kept_key, bool rows_known, size_t inputs, size_t budget);
	// Brings kept rounds whose relations lost rows since (and may have gained others) to the rows read now
	// (`program`), taking out of the relation's table only the pairs no derivation of which is left and
	// putting in only the pairs the rows added derive (PairFixpoint::Retract); the contents it kept are
	// brought along. False when the rounds cannot be brought so, or what the table held was not what they
	// left in it: the fixpoint is then found afresh and compared with the stored rows, unless `usable` is
	// left true (no pair of the rounds changed, and they may still be extended).
	// `places`: where the table's rows lie by row id (PairRowPlaces), kept up with what it writes.
	bool RetractKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program, size_t budget,
	                 bool &usable, PairRowPlaces &places);
	// The row id the head's table gives the next row appended (RowsEnd); -1 when it is not read.
	int64_t RowsEndOf(const HeadRelation &head);
	// Notes in `places` the pairs `add` just appended to the head's table, in that order when `in_order`.
	void Placed(const HeadRelation &head, PairRowPlaces &places, const SqlRunner::Columns &add, bool in_order);
	// Notes the contents of the head's table the road knows without reading it, and its rows as they count.
	void KnowContents(HeadRelation &head, const std::string &contents);
	// Notes the rows `taken` the rounds deleted from the head's table (each stored once), then the rows `add`
	// they inserted into it, which held `before` and now holds `after` (see PairRoundsState::rows_added).
	// Rows taken away are noted only as the first change of the table in the evaluation.
	void NoteRowsAdded(const HeadRelation &head, const std::string &before, const std::string &after,
	                   const SqlRunner::Columns &add, const SqlRunner::Columns *taken = nullptr);

	// Brings the relation's table to exactly the pairs given (each once): deletes the rows it no longer
	// holds (and every copy of a row stored twice, or with a NULL end), inserts the missing ones. False,
	// having written nothing, when the runner cannot append rows. `stored`: the rows the table holds. Also
	// false, having written nothing, when comparing with them in memory would hold more than `budget` bytes
	// with the fixpoint. `keep`: the set of pairs seen is held afterwards (for the rounds to be extended).
	// `appended`: the rows it appended.
	bool WritePairs(const HeadRelation &head, PairFixpoint &fixpoint, int64_t stored, size_t budget, bool keep,
	                size_t &appended);
	// Inserts pairs the relation's table does not hold. False, having written nothing, when the runner
	// cannot append rows.
	bool InsertPairs(const HeadRelation &head, const SqlRunner::Columns &add);
	// Writes `rows` pairs (distinct, none NULL) into the head's empty table by making the table again without
	// its primary key, letting `append` write them into it (given the table's name) and adding the key back:
	// the key's index is then built once, at commit, instead of row by row and again at commit. Only for a
	// table of an in-memory database that holds nothing but its columns and that key (no other index,
	// constraint, comment or tag, no catalog dependency, no view reading it), with enough pairs to repay the
	// statements; false, having sent no statement that writes, otherwise. Throws once it has written
	// (`append` false included).
	bool FillBeforeKey(const HeadRelation &head, size_t rows, const std::function<bool(const std::string &table)> &append);
	// Inserts `add` (pairs the table lacks) into a table of the two BIGINT columns alone whose contents were
	// `before`, and returns its contents after from those and the added rows' hashes alone; empty (nothing
	// written) when the table has another shape.
	std::string InsertPairsCounted(const HeadRelation &head, const SqlRunner::Columns &add, const std::string &before);
	// Deletes `remove` (pairs the table holds once each) from the table of the two BIGINT columns alone whose
	// contents were `before`, and returns its contents after, found from those and the deleted rows' hashes
	// alone. Empty with `written` false when nothing was written (a table of another shape); empty with
	// `written` true when the table did not hold each pair once. `places`, when given, is where the rows
	// lie (PairRowPlaces): the pairs are looked for there first, and it is forgotten when they were not all.
	std::string DeletePairsCounted(const HeadRelation &head, const SqlRunner::Columns &remove, const std::string &before,
	                               bool &written, PairRowPlaces *places = nullptr);
	// Appends pairs a slice at a time, so that a Ctrl-C is seen between slices rather than after millions of
	// rows (each row of a keyed table also goes into its index). `to_table`: the relation's own table, else
	// a working table. False when the runner cannot append.
	bool AppendInSlices(const std::string &table, const SqlRunner::Columns &pairs, bool to_table);
	// The pairs of `fixpoint` appended to `table` slice by slice, never all at once outside the fixpoint.
	bool AppendFixpointInSlices(const std::string &table, const PairFixpoint &fixpoint);
	// The name of the relation's table when the appender can write pairs into it: the one table of that
	// name, in the main schema of the default database, whose columns are exactly the two ends as BIGINT.
	// Empty otherwise.
	std::string DirectTable(const HeadRelation &head);
	bool StagePairs(const HeadRelation &head, const SqlRunner::Columns &add, const SqlRunner::Columns &remove,
	                bool remove_nulls);
};

} // namespace rule_internal
} // namespace sovra
