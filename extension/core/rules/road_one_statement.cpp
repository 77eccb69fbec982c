// The road of sets of rows derived by linear rules: one recursive statement per relation, or one for
// relations that read each other, their rows tagged with their relation; each relation's table is then
// brought to its rows.
#include "rule_roads.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <stdexcept>

namespace sovra {
namespace rule_internal {

namespace one_statement {

std::string Rows(const HeadRelation &head, const std::vector<std::string> &base, const std::vector<std::string> &step) {
	std::string columns = RowColumnList(head);
	// The rules read the delta table by name; the recursive table of that name stands in
	// for it. UNION keeps each row once across the rounds.
	return "WITH RECURSIVE " + Ident(head.delta_table) + "(" + columns + ") AS (" +
	       CombinedRows(head, base, false, false) + " UNION " + CombinedRows(head, step, false, false) + ") SELECT " +
	       columns + " FROM " + Ident(head.delta_table);
}

Together TogetherRows(const std::vector<HeadRelation> &heads, const std::vector<std::vector<std::string>> &types) {
	// One recursive table holds the rows of every head: a column "__t" tells whose row it is, then
	// the row columns, shared by the heads when their rows have the same types (pairs of one concept,
	// say), else each head's in turn (NULL in the other heads' rows). Each rule reads the delta of the
	// relation it recurses through by that delta's name, a view of the recursive table's rows of that
	// head; UNION keeps each row once across the rounds, as the rounds do per relation.
	Together together;
	together.table = heads[0].new_table + "_together";
	std::string all = Ident(together.table);
	bool shared = std::all_of(types.begin(), types.end(), [&](const std::vector<std::string> &t) { return t == types[0]; });
	std::vector<std::string> slot_types;      // the recursive table's columns after "__t"
	std::vector<std::vector<size_t>> slot_of(heads.size()); // per head and row column, its column there
	for (size_t h = 0; h < heads.size(); h++) {
		for (size_t c = 0; c < types[h].size(); c++) {
			if (!shared || h == 0) {
				slot_types.push_back(types[h][c]);
			}
			slot_of[h].push_back(shared ? c : slot_types.size() - 1);
		}
	}
	auto wide = [](size_t slot) {
		return Ident("__c" + std::to_string(slot));
	};
	std::string names = "\"__t\"";
	for (size_t slot = 0; slot < slot_types.size(); slot++) {
		names += ", " + wide(slot);
	}
	// The rows of `sources` of head h, in the recursive table's columns.
	auto widened = [&](size_t h, const std::vector<std::string> &sources) {
		std::vector<std::string> values(slot_types.size(), "NULL");
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			values[slot_of[h][c]] = sql::Qualified("__r", heads[h].row_columns[c]);
		}
		std::string select = "SELECT " + std::to_string(h);
		for (size_t slot = 0; slot < slot_types.size(); slot++) {
			select += ", CAST(" + values[slot] + " AS " + slot_types[slot] + ")";
		}
		return select + " FROM (" + CombinedRows(heads[h], sources, false, false) + ") AS \"__r\"";
	};
	std::string base_rows, step_rows, deltas;
	for (size_t h = 0; h < heads.size(); h++) {
		std::vector<std::string> base, step;
		LinearUnits(heads[h], base, step);
		if (!base.empty()) {
			base_rows += (base_rows.empty() ? "" : " UNION ALL ") + widened(h, base);
		}
		if (!step.empty()) {
			step_rows += (step_rows.empty() ? "" : " UNION ALL ") + widened(h, step);
		}
		std::string columns, picked;
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			columns += (c ? ", " : "") + Ident(heads[h].row_columns[c]);
			picked += (c ? ", " : "") + wide(slot_of[h][c]);
		}
		deltas += (deltas.empty() ? "WITH " : ", ") + Ident(heads[h].delta_table) + "(" + columns + ") AS (SELECT " +
		          picked + " FROM \"__together\" WHERE \"__t\" = " + std::to_string(h) + ")";
	}
	together.rows = "WITH RECURSIVE \"__together\"(" + names + ") AS (" + base_rows + " UNION (" + deltas + " " +
	                step_rows + ")) SELECT * FROM \"__together\"";
	for (size_t h = 0; h < heads.size(); h++) {
		std::string columns;
		for (size_t c = 0; c < heads[h].row_columns.size(); c++) {
			columns += (c ? ", " : "") + wide(slot_of[h][c]) + " AS " + Ident(heads[h].row_columns[c]);
		}
		together.picks.push_back("SELECT " + columns + " FROM " + all + " WHERE \"__t\" = " + std::to_string(h));
	}
	return together;
}

BringTo BringToRows(const HeadRelation &head, const std::string &select) {
	BringTo statements;
	std::string columns = RowColumnList(head);
	const Relation &r = head.relation;
	statements.count_stored = "SELECT count(*) FROM " + Ident(r.table);
	// A bridge's table keys its rows: its index takes them fastest in key order, once here and
	// again when the evaluation commits, so the rows go in sorted.
	std::string order =
	    r.kind == StorageKind::BRIDGE_JT || r.kind == StorageKind::BRIDGE_JV ? " ORDER BY " + columns : "";
	statements.insert_all =
	    "INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT * FROM (" + select + ")" + order;
	std::string match;
	for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
		bool required = idx < (r.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
		match += (match.empty() ? "" : " AND ") + sql::Qualified(r.table, head.row_columns[idx]) +
		         (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__n", head.row_columns[idx]);
	}
	std::string stored_match;
	for (size_t idx = 0; idx < head.row_columns.size(); idx++) {
		bool required = idx < (r.kind == StorageKind::BRIDGE_JT ? 2u : 1u);
		stored_match += std::string(stored_match.empty() ? "" : " AND ") + "\"__s\"." + Ident(head.row_columns[idx]) +
		                (required ? " = " : " IS NOT DISTINCT FROM ") + sql::Qualified("__n", head.row_columns[idx]);
	}
	std::string missing_rows = " FROM " + Ident(head.new_table) + " AS \"__n\" WHERE NOT EXISTS (SELECT 1 FROM " +
	                           Ident(r.table) + " AS \"__s\" WHERE " + stored_match + ")";
	statements.count_missing = "SELECT count(*)" + missing_rows;
	statements.delete_lost = "DELETE FROM " + Ident(r.table) + " WHERE NOT EXISTS (SELECT 1 FROM " +
	                         Ident(head.new_table) + " AS \"__n\" WHERE " + match + ")";
	statements.insert_missing = "INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + missing_rows;
	statements.insert_again = "INSERT INTO " + Ident(r.table) + " (" + columns + ") SELECT " + columns + " FROM " +
	                          Ident(head.new_table);
	return statements;
}

} // namespace one_statement

void OneStatementRoad::Run(HeadRelation &head) {
	std::vector<std::string> base, step;
	LinearUnits(head, base, step);
	BringTo(head, one_statement::Rows(head, base, step));
}

void OneStatementRoad::RunTogether(std::vector<HeadRelation> &heads) {
	std::vector<std::vector<std::string>> types(heads.size());
	for (size_t h = 0; h < heads.size(); h++) {
		for (auto &row : context_.TypesOf(heads[h].delta_table)) {
			types[h].push_back(row[0] ? *row[0] : std::string("VARCHAR"));
		}
		if (types[h].size() != heads[h].row_columns.size()) {
			throw std::runtime_error("internal error: the working table of " + heads[h].relation.path +
			                         " has other columns than its rows");
		}
	}
	auto together = one_statement::TogetherRows(heads, types);
	context_.CreateTable(together.table, together.rows);
	context_.CheckInterrupt();
	for (size_t h = 0; h < heads.size(); h++) {
		BringTo(heads[h], together.picks[h]);
	}
	context_.sql.Query("DROP TABLE IF EXISTS " + Ident(together.table));
}

void OneStatementRoad::BringTo(HeadRelation &head, const std::string &select) {
	if (!ValueKeyed(head)) {
		if (context_.options.least_conflict_first && !context_.KeyGuardOf(head).checks.empty()) {
			// Run again after a write met a CHECK of a head's table: the rows are made first, and the
			// row it refuses is named.
			int64_t derived = context_.CreateTable(head.new_table, select);
			context_.CheckInterrupt();
			std::string rows = "SELECT " + RowColumnList(head) + " FROM " + Ident(head.new_table);
			RefuseRowsBreakingChecks(context_, head, rows);
			BringTo(head, rows, derived);
			return;
		}
		BringTo(head, select, std::nullopt);
		return;
	}
	// A value keyed by the places before it: a key the rows give two values meets the storage's primary
	// key, and the evaluation runs again with the rows checked before they are written (and for what
	// else the table refuses). A table of the user's own without a key over those places has its rows
	// checked before they are written the first time.
	if (context_.options.least_conflict_first || !context_.StorageGuardsKey(head)) {
		int64_t derived = context_.CreateTable(head.new_table, select);
		context_.CheckInterrupt();
		std::string rows = "SELECT " + RowColumnList(head) + " FROM " + Ident(head.new_table);
		RefuseKeyedClashIn(context_, head, rows);
		if (context_.options.least_conflict_first) {
			RefuseRowsBreakingChecks(context_, head, rows);
		}
		try {
			BringTo(head, rows, derived);
		} catch (const std::exception &error) {
			RefuseKeyedClashMet(context_, head, error);
			throw;
		}
		return;
	}
	try {
		BringTo(head, select, std::nullopt);
	} catch (const std::exception &error) {
		RefuseKeyedClashMet(context_, head, error);
		throw;
	}
}

void OneStatementRoad::BringTo(HeadRelation &head, const std::string &select, std::optional<int64_t> made) {
	auto statements = one_statement::BringToRows(head, select);
	SqlRunner &sql = context_.sql;
	if (CountOf(sql, statements.count_stored) == 0) {
		// Nothing stored to compare with: the statement's rows go straight into the table. A statement
		// the database refuses, at planning or while it runs, is the evaluation's error, and the
		// evaluation's transaction is rolled back with whatever it wrote.
		sql.Query(statements.insert_all);
		context_.CheckInterrupt();
		return;
	}
	int64_t derived = made ? *made : context_.CreateTable(head.new_table, select);
	context_.CheckInterrupt();
	// Reads first: the rows to add, and whether the table holds rows beyond the result.
	int64_t missing = CountOf(sql, statements.count_missing);
	int64_t stored = CountOf(sql, statements.count_stored);
	if (stored > derived - missing) {
		sql.Query(statements.delete_lost);
	}
	if (missing > 0) {
		sql.Query(statements.insert_missing);
	}
	// A row stored twice (written by something else) survives the difference: start over.
	if (CountOf(sql, statements.count_stored) != derived) {
		context_.ClearStorage(head);
		sql.Query(statements.insert_again);
	}
}

} // namespace rule_internal
} // namespace sovra
