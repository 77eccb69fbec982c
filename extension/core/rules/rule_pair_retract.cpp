// Kept pair rounds after rows were taken away from what they ran over: only the pairs no derivation
// of which is left leave the relation's table, and its contents are brought along without reading it.
//
// Only the pair rounds keep what they derived between evaluations. Every other road (a negation, an
// aggregate or a sum over a relation that changed, values kept by a minimum or a maximum, relations
// read together with their rows tagged) evaluates its stratum whole after any write, an insert or a
// delete, and brings the stored rows to the result.
#include "rule_eval.hpp"
#include "rule_roads.hpp"

#include "pair_rounds.hpp"
#include "sql_text.hpp"

#include <climits>

namespace sovra {
namespace rule_internal {

bool Evaluator::RetractKept(HeadRelation &head, KeptPairRounds &kept, const PairProgram &program, size_t budget,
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
			if (!StagePairs(head, add, remove, false)) {
				return false;
			}
			NoteDerivedKeys(head, *kept.fixpoint);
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
		known_contents_[Lower(head.relation.table)] = contents;
		size_t colon = contents.find(':');
		if (colon != std::string::npos && colon > 0 && contents.find_first_not_of("0123456789") == colon) {
			head.written = std::stoll(contents.substr(0, colon));
		}
	}
	NoteDerivedKeys(head, *kept.fixpoint);
	return true;
}

std::string Evaluator::DeletePairsCounted(const HeadRelation &head, const SqlRunner::Columns &remove,
                                          const std::string &before, bool &written) {
	written = false;
	size_t colon = before.find(':');
	if (colon == std::string::npos || DirectTable(head).empty()) {
		return std::string();
	}
	std::string count = before.substr(0, colon), sum = before.substr(colon + 1);
	if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos ||
	    (!sum.empty() && sum.find_first_not_of("-0123456789") != std::string::npos)) {
		return std::string();
	}
	// A few pairs are written out in the statements; more are staged in a table first.
	constexpr size_t kWrittenOut = 512;
	size_t pairs = remove.ints[0].size();
	std::string values;
	bool written_out = pairs <= kWrittenOut;
	for (size_t at = 0; written_out && at < pairs; at++) {
		int64_t a = remove.ints[0][at], b = remove.ints[1][at];
		// The least number has no literal of its own type.
		written_out = a != INT64_MIN && b != INT64_MIN;
		values += (at ? ", (" : "(") + std::to_string(a) + ", " + std::to_string(b) + ")";
	}
	std::string rows;
	if (written_out) {
		rows = "(SELECT CAST(\"__a\" AS BIGINT) AS \"__a\", CAST(\"__b\" AS BIGINT) AS \"__b\" FROM (VALUES " + values +
		       ") AS \"__v\"(\"__a\", \"__b\"))";
	} else {
		context_.CreateTable(head.all_table, "SELECT CAST(NULL AS BIGINT) AS \"__a\", CAST(NULL AS BIGINT) AS \"__b\" LIMIT 0");
		if (!AppendInSlices(head.all_table, remove, false)) {
			return std::string();
		}
		rows = Ident(head.all_table);
	}
	// The rows deleted are the pairs given, each stored once (the table keys them): the contents after
	// are the ones before less their hashes (a row hashes as its values alone, whatever the columns'
	// names), and an empty table's sum is empty.
	std::string left = count + " - count(*)";
	auto after = sql_.Query("SELECT CAST(" + left + " AS VARCHAR) || ':' || CASE WHEN " + left +
	                        " = 0 THEN '' ELSE CAST(CAST(" + (sum.empty() ? std::string("0") : sum) +
	                        " AS HUGEINT) - coalesce(sum(hash(row(\"__a\", \"__b\"))), 0) AS VARCHAR) END FROM " + rows);
	written = true;
	int64_t deleted = RowCount(sql_.Query(
	    "DELETE FROM " + Ident(head.relation.table) + " USING " + rows + " AS \"__d\" WHERE " +
	    sql::Qualified(head.relation.table, head.row_columns[0]) + " = \"__d\".\"__a\" AND " +
	    sql::Qualified(head.relation.table, head.row_columns[1]) + " = \"__d\".\"__b\""));
	if (deleted != static_cast<int64_t>(pairs) || after.size() != 1 || after[0].empty() || !after[0][0]) {
		return std::string();
	}
	return *after[0][0];
}

} // namespace rule_internal
} // namespace sovra
