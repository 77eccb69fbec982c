// The compile's questions on its query's aggregates and clauses (what a part writes, what the statement reads of
// them, the clause of a condition), asked of the decisions over its scope (scope_groups.hpp), and their prints.
#include "compile_context.hpp"

#include <functional>

namespace sovra {
namespace compile {

// Answers the compiler's questions about aggregates and condition clauses by handing its Groups()
// and the shared record decided_ to free functions of the same names. The Decide methods leave
// their answers in decided_, and the lookups and prints below read them from there, so a decision
// has to be made before it is asked for. The two Print methods see to that themselves by calling
// EagerGroupsOf first.
bool QueryCompiler::WritesAggregate(const AstNode &node, bool projection,
                                    const std::function<void(const AstNode &)> &over_rows) {
	return compile::WritesAggregate(Groups(), decided_, node, projection, over_rows);
}

// The compile:: prefix is required in these forwarders: unqualified, the name would find the
// member itself, which hides the free function.
AggregateFacts QueryCompiler::AggregateFactsOf(const AstNode &root) {
	return compile::AggregateFactsOf(Groups(), decided_, root);
}

void QueryCompiler::GroupedReadsOf(const AstNode &node, bool &aggregate, bool &window, bool projection) {
	compile::GroupedReadsOf(Groups(), decided_, node, aggregate, window, projection);
}

// Returns nothing; the answer is left in decided_.
void QueryCompiler::DecideClause(const AstNode &condition, const AstNode &reading) {
	compile::DecideClause(Groups(), condition, reading, decided_);
}

void QueryCompiler::DecideConditionClauses(const AstNode &root) {
	compile::DecideConditionClauses(Groups(), root, decided_);
}

void QueryCompiler::DecideNestedAggregates(const AstNode &tree) {
	compile::DecideNestedAggregates(Groups(), tree, decided_);
}

// Writes one line per projected item, "groups " or "rows " before its tree, then a "refused " line
// for each nested aggregate, parents before children.
std::string QueryCompiler::PrintGroupedItemsOf(const AstNode &root) {
	EagerGroupsOf(root);
	std::string out;
	for (auto *item : plan::ProjectedItems(root)) {
		out += std::string(decided_.grouped_items.count(item) ? "groups " : "rows ") + DumpTree(*item) + "\n";
	}
	std::function<void(const AstNode &)> nested = [&](const AstNode &node) {
		if (decided_.nested_aggregates.count(&node)) {
			out += "refused " + DumpTree(node) + "\n";
		}
		for (auto &child : node.children) {
			nested(*child);
		}
	};
	nested(root);
	return out;
}

// Reflects only the clauses decided so far, and is false while there are none.
bool QueryCompiler::ConditionsReadGroups() const {
	return std::any_of(decided_.clauses.begin(), decided_.clauses.end(),
	                   [](const std::pair<const AstNode *const, ConditionClause> &decided) {
		                   return ReadsGroups(decided.second);
	                   });
}

std::string QueryCompiler::PrintConditionClausesOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string out;
	// A condition without a clause is skipped here, whereas ClauseOf fails on it.
	auto print = [&](const std::string &what, const AstNode &condition) {
		auto found = decided_.clauses.find(&condition);
		if (found != decided_.clauses.end()) {
			out += std::string(ClauseName(found->second)) + " " + what + DumpTree(condition) + "\n";
		}
	};
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (!decided_.consumed.count(conjunct)) {
			print(std::string(), *conjunct);
		}
	}
	std::set<const AstNode *> calls;
	for (auto &binding : decided_.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY) {
			// An equality that bound a variable prints its clause as "presence of", apart from the
			// plain conjuncts above.
			print("presence of ", *binding.conjunct);
		} else if ((binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		            binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER) &&
		           calls.insert(binding.conjunct).second) {
			// Several bindings can share one conjunct; the calls set lets only the first of them
			// print it.
			print("binding ", *binding.conjunct);
		}
	}
	return out;
}

bool QueryCompiler::WrittenAsItsJoins(const std::string &sql, const plan::WrittenCondition &what) const {
	// A call binding variables, or a conjunct a negation or an arm writes inside, may be its joins alone;
	// every other condition a compile writes of its own is one.
	using For = plan::WrittenCondition::For;
	// The kind is tested first, so ClauseOf is asked only about calls and local parts; other kinds
	// need no decided clause.
	bool joins = (what.kind == For::CALL || what.kind == For::LOCAL_PART) && ClauseOf(*what.node) == ConditionClause::JOINS;
	// Empty text and a JOINS clause must go together. Empty text for a condition with another
	// clause fails with the first message, and text such as "a = b" for a JOINS condition fails
	// with the second.
	if (sql.empty() != joins) {
		FailText(std::string(sql.empty() ? "internal error: a condition the plan gave a clause was written as joins alone ("
		                                 : "internal error: a condition the plan wrote as its joins was written (") +
		         plan::PrintWrittenCondition(what) + ")");
	}
	return joins;
}

// Answered from the shared catalog alone, so no earlier decision is needed.
bool QueryCompiler::StoredOnTheRow(const std::string &concept_name, const std::string &member) const {
	return plan::StoredOnTheRow(shared_.catalog, concept_name, member);
}

// Clauses are keyed by node address, so the caller must pass the node that was decided; an equal
// copy is not found. FailText must not return, as found would be the end iterator.
ConditionClause QueryCompiler::ClauseOf(const AstNode &condition) const {
	auto found = decided_.clauses.find(&condition);
	if (found == decided_.clauses.end()) {
		FailText("internal error: a condition is written that its query's plan gave no clause");
	}
	return found->second;
}

} // namespace compile
} // namespace sovra
