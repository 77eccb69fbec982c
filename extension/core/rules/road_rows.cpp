// What the roads share: the evaluation's working tables and the statements every road builds from a head
// (its current rows, its combined rows, the emptying of its storage).
#include "rule_roads.hpp"

#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace rule_internal {

namespace {

// What an error raised inside a statement carries around the key it names (see CombinedRows).
constexpr char kConflictOpen[] = "sovra rule conflict at key [";
// ConflictIn cuts the key out from between the two markers, so both must appear in the error text
// exactly as CombinedRows and RefusingKeyedClashes write them. Whatever is put around the message
// stays outside the markers.
constexpr char kConflictClose[] = "] end of sovra rule conflict";

} // namespace

// Reads the count from the first cell of the first row, the shape in which DuckDB answers a CREATE
// TABLE AS or an INSERT. No row, an empty row or a NULL counts as 0, while text that is no number
// makes stoll throw.
int64_t RowCount(const std::vector<SqlRunner::Row> &rows) {
	return rows.empty() || rows[0].empty() || !rows[0][0] ? 0 : std::stoll(*rows[0][0]);
}

// The counter is shared by the whole context and moves on with each call, so asking twice for the
// same word gives two names: with the counter at 7, the first ends in _7 and the next in _8.
std::string RoadContext::TempName(const std::string &what) {
	return "__sovra_rule_" + what + "_" + std::to_string(table_counter++);
}

int64_t RoadContext::CreateTable(const std::string &name, const std::string &select) {
	// The name is forgotten as filled before the statement runs. A table made here directly is
	// thus replaced by the next Fill, not emptied and reused with columns that Fill did not
	// choose. It counts as made only once the statement has succeeded.
	filled.erase(name);
	int64_t count = RowCount(sql.Query("CREATE OR REPLACE TEMP TABLE " + Ident(name) + " AS " + select));
	made.insert(name);
	return count;
}

// The first call for a name creates the table from the select, which also settles its column
// types. Later calls empty it and insert by position, so every select given for one name must
// yield the same columns in the same order, with values that cast to the first one's types. Either
// way the result is the number of rows now in the table.
int64_t RoadContext::Fill(const std::string &name, const std::string &select) {
	if (!filled.count(name)) {
		int64_t count = CreateTable(name, select);
		filled.insert(name);
		return count;
	}
	sql.Query("DELETE FROM " + Ident(name));
	return RowCount(sql.Query("INSERT INTO " + Ident(name) + " " + select));
}

std::vector<SqlRunner::Row> RoadContext::TypesOf(const std::string &table) {
	return WorkingTableTypes(sql, table, made.count(table) > 0);
}

// Finds the table's columns and printed definition, trying the cheapest source first: the shape
// already found in this context, then a kept shape whose catalog has not moved, then a kept shape
// with the same printed definition, and last a DESCRIBE.
const HeadTableShape &RoadContext::ShapeOf(const std::string &table) {
	auto known = head_shapes_.find(Lower(table));
	if (known != head_shapes_.end()) {
		return known->second;
	}
	// The entry is made before the catalog is read, so each early return below leaves a shape with
	// found unset, and later calls get that same answer without asking again. Callers must look at
	// found before relying on the name or definition.
	HeadTableShape &shape = head_shapes_[Lower(table)];
	KeptTableShapes *kept = options.kept_table_shapes;
	// Mark 0 stands for no known snapshot: a shape kept under it is not taken on word below, but
	// must first match the definition the catalog prints.
	uint64_t mark = options.snapshot_mark ? *options.snapshot_mark : 0;
	if (kept && options.catalog_unmoved_since) {
		auto at = kept->find(Lower(table));
		// When the catalog has not moved since the kept mark, the shape is used without any query.
		// The flag tells the evaluation that it relied on this, and the kept mark stays as it was.
		if (at != kept->end() && at->second.mark != 0 && options.catalog_unmoved_since(at->second.mark)) {
			if (options.took_table_on_word) {
				*options.took_table_on_word = true;
			}
			shape.columns = at->second.columns;
			shape.name = at->second.name;
			shape.definition = at->second.definition;
			shape.found = true;
			return shape;
		}
	}
	auto tables = sql.Query("SELECT table_name, database_name = current_database() AND schema_name = 'main' AND "
	                         "NOT temporary, database_name, sql FROM duckdb_tables() WHERE lower(table_name) = " +
	                         sql::Literal(Lower(table)));
	// The name is looked up in every attached database and schema, temporary tables included, so
	// two matches make it ambiguous and the shape stays not found. A single match must also be a
	// plain table of the current database's main schema.
	if (tables.size() != 1 || tables[0].size() != 4 || !tables[0][0] || !tables[0][1] || *tables[0][1] != "true" ||
	    !tables[0][2]) {
		return shape;
	}
	const std::string &name = *tables[0][0];
	const std::string &database = *tables[0][2];
	const std::optional<std::string> &definition = tables[0][3];
	if (kept && definition) {
		auto at = kept->find(Lower(table));
		if (at != kept->end() && at->second.database == database && at->second.name == name &&
		    at->second.definition == *definition) {
			// The same database, name and definition text mean the same columns, so the DESCRIBE
			// is spared. Moving the mark forward lets a later evaluation skip even the query above
			// while the catalog stays unmoved.
			at->second.mark = mark;
			shape.columns = at->second.columns;
			shape.name = name;
			shape.definition = definition;
			shape.found = true;
			return shape;
		}
	}
	// DESCRIBE reads that one table; duckdb_columns() would bind every column of the database first.
	auto columns = sql.Query("SELECT lower(column_name), column_type FROM (DESCRIBE " + Ident(database) +
	                          ".main." + Ident(name) + ")");
	for (auto &row : columns) {
		if (row.size() != 2 || !row[0] || !row[1]) {
			return shape;
		}
		shape.columns.emplace_back(*row[0], *row[1]);
	}
	// Found is set only after every column was read whole. A row of an unexpected form returns
	// above, and the shape is then not kept for later evaluations either.
	shape.name = name;
	shape.definition = definition;
	shape.found = true;
	if (kept) {
		if (definition) {
			(*kept)[Lower(table)] = KeptTableShape {database, name, *definition, shape.columns, mark};
		} else {
			// Without a printed definition there is nothing to compare a kept shape with next
			// time, so an older entry for the table is dropped.
			kept->erase(Lower(table));
		}
	}
	return shape;
}

