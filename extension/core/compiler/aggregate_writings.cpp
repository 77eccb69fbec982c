// How the statement of a query takes each aggregate call its compile writes (WritingDecision): over the query's
// rows, over rows of its own per group, or a value of a sub-query of its own; decided once before the sources
// are registered, by the decisions on the query's aggregates, then read alike by the clause of each condition
// (DecideClause), eager_aggregation and the statement (AggregateFactsOf).
#include "compile_context.hpp"

#include <functional>

namespace sovra {
namespace compile {

namespace {

const char *WritingName(AggregateWriting writing) {
	switch (writing) {
	case AggregateWriting::ROWS:
		return "over the query's rows";
	case AggregateWriting::PER_GROUP:
		return "over rows of its own per group";
	case AggregateWriting::PER_KEY:
		return "a value per keys of its own";
	case AggregateWriting::SCALAR:
		return "an isolated scalar value";
	case AggregateWriting::OVER_QUERY:
		return "over an embedded query";
	}
	return "";
}

} // namespace

WritingDecision QueryCompiler::DecideWriting(const AstNode &aggregate) {
	// CompileAggregate's roads, in its order.
	auto everywhere = [](AggregateWriting writing) { return WritingDecision {writing, writing}; };
	// Over rows of its own, a scalar is an aggregate of those rows (a condition reading it stands on them).
	if (shared_.scalar_aggregates.count(&aggregate) && own_rows_of_ != &aggregate) {
		return everywhere(AggregateWriting::SCALAR);
	}
	const AstNode *arg = plan::AggregatedValue(aggregate);
	if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
		return everywhere(AggregateWriting::OVER_QUERY);
	}
	const plan::AggregateRows &rows = AggregateRowsOf(aggregate);
	if (rows.other_keys.count(&aggregate) && body_ != Body::AGGREGATE_ROWS) {
		return everywhere(AggregateWriting::PER_KEY);
	}
	// Its filters bind a value for its own rows: written apart per group, or as a total over all the query's
	// rows beside other totals (DecideApartAggregate), either an aggregate of the statement.
	std::optional<ApartAggregate> apart = ApartAggregateOf(aggregate);
	if (apart && apart->road == ApartAggregate::Road::OWN_VALUES) {
		return everywhere(AggregateWriting::PER_GROUP);
	}
	// In an item, over members of its own per the groups of a query grouped by keys (its own or the query's),
	// a private total, or a total over optional variables of its own beside other totals (over all the
	// query's rows with them).
	WritingDecision writing = everywhere(AggregateWriting::ROWS);
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	const AstNode *grouping = root_ ? root_->FindChild(NodeCode::GROUPING) : nullptr;
	bool rollup = GroupsByRollup(root_);
	bool per_groups = rows.own_members.count(&aggregate) && decided_.projected.count(&aggregate) &&
	                  decided_.grouped_by_keys && !rollup && (per && !per->children.empty() ? per : grouping);
	auto taken = rows.member_rows.find(&aggregate);
	bool total_apart = decided_.totals_apart && body_ == Body::QUERY && taken != rows.member_rows.end() &&
	                   taken->second == plan::AggregateRows::MemberRows::TOTAL;
	if (per_groups || decided_.private_totals.count(&aggregate) || total_apart) {
		writing.item = AggregateWriting::PER_GROUP;
	}
	return writing;
}

void QueryCompiler::DecideWritings(const AstNode &root) {
	decided_.writings.emplace();
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &root && WrittenByAnother(node)) {
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
			(*decided_.writings)[&node] = DecideWriting(node);
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(root);
}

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
	WritingDecision writing = planned ? *planned : DecideWriting(aggregate);
	return projection ? writing.item : writing.condition;
}

std::string QueryCompiler::PrintAggregateWritingsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.writings) {
		return std::string();
	}
	std::string out;
	std::function<void(const AstNode &)> print = [&](const AstNode &node) {
		auto found = decided_.writings->find(&node);
		if (found != decided_.writings->end()) {
			out += DumpTree(node) + " in a condition " + WritingName(found->second.condition) + ", in an item " +
			       WritingName(found->second.item) + "\n";
		}
		for (auto &child : node.children) {
			print(*child);
		}
	};
	print(root);
	return out;
}

} // namespace compile
} // namespace sovra
