#include "fk_check.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include <stdexcept>

namespace sovra {

namespace {

const char *const kFunction = "sovra_register_fk";

struct ColumnRef {
	std::string qualified_table;  // "db"."schema"."table"
	std::string display;          // "table"."column" as the database spells it
	std::string column;           // as the database spells it
	std::string database, schema, table;
	std::string type;            // the column's data type
	int64_t estimated_rows = 0;  // the table's row count as the database estimates it
	bool nullable = true;
};

std::vector<SqlRunner::Row> RunChecked(SqlRunner &sql, const std::string &query, const std::string &what) {
	try {
		return sql.Query(query);
	} catch (const CatalogError &) {
		throw;
	} catch (const std::exception &error) {
		throw CatalogError(std::string(kFunction) + ": could not " + what + ": " + error.what());
	}
}

// The name, nullability and type of one column of a table, found without case. pragma_table_info reads
// that table alone, where duckdb_columns() lists every column of the database, the system's own views
// included, which it binds to list them: most of what registering a foreign key cost. pragma_table_info
// cannot read a name holding a double quote; such a table is looked up through duckdb_columns().
std::string ColumnLookupSql(const std::string &database, const std::string &schema, const std::string &table,
                            const std::string &column) {
	auto has_quote = [](const std::string &name) { return name.find('"') != std::string::npos; };
	if (has_quote(database) || has_quote(schema) || has_quote(table)) {
		return "SELECT column_name, is_nullable, data_type FROM duckdb_columns() WHERE database_name = " +
		       sql::Literal(database) + " AND schema_name = " + sql::Literal(schema) + " AND table_name = " +
		       sql::Literal(table) + " AND lower(column_name) = lower(" + sql::Literal(column) + ") LIMIT 1";
	}
	return "SELECT name, NOT \"notnull\", type FROM pragma_table_info(" +
	       sql::Literal(sql::Ident(database) + "." + sql::Ident(schema) + "." + sql::Ident(table)) +
	       ") WHERE lower(name) = lower(" + sql::Literal(column) + ") ORDER BY cid LIMIT 1";
}

// The look-up of a table by its name, without case, preferring the main schema of the current database.
const char *const kTableOrder = "(database_name = current_database()) DESC, (schema_name = current_schema()) DESC, "
                                "database_name, schema_name";

CatalogError MissingTable(const char *role, const std::string &table) {
	return CatalogError(std::string(kFunction) + ": the " + role + " table " + sql::Ident(table) +
	                    " does not exist; create it (and commit) before registering the foreign key.");
}

CatalogError MissingColumn(const char *role, const std::string &table_name, const std::string &column) {
	return CatalogError(std::string(kFunction) + ": the " + role + " table " + sql::Ident(table_name) +
	                    " has no column " + sql::Ident(column) + "; name an existing column.");
}

// Whether a row of the table look-up names a table: database, schema and name.
bool NamesTable(const SqlRunner::Row &row) {
	return row.size() >= 3 && row[0] && row[1] && row[2];
}

// The column of a table from the table's row (database, schema, name, estimated size) and the column's
// (name, nullable, type).
// The rows of a look-up whose first column numbers what was asked (0 .. count-1), the rest of each row at
// its number: the first row of each number wins, and a number nothing answered stays empty.
std::vector<std::optional<SqlRunner::Row>> RowsByNumber(const std::vector<SqlRunner::Row> &rows, size_t count) {
	std::vector<std::optional<SqlRunner::Row>> numbered(count);
	for (auto &row : rows) {
		if (row.empty() || !row[0]) {
			continue;
		}
		size_t i = std::stoul(*row[0]);
		if (i < numbered.size() && !numbered[i]) {
			numbered[i] = SqlRunner::Row(row.begin() + 1, row.end());
		}
	}
	return numbered;
}

ColumnRef RefOf(const SqlRunner::Row &table, const SqlRunner::Row &column) {
	auto &database = *table[0];
	auto &schema = *table[1];
	auto &table_name = *table[2];
	ColumnRef ref;
	ref.qualified_table = sql::Ident(database) + "." + sql::Ident(schema) + "." + sql::Ident(table_name);
	ref.column = *column[0];
	ref.display = sql::Ident(table_name) + "." + sql::Ident(ref.column);
	ref.nullable = !(column[1] && (*column[1] == "false" || *column[1] == "0"));
	ref.database = database;
	ref.schema = schema;
	ref.table = table_name;
	ref.type = column.size() > 2 && column[2] ? *column[2] : std::string();
	if (table.size() > 3 && table[3]) {
		try {
			ref.estimated_rows = std::stoll(*table[3]);
		} catch (const std::exception &) {
			ref.estimated_rows = 0;
		}
	}
	return ref;
}

// Finds a table and one of its columns, without case, preferring the main schema
// of the current database.
ColumnRef ResolveColumn(SqlRunner &sql, const char *role, const std::string &table, const std::string &column) {
	auto tables = RunChecked(sql,
	                         "SELECT database_name, schema_name, table_name, estimated_size FROM duckdb_tables() WHERE "
	                         "lower(table_name) = lower(" + sql::Literal(table) + ") ORDER BY " + kTableOrder +
	                             " LIMIT 1",
	                         std::string("look up the ") + role + " table");
	if (tables.empty() || !NamesTable(tables[0])) {
		throw MissingTable(role, table);
	}
	auto columns = RunChecked(sql, ColumnLookupSql(*tables[0][0], *tables[0][1], *tables[0][2], column),
	                          std::string("look up the ") + role + " column");
	if (columns.empty() || !columns[0][0]) {
		throw MissingColumn(role, *tables[0][2], column);
	}
	return RefOf(tables[0], columns[0]);
}

// ResolveColumn for several (role, table, column) at once, in two statements: one finds every table, one
// their columns. Raises what ResolveColumn raises for the first of them that fails, in order.
struct WantedColumn {
	const char *role;
	std::string table;
	std::string column;
};

// Finds in one statement each of `tables` that `known` does not hold yet, into `known`; a failure is named
// as the look-up of the `role` table.
void FindTables(SqlRunner &sql, const char *role, const std::vector<std::string> &tables, SnapshotLookups &known) {
	std::map<std::string, size_t> name_index;
	std::vector<std::string> asked;
	std::string values;
	for (auto &table : tables) {
		if (!known.tables.count(table) && name_index.emplace(table, asked.size()).second) {
			values += std::string(values.empty() ? "(" : ", (") + std::to_string(asked.size()) + ", " +
			          sql::Literal(table) + ")";
			asked.push_back(table);
		}
	}
	if (!asked.empty()) {
		auto table_rows = RunChecked(sql,
		                             "SELECT \"q\".\"i\", \"t\".database_name, \"t\".schema_name, \"t\".table_name, "
		                             "\"t\".estimated_size, \"t\".sql FROM (VALUES " + values + ") AS \"q\"(\"i\", \"n\") JOIN "
		                             "duckdb_tables() AS \"t\" ON lower(\"t\".table_name) = lower(\"q\".\"n\") ORDER BY "
		                             "\"q\".\"i\", " + kTableOrder,
		                             std::string("look up the ") + role + " table");
		auto found = RowsByNumber(table_rows, asked.size());
		for (size_t i = 0; i < asked.size(); i++) {
			known.tables[asked[i]] = found[i] && NamesTable(*found[i]) ? found[i] : std::nullopt;
		}
	}
}

std::vector<ColumnRef> ResolveColumns(SqlRunner &sql, const std::vector<WantedColumn> &wanted,
                                      SnapshotLookups &known) {
	std::vector<std::string> tables;
	for (auto &want : wanted) {
		tables.push_back(want.table);
	}
	FindTables(sql, wanted.empty() ? "child" : wanted[0].role, tables, known);
	// Up to the first table missing: a single look-up would stop there.
	size_t looked = 0;
	std::vector<size_t> columns_asked;
	std::string columns_sql;
	for (; looked < wanted.size(); looked++) {
		auto &table = known.tables.at(wanted[looked].table);
		if (!table) {
			break;
		}
		auto key = std::make_pair(wanted[looked].table, wanted[looked].column);
		if (known.columns.count(key) ||
		    std::any_of(columns_asked.begin(), columns_asked.end(), [&](size_t i) {
			    return wanted[i].table == key.first && wanted[i].column == key.second;
		    })) {
			continue;
		}
		std::optional<SqlRunner::Row> kept;
		std::string memo_key = known.definitions ? ColumnLookupMemo::Key(*table, wanted[looked].column) : std::string();
		if (!memo_key.empty() && known.definitions->Find(memo_key, kept)) {
			known.columns[key] = kept;
			continue;
		}
		columns_sql += std::string(columns_asked.empty() ? "" : " UNION ALL ") + "SELECT " +
		               std::to_string(columns_asked.size()) + ", \"c\".* FROM (" +
		               ColumnLookupSql(*(*table)[0], *(*table)[1], *(*table)[2], wanted[looked].column) + ") AS \"c\"";
		columns_asked.push_back(looked);
	}
	if (!columns_asked.empty()) {
		auto columns = RowsByNumber(
		    RunChecked(sql, columns_sql, std::string("look up the ") + wanted[0].role + " column"), columns_asked.size());
		for (size_t i = 0; i < columns_asked.size(); i++) {
			auto &column = columns[i];
			auto &want = wanted[columns_asked[i]];
			auto &found = known.columns[std::make_pair(want.table, want.column)];
			found = column && !column->empty() && (*column)[0] ? column : std::nullopt;
			if (known.definitions) {
				std::string memo_key = ColumnLookupMemo::Key(*known.tables.at(want.table), want.column);
				if (!memo_key.empty()) {
					known.definitions->Keep(memo_key, found);
				}
			}
		}
	}
	std::vector<ColumnRef> refs;
	for (size_t i = 0; i < wanted.size(); i++) {
		if (i == looked) {
			throw MissingTable(wanted[i].role, wanted[i].table);
		}
		auto &table = *known.tables.at(wanted[i].table);
		auto &column = known.columns.at(std::make_pair(wanted[i].table, wanted[i].column));
		if (!column) {
			throw MissingColumn(wanted[i].role, *table[2], wanted[i].column);
		}
		refs.push_back(RefOf(table, *column));
	}
	return refs;
}

// Whether every non-NULL child value has a parent row, for two integer columns: both read as
// numbers and compared in memory, which reads each table once and builds no hash table of the
// parent's rows. Nullopt when the columns are of other types, too large to hold, or the runner
// reads no columns: the caller asks the database.
// `kept`, when given, holds the parent's keys as an earlier check of the same snapshot read them (then they
// are not read again), or receives them once read.
std::optional<bool> IntegerKeysHold(SqlRunner &sql, const ColumnRef &child, const ColumnRef &parent,
                                    const std::vector<int64_t> *kept = nullptr,
                                    std::vector<int64_t> *read_keys = nullptr) {
	static const int64_t kMaxRows = int64_t(1) << 25;
	if (!sql::FitsBigint(child.type) || !sql::FitsBigint(parent.type) ||
	    child.estimated_rows + parent.estimated_rows > kMaxRows) {
		return std::nullopt;
	}
	auto column = [](const ColumnRef &ref, const std::string &side) {
		std::string name = sql::Ident(ref.column);
		return "SELECT " + side + "CAST(" + name + " AS BIGINT) FROM " + ref.qualified_table + " WHERE " + name +
		       " IS NOT NULL";
	};
	// Small tables are read in one statement, each row tagged with its side (0: the parent's keys): the
	// statement costs more than its rows there. Large ones are read apart, which holds each value once.
	static const int64_t kTogetherRows = int64_t(1) << 16;
	bool together = child.estimated_rows + parent.estimated_rows <= kTogetherRows;
	SqlRunner::Columns keys, values;
	try {
		if (together) {
			SqlRunner::Columns read;
			if (!sql.ReadColumns(column(parent, "CAST(0 AS BIGINT), ") + " UNION ALL " +
			                         column(child, "CAST(1 AS BIGINT), "),
			                     "ii", read)) {
				return std::nullopt;
			}
			keys.ints.resize(1);
			values.ints.resize(1);
			for (size_t row = 0; row < read.ints[0].size(); row++) {
				(read.ints[0][row] == 0 ? keys : values).ints[0].push_back(read.ints[1][row]);
			}
		} else if (kept) {
			if (!sql.ReadColumns(column(child, ""), "i", values)) {
				return std::nullopt;
			}
			keys.ints = {*kept};
		} else if (!sql.ReadColumns(column(parent, ""), "i", keys) || !sql.ReadColumns(column(child, ""), "i", values)) {
			return std::nullopt;
		} else if (read_keys) {
			*read_keys = keys.ints[0];
		}
	} catch (const std::exception &error) {
		throw CatalogError(std::string(kFunction) + ": could not compare the child values with the parent rows: " +
		                   error.what());
	}
	return ValuesAreKeys(values.ints[0], std::move(keys.ints[0]));
}

bool HasSingleColumnKey(SqlRunner &sql, const ColumnRef &ref) {
	auto rows = RunChecked(sql,
	                       "SELECT count(*) FROM duckdb_constraints() WHERE database_name = " + sql::Literal(ref.database) +
	                           " AND schema_name = " + sql::Literal(ref.schema) + " AND table_name = " +
	                           sql::Literal(ref.table) + " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
	                           "len(constraint_column_names) = 1 AND constraint_column_names[1] = " +
	                           sql::Literal(ref.column),
	                       "look up the parent column's constraints");
	return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

// An explicit anti join: DuckDB plans it as one hash join over the parent's keys, where the same
// test written as NOT EXISTS is planned as a join through the distinct child values, several
// times slower on large tables. A NULL parent key matches nothing, as in NOT EXISTS.
std::string OrphanCountSql(const ColumnRef &child, const ColumnRef &parent) {
	return "SELECT count(*) FROM " + child.qualified_table + " AS \"c\" ANTI JOIN " + parent.qualified_table +
	       " AS \"p\" ON \"p\"." + sql::Ident(parent.column) + " = \"c\"." + sql::Ident(child.column) +
	       " WHERE \"c\"." + sql::Ident(child.column) + " IS NOT NULL";
}

// Whether the table has a PRIMARY KEY or UNIQUE constraint over exactly these columns (in any order).
bool HasKeyOver(SqlRunner &sql, const ColumnRef &table, const std::vector<std::string> &columns) {
	std::string wanted;
	for (auto &column : columns) {
		wanted += (wanted.empty() ? "" : ", ") + std::string("lower(") + sql::Literal(column) + ")";
	}
	auto rows = RunChecked(sql,
	                       "SELECT count(*) FROM duckdb_constraints() WHERE database_name = " +
	                           sql::Literal(table.database) + " AND schema_name = " + sql::Literal(table.schema) +
	                           " AND table_name = " + sql::Literal(table.table) +
	                           " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = " +
	                           std::to_string(columns.size()) + " AND list_has_all(list_transform("
	                           "constraint_column_names, lambda x: lower(x)), [" + wanted + "])",
	                       "look up the parent table's constraints");
	return !rows.empty() && rows[0][0] && *rows[0][0] != "0";
}

} // namespace

namespace {

const char *const kCompare = "compare the child values with the parent rows";

CatalogError NoKey(const ColumnRef &parent) {
	return CatalogError(std::string(kFunction) + ": parent column " + parent.display +
	                    " has no PRIMARY KEY or UNIQUE constraint of its own; a foreign key must point at a "
	                    "uniquely constrained single column.");
}

// The entry of a foreign key whose child values all have a parent row (`orphans` is the count of those
// that have none, as the database wrote it); the orphans' refusal otherwise.
ForeignKeyEntry EntryOf(const ForeignKeyNames &names, const ColumnRef &child, const ColumnRef &parent,
                        const std::string &orphans) {
	if (orphans != "0") {
		throw CatalogError(std::string(kFunction) + ": " + child.display + " does not reference " + parent.display +
		                   ": " + orphans + " child value(s) have no parent row.");
	}
	ForeignKeyEntry entry;
	entry.child_table = names[0];
	entry.child_column = names[1];
	entry.parent_table = names[2];
	entry.parent_column = names[3];
	entry.total = !child.nullable;
	return entry;
}

std::string CountOf(const std::vector<SqlRunner::Row> &rows, size_t column = 0) {
	return rows.empty() || rows[0].size() <= column || !rows[0][column] ? "0" : *rows[0][column];
}

} // namespace

ForeignKeyEntry JudgeForeignKey(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                                const std::string &parent_table, const std::string &parent_column) {
	auto child = ResolveColumn(sql, "child", child_table, child_column);
	auto parent = ResolveColumn(sql, "parent", parent_table, parent_column);
	if (!HasSingleColumnKey(sql, parent)) {
		throw NoKey(parent);
	}
	auto rows = RunChecked(sql, OrphanCountSql(child, parent), "compare the child values with the parent rows");
	return EntryOf({child_table, child_column, parent_table, parent_column}, child, parent, CountOf(rows));
}

namespace {

// Phases 1-4 of JudgeForeignKeys on one snapshot; the keys whose orphans must be counted alone are left in
// `alone`.
void JudgeTogether(SqlRunner &sql, const std::vector<ForeignKeyNames> &keys, const std::function<bool()> &stopped,
                   std::vector<ForeignKeyVerdict> &verdicts, std::vector<ColumnRef> &children,
                   std::vector<ColumnRef> &parents, std::vector<size_t> &alone) {
	std::vector<bool> open(keys.size(), true);
	auto refuse = [&](size_t k, std::exception_ptr error) {
		verdicts[k].error = error;
		open[k] = false;
	};
	auto run = [&](const std::string &query, const std::string &what, std::vector<SqlRunner::Row> &rows) {
		try {
			rows = RunChecked(sql, query, what);
			return std::exception_ptr();
		} catch (const std::exception &) {
			return std::current_exception();
		}
	};
	// 1. Every table named, each by its first match in the order a single look-up takes.
	std::map<std::string, size_t> name_index;
	std::vector<std::string> names;
	for (auto &key : keys) {
		for (size_t part : {size_t(0), size_t(2)}) {
			if (name_index.emplace(key[part], names.size()).second) {
				names.push_back(key[part]);
			}
		}
	}
	if (names.empty()) {
		return;
	}
	std::string values;
	for (size_t i = 0; i < names.size(); i++) {
		values += (i ? ", (" : "(") + std::to_string(i) + ", " + sql::Literal(names[i]) + ")";
	}
	std::vector<SqlRunner::Row> table_rows;
	auto failed = run("SELECT \"q\".\"i\", \"t\".database_name, \"t\".schema_name, \"t\".table_name, "
	                  "\"t\".estimated_size FROM (VALUES " + values + ") AS \"q\"(\"i\", \"n\") JOIN duckdb_tables() "
	                  "AS \"t\" ON lower(\"t\".table_name) = lower(\"q\".\"n\") ORDER BY \"q\".\"i\", " + kTableOrder,
	                  "look up the child table", table_rows);
	if (failed) {
		for (size_t k = 0; k < keys.size(); k++) {
			refuse(k, failed);
		}
		return;
	}
	auto tables = RowsByNumber(table_rows, names.size());
	auto table_of = [&](const std::string &name) -> const SqlRunner::Row * {
		auto &found = tables[name_index.at(name)];
		return found && NamesTable(*found) ? &*found : nullptr;
	};
	// 2. The columns of the tables found.
	std::map<std::pair<size_t, std::string>, size_t> column_index;  // (table's index, column) -> index
	std::string columns_sql;
	for (auto &key : keys) {
		for (size_t part : {size_t(0), size_t(2)}) {
			auto *table = table_of(key[part]);
			if (!table) {
				continue;
			}
			auto wanted = std::make_pair(name_index.at(key[part]), key[part + 1]);
			if (column_index.count(wanted)) {
				continue;
			}
			size_t i = column_index.size();
			column_index[wanted] = i;
			columns_sql += std::string(i ? " UNION ALL " : "") + "SELECT " + std::to_string(i) + ", \"c\".* FROM (" +
			               ColumnLookupSql(*(*table)[0], *(*table)[1], *(*table)[2], key[part + 1]) + ") AS \"c\"";
		}
	}
	std::vector<std::optional<SqlRunner::Row>> columns(column_index.size());
	std::exception_ptr columns_failed;
	if (!columns_sql.empty()) {
		std::vector<SqlRunner::Row> column_rows;
		columns_failed = run(columns_sql, "look up the child column", column_rows);
		columns = RowsByNumber(column_rows, columns.size());
	}
	// Each key's columns, refused in the order a single judgement meets its faults.
	for (size_t k = 0; k < keys.size(); k++) {
		auto &key = keys[k];
		const char *roles[] = {"child", "parent"};
		for (size_t side = 0; side < 2 && open[k]; side++) {
			size_t part = side * 2;
			auto *table = table_of(key[part]);
			if (!table) {
				refuse(k, std::make_exception_ptr(MissingTable(roles[side], key[part])));
				break;
			}
			if (columns_failed) {
				refuse(k, columns_failed);
				break;
			}
			auto &column = columns[column_index.at(std::make_pair(name_index.at(key[part]), key[part + 1]))];
			if (!column || column->empty() || !(*column)[0]) {
				refuse(k, std::make_exception_ptr(MissingColumn(roles[side], *(*table)[2], key[part + 1])));
				break;
			}
			(side ? parents : children)[k] = RefOf(*table, *column);
		}
	}
	// 3. The parents' single-column keys.
	std::set<std::string> parent_tables;
	for (size_t k = 0; k < keys.size(); k++) {
		if (open[k]) {
			parent_tables.insert(parents[k].table);
		}
	}
	if (!parent_tables.empty()) {
		std::string listed;
		for (auto &table : parent_tables) {
			listed += (listed.empty() ? "" : ", ") + sql::Literal(table);
		}
		std::vector<SqlRunner::Row> key_rows;
		auto keys_failed = run("SELECT database_name, schema_name, table_name, constraint_column_names[1] FROM "
		                       "duckdb_constraints() WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND "
		                       "len(constraint_column_names) = 1 AND table_name IN (" + listed + ")",
		                       "look up the parent column's constraints", key_rows);
		for (size_t k = 0; k < keys.size(); k++) {
			if (!open[k]) {
				continue;
			}
			if (keys_failed) {
				refuse(k, keys_failed);
				continue;
			}
			auto &parent = parents[k];
			bool keyed = false;
			for (auto &row : key_rows) {
				keyed = keyed || (row.size() >= 4 && row[0] && row[1] && row[2] && row[3] && *row[0] == parent.database &&
				                  *row[1] == parent.schema && *row[2] == parent.table && *row[3] == parent.column);
			}
			if (!keyed) {
				refuse(k, std::make_exception_ptr(NoKey(parent)));
			}
		}
	}
	// 4. The orphans of every key left, counted together. When that fails the snapshot's transaction is
	// lost: the keys are counted one at a time in another (JudgeForeignKeys).
	std::vector<size_t> counted;
	std::string counts_sql;
	for (size_t k = 0; k < keys.size(); k++) {
		if (open[k]) {
			counts_sql += std::string(counted.empty() ? "SELECT " : ", ") + "(" +
			              OrphanCountSql(children[k], parents[k]) + ")";
			counted.push_back(k);
		}
	}
	if (counted.empty()) {
		return;
	}
	if (counted.size() == 1) {
		counts_sql = OrphanCountSql(children[counted[0]], parents[counted[0]]);
	}
	std::vector<SqlRunner::Row> count_rows;
	auto counts_failed = run(counts_sql, kCompare, count_rows);
	if (counts_failed && counted.size() > 1 && !(stopped && stopped())) {
		alone = counted;
		return;
	}
	for (size_t c = 0; c < counted.size(); c++) {
		size_t k = counted[c];
		if (counts_failed) {
			refuse(k, counts_failed);
			continue;
		}
		try {
			verdicts[k].entry = EntryOf(keys[k], children[k], parents[k], CountOf(count_rows, c));
		} catch (const std::exception &) {
			verdicts[k].error = std::current_exception();
		}
	}
}

} // namespace

std::vector<ForeignKeyVerdict> JudgeForeignKeys(const SnapshotReads &read, const std::vector<ForeignKeyNames> &keys,
                                                const std::function<bool()> &stopped) {
	std::vector<ForeignKeyVerdict> verdicts(keys.size());
	std::vector<ColumnRef> children(keys.size()), parents(keys.size());
	std::vector<size_t> alone;
	auto failed_all = [&](const std::vector<size_t> &which, const std::string &what, const std::exception &error) {
		auto failed = std::make_exception_ptr(CatalogError(std::string(kFunction) + ": could not " + what + ": " +
		                                                   error.what()));
		for (auto k : which) {
			verdicts[k].entry.reset();
			verdicts[k].error = failed;
		}
	};
	try {
		read([&](SqlRunner &sql) { JudgeTogether(sql, keys, stopped, verdicts, children, parents, alone); });
	} catch (const CatalogError &) {
		throw;
	} catch (const std::exception &error) {
		// The snapshot's transaction did not begin or end.
		std::vector<size_t> every(keys.size());
		for (size_t k = 0; k < keys.size(); k++) {
			every[k] = k;
		}
		failed_all(every, "look up the child table", error);
		return verdicts;
	}
	if (alone.empty()) {
		return verdicts;
	}
	// In row order up to the first that fails: a statement ends at its first refused row.
	try {
		read([&](SqlRunner &sql) {
			for (auto k : alone) {
				std::vector<SqlRunner::Row> rows;
				try {
					rows = RunChecked(sql, OrphanCountSql(children[k], parents[k]), kCompare);
				} catch (const std::exception &) {
					verdicts[k].error = std::current_exception();
					return;
				}
				try {
					verdicts[k].entry = EntryOf(keys[k], children[k], parents[k], CountOf(rows));
				} catch (const std::exception &) {
					verdicts[k].error = std::current_exception();
				}
			}
		});
	} catch (const CatalogError &) {
		throw;
	} catch (const std::exception &error) {
		failed_all(alone, kCompare, error);
	}
	return verdicts;
}

KeySet::KeySet(std::vector<int64_t> keys) : size_(keys.size()) {
	if (keys.empty()) {
		return;
	}
	auto bounds = std::minmax_element(keys.begin(), keys.end());
	low_ = *bounds.first;
	high_ = *bounds.second;
	uint64_t span = static_cast<uint64_t>(high_) - static_cast<uint64_t>(low_);
	dense_ = span / 16 < keys.size() + 4096;
	if (dense_) {
		// Dense enough for one bit per number of the range.
		bits_.assign(static_cast<size_t>(span / 64) + 1, 0);
		for (int64_t key : keys) {
			uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(low_);
			bits_[at >> 6] |= uint64_t(1) << (at & 63);
		}
		return;
	}
	std::sort(keys.begin(), keys.end());
	keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
	sorted_ = std::move(keys);
}

bool KeySet::HasAll(const std::vector<int64_t> &values) const {
	if (size_ == 0) {
		return values.empty();
	}
	for (int64_t value : values) {
		if (value < low_ || value > high_) {
			return false;
		}
		if (dense_) {
			uint64_t at = static_cast<uint64_t>(value) - static_cast<uint64_t>(low_);
			if (!((bits_[at >> 6] >> (at & 63)) & 1)) {
				return false;
			}
		} else if (!std::binary_search(sorted_.begin(), sorted_.end(), value)) {
			return false;
		}
	}
	return true;
}

bool ValuesAreKeys(const std::vector<int64_t> &values, std::vector<int64_t> keys) {
	return KeySet(std::move(keys)).HasAll(values);
}

std::string ColumnLookupMemo::Key(const std::vector<std::optional<std::string>> &table, const std::string &column) {
	if (table.size() < 5 || !table[0] || !table[1] || !table[2] || !table[4]) {
		return std::string();
	}
	std::string lower = column;
	std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
	return *table[0] + '\x01' + *table[1] + '\x01' + *table[2] + '\x01' + *table[4] + '\x01' + lower;
}

bool ColumnLookupMemo::Find(const std::string &key, std::optional<std::vector<std::optional<std::string>>> &found) const {
	std::lock_guard<std::mutex> hold(mutex_);
	auto it = kept_.find(key);
	if (it == kept_.end()) {
		return false;
	}
	found = it->second;
	return true;
}

void ColumnLookupMemo::Keep(const std::string &key, const std::optional<std::vector<std::optional<std::string>>> &column) {
	std::lock_guard<std::mutex> hold(mutex_);
	if (kept_.size() >= kMaxKept) {
		kept_.clear();
	}
	kept_[key] = column;
}

const std::vector<int64_t> *KeptKeys(const SnapshotLookups &lookups, const std::string &table,
                                     const std::string &column) {
	auto found = lookups.keys.find(std::make_pair(table, column));
	return found == lookups.keys.end() ? nullptr : &found->second;
}

bool KeepsKeysOf(const SnapshotLookups &lookups, const std::string &table) {
	std::string name = DataVersion::TableKey(table);
	bool written = lookups.written.count(name) ||
	               (!lookups.written_prefix.empty() && name.compare(0, lookups.written_prefix.size(), lookups.written_prefix) == 0);
	return lookups.keep_keys && !written;
}

void KeepKeys(SnapshotLookups &lookups, const std::string &table, const std::string &column,
              const std::vector<int64_t> &keys) {
	if (KeepsKeysOf(lookups, table)) {
		lookups.keys[std::make_pair(table, column)] = keys;
	}
}

std::optional<std::string> FoundColumnType(const SnapshotLookups &lookups, const std::string &table,
                                           const std::string &column) {
	auto found_table = lookups.tables.find(table);
	auto found = lookups.columns.find(std::make_pair(table, column));
	if (found_table == lookups.tables.end() || !found_table->second || found == lookups.columns.end() ||
	    !found->second || found->second->size() < 3 || !(*found->second)[2]) {
		return std::nullopt;
	}
	return *(*found->second)[2];
}

bool ForeignKeyHolds(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                     const std::string &parent_table, const std::string &parent_column, SnapshotLookups *lookups) {
	SnapshotLookups own;
	auto refs = ResolveColumns(sql, {{"child", child_table, child_column}, {"parent", parent_table, parent_column}},
	                           lookups ? *lookups : own);
	auto &child = refs[0];
	auto &parent = refs[1];
	const std::vector<int64_t> *kept = lookups ? KeptKeys(*lookups, parent_table, parent_column) : nullptr;
	std::vector<int64_t> read_keys;
	if (auto holds = IntegerKeysHold(sql, child, parent, kept, lookups && !kept ? &read_keys : nullptr)) {
		if (lookups && !kept && !read_keys.empty()) {
			KeepKeys(*lookups, parent_table, parent_column, read_keys);
		}
		return *holds;
	}
	auto rows = RunChecked(sql, OrphanCountSql(child, parent), "compare the child values with the parent rows");
	return !rows.empty() && rows[0][0] && *rows[0][0] == "0";
}

namespace {

// The tables' key columns, each table's key unique (a PRIMARY KEY or UNIQUE constraint over exactly its
// identity columns); false in `unique` when one is not.
// A table's key column and its identity columns are looked up together, in one statement (none for those
// `known` holds already).
std::vector<ColumnRef> UniqueKeys(SqlRunner &sql, const std::vector<KeyedTable> &tables, bool &unique,
                                  SnapshotLookups &known) {
	std::vector<ColumnRef> keys;
	unique = !tables.empty();
	for (auto &table : tables) {
		if (table.key_columns.empty()) {
			unique = false;
			return keys;
		}
		std::vector<WantedColumn> wanted = {{"parent", table.table, table.key_column}};
		for (auto &column : table.key_columns) {
			wanted.push_back({"parent", table.table, column});
		}
		keys.push_back(ResolveColumns(sql, wanted, known)[0]);
		if (!HasKeyOver(sql, keys.back(), table.key_columns)) {
			unique = false;
			return keys;
		}
	}
	return keys;
}

bool CountIsZero(SqlRunner &sql, const std::string &query, const char *what) {
	auto rows = RunChecked(sql, query, what);
	return !rows.empty() && rows[0][0] && *rows[0][0] == "0";
}

// No key in two of the tables. Tables with the same identity columns are joined on them (the computed key
// of a composite identity is then never built); others on their key columns.
bool NoKeyInTwoTables(SqlRunner &sql, const std::vector<KeyedTable> &tables, const std::vector<ColumnRef> &keys) {
	for (size_t i = 0; i < tables.size(); i++) {
		for (size_t j = i + 1; j < tables.size(); j++) {
			std::string on;
			if (tables[i].key_columns == tables[j].key_columns) {
				for (auto &column : tables[i].key_columns) {
					on += (on.empty() ? "" : " AND ") + std::string("\"a\".") + sql::Ident(column) +
					      " = \"b\"." + sql::Ident(column);
				}
			} else {
				on = "\"a\"." + sql::Ident(keys[i].column) + " = \"b\"." + sql::Ident(keys[j].column);
			}
			if (!CountIsZero(sql, "SELECT count(*) FROM (SELECT 1 FROM " + keys[i].qualified_table + " AS \"a\" JOIN " +
			                          keys[j].qualified_table + " AS \"b\" ON " + on + " LIMIT 1)",
			                 "compare the keys of two tables of one concept")) {
				return false;
			}
		}
	}
	return true;
}

} // namespace

bool ConceptKeyReferenceHolds(SqlRunner &sql, const std::string &child_table, const std::string &child_column,
                              const std::vector<KeyedTable> &parents, bool merged, SnapshotLookups *lookups) {
	if (parents.empty()) {
		return false;
	}
	SnapshotLookups own;
	auto &known = lookups ? *lookups : own;
	// Every table found by one statement; each missing one is refused where its look-up would have been.
	std::vector<std::string> tables = {child_table};
	for (auto &parent : parents) {
		tables.push_back(parent.table);
	}
	FindTables(sql, "child", tables, known);
	auto child = ResolveColumns(sql, {{"child", child_table, child_column}}, known)[0];
	bool unique = false;
	std::vector<ColumnRef> keys = UniqueKeys(sql, parents, unique, known);
	// No entity in two of the tables (or the rows read one per key): the union's key stays unique.
	if (!unique || (!merged && !NoKeyInTwoTables(sql, parents, keys))) {
		return false;
	}
	std::string keys_sql;
	for (auto &key : keys) {
		keys_sql += (keys_sql.empty() ? "" : " UNION ALL ") + std::string("SELECT ") + sql::Ident(key.column) +
		            " AS \"k\" FROM " + key.qualified_table;
	}
	return CountIsZero(sql, "SELECT count(*) FROM " + child.qualified_table + " AS \"c\" ANTI JOIN (" + keys_sql +
	                            ") AS \"p\" ON \"p\".\"k\" = \"c\"." + sql::Ident(child.column) + " WHERE \"c\"." +
	                            sql::Ident(child.column) + " IS NOT NULL",
	                   "compare the child values with the parent rows");
}

bool ConceptTablesDisjoint(SqlRunner &sql, const std::vector<KeyedTable> &tables, SnapshotLookups *lookups) {
	if (tables.size() < 2) {
		return false;
	}
	SnapshotLookups own;
	auto &known = lookups ? *lookups : own;
	std::vector<std::string> names;
	for (auto &table : tables) {
		names.push_back(table.table);
	}
	FindTables(sql, "parent", names, known);
	bool unique = false;
	std::vector<ColumnRef> keys = UniqueKeys(sql, tables, unique, known);
	return unique && NoKeyInTwoTables(sql, tables, keys);
}

namespace {

std::string LowerText(std::string text) {
	for (auto &ch : text) {
		ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
	}
	return text;
}

} // namespace

const KeyCheckMemo::Kept *KeyCheckMemo::HoldingLocked(const std::string &key) const {
	uint64_t moved_all = version_.MovedAllAt();
	if (moved_all > cleared_at_) {
		// Everything kept before a move of every table is dropped at once, not one look-up at a time.
		verdicts_.clear();
		cleared_at_ = moved_all;
	}
	auto found = verdicts_.find(key);
	if (found == verdicts_.end()) {
		return nullptr;
	}
	if (!version_.Holds(found->second.found_at, found->second.tables)) {
		verdicts_.erase(found);
		return nullptr;
	}
	return &found->second;
}

bool KeyCheckMemo::Verdict(const std::string &key, const std::function<bool()> &check,
                           const std::vector<std::string> &tables, std::optional<uint64_t> since,
                           const std::function<bool(uint64_t found_at)> &extends) {
	uint64_t mark;
	std::optional<uint64_t> true_at;
	{
		std::lock_guard<std::mutex> guard(mutex_);
		if (extends) {
			// Found before HoldingLocked drops what no longer holds.
			auto found = verdicts_.find(key);
			if (found != verdicts_.end() && found->second.verdict && version_.MovedAllAt() <= found->second.found_at) {
				true_at = found->second.found_at;
			}
		}
		if (auto *kept = HoldingLocked(key)) {
			return kept->verdict;
		}
		mark = since ? *since : version_.Mark();
	}
	bool verdict = true_at && extends(*true_at) ? true : check();
	std::lock_guard<std::mutex> guard(mutex_);
	if (version_.Holds(mark, tables)) {
		KeepLocked(key, verdict, mark, tables);
	}
	return verdict;
}

void KeyCheckMemo::KeepLocked(const std::string &key, bool verdict, uint64_t found_at,
                              const std::vector<std::string> &tables) {
	static const size_t kMaxVerdicts = 4096;
	if (verdicts_.size() >= kMaxVerdicts) {
		verdicts_.clear();
	}
	Kept &kept = verdicts_[key];
	kept.verdict = verdict;
	kept.found_at = found_at;
	kept.tables.clear();
	for (auto &table : tables) {
		kept.tables.push_back(LowerText(table));
	}
}

std::optional<bool> KeyCheckMemo::Known(const std::string &key) const {
	std::lock_guard<std::mutex> guard(mutex_);
	if (auto *kept = HoldingLocked(key)) {
		return kept->verdict;
	}
	return std::nullopt;
}

void KeyCheckMemo::Keep(const std::vector<std::pair<std::string, std::vector<std::string>>> &holding,
                        std::optional<uint64_t> at) {
	if (!at) {
		return;
	}
	std::lock_guard<std::mutex> guard(mutex_);
	for (auto &entry : holding) {
		KeepLocked(entry.first, true, *at, entry.second);
	}
}

size_t KeyCheckMemo::Size() const {
	std::lock_guard<std::mutex> guard(mutex_);
	size_t holding = 0;
	for (auto &entry : verdicts_) {
		holding += version_.Holds(entry.second.found_at, entry.second.tables) ? 1 : 0;
	}
	return holding;
}

std::optional<KeptColumnKeys::Keys> KeptColumnKeys::Find(const std::string &table, const std::string &column) const {
	std::lock_guard<std::mutex> guard(mutex_);
	auto found = kept_.find(std::make_pair(table, column));
	if (found == kept_.end()) {
		return std::nullopt;
	}
	if (!version_.Holds(found->second.found_at, {table})) {
		kept_.erase(found);
		return std::nullopt;
	}
	return found->second.keys;
}

void KeptColumnKeys::Keep(const std::string &table, const std::string &column, const std::string &type,
                          std::vector<int64_t> keys, uint64_t mark) {
	std::lock_guard<std::mutex> guard(mutex_);
	if (!version_.Holds(mark, {table})) {
		return;
	}
	size_t held = keys.size();
	for (auto it = kept_.begin(); it != kept_.end();) {
		// What no longer holds goes first; the column's earlier keys are replaced.
		bool stale = it->first == std::make_pair(table, column) || !version_.Holds(it->second.found_at, {it->first.first});
		if (stale) {
			it = kept_.erase(it);
		} else {
			held += it->second.keys.keys->Size();
			++it;
		}
	}
	if (keys.size() > kMaxKeys) {
		return;
	}
	if (held > kMaxKeys) {
		kept_.clear();
	}
	Kept &kept = kept_[std::make_pair(table, column)];
	kept.keys.type = type;
	kept.keys.keys = std::make_shared<const KeySet>(std::move(keys));
	kept.found_at = mark;
}

std::string KeyCheckKey(const std::string &child_table, const std::string &child_column,
                        const std::vector<KeyedTable> &parents) {
	// Lengths before texts: no two different checks share a key whatever their names hold.
	std::string key;
	auto add = [&key](const std::string &part) {
		key += std::to_string(part.size()) + ":" + part;
	};
	add(child_table);
	add(child_column);
	for (auto &parent : parents) {
		key += "|";
		add(parent.table);
		add(parent.key_column);
		key += std::to_string(parent.key_columns.size()) + "#";
		for (auto &column : parent.key_columns) {
			add(column);
		}
	}
	return key;
}

} // namespace sovra
