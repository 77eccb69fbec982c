// The road of a stratum that is not recursive: each head's rules once, over the relations of the strata
// before, straight into its emptied storage.
#include "rule_roads.hpp"

#include "sql_text.hpp"

namespace sovra {
namespace rule_internal {

namespace once_statements {

std::string Write(const HeadRelation &head) {
	const Relation &r = head.relation;
	std::string rows = CombinedRows(head, head.unit_sql, true, false, head.has_value);
	if (ValueKeyed(head)) {
		// Before the storage's primary key stops the write, with no key named.
		rows = RefusingKeyedClashes(head, rows);
	}
	if (r.IsColumn()) {
		return "UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = \"__n\".\"v\" FROM (" + rows +
		       ") AS \"__n\" WHERE " + sql::Qualified(r.table, r.key_column) + " = \"__n\".\"k\"";
	}
	std::string columns = RowColumnList(head);
	return "INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + " FROM (" + rows + ") AS \"__n\"";
}

std::string LeastConflict(const HeadRelation &head) {
	std::string order;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		order += (order.empty() ? "" : ", ") + Ident(head.row_columns[idx]);
	}
	return "SELECT " + KeyText(head, [&](size_t idx) { return Ident(head.row_columns[idx]); }) + " FROM (" +
	       CombinedRows(head, head.unit_sql, true, true, false) + ") AS \"__k\" WHERE \"__n\" > 1 ORDER BY " + order +
	       " LIMIT 1";
}

} // namespace once_statements

void OnceRoad::Run(std::vector<HeadRelation> &heads) {
	// The storage was emptied and no rule of the stratum reads it: every combined row is new.
	for (auto &head : heads) {
		if (context_.options.least_conflict_first && head.has_value && !head.semiring) {
			auto clash = context_.sql.Query(once_statements::LeastConflict(head));
			if (!clash.empty()) {
				RefuseConflict(head, clash[0][0] ? *clash[0][0] : std::string("NULL"));
			}
		}
		if (context_.options.least_conflict_first && ValueKeyed(head)) {
			RefuseKeyedClashIn(context_, head, CombinedRows(head, head.unit_sql, true, false));
			// The write refuses a key given two values itself: what the table refuses besides (a row breaking
			// a CHECK of its own, named here; a duplicate of another unique constraint or index, named from
			// what guards the table) is looked for after a write met it.
			RefuseRowsBreakingChecks(context_, head, CombinedRows(head, head.unit_sql, true, false));
		} else if (context_.options.least_conflict_first) {
			// Run again after a write met a CHECK of a head's table: the row it refused is named.
			RefuseRowsBreakingChecks(context_, head, CombinedRows(head, head.unit_sql, true, false));
		}
		std::string statement = once_statements::Write(head);
		try {
			// Each combined key matches its stored rows once: the statement's count is what the head holds.
			head.written = RowCount(context_.sql.Query(statement));
		} catch (const std::exception &error) {
			if (auto key = ConflictIn(error.what())) {
				RefuseConflict(head, *key);
			}
			RefuseKeyedClashMet(context_, head, error);
			throw;
		}
	}
}

} // namespace rule_internal
} // namespace sovra
