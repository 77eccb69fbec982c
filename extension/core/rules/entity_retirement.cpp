// Entity retirement: the entities the rules created that no rule derives any more leave their table.
#include "entity_retirement.hpp"

#include "rule_eval.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace rule_internal {

namespace entity_statements {

namespace {

// The order given is the order written; Insert uses one such list for both its target and its
// SELECT, so values land in the columns of the same name.
std::string ColumnList(const std::vector<std::string> &columns) {
	std::string list;
	for (auto &column : columns) {
		list += (list.empty() ? "" : ", ") + Ident(column);
	}
	return list;
}

// Plain equality, so a null in an identity field matches no row. An empty identity would give an
// empty condition, which is why Update and Fresh handle that case before calling this.
std::string SameEntity(const std::string &table, const Identity &identity) {
	std::string same;
	for (auto &field : identity) {
		same += (same.empty() ? "" : " AND ") + sql::Qualified(table, field.first) + " = " +
		        sql::Qualified("__n", field.second);
	}
	return same;
}

} // namespace

std::string Derive(const std::string &rows, const std::vector<std::string> &columns, const std::string &body) {
	std::string select;
	for (size_t idx = 0; idx < columns.size(); idx++) {
		// Columns are matched by position: for the fields id and name, __c0 becomes id and __c1
		// becomes name, so `columns` must follow the order of the body's output.
		select += (select.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx)) + " AS " + Ident(columns[idx]);
	}
	return "CREATE OR REPLACE TEMP TABLE " + Ident(rows) + " AS SELECT DISTINCT " + select + " FROM (" + body +
	       ") AS \"__rows\"";
}

std::string Update(const std::string &table, const std::string &rows, const Identity &identity,
                   const std::vector<std::string> &columns) {
	if (identity.empty()) {
		return std::string();
	}
	std::string sets;
	for (auto &column : columns) {
		auto names = [&](const std::pair<std::string, std::string> &field) { return field.second == column; };
		// Identity fields are left out of SET since the join already makes them equal. With the
		// identity (id, id) and the columns id and name, only name is set.
		if (std::none_of(identity.begin(), identity.end(), names)) {
			sets += (sets.empty() ? "" : ", ") + Ident(column) + " = " + sql::Qualified("__n", column);
		}
	}
	// Callers get an empty text rather than an UPDATE with no assignments, and must not send it.
	if (sets.empty()) {
		return std::string();
	}
	return "UPDATE " + Ident(table) + " SET " + sets + " FROM " + Ident(rows) + " AS \"__n\" WHERE " +
	       SameEntity(table, identity);
}

std::string Fresh(const std::string &table, const std::string &rows, const std::string &fresh,
                  const Identity &identity, const std::vector<std::string> &columns) {
	std::string column_list = ColumnList(columns);
	if (identity.empty()) {
		// EXCEPT compares by position and counts two nulls as equal, so the SELECT lists the
		// table's columns in the order Derive gave `rows`.
		return "CREATE OR REPLACE TEMP TABLE " + Ident(fresh) + " AS SELECT * FROM " + Ident(rows) +
		       " EXCEPT SELECT " + column_list + " FROM " + Ident(table);
	}
	std::string known;
	for (auto &field : identity) {
		// Each term ends in AND because NOT EXISTS follows. Without these tests a row with a null
		// identity field would match nothing in the table and be taken for new each time.
		known += sql::Qualified("__n", field.second) + " IS NOT NULL AND ";
	}
	return "CREATE OR REPLACE TEMP TABLE " + Ident(fresh) + " AS SELECT " + column_list + " FROM " + Ident(rows) +
	       " AS \"__n\" WHERE " + known + "NOT EXISTS (SELECT 1 FROM " + Ident(table) + " WHERE " +
	       SameEntity(table, identity) + ")";
}

std::string Insert(const std::string &table, const std::string &fresh, const std::vector<std::string> &columns) {
	std::string column_list = ColumnList(columns);
	return "INSERT INTO " + Ident(table) + " (" + column_list + ") SELECT " + column_list + " FROM " + Ident(fresh);
}

std::string Keys(const std::string &keys, bool first, const std::string &table, const std::string &key_column,
                 const std::string &rows, const std::vector<std::string> &columns) {
	return Keys(keys, first, table, EntityKey {key_column}, rows, columns);
}

std::string Keys(const std::string &keys, bool first, const std::string &table, const EntityKey &key,
                 const std::string &rows, const std::vector<std::string> &columns) {
	// The first rule replaces whatever an earlier pass left in the working table; later rules
	// append, so a key may appear twice. The retirement statements allow for that with EXCEPT,
	// DISTINCT and NOT IN.
	return (first ? "CREATE OR REPLACE TEMP TABLE " : "INSERT INTO ") + Ident(keys) + (first ? " AS " : " ") +
	       retire_statements::KeysOfRows(table, key, rows, columns);
}

} // namespace entity_statements

