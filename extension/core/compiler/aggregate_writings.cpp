// How the statement of a query takes each aggregate call its compile writes (WritingDecision): over the query's
// rows, over rows of its own per group, or a value of a sub-query of its own; decided once before the sources
// are registered, by the decisions on the query's aggregates (DecideWritings, scope_aggregates.hpp), then read
// alike by the clause of each condition (DecideClause), eager_aggregation and the statement (AggregateFactsOf).
#include "compile_context.hpp"

namespace sovra {
namespace compile {

AggregateWriting QueryCompiler::WritingOf(const AstNode &aggregate, bool projection) {
	// As planned for the query's compile; in the other compiles (and for an aggregate no part of the query
	// holds) as the compile stands when it reaches it.
	std::optional<WritingDecision> planned;
	if (decided_.writings) {
		auto found = decided_.writings->find(&aggregate);
		if (found != decided_.writings->end()) {
			planned = found->second;
		}
	}
	WritingDecision writing = planned ? *planned : compile::DecideWriting(AggregatesScope(), decided_, aggregate);
	return projection ? writing.item : writing.condition;
}

std::string QueryCompiler::PrintAggregateWritingsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.writings) {
		return std::string();
	}
	return PrintWritings(root, *decided_.writings);
}

} // namespace compile
} // namespace sovra