// Gives nullopt both when the table was not found and when the catalog printed no definition for
// it, so callers cannot tell the two apart from this result.
std::optional<std::string> RoadContext::DefinitionOf(const std::string &table) {
	const HeadTableShape &shape = ShapeOf(table);
	return shape.found ? shape.definition : std::nullopt;
}

// The answer is remembered in the optional the options point to, which may outlive this context.
// Without one, each call asks the database again.
bool RoadContext::GeneratedListed() {
	if (!options.generated_columns_listed) {
		return GeneratedColumnsListed(sql);
	}
	if (!options.generated_columns_listed->has_value()) {
		*options.generated_columns_listed = GeneratedColumnsListed(sql);
	}
	return **options.generated_columns_listed;
}


namespace {

// The items of a column list as the catalog prints a table (`CREATE TABLE t(a BIGINT, ..., PRIMARY KEY(a, b));`),
// or of a constraint's column list: split at the commas outside quotes and parentheses, trimmed. Empty when
// `text` has no balanced list from `from` on.
std::vector<std::string> PrintedItems(const std::string &text, size_t from) {
	std::vector<std::string> items;
	size_t open = std::string::npos;
	int depth = 0;
	char quote = 0;
	size_t start = 0;
	for (size_t at = from; at < text.size(); at++) {
		char ch = text[at];
		// Inside quotes, commas and parentheses are part of a name or a literal and must not split
		// the list. A doubled quote closes and at once reopens the quoted text, so an escaped
		// quote needs no case of its own.
		if (quote) {
			if (ch == quote) {
				quote = 0;
			}
			continue;
		}
		if (ch == '"' || ch == '\'') {
			quote = ch;
		} else if (ch == '(') {
			// Only the outermost parenthesis opens the list. In t(a BIGINT, PRIMARY KEY(a, b)) the
			// inner one raises the depth to 2, so the comma between a and b splits nothing and the
			// items are "a BIGINT" and "PRIMARY KEY(a, b)".
			if (depth++ == 0) {
				open = at;
				start = at + 1;
			}
		} else if (ch == ')' && depth > 0) {
			if (--depth == 0) {
				// The closing parenthesis of the outer list ends the last item and the scan, so
				// whatever the definition prints after it is not read.
				items.push_back(text.substr(start, at - start));
				break;
			}
		} else if (ch == ',' && depth == 1) {
			items.push_back(text.substr(start, at - start));
			start = at + 1;
		}
	}
	// Text that ended before the list closed gives no items at all, not the few already split, so
	// a caller cannot take part of a definition for the whole.
	if (open == std::string::npos || depth != 0 || quote) {
		return {};
	}
	for (auto &item : items) {
		size_t first = item.find_first_not_of(" \t\n");
		size_t last = item.find_last_not_of(" \t\n");
		item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
	}
	return items;
}

// Whether the printed definition declares, as a constraint of the table, a primary key or unique
// constraint over exactly `key` (lower-case). False where it cannot tell: the catalog is asked then.
bool DefinitionGuardsKey(const std::string &definition, const std::set<std::string> &key) {
	const std::string create = "CREATE TABLE ";
	// A definition that opens otherwise is not parsed. False sends StorageGuardsKey on to its
	// other sources, so giving up here costs a query but not a wrong verdict.
	if (definition.compare(0, create.size(), create) != 0) {
		return false;
	}
	for (auto &item : PrintedItems(definition, create.size())) {
		// A column of that name would be printed quoted: these words open a constraint.
		size_t words = item.compare(0, 12, "PRIMARY KEY(") == 0 ? 11 : item.compare(0, 7, "UNIQUE(") == 0 ? 6 : 0;
		// The number is the position of the opening parenthesis in the item, 11 after PRIMARY KEY
		// and 6 after UNIQUE, where PrintedItems starts on the constraint's own columns. A key
		// declared inline after a column's type is not recognised here and is left to the catalog.
		if (!words) {
			continue;
		}
		std::set<std::string> columns;
		bool plain = true;
		for (auto &column : PrintedItems(item, words)) {
			std::string name = column;
			if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
				name = name.substr(1, name.size() - 2);
				// A name that still holds a quote once its outer pair is removed has an escaped
				// quote in it. It is not unescaped but makes the constraint unusable here, so that
				// a name read wrongly cannot match the key.
				plain = plain && name.find('"') == std::string::npos;
			}
			plain = plain && !name.empty();
			columns.insert(Lower(name));
		}
		// Sets are compared, so the order of the columns does not matter: PRIMARY KEY(b, a) guards
		// the key {a, b}. A constraint over more or fewer columns does not match, since uniqueness
		// of (a, b, c) still allows two rows with the same a and b.
		if (plain && columns == key) {
			return true;
		}
	}
	return false;
}

} // namespace

