// A view's bodies written back as SQL: one query over the tables that fills the view.
#include "fivm.hpp"
#include "fivm_body.hpp"

#include "hash_mix.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <set>

namespace sovra {
namespace fivm {

// ---------------------------------------------------------------------------
// Body SQL rendered back: a view's bodies as one query over the tables.

namespace {

std::string RenderOperand(const Operand &operand) {
	switch (operand.kind) {
	case Operand::COLUMN:
		return (operand.column.qualifier.empty() ? "" : sql::Ident(operand.column.qualifier) + ".") +
		       sql::Ident(operand.column.column);
	case Operand::NULL_LITERAL:
		return "NULL";
	default:
		break;
	}
	return operand.text ? sql::Literal(operand.literal) : operand.literal;
}

std::string RenderCondition(const Condition &condition) {
	if (condition.op == "IS NULL" || condition.op == "IS NOT NULL") {
		return RenderOperand(condition.left) + " " + condition.op;
	}
	return RenderOperand(condition.left) + " " + condition.op + " " + RenderOperand(condition.right);
}

std::string JoinsOf(const ViewBody &body, const std::string &first_table);

// (table, column) in lower case: where every value of a view column comes from.
using Origin = std::pair<std::string, std::string>;

std::string TableKey(const SourceRef &source) {
	return Lower(source.schema) + "." + Lower(source.table);
}

} // namespace

std::string BodyAsJoins(const ViewBody &body, const std::string &first_table) {
	return JoinsOf(body, first_table);
}

std::string FillBodyAsJoins(ViewBody body, const std::string &view_name, const std::vector<Column> &columns,
                            const std::vector<ViewBody> &other_bodies) {
	std::string view = Lower(view_name);
	std::vector<ViewBody> rules = other_bodies;
	rules.push_back(body);
	auto column_index = [&](const std::string &name) {
		for (size_t k = 0; k < columns.size(); k++) {
			if (Lower(columns[k].name) == Lower(name)) {
				return static_cast<int>(k);
			}
		}
		return -1;
	};
	// Where each head column of one rule comes from: a table's column, a view column, or neither.
	struct From {
		std::optional<Origin> table;
		int view_column = -1;
	};
	auto from_of = [&](const ViewBody &rule, size_t k) {
		From from;
		if (k >= rule.items.size() || rule.items[k].expr.kind != Operand::COLUMN) {
			return from;
		}
		const ColRef &ref = rule.items[k].expr.column;
		for (auto &source : rule.sources) {
			if (Lower(source.alias) != Lower(ref.qualifier)) {
				continue;
			}
			if (source.schema.empty() && Lower(source.table) == view) {
				from.view_column = column_index(ref.column);
			} else {
				from.table = Origin(TableKey(source), Lower(ref.column));
			}
		}
		return from;
	};
	// A view column's origin holds when every rule's head puts in it values of that one
	// table column, directly or from a view column of the same origin: then every row of
	// the fixpoint the rules derive from the tables has such a value there.
	std::vector<std::optional<Origin>> origin(columns.size());
	for (size_t k = 0; k < columns.size(); k++) {
		for (auto &rule : rules) {
			From from = from_of(rule, k);
			if (from.table && !origin[k]) {
				origin[k] = from.table;
			}
		}
	}
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t k = 0; k < columns.size(); k++) {
			if (!origin[k]) {
				continue;
			}
			for (auto &rule : rules) {
				From from = from_of(rule, k);
				bool holds = from.table ? *from.table == *origin[k]
				                        : from.view_column >= 0 && origin[from.view_column] == origin[k];
				if (!holds) {
					origin[k].reset();
					changed = true;
					break;
				}
			}
		}
	}
	// The view's one source in the recursive body; any column read without its source named leaves the body as it is.
	int view_source = -1;
	for (size_t i = 0; i < body.sources.size(); i++) {
		if (body.sources[i].schema.empty() && Lower(body.sources[i].table) == view) {
			if (view_source >= 0) {
				return JoinsOf(body, view_name);
			}
			view_source = static_cast<int>(i);
		}
	}
	std::vector<Operand *> operands;
	for (auto &item : body.items) {
		operands.push_back(&item.expr);
	}
	for (auto &condition : body.conditions) {
		operands.push_back(&condition.left);
		operands.push_back(&condition.right);
	}
	for (auto *operand : operands) {
		if (operand->kind == Operand::COLUMN && operand->column.qualifier.empty()) {
			return JoinsOf(body, view_name);
		}
	}
	if (view_source < 0) {
		return JoinsOf(body, view_name);
	}
	std::string view_alias = Lower(body.sources[view_source].alias);
	// A source is left out when its one column read is equal to a view column of the same
	// origin: the view's row has a value of that column already, so the source checks nothing.
	for (size_t i = 0; i < body.sources.size();) {
		if (static_cast<int>(i) == view_source) {
			i++;
			continue;
		}
		std::string alias = Lower(body.sources[i].alias);
		std::optional<std::string> read;
		bool one_column = true;
		for (auto *operand : operands) {
			if (operand->kind == Operand::COLUMN && Lower(operand->column.qualifier) == alias) {
				if (read && *read != Lower(operand->column.column)) {
					one_column = false;
				}
				read = Lower(operand->column.column);
			}
		}
		int tied = -1;
		size_t tie = body.conditions.size();
		if (one_column && read) {
			Origin own(TableKey(body.sources[i]), *read);
			for (size_t c = 0; c < body.conditions.size() && tied < 0; c++) {
				auto &condition = body.conditions[c];
				if (condition.op != "=" || condition.left.kind != Operand::COLUMN ||
				    condition.right.kind != Operand::COLUMN) {
					continue;
				}
				for (auto pair : {std::make_pair(&condition.left, &condition.right),
				                  std::make_pair(&condition.right, &condition.left)}) {
					if (Lower(pair.first->column.qualifier) == alias && Lower(pair.second->column.qualifier) == view_alias) {
						int k = column_index(pair.second->column.column);
						if (k >= 0 && origin[k] && *origin[k] == own) {
							tied = k;
							tie = c;
						}
					}
				}
			}
		}
		if (tied < 0) {
			i++;
			continue;
		}
		// The view's column stands for the source's: equal, and never NULL where the equality held.
		ColRef replacement {body.sources[view_source].alias, columns[tied].name};
		for (auto *operand : operands) {
			if (operand->kind == Operand::COLUMN && Lower(operand->column.qualifier) == alias) {
				operand->column = replacement;
			}
		}
		Condition present;
		present.left.kind = Operand::COLUMN;
		present.left.column = replacement;
		present.op = "IS NOT NULL";
		body.conditions[tie] = present;
		body.sources.erase(body.sources.begin() + static_cast<std::ptrdiff_t>(i));
		if (static_cast<int>(i) < view_source) {
			view_source--;
		}
		operands.clear();
		for (auto &item : body.items) {
			operands.push_back(&item.expr);
		}
		for (auto &condition : body.conditions) {
			operands.push_back(&condition.left);
			operands.push_back(&condition.right);
		}
		i = 0;
	}
	return JoinsOf(body, view_name);
}

