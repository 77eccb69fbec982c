// The printers of the statement nodes (print_nodes.hpp).
#include "print_nodes.hpp"

#include "select_statement.hpp"
#include "sql_text.hpp"

namespace sovra {
namespace compile {

namespace {

// SELECT <item> FROM <from> WHERE <where>: the statement of one item over the rows.
std::string SelectOver(const std::string &item, const SubqueryRows &rows) {
	SelectStatement statement;
	statement.select = {item};
	statement.from = rows.from;
	statement.where = rows.where;
	return PrintStatement(statement);
}

} // namespace

std::string PrintExistenceTest(const ExistenceTest &test) {
	std::string body = SelectOver("1", test.rows);
	// Both forms are built from the same body, so the rows tested are the same whichever is
	// printed.
	if (!test.counted) {
		return std::string(test.negated ? "NOT EXISTS (" : "EXISTS (") + body + ")";
	}
	// LIMIT 1 caps the count at 0 or 1, enough for the comparison with 0. The outer parentheses
	// make NOT cover the whole comparison.
	return std::string(test.negated ? "NOT " : "") + "((SELECT count(*) FROM (" + body + " LIMIT 1)) > 0)";
}

std::string PrintScalarSubquery(const ScalarSubquery &subquery) {
	return "(" + SelectOver(subquery.aggregate, subquery.rows) + ")";
}

std::string PrintSetOperation(const SetOperation &operation) {
	std::vector<std::string> members;
	for (auto &member : operation.members) {
		members.push_back(member.parenthesized ? "(" + member.sql + ")" : member.sql);
	}
	std::string body = Join(members, " " + operation.op + " ");
	// Without columns the operation stays bare, with no parentheses or alias around it, so a
	// caller that embeds it must add its own.
	if (operation.columns.empty()) {
		return body;
	}
	std::vector<std::string> select;
	for (auto &column : operation.columns) {
		select.push_back(sql::Qualified("__setop", column.column) + " AS " +
		                 sql::Ident(column.name.empty() ? column.column : column.name));
	}
	SelectStatement statement;
	statement.select = std::move(select);
	statement.from = "(" + body + ") AS " + sql::Ident("__setop");
	return PrintStatement(statement);
}

std::string PrintJoinedRows(const JoinedRows &rows) {
	std::string out = rows.source;
	if (!rows.nested.empty()) {
		std::string group = "(";
		for (size_t i = 0; i < rows.nested.size(); i++) {
			// The last nested item takes the INNER JOIN because the single ON needs a join to
			// belong to: for {n1, n2} and source s this gives (n1 CROSS JOIN n2 INNER JOIN s ON
			// ...).
			group += rows.nested[i] + (i + 1 < rows.nested.size() ? " CROSS JOIN " : " INNER JOIN ");
		}
		out = group + out + " ON " + rows.nested_on + ")";
	}
	// Joined after the nested group is closed, so a member's condition can also name the nested
	// items' aliases.
	for (auto &member : rows.members) {
		out += " LEFT JOIN " + member.first + " ON " + member.second;
	}
	return rows.members.empty() ? out : "(" + out + ")";
}

std::string PrintFrom(const std::vector<FromJoin> &parts) {
	if (parts.empty()) {
		return std::string();
	}
	// Only the rows of the first part are read; its join kind, condition and alias are ignored.
	std::string out = parts[0].rows;
	for (size_t i = 1; i < parts.size(); i++) {
		auto &part = parts[i];
		if (part.join == FromPart::Join::LATERAL) {
			std::string alias = sql::Ident(part.alias);
			// The condition stands inside the lateral sub-query, where it can name the parts
			// before it. ON TRUE then keeps a left row without a match, padded with NULLs. Reusing
			// the alias outside lets references to its columns resolve unchanged.
			out += " LEFT JOIN LATERAL (SELECT " + alias + ".* FROM " + part.rows + " WHERE " + part.on + ") AS " +
			       alias + " ON TRUE";
		} else if (part.join == FromPart::Join::OUTER) {
			out += " LEFT JOIN " + part.rows + " ON " + part.on;
		} else {
			// Any other kind lands here, FIRST included when it is not at the front, and its
			// condition is not printed.
			out += " CROSS JOIN " + part.rows;
		}
	}
	return out;
}

} // namespace compile
} // namespace sovra
