// The copies of head tables whose CHECKs would meet the values a road writes before its last: the road runs
// on the copy, and the CHECKs judge only the rows it leaves.
#include "rule_roads.hpp"

#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace sovra {
namespace rule_internal {

ShadowCopies::~ShadowCopies() {
	// A failure left the copies: the rest of the evaluation (and the rollback) reads the tables themselves.
	for (auto &copy : copies_) {
		try {
			context_.sql.Query("DROP TABLE IF EXISTS " + copy.copy);
		} catch (...) {
		}
		context_.shadowed.erase(copy.table);
	}
}

bool ShadowCopies::Needs(const HeadRelation &head, bool later_columns) {
	// Only the run after a write met a constraint: a first evaluation writes its heads' tables as they are,
	// and where every write keeps the table's CHECKs, so do the rows it leaves. That run reads each head's
	// guards anyway, to name a row a CHECK refuses.
	if (!context_.options.least_conflict_first) {
		return false;
	}
	bool checked = head.relation.IsColumn() ? !context_.ColumnGuardOf(head).checks.empty()
	                                        : !context_.KeyGuardOf(head).checks.empty();
	if (checked && later_columns) {
		auto pending = context_.pending_columns.find(Lower(head.relation.table));
		checked = head.relation.IsColumn() && pending != context_.pending_columns.end() &&
		          std::any_of(context_.ColumnGuardOf(head).reads.begin(), context_.ColumnGuardOf(head).reads.end(),
		                      [&](const std::vector<std::string> &reads) {
			                      return std::any_of(reads.begin(), reads.end(), [&](const std::string &column) {
				                      return pending->second.count(column) > 0;
			                      });
		                      });
	}
	return checked && context_.ShapeOf(head.relation.table).found;
}

void ShadowCopies::Make(const std::vector<HeadRelation> &heads, bool later_columns) {
	std::string database;
	for (auto &head : heads) {
		const std::string table = Lower(head.relation.table);
		if (context_.shadowed.count(table) || !Needs(head, later_columns)) {
			continue;
		}
		if (database.empty()) {
			auto rows = context_.sql.Query("SELECT current_database()");
			if (rows.empty() || rows[0].empty() || !rows[0][0]) {
				return;
			}
			database = *rows[0][0];
		}
		// ShapeOf found it the one table of the name, in the main schema of the current database.
		const std::string &name = context_.ShapeOf(head.relation.table).name;
		Copy copy {table, "temp.main." + Ident(name), Ident(database) + ".main." + Ident(name)};
		context_.sql.Query("CREATE TEMP TABLE " + Ident(name) + " AS SELECT * FROM " + copy.original);
		context_.shadowed.insert(table);
		copies_.push_back(std::move(copy));
	}
	// A CHECK reading a column head's value and a column that a later stratum writes judges the rows as they
	// stand once that stratum empties it (and a CHECK reading its values judges them there): the value it
	// holds now is that of the last evaluation.
	for (auto &copy : copies_) {
		auto pending = context_.pending_columns.find(copy.table);
		if (pending == context_.pending_columns.end() || pending->second.empty()) {
			continue;
		}
		std::set<std::string> written;
		for (auto &head : heads) {
			if (Lower(head.relation.table) == copy.table && head.relation.IsColumn()) {
				written.insert(Lower(head.relation.column));
			}
		}
		std::vector<std::pair<std::string, std::string>> others; // the table's CHECKs: expression, columns read
		bool others_read = false;
		// Whether the rows keep the table's CHECKs that read `column` and no column the heads write, with
		// `column` emptied: the write back meets those, and the CHECKs the heads' columns meet judge the rows
		// the road leaves. Where one refuses, the column keeps its value for now.
		auto keeps = [&](const std::string &column, const std::string &value) {
			if (!others_read) {
				others_read = true;
				for (auto &row : context_.sql.Query(
				         "SELECT expression, '\x01' || lower(array_to_string(constraint_column_names, chr(1))) || "
				         "'\x01' FROM duckdb_constraints() WHERE database_name = current_database() AND "
				         "schema_name = 'main' AND lower(table_name) = " + sql::Literal(copy.table) +
				         " AND constraint_type = 'CHECK'")) {
					if (row.size() == 2 && row[0] && row[1]) {
						others.emplace_back(*row[0], *row[1]);
					}
				}
			}
			for (auto &check : others) {
				bool reads_written = std::any_of(written.begin(), written.end(), [&](const std::string &c) {
					return check.second.find('\x01' + c + '\x01') != std::string::npos;
				});
				if (reads_written || check.second.find('\x01' + column + '\x01') == std::string::npos) {
					continue;
				}
				if (!context_.sql.Query("SELECT 1 FROM (SELECT * REPLACE (" + value + " AS " + Ident(column) +
				                        ") FROM " + copy.copy + ") AS \"__e\" WHERE NOT (" + check.first +
				                        ") LIMIT 1").empty()) {
					return false;
				}
			}
			return true;
		};
		std::string set;
		std::set<std::string> tried;
		for (auto &head : heads) {
			if (Lower(head.relation.table) != copy.table || !head.relation.IsColumn()) {
				continue;
			}
			auto &emptied = copy.emptied[head.relation.key_column];
			for (auto &reads : context_.ColumnGuardOf(head).reads) {
				for (auto &column : reads) {
					auto later = pending->second.find(column);
					if (later == pending->second.end() || !tried.insert(column).second ||
					    !keeps(column, later->second)) {
						continue;
					}
					emptied.push_back(column);
					set += (set.empty() ? "" : ", ") + Ident(column) + " = " + later->second;
				}
			}
		}
		if (!set.empty()) {
			context_.sql.Query("UPDATE " + copy.copy + " SET " + set);
		}
	}
}

void ShadowCopies::Finish(const std::vector<HeadRelation> &heads) {
	for (auto &copy : copies_) {
		for (auto &head : heads) {
			if (Lower(head.relation.table) == copy.table) {
				RefuseStoredRowsBreakingChecks(context_, head, copy.copy);
			}
		}
	}
	for (auto &copy : copies_) {
		// A column head's values by its key (NULL keys too: the emptying cleared their rows), a relation's rows
		// whole, as the road wrote its storage.
		std::map<std::string, std::vector<std::string>> columns_by_key;
		for (auto &head : heads) {
			const Relation &r = head.relation;
			if (Lower(r.table) != copy.table) {
				continue;
			}
			if (r.IsColumn()) {
				auto &columns = columns_by_key[r.key_column];
				if (std::find(columns.begin(), columns.end(), r.column) == columns.end()) {
					columns.push_back(r.column);
				}
				continue;
			}
			std::string listed = RowColumnList(head);
			context_.sql.Query("DELETE FROM " + copy.original);
			context_.sql.Query("INSERT INTO " + copy.original + " (" + listed + ") SELECT " + listed + " FROM " +
			                   copy.copy);
		}
		for (auto &emptied : copy.emptied) {
			auto &columns = columns_by_key[emptied.first];
			for (auto &column : emptied.second) {
				if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
					columns.push_back(column);
				}
			}
		}
		for (auto &keyed : columns_by_key) {
			std::string set, differs;
			for (auto &column : keyed.second) {
				set += (set.empty() ? "" : ", ") + Ident(column) + " = " + sql::Qualified("__c", column);
				differs += (differs.empty() ? "" : " OR ") + sql::Qualified("__s", column) + " IS DISTINCT FROM " +
				           sql::Qualified("__c", column);
			}
			context_.sql.Query("UPDATE " + copy.original + " AS \"__s\" SET " + set + " FROM " + copy.copy +
			                   " AS \"__c\" WHERE " + sql::Qualified("__s", keyed.first) + " IS NOT DISTINCT FROM " +
			                   sql::Qualified("__c", keyed.first) + " AND (" + differs + ")");
		}
	}
	for (auto &copy : copies_) {
		context_.sql.Query("DROP TABLE " + copy.copy);
		context_.shadowed.erase(copy.table);
	}
	copies_.clear();
}

} // namespace rule_internal
} // namespace sovra
