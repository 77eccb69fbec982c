// eager_aggregation (see plan_passes.cpp): a query grouped by an entity whose aggregates read only the rows of
// one other variable joined to it by a key column aggregates those rows first, per key column, and joins the
// groups: "orders whose lines sum over 300" groups the lines alone instead of the lines joined to their orders
// and customers.
#include "compile_context.hpp"
#include "plan_passes.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

namespace {

// Whether `text` reads a column of `prefix` ("alias".), outside string literals.
bool Reads(const std::string &text, const std::string &prefix) {
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '\'') {
			quoted = !quoted;
		} else if (!quoted && text.compare(i, prefix.size(), prefix) == 0) {
			return true;
		}
	}
	return false;
}

std::string JoinParts(const std::vector<std::string> &parts, const std::string &sep) {
	std::string out;
	for (size_t i = 0; i < parts.size(); i++) {
		out += (i ? sep : "") + parts[i];
	}
	return out;
}

size_t Count(const std::string &text, const std::string &part) {
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		n++;
	}
	return n;
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
		text.replace(at, from.size(), to);
	}
}

// "a"."x" = "b"."y" as ("a"., x, "b"., y); false for any other text.
bool ColumnEquality(const std::string &text, std::string (&part)[4]) {
	size_t eq = text.find(" = ");
	if (eq == std::string::npos || text.find(" = ", eq + 1) != std::string::npos) {
		return false;
	}
	auto split = [](const std::string &side, std::string &prefix, std::string &column) {
		// "alias"."column", plain identifiers without quotes inside
		if (side.size() < 7 || side.front() != '"' || side.back() != '"') {
			return false;
		}
		size_t mid = side.find("\".\"");
		if (mid == std::string::npos || side.find('"', 1) != mid || side.find('"', mid + 3) != side.size() - 1) {
			return false;
		}
		prefix = side.substr(0, mid + 2);
		column = side.substr(mid + 3, side.size() - mid - 4);
		return true;
	};
	return split(text.substr(0, eq), part[0], part[1]) && split(text.substr(eq + 3), part[2], part[3]);
}

} // namespace

