// The road of semi-naive rounds: each round runs the rules over the rows new in the round before, and
// keeps the rows that add to or improve on what the relation holds.
#include "rule_roads.hpp"

#include "sql_text.hpp"

namespace sovra {
namespace rule_internal {

namespace semi_naive {

std::string Unseen(const HeadRelation &head, const std::vector<std::string> &sources) {
	// An anti-join: DuckDB builds it on the smaller side (usually the candidates).
	std::string match;
	for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
		bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
		match += (match.empty() ? "" : " AND ") + sql::Qualified("__s", head.row_columns[idx]) +
		         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__c", head.row_columns[idx]);
	}
	return "SELECT * FROM (" + CombinedRows(head, sources, true, false) +
	       ") AS \"__c\" WHERE NOT EXISTS (SELECT 1 FROM (" + CurrentRows(head) + ") AS \"__s\" WHERE " + match + ")";
}

std::string Improving(const HeadRelation &head, const std::string &candidates) {
	std::string on;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		on += (on.empty() ? "" : " AND ") + sql::Qualified("__c", head.row_columns[idx]) + " = " +
		      sql::Qualified("__s", head.row_columns[idx]);
	}
	std::string v = head.row_columns.back();
	std::string better = sql::Qualified("__s", v) + " IS NULL";
	if (head.semiring) {
		const char *cmp = head.semiring->addition == SemiringAddition::MIN ? " < " : " > ";
		better += " OR " + sql::Qualified("__c", v) + cmp + sql::Qualified("__s", v);
	}
	return "SELECT \"__c\".* FROM " + candidates + " AS \"__c\" LEFT JOIN (" + CurrentRows(head) + ") AS \"__s\" ON " +
	       on + " WHERE " + better;
}

std::string StoredClash(const HeadRelation &head, const std::string &candidates) {
	std::string on;
	std::string order;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		on += (on.empty() ? "" : " AND ") + sql::Qualified("__c", head.row_columns[idx]) + " = " +
		      sql::Qualified("__s", head.row_columns[idx]);
		order += (order.empty() ? "" : ", ") + sql::Qualified("__c", head.row_columns[idx]);
	}
	std::string v = head.row_columns.back();
	return "SELECT " + KeyText(head, [&](size_t idx) { return sql::Qualified("__c", head.row_columns[idx]); }) +
	       " FROM " + candidates +
	       " AS \"__c\" JOIN (" + CurrentRows(head) + ") AS \"__s\" ON " + on + " WHERE " + sql::Qualified("__c", v) +
	       " IS DISTINCT FROM " + sql::Qualified("__s", v) + " ORDER BY " + order + " LIMIT 1";
}

std::string Conflict(const HeadRelation &head, const std::string &table) {
	// The least such key: the refusal names the same one every time.
	std::string order;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		order += (order.empty() ? "" : ", ") + Ident(head.row_columns[idx]);
	}
	return "SELECT " + KeyText(head, [&](size_t idx) { return Ident(head.row_columns[idx]); }) + " FROM " + Ident(table) +
	       " WHERE \"__n\" > 1 ORDER BY " + order + " LIMIT 1";
}

std::string KeyedRows(const HeadRelation &head, const std::string &table) {
	const Relation &r = head.relation;
	std::string columns = RowColumnList(head);
	std::string match;
	for (size_t idx = 0; idx + 1 < head.row_columns.size(); idx++) {
		match += (match.empty() ? "" : " AND ") + sql::Qualified("__s", head.row_columns[idx]) + " = " +
		         sql::Qualified("__n", head.row_columns[idx]);
	}
	return "SELECT " + columns + " FROM " + Ident(table) + " UNION ALL SELECT " + columns + " FROM " + Ident(r.table) +
	       " AS \"__s\" WHERE EXISTS (SELECT 1 FROM " + Ident(table) + " AS \"__n\" WHERE " + match + ")";
}

std::vector<std::string> Apply(const HeadRelation &head, const std::string &table) {
	const Relation &r = head.relation;
	if (r.IsColumn()) {
		return {"UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = \"__n\".\"v\" FROM " + Ident(table) +
		        " AS \"__n\" WHERE " + sql::Qualified(r.table, r.key_column) + " = \"__n\".\"k\""};
	}
	std::string columns = RowColumnList(head);
	std::vector<std::string> statements;
	if (head.has_value) {
		std::string match;
		for (size_t idx = 0; idx < head.KeyCount(); idx++) {
			match += (match.empty() ? "" : " AND ") + sql::Qualified(r.table, head.row_columns[idx]) + " = " +
			         sql::Qualified("__n", head.row_columns[idx]);
		}
		statements.push_back("DELETE FROM " + Ident(r.table) + " USING " + Ident(table) + " AS \"__n\" WHERE " + match);
	}
	statements.push_back("INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + " FROM " +
	                     Ident(table));
	return statements;
}

} // namespace semi_naive

