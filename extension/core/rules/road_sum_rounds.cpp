// The road of a sum that does not absorb (counting, reals): each round derives the whole relation again
// into a working table of a fixed size, until no value changes, or the values are found to grow without
// end.
#include "rule_roads.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sovra {
namespace rule_internal {

namespace sum_rounds {

std::string RoundRows(const HeadRelation &head) {
	return head.unit_sql.empty() ? "SELECT * FROM " + Ident(head.delta_table) + " LIMIT 0"
	                             : CombinedRows(head, head.unit_sql, true, false);
}

std::string MatchRows(const HeadRelation &head, const std::string &a, const std::string &b) {
	size_t count = head.has_value ? head.KeyCount() : head.row_columns.size();
	std::string match;
	for (size_t idx = 0; idx < count; idx++) {
		bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
		match += (match.empty() ? "" : " AND ") + sql::Qualified(a, head.row_columns[idx]) +
		         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified(b, head.row_columns[idx]);
	}
	return match;
}

std::vector<std::string> CreateWorkTable(const HeadRelation &head, const std::string &work_table,
                                         const std::string &select) {
	// The columns take the types the round's rows have (a sum of integers is wider than they are).
	std::vector<std::string> statements {"CREATE OR REPLACE TEMP TABLE " + Ident(work_table) +
	                                     " AS SELECT *, FALSE AS \"__live\" FROM (" + select + ") AS \"__q\" LIMIT 0"};
	const Relation &r = head.relation;
	if (r.IsColumn()) {
		// A column's keys are the rows of its table: all there at once, the rounds only update
		// them (a round that inserts keeps a block of its own until the transaction ends).
		statements.push_back("INSERT INTO " + Ident(work_table) + " (\"k\", \"__live\") SELECT DISTINCT " +
		                     Ident(r.key_column) + ", FALSE FROM " + Ident(r.table) + " WHERE " + Ident(r.key_column) +
		                     " IS NOT NULL");
	}
	statements.push_back("CREATE OR REPLACE TEMP VIEW " + Ident(head.new_table) + " AS SELECT " + RowColumnList(head) +
	                     " FROM " + Ident(work_table) + " WHERE \"__live\"");
	return statements;
}

std::string FillWorkTable(const HeadRelation &head, const std::string &select) {
	std::string columns, values;
	for (auto &column : head.row_columns) {
		columns += (columns.empty() ? "" : ", ") + Ident(column);
		values += (values.empty() ? "" : ", ") + sql::Qualified("__c", column);
	}
	std::string refresh = "NOT \"__w\".\"__live\"";
	std::string set = "\"__live\" = TRUE";
	if (head.has_value) {
		const std::string &v = head.row_columns.back();
		refresh += " OR " + sql::Qualified("__w", v) + " IS DISTINCT FROM " + sql::Qualified("__c", v);
		set = Ident(v) + " = " + sql::Qualified("__c", v) + ", " + set;
	}
	return "MERGE INTO " + Ident(head.work_table) + " AS \"__w\" USING (" + select + ") AS \"__c\" ON " +
	       MatchRows(head, "__w", "__c") + " WHEN MATCHED AND (" + refresh + ") THEN UPDATE SET " + set +
	       " WHEN NOT MATCHED THEN INSERT (" + columns + ", \"__live\") VALUES (" + values +
	       ", TRUE) WHEN NOT MATCHED BY SOURCE AND \"__w\".\"__live\" THEN UPDATE SET \"__live\" = FALSE";
}

std::string Replace(const HeadRelation &head) {
	const Relation &r = head.relation;
	if (r.IsColumn()) {
		// Every key of the table is a row of the working table: one update writes the values
		// that changed, and clears those of the keys the round no longer derives.
		std::string value = "CASE WHEN \"__w\".\"__live\" THEN \"__w\".\"v\" ELSE " +
		                    std::string(head.flag ? "FALSE" : "NULL") + " END";
		return "UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = \"__n\".\"v\" FROM (SELECT \"__w\".\"k\", " +
		       value + " AS \"v\" FROM " + Ident(head.work_table) + " AS \"__w\") AS \"__n\" WHERE " +
		       sql::Qualified(r.table, r.key_column) + " = \"__n\".\"k\" AND " + sql::Qualified(r.table, r.column) +
		       " IS DISTINCT FROM \"__n\".\"v\"";
	}
	std::string columns, values;
	for (auto &column : head.row_columns) {
		columns += (columns.empty() ? "" : ", ") + Ident(column);
		values += (values.empty() ? "" : ", ") + sql::Qualified("__n", column);
	}
	std::string update;
	if (head.has_value) {
		const std::string &v = head.row_columns.back();
		update = " WHEN MATCHED AND " + sql::Qualified("__s", v) + " IS DISTINCT FROM " + sql::Qualified("__n", v) +
		         " THEN UPDATE SET " + Ident(v) + " = " + sql::Qualified("__n", v);
	}
	return "MERGE INTO " + Ident(r.table) + " AS \"__s\" USING " + Ident(head.new_table) + " AS \"__n\" ON " +
	       MatchRows(head, "__s", "__n") + update + " WHEN NOT MATCHED THEN INSERT (" + columns + ") VALUES (" +
	       values + ") WHEN NOT MATCHED BY SOURCE THEN DELETE";
}

namespace {

// The round's rows and the stored ones joined on the keys: " FROM <new> FULL OUTER JOIN (<stored>) ON ...".
std::string RoundAgainstStored(const HeadRelation &head) {
	std::string on;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		on += (on.empty() ? "" : " AND ") + sql::Qualified("__n", head.row_columns[idx]) + " = " +
		      sql::Qualified("__s", head.row_columns[idx]);
	}
	return " FROM " + Ident(head.new_table) + " AS \"__n\" FULL OUTER JOIN (" + CurrentRows(head) + ") AS \"__s\" ON " +
	       on;
}

} // namespace

std::string Changed(const HeadRelation &head) {
	std::string nv = sql::Qualified("__n", head.row_columns.back());
	std::string sv = sql::Qualified("__s", head.row_columns.back());
	std::string differs = head.semiring && head.semiring->name == "real"
	                          ? nv + " IS NULL OR " + sv + " IS NULL OR abs(" + nv + " - " + sv + ") > 1e-6"
	                          : nv + " IS DISTINCT FROM " + sv;
	return "SELECT count(*) FROM (SELECT 1" + RoundAgainstStored(head) + " WHERE " + differs + " LIMIT 1)";
}

std::string LargestChange(const HeadRelation &head) {
	std::string nv = sql::Qualified("__n", head.row_columns.back());
	std::string sv = sql::Qualified("__s", head.row_columns.back());
	return "SELECT max(abs(coalesce(" + nv + ", 0)::DOUBLE - coalesce(" + sv + ", 0)::DOUBLE))" +
	       RoundAgainstStored(head);
}

std::string CountNotFinite(const HeadRelation &head) {
	std::string value = Ident(head.row_columns.back());
	return "SELECT count(*) FROM " + Ident(head.new_table) + " WHERE isinf(" + value + "::DOUBLE) OR isnan(" + value +
	       "::DOUBLE)";
}

} // namespace sum_rounds