bool QueryCompiler::EagerAggregate(std::string &from, std::vector<std::string> &select, const std::vector<std::string> &group_by,
                                   std::string &order_by) {
	// A query of its own only: a sub-query may read the enclosing query's variables. A total over the query's
	// rows is a sub-query over them that names the same variables; an aggregate over an embedded query (the
	// largest of the suppliers' sums) reads variables of its own only.
	if ((depth_ != 0 && !top_level_member_) || !plan::PassEnabled(shared_.options, plan::EAGER_AGGREGATION) || eager_aggregates_.empty() ||
	    group_by.empty() || !qualify_.empty() || scalar_count_ != 0 || late_totals_rows_ || !graph_calls_.empty() || !private_totals_.empty() ||
	    Count(from, " JOIN ") != Count(from, " CROSS JOIN ")) {
		return false;
	}
	for (auto &item : items_) {
		if (item.kind != FromItem::Kind::VAR) {
			return false;
		}
	}
	struct Candidate {
		Var *var;
		std::string prefix;
	};
	std::vector<Candidate> vars;
	for (auto &alias : var_order_) {
		Var &var = vars_.at(alias);
		if (var.kind != VarKind::CONCEPT || var.optional || var.eliminated || var.synthetic || !var.branches.empty() ||
		    var.table_name.empty() || var.key.empty()) {
			return false;
		}
		vars.push_back({&var, sql::Ident(var.sql_alias) + "."});
	}
	// The variable whose rows every aggregate reads (an aggregate reading none, count(*), counts them too).
	Candidate *rows = nullptr;
	for (auto &candidate : vars) {
		bool all = true, any = false;
		for (auto &aggregate : eager_aggregates_) {
			bool own = Reads(aggregate, candidate.prefix);
			any = any || own;
			for (auto &other : vars) {
				all = all && (&other == &candidate || !Reads(aggregate, other.prefix));
			}
		}
		if (all && any) {
			rows = &candidate;
			break;
		}
	}
	if (!rows) {
		return false;
	}
	std::string item = sql::Ident(rows->var->table_name) + " AS " + sql::Ident(rows->var->sql_alias);
	// The variable's own item of the comma of cross joins, not a table read inside another item.
	size_t at = from.find(item);
	if (Count(from, item) != 1 || (at != 0 && (at < 12 || from.compare(at - 12, 12, " CROSS JOIN ") != 0)) ||
	    (at + item.size() != from.size() && from.compare(at + item.size(), 12, " CROSS JOIN ") != 0)) {
		return false;
	}
	// The filters: the rows' own go into their groups; one joins them to an entity by a column of theirs; the
	// others join entities to entities by key (each reached from the grouped entity has one row for it).
	std::vector<std::string> inner, outer;
	std::string key_column, entity_prefix, entity_key;
	std::vector<std::pair<std::string, std::string>> key_joins;  // (child prefix, parent prefix)
	for (auto &cond : where_) {
		bool own = Reads(cond, rows->prefix);
		bool others = false;
		for (auto &other : vars) {
			others = others || (&other != rows && Reads(cond, other.prefix));
		}
		std::string part[4];
		bool equality = ColumnEquality(cond, part);
		if (own && !others) {
			inner.push_back(cond);
			continue;
		}
		if (!equality) {
			// A filter of the entities' own: the join narrows what the groups must cover, so DuckDB's own
			// plan (join first) is the better one.
			return false;
		}
		if (own) {
			if (!key_column.empty()) {
				return false;
			}
			bool left = part[0] == rows->prefix;
			key_column = left ? part[1] : part[3];
			entity_prefix = left ? part[2] : part[0];
			entity_key = left ? part[3] : part[1];
		} else {
			key_joins.emplace_back(part[0] + sql::Ident(part[1]), part[2] + sql::Ident(part[3]));
		}
		outer.push_back(cond);
	}
	if (key_column.empty()) {
		return false;
	}
	Candidate *entity = nullptr;
	for (auto &other : vars) {
		if (other.prefix == entity_prefix && &other != rows && other.var->key == entity_key) {
			entity = &other;
		}
	}
	if (!entity || std::find(group_by.begin(), group_by.end(), entity_prefix + sql::Ident(entity_key)) == group_by.end()) {
		return false;
	}
	// Every other variable is reached from the entity through key columns: "child"."fk" = "parent"."key".
	std::set<const Candidate *> determined {entity};
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &join : key_joins) {
			for (int flip = 0; flip < 2; flip++) {
				const std::string &child = flip ? join.second : join.first;
				const std::string &parent = flip ? join.first : join.second;
				for (auto &from_var : vars) {
					if (!determined.count(&from_var) || child.compare(0, from_var.prefix.size(), from_var.prefix) != 0) {
						continue;
					}
					for (auto &to_var : vars) {
						if (&to_var != rows && !determined.count(&to_var) &&
						    parent == to_var.prefix + sql::Ident(to_var.var->key)) {
							determined.insert(&to_var);
							grew = true;
						}
					}
				}
			}
		}
	}
	if (determined.size() + 1 != vars.size()) {
		return false;
	}
	// The aggregates become columns of the groups; nothing else may read the rows.
	std::vector<std::string> aggregates = eager_aggregates_;
	std::sort(aggregates.begin(), aggregates.end());
	aggregates.erase(std::unique(aggregates.begin(), aggregates.end()), aggregates.end());
	std::stable_sort(aggregates.begin(), aggregates.end(),
	                 [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
	std::vector<std::string> new_select = select, new_having = having_;
	std::string new_order = order_by;
	std::string group_columns = sql::Qualified(rows->var->sql_alias, key_column) + " AS " + sql::Ident(key_column);
	for (size_t i = 0; i < aggregates.size(); i++) {
		std::string column = "__sovra_eager_" + std::to_string(i);
		group_columns += ", " + aggregates[i] + " AS " + sql::Ident(column);
		// One group per entity: the aggregate over its one row is the group's value.
		std::string value = "any_value(" + sql::Qualified(rows->var->sql_alias, column) + ")";
		for (auto &text : new_select) {
			ReplaceAll(text, aggregates[i], value);
		}
		for (auto &text : new_having) {
			ReplaceAll(text, aggregates[i], value);
		}
		ReplaceAll(new_order, aggregates[i], value);
	}
	std::string own_column = rows->prefix + sql::Ident(key_column);
	auto reads_rows = [&](const std::string &text) {
		std::string rest = text;
		ReplaceAll(rest, "any_value(" + rows->prefix + "\"__sovra_eager_", "any_value(");
		return Reads(rest, rows->prefix);
	};
	for (auto &text : new_select) {
		if (reads_rows(text)) {
			return false;
		}
	}
	// A condition on the aggregates alone picks groups before the joins.
	std::vector<std::string> inner_having, outer_having;
	for (size_t i = 0; i < new_having.size(); i++) {
		if (reads_rows(new_having[i])) {
			return false;
		}
		bool entities = false;
		for (auto &other : vars) {
			entities = entities || (&other != rows && Reads(new_having[i], other.prefix));
		}
		(entities ? outer_having : inner_having).push_back(entities ? new_having[i] : having_[i]);
	}
	new_having = outer_having;
	for (auto &key : group_by) {
		if (Reads(key, rows->prefix)) {
			return false;
		}
	}
	if (reads_rows(new_order)) {
		return false;
	}
	std::string groups = "(SELECT " + group_columns + " FROM " + item +
	                     (inner.empty() ? "" : " WHERE " + JoinParts(inner, " AND ")) + " GROUP BY " + own_column +
	                     (inner_having.empty() ? "" : " HAVING " + JoinParts(inner_having, " AND ")) + ") AS " + sql::Ident(rows->var->sql_alias);
	from.replace(from.find(item), item.size(), groups);
	select = new_select;
	having_ = new_having;
	order_by = new_order;
	where_ = outer;
	return true;
}

} // namespace compile
} // namespace sovra
