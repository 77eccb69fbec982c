// The printers of the nodes of the aggregates written apart (apart_nodes.hpp).
#include "apart_nodes.hpp"

#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

namespace {

// Whether `sql` is one column read as its table names it ("t"."c"), nothing computed from it.
bool OneColumn(const std::string &sql) {
	size_t at = 0;
	auto quoted = [&]() {
		if (at >= sql.size() || sql[at] != '"') {
			return false;
		}
		for (at++; at < sql.size(); at++) {
			if (sql[at] == '"') {
				if (at + 1 < sql.size() && sql[at + 1] == '"') {
					at++;
					continue;
				}
				at++;
				return true;
			}
		}
		return false;
	};
	if (!quoted()) {
		return false;
	}
	if (at < sql.size() && sql[at] == '.') {
		at++;
		if (!quoted()) {
			return false;
		}
	}
	return at == sql.size();
}

// The texts the groups hold, in the order their columns are numbered: one per text, longest first, then in the
// order of the texts.
std::vector<std::string> ColumnTexts(const std::vector<std::string> &aggregates) {
	std::vector<std::string> texts = aggregates;
	std::sort(texts.begin(), texts.end());
	texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
	std::stable_sort(texts.begin(), texts.end(),
	                 [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
	return texts;
}

std::string EagerColumn(size_t i) {
	return "__sovra_eager_" + std::to_string(i);
}

} // namespace

std::string PrintPerKeySubquery(const PerKeySubquery &subquery) {
	ScalarSubquery out {subquery.aggregate, SubqueryRows {subquery.from, subquery.where}};
	std::vector<std::string> &where = out.rows.where;
	for (auto &key : subquery.keys) {
		where.insert(where.end(), key.joined.begin(), key.joined.end());
		std::string outer = subquery.on_groups && !OneColumn(key.outer) ? "any_value(" + key.outer + ")" : key.outer;
		where.push_back(key.inner + " IS NOT DISTINCT FROM " + outer);
		if (!key.inner_tag.empty() && !key.outer_tag.empty()) {
			where.push_back(key.inner_tag + " = " + key.outer_tag);
		}
	}
	where.insert(where.end(), subquery.from_where.begin(), subquery.from_where.end());
	return PrintScalarSubquery(out);
}

std::string PrintEagerGroupRows(const EagerGroupRows &rows) {
	std::string key = sql::Qualified(rows.alias, rows.column);
	std::string columns = key + " AS " + sql::Ident(rows.column);
	std::vector<std::string> texts = ColumnTexts(rows.aggregates);
	for (size_t i = 0; i < texts.size(); i++) {
		columns += ", " + texts[i] + " AS " + sql::Ident(EagerColumn(i));
	}
	return "(SELECT " + columns + " FROM " + sql::Ident(rows.table) + " AS " + sql::Ident(rows.alias) +
	       (rows.where.empty() ? "" : " WHERE " + Join(rows.where, " AND ")) + " GROUP BY " + key +
	       (rows.having.empty() ? "" : " HAVING " + Join(rows.having, " AND ")) + ") AS " + sql::Ident(rows.alias);
}

std::string PrintEagerColumn(const EagerGroupRows &rows, const std::string &text) {
	std::vector<std::string> texts = ColumnTexts(rows.aggregates);
	auto found = std::find(texts.begin(), texts.end(), text);
	if (found == texts.end()) {
		return std::string();
	}
	// One group per entity: the aggregate over its one row is the group's value.
	return "any_value(" + sql::Qualified(rows.alias, EagerColumn(found - texts.begin())) + ")";
}

} // namespace compile
} // namespace sovra