// Adds to guard.beside the value a column outside the rules' rows takes when a row is inserted
// without it, so that a CHECK reading it can be judged before the write. False means that the
// value cannot be told this way.
bool RoadContext::BesideAsWritten(KeyGuard &guard, const HeadRelation &head, const std::string &column) {
	if (guard.beside_read.count(column)) {
		return guard.beside_read[column];
	}
	// The verdict is noted as false before the query, so a column that cannot be read is asked for
	// once. The note also keeps a column read by two CHECKs from being added twice to the select
	// list.
	bool &known = guard.beside_read[column];
	known = false;
	// A generated column is the database's own to compute; a column of another type than the catalog's
	// plain ones is left to the database too.
	auto rows = sql.Query("SELECT column_default, data_type FROM duckdb_columns() WHERE database_name = "
	                      "current_database() AND schema_name = 'main' AND lower(table_name) = " +
	                      sql::Literal(Lower(head.relation.table)) + " AND lower(column_name) = " +
	                      sql::Literal(column) + (GeneratedListed() ? " AND NOT is_generated" : ""));
	if (rows.size() != 1 || rows[0].size() != 2 || !rows[0][1]) {
		return false;
	}
	// A column without a default is filled with NULL. With the default 0 and the type INTEGER, a
	// column n adds , CAST(0 AS INTEGER) AS "n" to the list.
	std::string value = rows[0][0] ? *rows[0][0] : std::string("NULL");
	guard.beside += ", CAST(" + value + " AS " + *rows[0][1] + ") AS " + Ident(column);
	known = true;
	return true;
}

// Sorts what guards the head's table into three: whether the key itself is unique, the CHECKs that
// can be judged on the rules' rows, and the names of the other unique constraints and indexes. It
// is read once per table and then served from the map.
const RoadContext::KeyGuard &RoadContext::KeyGuardOf(const HeadRelation &head) {
	const std::string table = Lower(head.relation.table);
	auto known = key_guards_.find(table);
	if (known != key_guards_.end()) {
		return known->second;
	}
	KeyGuard &guard = key_guards_[table];
	std::set<std::string> key;
	// The last key column is left out, because it holds the value that the other places determine.
	// With a KeyCount of 3, the key is made of row columns 0 and 1.
	for (size_t idx = 0; idx + 1 < head.KeyCount(); idx++) {
		key.insert(Lower(head.row_columns[idx]));
	}
	const std::string where = " WHERE database_name = current_database() AND schema_name = 'main' AND "
	                          "lower(table_name) = " + sql::Literal(table);
	std::set<std::string> row_columns;
	for (auto &column : head.row_columns) {
		row_columns.insert(Lower(column));
	}
	// The column names come joined by chr(1), which keeps apart names that contain commas or
	// spaces. Unique indexes arrive with a NULL column list and so always end among the others.
	// The ordering by text makes the first constraint reported the same from run to run.
	auto rows = sql.Query("SELECT constraint_type, constraint_text, lower(array_to_string(constraint_column_names, "
	                      "chr(1))), expression FROM duckdb_constraints()" + where + " AND constraint_type IN "
	                      "('PRIMARY KEY', 'UNIQUE', 'CHECK') UNION ALL SELECT 'UNIQUE', 'the unique index ' || "
	                      "index_name, NULL, NULL FROM duckdb_indexes()" + where + " AND is_unique ORDER BY 2");
	for (auto &row : rows) {
		if (row.size() != 4 || !row[0] || !row[1]) {
			continue;
		}
		std::set<std::string> columns;
		if (row[2]) {
			size_t from = 0;
			while (true) {
				size_t at = row[2]->find('\x01', from);
				columns.insert(row[2]->substr(from, at == std::string::npos ? std::string::npos : at - from));
				if (at == std::string::npos) {
					break;
				}
				from = at + 1;
			}
		}
		if (*row[0] == "CHECK") {
			// A CHECK may read the table's columns beside the rows' too: the rules' rows give those their
			// defaults, and the CHECK is judged with them.
			bool read = row[3] && !columns.empty() &&
			            std::all_of(columns.begin(), columns.end(), [&](const std::string &c) {
				            return row_columns.count(c) > 0 || BesideAsWritten(guard, head, c);
			            });
			// A CHECK with a column whose value cannot be told beforehand is left out of the
			// guard, and the database judges it when the rows are written.
			if (read) {
				guard.checks.emplace_back(*row[1], *row[3]);
			}
		} else if (row[2] && columns == key) {
			guard.key_unique = true;
		} else {
			guard.others.push_back(*row[1]);
		}
	}
	return guard;
}

