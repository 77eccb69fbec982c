// Kept pair rounds after rows were taken away from what they ran over: only the pairs no derivation
// of which is left leave the relation's table, and its contents are brought along without reading it.
//
// Only the pair rounds keep what they derived between evaluations. Every other road (a negation, an
// aggregate or a sum over a relation that changed, values kept by a minimum or a maximum, relations
// read together with their rows tagged) evaluates its stratum whole after any write, an insert or a
// delete, and brings the stored rows to the result.
#include "road_pairs.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <climits>

namespace sovra {
namespace rule_internal {

bool PairRoundsRoad::RetractKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program, size_t budget,
                            bool &usable) {
	PairFixpoint::Difference change;
	usable = true;
	try {
		if (!kept.fixpoint->Retract(program, change, options_.interrupted, budget)) {
			return false;
		}
	} catch (const PairRoundsInterrupted &) {
		Refuse(kEvaluate, "the evaluation of the rules was interrupted");
	} catch (const PairRoundsTooLarge &) {
		usable = false;
		return false;
	}
	usable = false;
	context_.CheckInterrupt();
	SqlRunner::Columns add, remove;
	add.ints = {std::move(change.add_first), std::move(change.add_second)};
	remove.ints = {std::move(change.remove_first), std::move(change.remove_second)};
	std::string contents = kept.contents;
	if (!remove.ints[0].empty()) {
		bool written = false;
		contents = DeletePairsCounted(head, remove, kept.contents, written);
		if (contents.empty()) {
			if (written) {
				return false;
			}
			// A table of another shape: the difference is staged, and the contents read at the commit.
			state_.rows_not_added.insert(Lower(head.relation.table));
			if (!StagePairs(head, add, remove, false)) {
				return false;
			}
			hooks_.note_keys(head, kept.fixpoint->Keys());
			return true;
		}
	}
	if (!add.ints[0].empty()) {
		std::string after = InsertPairsCounted(head, add, contents);
		if (after.empty() && !InsertPairs(head, add)) {
			return false;
		}
		contents = after;
	}
	if (!contents.empty()) {
		KnowContents(head, contents);
		// A reader that kept the rows before takes the pairs gone and those put back on.
		NoteRowsAdded(head, kept.contents, contents, add, &remove);
	} else {
		state_.rows_not_added.insert(Lower(head.relation.table));
	}
	hooks_.note_keys(head, kept.fixpoint->Keys());
	return true;
}

std::string PairRoundsRoad::DeletePairsCounted(const HeadRelation &head, const SqlRunner::Columns &remove,
                                          const std::string &before, bool &written) {
	written = false;
	std::string count, sum;
	if (before.find(':') == std::string::npos || DirectTable(head).empty() || !ContentsParts(before, count, sum)) {
		return std::string();
	}
	// The rows deleted are the pairs given, each stored once (the table keys them): the contents after
	// are the ones before less their hashes (a row hashes as its values alone, whatever the columns'
	// names), and an empty table's sum is empty. A few pairs are written out in the one statement that
	// deletes them and hands back the hashes of the rows it deleted; more are staged in a table first.
	size_t pairs = remove.ints[0].size();
	std::string rows = pairs <= kWrittenOut ? pair_statements::WrittenOut(remove.ints[0], remove.ints[1]) : std::string();
	if (!rows.empty()) {
		auto hashes = sql_.Query(pair_statements::DeletePairs(head, rows, true, &remove.ints[0]));
		written = true;
		auto after = ContentsMovedBy(count, sum, hashes, false);
		if (!after || hashes.size() != pairs) {
			return std::string();
		}
		return *after;
	}
	context_.CreateTable(head.all_table, pair_statements::StagedColumns());
	if (!AppendInSlices(head.all_table, remove, false)) {
		return std::string();
	}
	rows = Ident(head.all_table);
	auto after = sql_.Query(pair_statements::ContentsAfterDelete(count, sum, rows));
	written = true;
	int64_t deleted = RowCount(sql_.Query(pair_statements::DeletePairs(head, rows, false, &remove.ints[0])));
	if (deleted != static_cast<int64_t>(pairs) || after.size() != 1 || after[0].empty() || !after[0][0]) {
		return std::string();
	}
	return *after[0][0];
}

} // namespace rule_internal
} // namespace sovra
