// The derived-key notes of one evaluation: the columns the rules write (which the foreign-key check takes
// for holding keys), the lookups the key checks share, and the foreign-key columns a relation of pairs was
// found to hold only keys of its parent table, which the caller takes as checked. The state is plain data
// changed by plain functions; the runner reads the keys of a parent column, its statements built from the
// column's names alone.
#pragma once

#include "rule_engine.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace rule_internal {

namespace derived_key_statements {

// The type of table.column as the catalog gives it, the current database's and schema's first.
std::string ColumnType(const std::string &table, const std::string &column);
// The column's values that are not null, read as BIGINT.
std::string ColumnKeys(const std::string &table, const std::string &column);

} // namespace derived_key_statements

struct DerivedKeyState {
	// The tables and columns the key checks found, for the later checks of the evaluation (its transaction
	// creates no table they can name: working tables and the rules' own columns are never checked).
	SnapshotLookups lookups;
	// "<table>.<column>" of the head relations' key columns, lower case.
	std::set<std::string> columns;
	// Columns written so far found to hold only keys of their foreign key's table.
	std::vector<DerivedForeignKey> noted;

	// A column a head relation writes: it holds only values taken from keys.
	void AddColumn(const std::string &table, const std::string &column);
	bool IsDerived(const std::string &table, const std::string &column) const;
	// `table` is written again: a column noted on it, or noting keys of it, no longer counts.
	void ForgetTable(const std::string &table);
	// Entities of `table` may have left: a column noted to hold only its keys no longer counts.
	void ForgetParent(const std::string &table);
};

class DerivedKeys {
public:
	DerivedKeys(SqlRunner &sql, const EvaluationOptions &options, const CatalogSnapshot &catalog,
	            DerivedKeyState &state)
	    : sql_(sql), options_(options), catalog_(catalog), state_(state) {
	}

	// Notes each end of the relation stored in `table` (its first two row columns) as holding only keys of
	// the table its registered foreign key names, when every key given (every key either end of a pair may
	// hold) is a key there: the relation's table now holds exactly pairs of those keys. The keys of that
	// table are read once as numbers; the pairs are not.
	void Note(const std::string &table, const std::vector<std::string> &row_columns, const std::vector<int64_t> &keys);

	// Whether every one of `keys` is a value of table.column, an integer column read as BIGINT.
	// False (having sent no statement that can fail) for a column of another type.
	bool KeysAreIn(const std::vector<int64_t> &keys, const std::string &table, const std::string &column);

	// The integer keys of a parent column kept from an earlier evaluation while its table stands (none for a
	// table this evaluation may write), and keeping those this one read.
	std::optional<KeptColumnKeys::Keys> KeptParentKeys(const std::string &table, const std::string &column) const;
	void KeepParentKeys(const std::string &table, const std::string &column, const std::string &type,
	                    const std::vector<int64_t> &keys);

private:
	SqlRunner &sql_;
	const EvaluationOptions &options_;
	const CatalogSnapshot &catalog_;
	DerivedKeyState &state_;
};

} // namespace rule_internal
} // namespace sovra