int64_t SemiNaiveRoad::NewRows(const HeadRelation &head, const std::vector<std::string> &sources,
                               const std::string &name) {
	if (sources.empty()) {
		return context_.Fill(name, "SELECT * FROM " + Ident(head.delta_table) + " LIMIT 0");
	}
	if (!head.has_value) {
		int64_t unseen = context_.Fill(name, semi_naive::Unseen(head, sources));
		if (ValueKeyed(head) && unseen > 0 &&
		    (context_.options.least_conflict_first || !context_.StorageGuardsKey(head))) {
			// A value keyed by the places before it: the round's new rows, and the stored rows of their keys.
			RefuseKeyedClashIn(context_, head, semi_naive::KeyedRows(head, name));
			if (context_.options.least_conflict_first) {
				RefuseRowsBreakingChecks(context_, head, "SELECT " + RowColumnList(head) + " FROM " + Ident(name));
			}
		}
		return unseen;
	}
	std::string candidates = "(" + CombinedRows(head, sources, true, false) + ")";
	const std::string &all = head.all_table;
	if (!head.semiring) {
		context_.Fill(all, CombinedRows(head, sources, true, true));
		// Refuses keys that the rules give two values without a semiring to combine them.
		auto rows = context_.sql.Query(semi_naive::Conflict(head, all));
		if (!rows.empty()) {
			RefuseConflict(head, rows[0][0] ? *rows[0][0] : std::string("NULL"));
		}
		candidates = "(SELECT * EXCLUDE (\"__n\") FROM " + Ident(all) + ")";
		// A key an earlier round stored with another value is given two values as well: the storage was
		// emptied before the rounds, so every stored value is this evaluation's.
		auto clash = context_.sql.Query(semi_naive::StoredClash(head, candidates));
		if (!clash.empty()) {
			RefuseConflict(head, clash[0][0] ? *clash[0][0] : std::string("NULL"));
		}
	}
	return context_.Fill(name, semi_naive::Improving(head, candidates));
}

void SemiNaiveRoad::Run(std::vector<HeadRelation> &heads) {
	// Round 0: every rule over the (empty) recursive relations.
	std::vector<int64_t> added;
	for (auto &head : heads) {
		added.push_back(NewRows(head, head.unit_sql, head.new_table));
	}
	for (int64_t round = 1;; round++) {
		bool any = false;
		for (size_t idx = 0; idx < heads.size(); idx++) {
			HeadRelation &head = heads[idx];
			if (added[idx] > 0) {
				if (context_.options.least_conflict_first && !ValueKeyed(head) &&
				    !context_.shadowed.count(Lower(head.relation.table))) {
					// Run again after a write met a CHECK of a head's table: the round's rows it refuses
					// are named (a value-keyed head's were, with its keys; a copy's are judged after the
					// last round).
					RefuseRowsBreakingChecks(context_, head,
					                         "SELECT " + RowColumnList(head) + " FROM " + Ident(head.new_table));
				}
				try {
					for (auto &statement : semi_naive::Apply(head, head.new_table)) {
						context_.sql.Query(statement);
					}
				} catch (const std::exception &error) {
					// A value-keyed head's key given two values met the storage's primary key.
					RefuseKeyedClashMet(context_, head, error);
					throw;
				}
			}
			// The rules read the delta table by its name: the new rows are copied into it.
			context_.Fill(head.delta_table, "SELECT * FROM " + Ident(head.new_table));
			any = any || added[idx] > 0;
		}
		if (!any) {
			return;
		}
		context_.CheckInterrupt();
		if (round > context_.options.max_iterations * 100) {
			context_.NotConverged(paths_, context_.options.max_iterations * 100);
		}
		for (size_t idx = 0; idx < heads.size(); idx++) {
			HeadRelation &head = heads[idx];
			std::vector<std::string> sources;
			for (auto &variants : head.variant_sql) {
				sources.insert(sources.end(), variants.begin(), variants.end());
			}
			added[idx] = NewRows(head, sources, head.new_table);
		}
	}
}

} // namespace rule_internal
} // namespace sovra
