// The derived-key notes: the columns the rules write, and the foreign-key columns a relation of pairs was
// found to hold only keys of.
#include "derived_keys.hpp"

#include "rule_eval.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <map>

namespace sovra {
namespace rule_internal {

namespace derived_key_statements {

// Both sides are lowered, so a name matches however it was spelled. In the ordering true sorts
// above false, so DESC puts a match in the current database first, and the schema only settles
// ties within that; LIMIT 1 keeps one type at most.
std::string ColumnType(const std::string &table, const std::string &column) {
	return "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = " + sql::Literal(Lower(table)) +
	       " AND lower(column_name) = " + sql::Literal(Lower(column)) +
	       " ORDER BY (database_name = current_database()) DESC, (schema_name = current_schema()) DESC LIMIT 1";
}

std::string ColumnKeys(const std::string &table, const std::string &column) {
	std::string value = Ident(column);
	// The cast would fail the statement on a value that is no integer, so KeysAreIn sends this
	// only once the column's type has passed FitsBigint.
	return "SELECT CAST(" + value + " AS BIGINT) FROM " + Ident(table) + " WHERE " + value + " IS NOT NULL";
}

} // namespace derived_key_statements

void DerivedKeyState::AddColumn(const std::string &table, const std::string &column) {
	// IsDerived builds the same lowered text, so "Orders" with "ID" is stored and found as
	// "orders.id".
	columns.insert(Lower(table + "." + column));
}

bool DerivedKeyState::IsDerived(const std::string &table, const std::string &column) const {
	return columns.count(Lower(table + "." + column)) > 0;
}

void DerivedKeyState::ForgetTable(const std::string &table) {
	std::string lower = Lower(table);
	noted.erase(std::remove_if(noted.begin(), noted.end(),
	                           [&](const DerivedForeignKey &key) {
		                           return Lower(key.child_table) == lower || Lower(key.parent_table) == lower;
	                           }),
	            noted.end());
}

// Unlike ForgetTable, notes where `table` is the child stay: its own columns were not rewritten.
void DerivedKeyState::ForgetParent(const std::string &table) {
	std::string lower = Lower(table);
	noted.erase(std::remove_if(noted.begin(), noted.end(),
	                           [&](const DerivedForeignKey &key) { return Lower(key.parent_table) == lower; }),
	            noted.end());
}

void DerivedKeys::Note(const std::string &table, const std::vector<std::string> &row_columns,
                       const std::vector<int64_t> &keys) {
	if (!options_.derived_foreign_keys) {
		return;
	}
	// Remembers the answer per parent column, so when both ends point at the same one, say
	// person.id, the keys are checked once and two notes are still made.
	std::map<std::string, bool> parents;
	for (size_t end = 0; end < 2 && end < row_columns.size(); end++) {
		const ForeignKeyEntry *fk = catalog_.FindForeignKey(table, row_columns[end]);
		if (!fk) {
			continue;
		}
		// The separator keeps the two names apart: without it "ab" with "c" and "a" with "bc"
		// would share one answer.
		std::string parent = Lower(fk->parent_table) + "\x01" + Lower(fk->parent_column);
		auto found = parents.find(parent);
		if (found == parents.end()) {
			found = parents.emplace(parent, KeysAreIn(keys, fk->parent_table, fk->parent_column)).first;
		}
		if (found->second) {
			state_.noted.push_back({fk->child_table, fk->child_column, fk->parent_table, fk->parent_column});
		}
	}
}

// Tries the cheapest source first: keys kept from an earlier evaluation, then those this
// evaluation's lookups hold, and a read of the table last.
bool DerivedKeys::KeysAreIn(const std::vector<int64_t> &keys, const std::string &table, const std::string &column) {
	if (auto kept = KeptParentKeys(table, column)) {
		return sql::FitsBigint(kept->type) && kept->keys->HasAll(keys);
	}
	// The column's type as the evaluation's key checks found it, when one looked it up; else asked.
	auto type = FoundColumnType(state_.lookups, table, column);
	if (!type) {
		auto types = sql_.Query(derived_key_statements::ColumnType(table, column));
		// No row, or a null type, leaves `type` unset, and the test below then answers false.
		if (types.size() == 1 && types[0][0]) {
			type = *types[0][0];
		}
	}
	if (!type || !sql::FitsBigint(*type)) {
		return false;
	}
	if (auto *kept = KeptKeys(state_.lookups, table, column)) {
		KeepParentKeys(table, column, *type, *kept);
		return ValuesAreKeys(keys, *kept);
	}
	SqlRunner::Columns stored;
	if (!sql_.ReadColumns(derived_key_statements::ColumnKeys(table, column), "i", stored)) {
		return false;
	}
	// Must come before the return, which moves the numbers out of `stored`.
	KeepParentKeys(table, column, *type, stored.ints[0]);
	return ValuesAreKeys(keys, std::move(stored.ints[0]));
}

std::optional<KeptColumnKeys::Keys> DerivedKeys::KeptParentKeys(const std::string &table,
                                                                const std::string &column) const {
	if (!options_.kept_column_keys || !KeepsKeysOf(state_.lookups, table)) {
		return std::nullopt;
	}
	return options_.kept_column_keys->Find(Lower(table), Lower(column));
}

void DerivedKeys::KeepParentKeys(const std::string &table, const std::string &column, const std::string &type,
                                 const std::vector<int64_t> &keys) {
	// Keeping needs a snapshot mark to store with the keys, while finding them in KeptParentKeys
	// does not.
	if (options_.kept_column_keys && options_.snapshot_mark && KeepsKeysOf(state_.lookups, table)) {
		options_.kept_column_keys->Keep(Lower(table), Lower(column), type, keys, *options_.snapshot_mark);
	}
}

} // namespace rule_internal
} // namespace sovra
