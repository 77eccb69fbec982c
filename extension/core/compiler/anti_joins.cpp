// The pass anti_joins (plan_passes.hpp): a negated existence test over one table, among the conditions of a
// statement that stands at the top, becomes an anti join of that table. Its writer said what the test is
// (NegatedExistence): the pass reads no text back.
#include "select_statement.hpp"
#include "sql_text.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

std::string NegationText(const NegatedExistence &negation) {
	return "NOT(EXISTS (SELECT 1 FROM " + sql::Ident(negation.table) + " WHERE " + negation.condition(negation.table) +
	       "))";
}

void WriteAntiJoins(SelectStatement &statement, const std::vector<const NegatedExistence *> &negations) {
	// limit_before_distinct's statement is wrapped in another; one with no FROM has nothing to join to.
	if (statement.from.empty() || statement.distinct_over_rows || negations.size() != statement.where.size()) {
		return;
	}
	bool any = false;
	for (auto *negation : negations) {
		any = any || negation;
	}
	if (!any) {
		return;
	}
	// An alias is new when no name of the statement is written so: a quoted name its text does not hold.
	std::string printed = PrintStatement(statement);
	std::vector<std::string> kept;
	for (size_t i = 0; i < statement.where.size(); i++) {
		const NegatedExistence *negation = negations[i];
		if (!negation) {
			kept.push_back(std::move(statement.where[i]));
			continue;
		}
		std::string alias;
		for (int n = 1;; n++) {
			alias = negation->table + "_anti" + std::to_string(n);
			bool taken = printed.find(sql::Ident(alias)) != std::string::npos;
			for (auto &written : statement.anti_joins) {
				taken = taken || written.alias == alias;
			}
			if (!taken) {
				break;
			}
		}
		statement.anti_joins.push_back({negation->table, alias, negation->condition(alias)});
	}
	statement.where = std::move(kept);
}

} // namespace compile
} // namespace sovra
