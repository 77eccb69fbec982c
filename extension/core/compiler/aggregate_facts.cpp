// The aggregates of one query as its tree and the passes over it tell, before its statement is decided: the
// road CompileAggregate takes for each aggregate call (over the query's rows, in rows of its own, per keys of
// its own, isolated as one value over the rows, over an embedded query), and from them what DecideStatement
// reads of the query (AggregateFacts), none of it taken from the parts as written.
#include "compile_context.hpp"

namespace sovra {
namespace compile {

bool HoldsWindowCall(const AstNode &node) {
	if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
		return true;
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::QUERY) && !child->Is(NodeCode::SET_OPERATION) && HoldsWindowCall(*child)) {
			return true;
		}
	}
	return false;
}

QueryCompiler::AggregateWriting QueryCompiler::WritingOf(const AstNode &aggregate, bool projection,
                                                         const AggregateRoads &roads) {
	// CompileAggregate's roads, in its order, for an aggregate call of this query.
	if (shared_.scalar_aggregates.count(&aggregate)) {
		return AggregateWriting::SCALAR;
	}
	const AstNode *arg = plan::AggregatedValue(aggregate);
	if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
		return AggregateWriting::OVER_QUERY;
	}
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	if (roads.rows.other_keys.count(&aggregate) && body_ != Body::AGGREGATE_ROWS) {
		return AggregateWriting::PER_KEY;
	}
	if (own_rows_of_ != &aggregate && !OwnValueCalls(aggregate, roads.planned).empty()) {
		return AggregateWriting::PER_GROUP;  // its filters bind a value for its own rows
	}
	const AstNode *grouping = root_->FindChild(NodeCode::GROUPING);
	bool rollup = grouping && grouping->name == "rollup";
	if (roads.rows.own_members.count(&aggregate) && projection && roads.projected.count(&aggregate) &&
	    decided_.grouped_by_keys && !rollup && (per && !per->children.empty() ? per : grouping)) {
		return AggregateWriting::PER_GROUP;
	}
	if (projection && roads.private_totals.count(&aggregate)) {
		return AggregateWriting::PER_GROUP;
	}
	return AggregateWriting::ROWS;
}

bool QueryCompiler::WritesAggregate(const AstNode &node, bool projection, const AggregateRoads &roads,
                                    const std::function<void(const AstNode &)> &over_rows) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || LocalScopeAt(node) ||
	    ExistenceTestOf(node)) {
		return false;  // written by a compiler of its own
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && plan::AggregateNames().count(node.name)) {
		switch (WritingOf(node, projection, roads)) {
		case AggregateWriting::ROWS:
			over_rows(node);
			return true;
		case AggregateWriting::PER_GROUP:
			return true;
		default:
			return false;  // a value of its own sub-query
		}
	}
	bool holds = node.Is(NodeCode::FUNCTION_CALL) && (node.name == "grouping" || node.name == "grouping_id");
	for (auto &child : node.children) {
		holds = WritesAggregate(*child, projection, roads, over_rows) || holds;
	}
	return holds;
}

QueryCompiler::AggregateFacts QueryCompiler::AggregateFactsOf(const AstNode &root) {
	AggregateFacts facts;
	facts.scalar_over_rows = decided_.scalar_isolation.totals_own_rows;
	AggregateRoads roads {decided_.rows, decided_.private_totals, decided_.projected};
	auto over_rows = [&facts](const AstNode &) { facts.over_rows = true; };
	// The filters CompileConjunct writes: a ranking into QUALIFY (of the rows, unless it ranks aggregates), a
	// condition on aggregates into HAVING.
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		if (decided_.consumed.count(conjunct) || decided_.held_filters.count(conjunct)) {
			continue;
		}
		bool aggregate = WritesAggregate(*conjunct, false, roads, over_rows);
		if (HoldsWindowCall(*conjunct)) {
			facts.ranks_rows = facts.ranks_rows || !aggregate;
		} else {
			facts.any = facts.any || aggregate;
		}
	}
	if (const AstNode *projections = root.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &child : projections->children) {
			facts.any = WritesAggregate(*child, true, roads, over_rows) || facts.any;
		}
	}
	if (const AstNode *options = root.FindChild(NodeCode::OPTIONS)) {
		WritesAggregate(*options, true, roads, over_rows);
	}
	return facts;
}

} // namespace compile
} // namespace sovra