// Finds the declared type of the head's column and the CHECKs that read it. The map's key joins
// table and column with a separator, so that the table ab with the column c is not taken for the
// table a with the column bc.
const RoadContext::ColumnGuard &RoadContext::ColumnGuardOf(const HeadRelation &head) {
	const Relation &r = head.relation;
	const std::string table = Lower(r.table), column = Lower(r.column);
	auto known = column_guards_.find(table + '\x01' + column);
	if (known != column_guards_.end()) {
		return known->second;
	}
	ColumnGuard &guard = column_guards_[table + '\x01' + column];
	for (auto &declared : ShapeOf(r.table).columns) {
		if (declared.first == column) {
			guard.type = declared.second;
		}
	}
	// No type means the table's shape was not found or has no such column. The guard then stays
	// without checks, and RefuseValuesBreakingChecks returns without a query.
	if (guard.type.empty()) {
		return guard;
	}
	auto rows = sql.Query("SELECT constraint_text, expression, lower(array_to_string(constraint_column_names, chr(1))) "
	                      "FROM duckdb_constraints() WHERE database_name = current_database() AND schema_name = "
	                      "'main' AND lower(table_name) = " + sql::Literal(table) +
	                      " AND constraint_type = 'CHECK' ORDER BY 1");
	for (auto &row : rows) {
		if (row.size() != 3 || !row[0] || !row[1] || !row[2]) {
			continue;
		}
		// A CHECK that does not read the column holds for every row the table holds already.
		std::string columns = '\x01' + *row[2] + '\x01';
		// Separators on both sides make this a match of whole names: a column named rice is not
		// found in a list that holds only price.
		if (columns.find('\x01' + column + '\x01') != std::string::npos) {
			guard.checks.emplace_back(*row[0], *row[1]);
			std::vector<std::string> reads;
			for (size_t from = 1, at; (at = columns.find('\x01', from)) != std::string::npos; from = at + 1) {
				reads.push_back(columns.substr(from, at - from));
			}
			// Pushed together with the CHECK above, so reads[i] lists the columns that checks[i]
			// reads.
			guard.reads.push_back(std::move(reads));
		}
	}
	return guard;
}

// Looks only at what KeyGuardOf has already read and sends no query. Null means the guard was not
// read yet, not that the table has none.
const RoadContext::KeyGuard *RoadContext::KnownKeyGuard(const HeadRelation &head) const {
	auto known = key_guards_.find(Lower(head.relation.table));
	return known == key_guards_.end() ? nullptr : &known->second;
}

// Tells whether a primary key or unique constraint covers exactly the key without its last place.
// The sources are tried in order of cost: this context's answer, the printed definition, the
// verdicts kept under that definition, and last the catalog's constraints.
bool RoadContext::StorageGuardsKey(const HeadRelation &head) {
	const std::string table = Lower(head.relation.table);
	auto known = storage_guards_key_.find(table);
	if (known != storage_guards_key_.end()) {
		return known->second;
	}
	std::set<std::string> key;
	std::string listed;
	for (size_t idx = 0; idx + 1 < head.KeyCount(); idx++) {
		key.insert(Lower(head.row_columns[idx]));
		listed += "\x01" + Lower(head.row_columns[idx]);
	}
	auto check = [&]() {
		auto rows = sql.Query("SELECT lower(array_to_string(constraint_column_names, chr(1))) FROM duckdb_constraints() "
		                      "WHERE database_name = current_database() AND schema_name = 'main' AND lower(table_name) = " +
		                      sql::Literal(table) + " AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')");
		for (auto &row : rows) {
			if (row.empty() || !row[0]) {
				continue;
			}
			std::set<std::string> columns;
			size_t from = 0;
			while (true) {
				size_t at = row[0]->find('\x01', from);
				columns.insert(row[0]->substr(from, at == std::string::npos ? std::string::npos : at - from));
				if (at == std::string::npos) {
					break;
				}
				from = at + 1;
			}
			if (columns == key) {
				return true;
			}
		}
		return false;
	};
	// The definition as the catalog prints it names the table's primary key and unique constraints: the
	// answer found under the same text holds.
	std::optional<std::string> definition;
	// Uses a definition only if one was already read. Fetching it here would cost a catalog query,
	// which is what the definition is meant to save.
	auto read = definitions_read.find(table);
	if (read != definitions_read.end()) {
		definition = read->second;
	} else {
		auto shape = head_shapes_.find(table);
		if (shape != head_shapes_.end() && shape->second.found) {
			definition = shape->second.definition;
		}
	}
	// Only a yes is final. A no may just mean that the text could not be parsed, so the search
	// goes on.
	if (definition && DefinitionGuardsKey(*definition, key)) {
		storage_guards_key_[table] = true;
		return true;
	}
	// The definition is part of the kept key, so a table whose constraints changed gets a new
	// entry and the old verdict is no longer found. The key columns are part of it too, as one
	// table may be asked about different keys.
	const std::string kept_key = table + listed + "\x02" + (definition ? *definition : std::string());
	if (definition && options.kept_key_guards) {
		auto kept = options.kept_key_guards->find(kept_key);
		if (kept != options.kept_key_guards->end()) {
			storage_guards_key_[table] = kept->second;
			return kept->second;
		}
	}
	// Rows written since leave the verdict: only a change of the table's definition moves it.
	bool guards = options.key_verdict
	                  ? options.key_verdict("rule key guard " + table + listed, {table}, check,
	                                        [](uint64_t) { return true; })
	                  : check();
	storage_guards_key_[table] = guards;
	if (definition && options.kept_key_guards) {
		// Entries under outdated definitions are not removed one by one. The whole map is emptied
		// when it reaches the bound, which costs a few repeated checks but keeps it from growing
		// without limit.
		if (options.kept_key_guards->size() >= 4096) {
			options.kept_key_guards->clear();
		}
		(*options.kept_key_guards)[kept_key] = guards;
	}
	return guards;
}