namespace {

std::string JoinsOf(const ViewBody &body, const std::string &first_table) {
	size_t n = body.sources.size();
	// The aliases a condition reads; empty when a column is not qualified (then it stays in WHERE).
	auto aliases_of = [&](const Condition &condition, std::set<size_t> &out) {
		for (const Operand *operand : {&condition.left, &condition.right}) {
			if (operand->kind != Operand::COLUMN) {
				continue;
			}
			bool found = false;
			for (size_t i = 0; i < n; i++) {
				if (Lower(body.sources[i].alias) == Lower(operand->column.qualifier)) {
					out.insert(i);
					found = true;
				}
			}
			if (!found) {
				return false;
			}
		}
		return true;
	};
	std::vector<std::set<size_t>> reads(body.conditions.size());
	std::vector<bool> qualified(body.conditions.size());
	for (size_t c = 0; c < body.conditions.size(); c++) {
		qualified[c] = aliases_of(body.conditions[c], reads[c]);
	}
	// Order: the source reading `first_table` first, then each next one joined to a placed one by an equality.
	std::vector<size_t> order;
	std::vector<bool> placed(n, false);
	for (size_t i = 0; i < n && order.empty(); i++) {
		if (Lower(body.sources[i].table) == Lower(first_table)) {
			order.push_back(i);
			placed[i] = true;
		}
	}
	while (order.size() < n) {
		size_t pick = n;
		for (size_t c = 0; c < body.conditions.size() && pick == n; c++) {
			if (!qualified[c] || body.conditions[c].op != "=" || reads[c].size() != 2) {
				continue;
			}
			size_t a = *reads[c].begin(), b = *reads[c].rbegin();
			if (placed[a] != placed[b]) {
				pick = placed[a] ? b : a;
			}
		}
		for (size_t i = 0; i < n && pick == n; i++) {
			if (!placed[i]) {
				pick = i;
			}
		}
		order.push_back(pick);
		placed[pick] = true;
	}
	std::string sql = "SELECT ";
	for (size_t i = 0; i < body.items.size(); i++) {
		sql += (i ? ", " : "") + RenderOperand(body.items[i].expr);
		if (!body.items[i].alias.empty()) {
			sql += " AS " + sql::Ident(body.items[i].alias);
		}
	}
	auto source_text = [&](size_t i) {
		auto &source = body.sources[i];
		return (source.schema.empty() ? "" : sql::Ident(source.schema) + ".") + sql::Ident(source.table) + " AS " +
		       sql::Ident(source.alias);
	};
	std::vector<bool> used(body.conditions.size(), false);
	std::vector<bool> in(n, false);
	sql += " FROM " + source_text(order[0]);
	in[order[0]] = true;
	for (size_t k = 1; k < n; k++) {
		in[order[k]] = true;
		std::string on;
		for (size_t c = 0; c < body.conditions.size(); c++) {
			if (used[c] || !qualified[c] || !reads[c].count(order[k])) {
				continue;
			}
			bool ready = true;
			for (size_t a : reads[c]) {
				ready = ready && in[a];
			}
			if (ready) {
				on += (on.empty() ? "" : " AND ") + RenderCondition(body.conditions[c]);
				used[c] = true;
			}
		}
		sql += " JOIN " + source_text(order[k]) + " ON " + (on.empty() ? "TRUE" : on);
	}
	std::string where;
	for (size_t c = 0; c < body.conditions.size(); c++) {
		if (!used[c]) {
			where += (where.empty() ? "" : " AND ") + RenderCondition(body.conditions[c]);
		}
	}
	if (!where.empty()) {
		sql += " WHERE " + where;
	}
	return sql;
}

} // namespace

} // namespace fivm
} // namespace sovra
