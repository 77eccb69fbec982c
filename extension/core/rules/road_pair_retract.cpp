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
#include <cstdlib>
#include <iterator>

namespace sovra {
namespace rule_internal {

bool PairRoundsRoad::RetractKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program, size_t budget,
                            bool &usable, PairRowPlaces &places) {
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
		contents = DeletePairsCounted(head, remove, kept.contents, written, &places);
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
		if (!contents.empty()) {
			Placed(head, places, add, add.ints[0].size() <= kWrittenOut);
		}
	}
	if (contents.empty()) {
		places = PairRowPlaces();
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
                                          const std::string &before, bool &written, PairRowPlaces *places) {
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
		// Pairs the rounds appended last (a link written, then taken back) are looked for by their row ids
		// first, which reads only their rows; any not found there are then looked for by their values.
		std::vector<SqlRunner::Row> hashes;
		std::string placed =
		    places ? pair_statements::DeletePlaced(head, *places, remove.ints[0], remove.ints[1]) : std::string();
		if (!placed.empty()) {
			hashes = sql_.Query(placed);
			written = true;
			// A row of those ids that is not a pair taken back (numbered otherwise since) goes back as it was.
			std::string back = pair_statements::PlacedNotGone(head, hashes, remove.ints[0], remove.ints[1]);
			if (!back.empty()) {
				sql_.Query(back);
				*places = PairRowPlaces();
			}
		}
		if (hashes.size() < pairs) {
			if (!placed.empty()) {
				// Numbered otherwise since (a checkpoint): where the rows lie is read again.
				*places = PairRowPlaces();
			}
			auto rest = sql_.Query(pair_statements::DeletePairs(head, rows, true, &remove.ints[0]));
			hashes.insert(hashes.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
		}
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

int64_t PairRoundsRoad::RowsEndOf(const HeadRelation &head) {
	std::string table = DirectTable(head);
	if (table.empty()) {
		return -1;
	}
	auto rows = sql_.Query(pair_statements::RowsEnd(table));
	if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) {
		return -1;
	}
	char *end = nullptr;
	long long count = std::strtoll(rows[0][0]->c_str(), &end, 10);
	return end && *end == '\0' && count >= 0 ? static_cast<int64_t>(count) : -1;
}

void PairRoundsRoad::Placed(const HeadRelation &head, PairRowPlaces &places, const SqlRunner::Columns &add,
                            bool in_order) {
	// Read once a chain of the rules' own writes begins; counted along it since.
	if (places.end < 0) {
		places.end = RowsEndOf(head);
	}
	places.last_first.clear();
	places.last_second.clear();
	if (places.end < 0) {
		return;
	}
	places.end += static_cast<int64_t>(add.ints[0].size());
	if (in_order) {
		places.last_first = add.ints[0];
		places.last_second = add.ints[1];
	}
}

} // namespace rule_internal
} // namespace sovra