void RoadContext::ClearStorage(const HeadRelation &head) {
	sql.Query(ClearStorageStatement(head));
}

void RoadContext::CheckInterrupt() {
	if (options.interrupted && options.interrupted()) {
		Refuse(kEvaluate, "the evaluation of the rules was interrupted");
	}
}

void RoadContext::NotConverged(const std::set<std::string> &paths, int64_t rounds) {
	Refuse(kEvaluate, "the rules of " + JoinPaths(paths) + " did not converge within " +
	                      std::to_string(rounds) +
	                      " rounds (sovra_max_fixpoint_iterations); a counting or real-valued sum over a cycle "
	                      "grows without end");
}

void RoadContext::Diverges(const std::set<std::string> &paths, int64_t round, const std::string &why) {
	Refuse(kEvaluate, "the rules of " + JoinPaths(paths) + " did not converge: " + why + " (round " +
	                      std::to_string(round) + "); a counting or summing rule over a cycle of the data "
	                      "grows without end. Break the cycle in the data, or aggregate with min or max");
}

// Lists the columns in the order of row_columns. Statements that insert or compare by position
// rely on that order being the same everywhere.
std::string RowColumnList(const HeadRelation &head) {
	std::string columns;
	for (auto &column : head.row_columns) {
		columns += (columns.empty() ? "" : ", ") + Ident(column);
	}
	return columns;
}

// For a head stored in a column of a concept's table, only rows that state a fact are returned: of
// a flag column holding TRUE, FALSE and NULL, one row. Other heads own their table, so every row
// of it is a fact.
std::string CurrentRows(const HeadRelation &head) {
	const Relation &r = head.relation;
	if (r.IsColumn()) {
		std::string where = head.flag ? Ident(r.column) + " IS TRUE" : Ident(r.column) + " IS NOT NULL";
		return "SELECT " + Ident(r.key_column) + " AS \"k\", " + Ident(r.column) + " AS \"v\" FROM " +
		       Ident(r.table) + " WHERE " + where;
	}
	return "SELECT " + RowColumnList(head) + " FROM " + Ident(r.table);
}

std::string ClearStorageStatement(const HeadRelation &head) {
	const Relation &r = head.relation;
	// The rows of a column head's table belong to the concept and must survive, so only the column
	// is reset, to the value that CurrentRows leaves out: FALSE for a flag and NULL otherwise.
	if (r.IsColumn()) {
		return "UPDATE " + Ident(r.table) + " SET " + Ident(r.column) + " = " + (head.flag ? "FALSE" : "NULL");
	}
	return "DELETE FROM " + Ident(r.table);
}

namespace {

std::string KeyTextOf(size_t count, const std::function<std::string(size_t)> &column) {
	std::string text;
	for (size_t idx = 0; idx < count; idx++) {
		// Each column is coalesced by itself, because joining text with a NULL in SQL gives NULL
		// and would lose the whole key. The places 3 and NULL read as (3, NULL), and a single
		// column reads without parentheses.
		text += (idx ? " || ', ' || " : "") + std::string("coalesce(CAST(") + column(idx) + " AS VARCHAR), 'NULL')";
	}
	// A key of several columns (a relationship's pair) is shown whole, as its ends read.
	return count > 1 ? "('(' || " + text + " || ')')" : text;
}

} // namespace

std::string KeyText(const HeadRelation &head, const std::function<std::string(size_t)> &column) {
	return KeyTextOf(head.KeyCount(), column);
}

// True for a bridge whose last key place is in effect a value, determined by the ends and index
// columns before it. Functions that look for clashes therefore group by KeyCount() - 1 columns.
bool ValueKeyed(const HeadRelation &head) {
	return head.relation.kind == StorageKind::BRIDGE_JV && !head.has_value && head.relation.relationship &&
	       !head.relation.relationship->mapping.index_columns.empty();
}

// Wraps the rows so that reading them raises an error at a key given twice. The window counts
// rows, not distinct values, so the rows must come in distinct: (1, 2) and (1, 3) clash at key 1,
// but (1, 2) repeated would be refused as well.
std::string RefusingKeyedClashes(const HeadRelation &head, const std::string &rows) {
	size_t count = head.KeyCount() - 1;
	std::string keys;
	for (size_t idx = 0; idx < count; idx++) {
		keys += (keys.empty() ? "" : ", ") + Ident(head.row_columns[idx]);
	}
	std::string text = KeyTextOf(count, [&](size_t idx) { return Ident(head.row_columns[idx]); });
	return "SELECT " + RowColumnList(head) + " FROM (SELECT *, count(*) OVER (PARTITION BY " + keys +
	       ") AS \"__m\" FROM (" + rows + ") AS \"__d\") AS \"__k\" WHERE CASE WHEN \"__m\" > 1 THEN error(" +
	       sql::Literal(kConflictOpen) + " || " + text + " || " + sql::Literal(kConflictClose) + ") ELSE TRUE END";
}

