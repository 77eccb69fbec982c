// An outer join in a sub-query whose condition reads a column of an enclosing query's row reads it from a
// one-row table joined before the first such join instead. A sub-query reading an enclosing query's variable
// outside its aggregates reads it through rows of its own, keyed on the enclosing row.
#include "compile_context.hpp"
#include "outer_joins.hpp"
#include "scope_embedded.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

SubqueryReads::SubqueryReads(Shared &shared, std::set<std::string> &reads)
    : shared_(shared), around_(shared.condition_subquery_reads), open_around_(shared.open_subqueries) {
	shared_.condition_subquery_reads = &reads;
	shared_.open_subqueries = 0;
}

SubqueryReads::~SubqueryReads() {
	shared_.condition_subquery_reads = around_;
	shared_.open_subqueries = open_around_;
}

SubqueryText::SubqueryText(Shared &shared)
    : shared_(shared), into_(shared.open_subqueries == 0 ? shared.condition_subquery_reads : nullptr) {
	// The outermost sub-query of the condition takes what every one inside it reads.
	if (into_) {
		reads_.emplace();
	}
	shared_.open_subqueries++;
}

SubqueryText::~SubqueryText() {
	shared_.open_subqueries--;
	if (into_) {
		into_->insert(reads_->Owners().begin(), reads_->Owners().end());
	}
}

std::set<std::string> QueryCompiler::EnclosingAliases() const {
	std::set<std::string> own, enclosing;
	auto names = [](const QueryCompiler &query, std::set<std::string> &out) {
		for (auto &entry : query.vars_) {
			out.insert(entry.second.sql_alias);
		}
		for (auto &item : query.items_) {
			out.insert(item.alias);
		}
		for (auto &entry : query.bridge_aliases_) {
			out.insert(entry.second);
		}
	};
	names(*this, own);
	for (const QueryCompiler *query = outer_; query; query = query->outer_) {
		names(*query, enclosing);
	}
	for (auto &alias : own) {
		enclosing.erase(alias);
	}
	enclosing.erase(std::string());
	return enclosing;
}

std::string QueryCompiler::ExistsOf(const AstNode &node, SubqueryRows rows, bool negated,
                                   int outer_joins_before) const {
	const plan::BoundPlan *bound = &shared_.plan;
	const plan::Scope *scope = bound->LocalScopeOf(node);
	for (size_t i = 0; !scope && i < shared_.own_rows_plans.size(); i++) {
		bound = shared_.own_rows_plans[i].get();
		scope = bound->LocalScopeOf(node);
	}
	Shared::ExistenceForm &form = shared_.existence_forms[&node];
	form.bound = scope != nullptr;
	form.reads = scope ? scope->correlation : std::set<std::string>();
	// Whether its body joins outer, as the pass outer_joins marks it; where no scope binds it or a mark rests on
	// the data, as its writers wrote it.
	std::optional<bool> marked =
	    scope ? plan::BodyJoinsOuter(*bound, *scope, shared_.catalog, shared_.options) : std::nullopt;
	bool written = shared_.outer_joins_written > outer_joins_before;
	if (marked && plan::CheckingOuterJoins(shared_.options) && *marked != written) {
		Fail(node, std::string("internal error: the pass outer_joins marks the body of this test as joining ") +
		               (*marked ? "outer" : "inner") + ", its writers wrote " + (written ? "an outer join" : "none") + " (the test: " + PrintExistenceTest(ExistenceTest {rows, false, false}) + ")");
	}
	// The writers' note stays a net under the marks: a body the marks took to join inner that its writers joined
	// outer is counted all the same (an internal error under the check).
	form.joins_outer = marked ? *marked || written : written;
	form.counted = form.joins_outer && form.reads.empty();
	return PrintExistenceTest(ExistenceTest {std::move(rows), negated, form.counted});
}

void QueryCompiler::WroteOuterJoin() {
	NoteOuterJoin(shared_.options);
	shared_.outer_joins_written++;
}

EnclosingRow EnclosingRowOf(const std::vector<std::vector<std::pair<std::string, std::string>>> &reads,
                            const std::set<std::string> &enclosing) {
	// DuckDB 2 plans both forms, and this one in 0.60-0.81 of the time of the other
	// (bench/bench_enclosing_outer_joins.py, two runs).
	EnclosingRow row;
	row.before = reads.size();
	for (size_t join_idx = 0; join_idx < reads.size(); join_idx++) {
		for (auto &read : reads[join_idx]) {
			if (!enclosing.count(read.first)) {
				continue;
			}
			row.before = std::min(row.before, join_idx);
			if (std::find(row.columns.begin(), row.columns.end(), read) == row.columns.end()) {
				row.columns.push_back(read);
			}
		}
	}
	return row;
}

std::string QueryCompiler::EnclosingRowText(const FromPart &row,
                                            const std::vector<std::vector<JoinCondition> *> &outer_joins) {
	std::string alias = ExtraAlias("__sovra_enclosing");
	std::map<std::pair<std::string, std::string>, std::string> names;
	SelectStatement select;
	for (auto &column : row.columns) {
		std::string name = "c" + std::to_string(names.size());
		select.select.push_back(sql::Qualified(column.first, column.second) + " AS " + sql::Ident(name));
		names.emplace(column, name);
	}
	for (auto *on : outer_joins) {
		for (auto &cond : *on) {
			cond = JoinCondition::Written(cond.Renamed([&](const std::string &owner, const std::string &column)
			                                               -> std::optional<std::string> {
				auto found = names.find({owner, column});
				if (found == names.end()) {
					return std::nullopt;
				}
				return sql::Qualified(alias, found->second);
			}));
		}
	}
	return "(" + PrintStatement(select) + ") AS " + sql::Ident(alias);
}

void QueryCompiler::ReadEnclosingThroughOwnRows() {
	for (auto &alias : decided_.own_rows) {
		const Var &outer_var = *outer_->FindVarInScope(alias, nullptr);
		AstNodePtr node = NewNode(NodeCode::VARIABLE, alias, outer_var.concept_name);
		Flags flags;
		std::string outer_key = CompileExpr(*node, Place::VALUE, flags);  // read from the outer row
		Var &rows = RegisterVariable(*node);
		rows.sql_alias = alias + "_own" + std::to_string(query_id_);
		rows.rows_of_enclosing = &outer_var;
		shared_.read_through_own_rows[&outer_var].push_back(root_);
		std::string own_key = CompileExpr(*node, Place::VALUE, flags);
		AddCondition(own_key + " = " + outer_key, {plan::WrittenCondition::For::OWN_ROWS_KEY, nullptr, alias});
		own_row_nodes_.push_back(std::move(node));
	}
}

std::vector<std::string> QueryCompiler::EnclosingThroughOwnRows(const AstNode &root) {
	if (!outer_ || body_ != Body::QUERY) {
		return {};
	}
	return EnclosingReadThroughOwnRows(PlainScope(), root);
}

} // namespace compile
} // namespace sovra