void SumRoundsRoad::Run(std::vector<HeadRelation> &heads) {
	SqlRunner &sql = context_.sql;
	int64_t max_iterations = context_.options.max_iterations;
	bool counting = false;
	for (auto &head : heads) {
		counting = counting || (head.semiring && head.semiring->name == "counting");
	}
	// Per round: the largest change of a real value. A sum x = b + A x settles only when the
	// changes shrink; over a cycle of weight 1 or more they never do (a weight of exactly 1
	// adds the same amount every round and never turns infinite).
	std::vector<double> largest_change;
	for (auto &head : heads) {
		head.work_table = context_.TempName("work");
		for (auto &statement : sum_rounds::CreateWorkTable(head, head.work_table, sum_rounds::RoundRows(head))) {
			sql.Query(statement);
			context_.made.insert(head.work_table);
		}
	}
	for (int64_t round = 1;; round++) {
		context_.CheckInterrupt();
		if (round > max_iterations) {
			context_.NotConverged(paths_, max_iterations);
		}
		bool changed = false;
		double round_change = 0;
		for (auto &head : heads) {
			sql.Query(sum_rounds::FillWorkTable(head, sum_rounds::RoundRows(head)));
		}
		for (auto &head : heads) {
			changed = changed || CountOf(sql, sum_rounds::Changed(head)) > 0;
			if (!counting && head.semiring && head.semiring->name == "real") {
				std::string largest = Count(sql, sum_rounds::LargestChange(head));
				double value = std::strtod(largest.c_str(), nullptr);
				if (std::isfinite(value)) {
					round_change = std::max(round_change, value);
				}
			}
		}
		largest_change.push_back(round_change);
		if (changed) {
			// A sum over an acyclic derivation settles within as many rounds as there are
			// keys (the longest derivation); a count still changing after that is a cycle.
			// A value that turned infinite or not-a-number never settles either.
			int64_t keys = 0;
			for (auto &head : heads) {
				keys += CountOf(sql, "SELECT count(*) FROM " + Ident(head.new_table));
				if (!counting && head.has_value && head.semiring && CountOf(sql, sum_rounds::CountNotFinite(head)) > 0) {
					context_.Diverges(paths_, round, "a value of " + head.relation.path + " became infinite");
				}
			}
			if (counting && round > keys + 2) {
				context_.Diverges(paths_, round, "the counts still change after more rounds than there are keys");
			}
			// Every derivation without a cycle has arrived after as many rounds as there are keys,
			// and no cycle is longer: from then on the largest change of a window of that many
			// rounds shrinks from one window to the next while the sum converges, and stays or
			// grows over a cycle of weight 1 or more.
			size_t window = static_cast<size_t>(keys) + 1;
			size_t seen = largest_change.size();
			if (!counting && round > 2 * (keys + 2) && seen >= 2 * window) {
				double last = 0, before = 0;
				for (size_t idx = seen - window; idx < seen; idx++) {
					last = std::max(last, largest_change[idx]);
				}
				for (size_t idx = seen - 2 * window; idx < seen - window; idx++) {
					before = std::max(before, largest_change[idx]);
				}
				if (last > 1e-6 && last >= before * (1 - 1e-9)) {
					context_.Diverges(paths_, round,
					                  "the changes of the values do not shrink (a cycle whose weights multiply to 1 or more)");
				}
			}
		}
		for (auto &head : heads) {
			if (context_.options.least_conflict_first && !context_.shadowed.count(Lower(head.relation.table))) {
				// Run again after a write met a CHECK of a head's table: each round's values are written,
				// so a row of the round it refuses is named (a copy's are judged after the last round).
				RefuseRowsBreakingChecks(context_, head,
				                         "SELECT " + RowColumnList(head) + " FROM " + Ident(head.new_table));
			}
			sql.Query(sum_rounds::Replace(head));
		}
		if (!changed) {
			return;
		}
	}
}

} // namespace rule_internal
} // namespace sovra
