// What the value variables of a compile are bound to (plan::BoundValue): decided from the bindings, the calls
// and the index places before the parts that bind them are written, and printed wherever a variable is read.
#include "compile_context.hpp"
#include "scope_mentions.hpp"
#include "graph_algorithms.hpp"
#include "sql_text.hpp"

#include <functional>

namespace sovra {
namespace compile {

std::string QueryCompiler::BoundValueText(const Var &var) {
	return NotedBoundValue(var).Text();
}

JoinCondition QueryCompiler::NotedBoundValue(const Var &var) {
	using Kind = plan::BoundValue::Kind;
	QueryCompiler *owner = this;
	while (owner && owner->FindVar(var.alias) != &var) {
		owner = owner->outer_;
	}
	auto found = owner ? owner->decided_.bound_values.find(var.alias) : decided_.bound_values.end();
	if (!owner || found == owner->decided_.bound_values.end()) {
		FailText("internal error: the value variable \"" + var.alias + "\" is bound where no plan says so");
	}
	const plan::BoundValue &value = found->second;
	const AstNode &at = *value.at;
	if (value.kind == Kind::VALUE) {
		// The other side as the equality wrote it: its columns read where the equality read them, and the
		// members it reads from the joins that writing made in the query's rows, not in a negation's or an
		// arm's own rows the read stands in.
		Flags flags;
		flags.unqualified = var.bound_unqualified;
		flags.rewrite = &at;  // written again (MemberReadAt::rewrite): it reads the joins the binding wrote
		std::vector<LocalScope> scopes;
		std::swap(owner->local_scopes_, scopes);
		std::string text;
		try {
			text = owner->CompileExpr(at, Place::VALUE, flags);
		} catch (...) {
			std::swap(owner->local_scopes_, scopes);
			throw;
		}
		std::swap(owner->local_scopes_, scopes);
		return JoinCondition::Written(text);
	}
	if (value.kind == Kind::GRAPH_RESULT) {
		return JoinCondition::Read(owner->GraphAlias(at), graph::FindAlgorithm(at.name)->columns[value.place].first);
	}
	auto join = owner->bound_joins_.find(&at);
	if (join == owner->bound_joins_.end()) {
		FailText("internal error: the value variable \"" + var.alias + "\" is read before the join binding it");
	}
	const MappingText &m = *join->second.second;
	switch (value.kind) {
	case Kind::CALL_VALUE:
		return JoinCondition::Read(join->second.first, m.value_column);
	case Kind::MEMBER_VALUE:
		return JoinCondition::Read(join->second.first, m.target_column);
	default:
		return JoinCondition::Read(join->second.first, m.index_columns[value.place]);
	}
}

} // namespace compile
} // namespace sovra