// Returns at most one row: the least clashing key as text, its smallest and largest value, and how
// many distinct values it has. It counts distinct values, so repeated rows do no harm here, and
// the ordering names the same key on each run.
std::string KeyedClash(const HeadRelation &head, const std::string &rows) {
	size_t count = head.KeyCount() - 1;
	std::string keys;
	for (size_t idx = 0; idx < count; idx++) {
		keys += (keys.empty() ? "" : ", ") + Ident(head.row_columns[idx]);
	}
	std::string value = Ident(head.row_columns.back());
	return "SELECT " + KeyTextOf(count, [&](size_t idx) { return Ident(head.row_columns[idx]); }) + ", CAST(min(" +
	       value + ") AS VARCHAR), CAST(max(" + value + ") AS VARCHAR), count(DISTINCT " + value + ") FROM (" + rows +
	       ") AS \"__k\" GROUP BY " + keys + " HAVING count(DISTINCT " + value + ") > 1 ORDER BY " + keys + " LIMIT 1";
}

void RefuseKeyedClashIn(RoadContext &context, const HeadRelation &head, const std::string &rows) {
	auto clash = context.sql.Query(KeyedClash(head, rows));
	if (clash.empty()) {
		return;
	}
	auto text = [&](size_t idx) {
		return clash[0].size() > idx && clash[0][idx] ? *clash[0][idx] : std::string("NULL");
	};
	// A clash has at least two values, so 2 stands in when the count cannot be read. The smallest
	// and largest are written out and the rest only counted: the values 1, 4 and 9 give "1, 9 and
	// 1 other".
	int64_t values = clash[0].size() > 3 && clash[0][3] ? std::stoll(*clash[0][3]) : 2;
	std::string given = values > 2 ? text(1) + ", " + text(2) + " and " + std::to_string(values - 2) +
	                                     (values == 3 ? " other" : " others")
	                               : text(1) + " and " + text(2);
	RefuseConflict(head, text(0), given);
}

bool DuplicateKeyError(const std::string &error) {
	return Lower(error).find("duplicate key") != std::string::npos;
}

// Turns a constraint error met while writing into a conflict of the rules, with "?" for the key
// since it is not read from the error. It returns quietly when the head is not keyed by value,
// when the error is no constraint refusal or already carries a conflict's markers, when the
// evaluation was interrupted, or when conflicts are looked for first. The caller still holds the
// error then.
void RefuseKeyedClashMet(const RoadContext &context, const HeadRelation &head, const std::exception &error) {
	if (context.options.least_conflict_first || !ValueKeyed(head) ||
	    !ConstraintRefusalIn(error.what()) || ConflictIn(error.what()) ||
	    (context.options.interrupted && context.options.interrupted())) {
		return;
	}
	// A duplicate key is most likely the key given two values; a duplicate of another unique constraint or
	// index, or a row a CHECK or a NOT NULL column refuses, is named by the evaluation that checks the rows
	// first, which reads what else guards the table.
	RefuseConflict(head, "?");
}

namespace {

// A column head's rows ("k", "v"): each key's row of the table with the value the rows give it, checked by
// the CHECKs that read the column; the least key whose row breaks one is named with its value.
void RefuseValuesBreakingChecks(RoadContext &context, const HeadRelation &head, const std::string &rows) {
	const Relation &r = head.relation;
	const RoadContext::ColumnGuard &guard = context.ColumnGuardOf(head);
	if (guard.checks.empty()) {
		return;
	}
	const std::string key = Ident(r.key_column), column = Ident(r.column);
	std::string text = KeyTextOf(2, [&](size_t idx) { return idx ? column : key; });
	// REPLACE puts the new value in the place of the stored one and leaves the row's other
	// columns, so a CHECK over several columns sees the row as it will be. The cast gives the
	// value the form it has once stored. Keys absent from the table drop out in the join.
	std::string after = "SELECT \"__t\".* REPLACE (CAST(\"__r\".\"v\" AS " + guard.type + ") AS " + column +
	                    ") FROM " + Ident(r.table) + " AS \"__t\" JOIN (" + rows + ") AS \"__r\" ON " +
	                    sql::Qualified("__t", r.key_column) + " = \"__r\".\"k\"";
	for (auto &check : guard.checks) {
		// NOT of a NULL is NULL, so a row for which the CHECK's expression is unknown is not
		// reported, just as the database would accept it.
		auto broken = context.sql.Query("SELECT " + text + " FROM (" + after + ") AS \"__s\" WHERE NOT (" +
		                                check.second + ") ORDER BY " + key + " LIMIT 1");
		if (!broken.empty() && !broken[0].empty() && broken[0][0]) {
			RefuseRowsOfTable(head, "the row " + *broken[0][0] + " breaks its " + check.first);
		}
	}
}

} // namespace