namespace retire_statements {

std::string CreatedTable(const std::string &table) {
	// Lowered, so that different spellings of one table's name lead to the same remembered keys.
	return "sovra_rule_entities_" + Lower(table);
}

// Statements stores this value and later compares it with the table's rows, so the fields must
// come in the same order each time. A key of a and b gives struct_pack(a := a, b := b), while a
// single column stays a bare value.
std::string KeyOf(const std::string &table, const EntityKey &key) {
	auto column = [&](const std::string &name) {
		return table.empty() ? Ident(name) : sql::Qualified(table, name);
	};
	if (key.size() == 1) {
		return column(key[0]);
	}
	// An identity of several fields none of which keys the entity alone: the key is all of them, one value.
	std::string fields;
	for (auto &name : key) {
		fields += (fields.empty() ? "" : ", ") + Ident(name) + " := " + column(name);
	}
	return "struct_pack(" + fields + ")";
}

std::string KeysOfRows(const std::string &table, const std::string &key_column, const std::string &rows,
                       const std::vector<std::string> &columns) {
	return KeysOfRows(table, EntityKey {key_column}, rows, columns);
}

std::string KeysOfRows(const std::string &table, const EntityKey &key, const std::string &rows,
                       const std::vector<std::string> &columns) {
	std::string match;
	for (auto &column : columns) {
		// IS NOT DISTINCT FROM lets null equal null; with plain equality a row holding a null in
		// some field would lose its key here, and its entity would look no longer derived.
		match += (match.empty() ? "" : " AND ") + sql::Qualified(table, column) + " IS NOT DISTINCT FROM " +
		         sql::Qualified("__n", column);
	}
	return "SELECT " + KeyOf(table, key) + " AS \"k\" FROM " + Ident(table) +
	       " WHERE EXISTS (SELECT 1 FROM " + Ident(rows) + " AS \"__n\" WHERE " + match + ")";
}

Retire Statements(const std::string &table, const std::string &key_column, const std::string &derived,
                  const std::string &created) {
	return Statements(table, EntityKey {key_column}, derived, created);
}

Retire Statements(const std::string &table, const EntityKey &entity_key, const std::string &derived,
                  const std::string &created) {
	std::string remembered = Ident(CreatedTable(table));
	std::string key = KeyOf(std::string(), entity_key);
	// Remembered keys less derived ones: with 1, 2, 3 remembered and 2, 3, 4 derived, only 1 is
	// stale. Key 4 is not touched, as it was never remembered.
	std::string stale = "SELECT \"k\" FROM " + remembered + " EXCEPT SELECT \"k\" FROM " + Ident(derived);
	Retire out;
	// LIMIT 0 copies no rows but gives "k" the type of the key, whether a column's or a struct's.
	out.remember = "CREATE TABLE IF NOT EXISTS " + remembered + " AS SELECT " + key + " AS \"k\" FROM " +
	               Ident(table) + " LIMIT 0";
	out.count_stale = "SELECT count(*) FROM (" + stale + ")";
	out.delete_stale = "DELETE FROM " + Ident(table) + " WHERE " + key + " IN (" + stale + ")";
	// The null filter matters: a single null in the list would keep NOT IN from ever being true,
	// and no key would be forgotten.
	out.forget_stale = "DELETE FROM " + remembered + " WHERE \"k\" NOT IN (SELECT \"k\" FROM " + Ident(derived) +
	                   " WHERE \"k\" IS NOT NULL)";
	// EXCEPT takes out keys already remembered, so running it again adds nothing.
	out.remember_created = "INSERT INTO " + remembered + " SELECT DISTINCT \"k\" FROM " + Ident(created) +
	                       " WHERE \"k\" IS NOT NULL EXCEPT SELECT \"k\" FROM " + remembered;
	return out;
}

} // namespace retire_statements

int64_t EntityRetirement::Run(const std::string &table, const std::string &key_column, const std::string &derived,
                              const std::string &created) {
	return Run(table, EntityKey {key_column}, derived, created);
}

int64_t EntityRetirement::Run(const std::string &table, const EntityKey &key, const std::string &derived,
                              const std::string &created) {
	auto statements = retire_statements::Statements(table, key, derived, created);
	// Set before the first statement, since even a run that retires nothing may create the
	// remembered keys' table.
	state_.wrote_beside_heads = true;
	sql_.Query(statements.remember);
	int64_t gone = CountOf(sql_, statements.count_stale);
	if (gone > 0) {
		// The order counts: delete_stale finds the stale keys through the remembered ones, so
		// forgetting them first would leave their entities in the table.
		sql_.Query(statements.delete_stale);
		sql_.Query(statements.forget_stale);
	}
	// Runs last, so the keys created in this pass take no part in the count of stale ones.
	sql_.Query(statements.remember_created);
	return gone;
}

} // namespace rule_internal
} // namespace sovra
