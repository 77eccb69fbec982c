// What the value variables of a compile are bound to (plan::BoundValue): decided from the bindings, the calls
// and the index places before the parts that bind them are written, and printed wherever a variable is read.
#include "compile_context.hpp"
#include "scope_mentions.hpp"
#include "graph_algorithms.hpp"
#include "sql_text.hpp"
#include "bound_scopes.hpp"

#include <algorithm>
#include <functional>
#include <set>

namespace sovra {
namespace compile {

std::string QueryCompiler::BoundValueText(const Var &var) {
	return NotedBoundValue(var).Text();
}

bool QueryCompiler::ReadsUnwrittenIndexBinding(const AstNode &node) {
	using Kind = plan::BoundValue::Kind;
	auto joined = [](const plan::BoundValue &value) {
		return value.kind != Kind::VALUE && value.kind != Kind::GRAPH_RESULT;
	};
	// The joins not written yet that the variables `node` reads are bound by, and the members and calls inside
	// `node` itself, which write their joins before what beside them reads the variables.
	std::set<const AstNode *> waited, inside;
	std::function<void(const AstNode &)> walk = [&](const AstNode &at) {
		if (at.Is(NodeCode::QUERY) || at.Is(NodeCode::SET_OPERATION)) {
			return;  // its own variables
		}
		inside.insert(&at);
		if (at.Is(NodeCode::VARIABLE) && at.value == "Primitive") {  // one this compile binds, as decided
			auto found = decided_.bound_values.find(at.name);
			if (found != decided_.bound_values.end() && joined(found->second) &&
			    !bound_joins_.count(found->second.at)) {
				waited.insert(found->second.at);
			}
		}
		for (auto &child : at.children) {
			walk(*child);
		}
	};
	walk(node);
	return std::any_of(waited.begin(), waited.end(), [&](const AstNode *at) { return !inside.count(at); });
}

bool QueryCompiler::ReadsValuesAlone(const AstNode &node) {
	if (node.Is(NodeCode::VARIABLE)) {
		return node.value == "Primitive";
	}
	bool plain = node.Is(NodeCode::CONSTANT) || node.Is(NodeCode::BINARY) ||
	             (node.Is(NodeCode::FUNCTION_CALL) && !plan::IsAggregateCall(node) && !plan::IsWindowName(node.name));
	return plain && std::all_of(node.children.begin(), node.children.end(),
	                            [](const AstNodePtr &child) { return ReadsValuesAlone(*child); });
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