void RefuseRowsBreakingChecks(RoadContext &context, const HeadRelation &head, const std::string &rows) {
	if (head.relation.IsColumn()) {
		// A column of a concept's table: its CHECKs read the table's columns, not the rows' key and value.
		RefuseValuesBreakingChecks(context, head, rows);
		return;
	}
	const RoadContext::KeyGuard &guard = context.KeyGuardOf(head);
	if (guard.checks.empty()) {
		return;
	}
	std::string order = RowColumnList(head);
	std::string text = KeyTextOf(head.row_columns.size(), [&](size_t idx) { return Ident(head.row_columns[idx]); });
	// When some CHECK reads columns the rules do not give, their defaults are added beside each
	// row, so that the expression finds every name it uses.
	std::string judged = guard.beside.empty() ? rows : "SELECT *" + guard.beside + " FROM (" + rows + ") AS \"__b\"";
	for (auto &check : guard.checks) {
		// A CHECK holds where its expression is not false (NULL passes, as the database has it).
		auto broken = context.sql.Query("SELECT " + text + " FROM (" + judged + ") AS \"__r\" WHERE NOT (" +
		                                check.second + ") ORDER BY " + order + " LIMIT 1");
		if (!broken.empty() && !broken[0].empty() && broken[0][0]) {
			RefuseRowsOfTable(head, "the row " + *broken[0][0] + " breaks its " + check.first);
		}
	}
}

// The same judgement for rows that already lie in a table. The table's name goes into the
// statements as it is given, so it must come already quoted. For a column head it must also hold
// the key and every column the CHECKs read.
void RefuseStoredRowsBreakingChecks(RoadContext &context, const HeadRelation &head, const std::string &table) {
	const Relation &r = head.relation;
	if (!r.IsColumn()) {
		RefuseRowsBreakingChecks(context, head, "SELECT " + RowColumnList(head) + " FROM " + table);
		return;
	}
	const std::string key = Ident(r.key_column), column = Ident(r.column);
	std::string text = KeyTextOf(2, [&](size_t idx) { return idx ? column : key; });
	for (auto &check : context.ColumnGuardOf(head).checks) {
		auto broken = context.sql.Query("SELECT " + text + " FROM " + table + " WHERE NOT (" + check.second +
		                                ") ORDER BY " + key + " LIMIT 1");
		if (!broken.empty() && !broken[0].empty() && broken[0][0]) {
			RefuseRowsOfTable(head, "the row " + *broken[0][0] + " breaks its " + check.first);
		}
	}
}

void RefuseRowsOfTable(const HeadRelation &head, const std::string &why, bool check_rows_first) {
	const std::string &table = head.relation.table;
	RulesNamed named;
	named.Text("the table " + table + " refuses the rows the rules ");
	// A set, so that rules with several units are named once and the message lists them in a
	// steady order.
	std::set<std::string> names;
	for (auto *unit : head.units) {
		names.insert(unit->rule->name);
	}
	for (auto &name : names) {
		named.Text(named.rules.empty() ? "" : ", ").Rule(name);
	}
	RefusalSubject subject;
	subject.kind = "table constraint";
	subject.path = head.relation.path;
	subject.check_rows_first = check_rows_first;
	named.Text(" give " + head.relation.path + ": " + why + ". Nothing of " + head.relation.path +
	           " is written. Change what refuses them in " + table +
	           " through the connection (drop or change the constraint or index, give the column a default), "
	           "or the rules so that their rows keep it");
	RefuseNaming(kEvaluate, std::move(named), std::move(subject));
}

std::string CombinedRows(const HeadRelation &head, const std::vector<std::string> &sources, bool distinct,
                         bool count_values, bool refuse_conflicts) {
	std::string inner;
	// The sources are stacked with UNION ALL, and duplicates are dealt with further down by
	// DISTINCT or GROUP BY. At least one source is needed, and its columns must be named __c0,
	// __c1 and so on, since everything after reads them by those names.
	for (size_t idx = 0; idx < sources.size(); idx++) {
		inner += (idx ? " UNION ALL " : "") + std::string("SELECT * FROM (") + sources[idx] + ") AS \"__u" +
		         std::to_string(idx) + "\"";
	}
	std::string where;
	size_t width = head.row_columns.size();
	for (size_t idx = 0; idx < width; idx++) {
		// Ends and values may not hold NULL, nor a bridge's index columns: they are its primary key with the ends,
		// so a row missing one of its places is no fact (as a row missing an end or the value is none).
		bool last = idx == width - 1;
		// For a bridge every key place is required, and for a BRIDGE_JV the last place too. For
		// other kinds it is the first place, plus the last when the head has a value. Place 0 is
		// thus always tested and the WHERE is not empty.
		bool bridge = head.relation.kind == StorageKind::BRIDGE_JT || head.relation.kind == StorageKind::BRIDGE_JV;
		bool required = idx < (head.relation.kind == StorageKind::BRIDGE_JT ? 2u : 1u) || (bridge && idx < head.KeyCount()) ||
		                (last && (head.has_value || head.relation.kind == StorageKind::BRIDGE_JV));
		if (required) {
			where += (where.empty() ? "" : " AND ") + Ident("__c" + std::to_string(idx)) + " IS NOT NULL";
		}
	}
	std::string keys;
	std::string group;
	for (size_t idx = 0; idx < head.KeyCount(); idx++) {
		keys += (keys.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx)) + " AS " + Ident(head.row_columns[idx]);
		group += (group.empty() ? "" : ", ") + Ident("__c" + std::to_string(idx));
	}
	std::string from = " FROM (" + inner + ") AS \"__rows\" WHERE " + where;
	if (!head.has_value) {
		return std::string(distinct ? "SELECT DISTINCT " : "SELECT ") + keys + from;
	}
	std::string value = Ident("__c" + std::to_string(width - 1));
	// Without a semiring min picks one value, so the result does not depend on the order of the
	// rows even when a key has several. Such a key is then noticed only through refuse_conflicts
	// or the count added below.
	std::string aggregate = head.semiring ? head.semiring->AggregateFunction() : "min";
	std::string combined = aggregate + "(" + value + ")";
	if (refuse_conflicts && !head.semiring) {
		combined = "CASE WHEN count(DISTINCT " + value + ") > 1 THEN error(" + sql::Literal(kConflictOpen) +
		           " || " + KeyText(head, [](size_t idx) { return Ident("__c" + std::to_string(idx)); }) + " || " +
		           sql::Literal(kConflictClose) + ") ELSE " +
		           combined + " END";
	}
	std::string select = "SELECT " + keys + ", " + combined + " AS " + Ident(head.row_columns.back());
	// The extra column lets the caller find keys with more than one value itself: the values 5, 5
	// and 7 for one key give 2 here.
	if (count_values) {
		select += ", count(DISTINCT " + value + ") AS \"__n\"";
	}
	return select + from + " GROUP BY " + group;
}

std::optional<std::string> ConflictIn(const std::string &error) {
	size_t open = error.find(kConflictOpen);
	size_t close = error.rfind(kConflictClose);
	// The search takes the first opening and the last closing marker, so a key whose own text
	// contains the closing marker is still returned whole. The length is sizeof less one because
	// the array also counts its terminating zero.
	if (open == std::string::npos || close == std::string::npos || close < open + sizeof(kConflictOpen) - 1) {
		return std::nullopt;
	}
	size_t from = open + sizeof(kConflictOpen) - 1;
	return error.substr(from, close - from);
}

std::optional<std::string> ConstraintRefusalIn(const std::string &error) {
	// A statement's error opens with the error's kind; the appender's (the rounds' writes of pairs) with its
	// own words, the constraint's following.
	for (const char *opening : {"Constraint Error: ", "Failed to append: "}) {
		size_t at = error.find(opening);
		if (at == std::string::npos) {
			continue;
		}
		std::string said = error.substr(at + std::char_traits<char>::length(opening));
		std::string lower = Lower(said);
		// The first opening already says that a constraint refused the row. An append can fail for
		// other reasons, so it counts only when the text also names a constraint.
		if (opening[0] == 'C' || lower.find("constraint failed") != std::string::npos ||
		    lower.find("constraint violation") != std::string::npos ||
		    lower.find("violates unique constraint") != std::string::npos ||
		    lower.find("violates primary key constraint") != std::string::npos) {
			return said;
		}
	}
	return std::nullopt;
}

void RefuseConflict(const HeadRelation &head, const std::string &key, const std::string &values) {
	RefusalSubject subject;
	subject.kind = "conflict";
	subject.path = head.relation.path;
	subject.key = key;
	// A value-keyed head has no separate value that a semiring could combine, so its message
	// advises an aggregate in the rules instead, and the subject gets a kind of its own.
	if (ValueKeyed(head)) {
		// The relationship's last place holds one value for each of the others: its rules must agree.
		std::set<std::string> names;
		for (auto *unit : head.units) {
			names.insert(unit->rule->name);
		}
		RulesNamed named;
		named.Text("the rules give " + head.relation.path + " more than one value of its last place for " + key +
		           ", which holds one value for each of its other places" +
		           (values.empty() ? std::string() : " (they give " + values + ")") + "; written by ");
		for (auto &name : names) {
			named.Text(named.rules.empty() ? "" : ", ").Rule(name);
		}
		subject.kind = "keyed conflict";
		RefuseNaming(kEvaluate, named.Text(". Make the rules agree: give one value for each key (an aggregate of "
		                                   "the values, e.g. aggregates.max(<value>).per(<the other places>))"),
		             std::move(subject));
	}
	RefuseAbout(kEvaluate,
	            "the rules give " + head.relation.path + " more than one value for the key " + key +
	                "; give the relation a semiring to combine them, or make the rules agree",
	            std::move(subject));
}

// Splits the head's units by whether they have variants: those without go to base, the others to
// step. The units, unit_sql and variant_sql run in parallel by index. Only the first variant is
// taken, so callers must pass heads whose units have one at most. Both lists are appended to, not
// cleared.
void LinearUnits(const HeadRelation &head, std::vector<std::string> &base, std::vector<std::string> &step) {
	for (size_t idx = 0; idx < head.units.size(); idx++) {
		const auto &variants = head.variant_sql[idx];
		if (variants.empty()) {
			base.push_back(head.unit_sql[idx]);
		} else {
			step.push_back(variants[0]);
		}
	}
}

} // namespace rule_internal
} // namespace sovra
