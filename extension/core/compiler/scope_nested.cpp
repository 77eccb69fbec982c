// The frames of the outermost query's negations and arms, decided by the pass decide_scopes (DecideLocalFrames),
// their printer, and the compile of those rows taking them (QueryCompiler::DecideLocalFrame).
#include "scope_nested.hpp"

#include "apart_aggregates.hpp"
#include "compile_context.hpp"
#include "scope_decision.hpp"
#include "scope_mentions.hpp"
#include "scope_writes.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

Var RegisteredAsPlanned(const PlannedVar &planned) {
	Var var;
	var.alias = planned.alias;
	var.kind = planned.kind;
	var.concept_name = planned.concept_name;
	var.info = planned.info;
	var.key = planned.key;
	var.identity = planned.identity;
	var.optional = planned.optional;
	var.computed_key = planned.computed_key;
	var.eliminated = planned.removal != nullptr;
	var.path_traversal = planned.path_traversal;
	return var;
}

namespace {

// The calls among the conditions of the scope `node`, decided before its variables are registered: a weighted
// call binds the value and index variables that neither an enclosing query (`in_scope`) nor a call before it
// binds, an indexed member's equality its index variables and the value variable it is equated with.
void DecideLocalCalls(const ScopeContext &context, const std::function<bool(const std::string &)> &in_scope,
                      const AstNode &node, const LocalVariables &local, plan::ScopeDecision &decided) {
	std::vector<const AstNode *> all;
	CollectConjuncts(local.kind == LocalKind::NOT ? node.Child(0) : node, all);
	std::map<const AstNode *, std::set<const AstNode *>> binds;
	std::set<std::string> introduced;
	for (auto *conjunct : all) {
		std::vector<const AstNode *> variables = plan::WeightedVariables(*conjunct);
		if (variables.empty() && plan::IndexedMemberOf(*conjunct)) {
			variables = plan::IndexedMemberVariables(*conjunct);
		}
		for (auto *variable : variables) {
			if (!in_scope(variable->name) && introduced.insert(variable->name).second) {
				binds[conjunct].insert(variable);
			}
		}
	}
	auto own_end = [&context, &local](const std::string &alias) -> std::optional<CallEnd> {
		for (auto *source : local.sources) {
			if (source->name != alias) {
				continue;
			}
			const plan::Variable *found = context.plan.OfSource(*source);
			// A source the plan does not bind, bound as the binder binds one (QueryCompiler::UnboundSource).
			plan::Variable unbound = found ? plan::Variable() : plan::SourceOf(*source, context.catalog, context.cte_names);
			const plan::Variable &bound = found ? *found : unbound;
			CallEnd end;
			end.own = true;
			end.optional = bound.optional;
			if (KindOf(bound.source) == VarKind::CONCEPT) {
				end.concept_name = bound.concept_name;
			}
			return end;
		}
		return std::nullopt;
	};
	DecideCalls(context, true, all, own_end,
	            [&binds](const AstNode &call) {
		            auto found = binds.find(&call);
		            return found == binds.end() ? std::set<const AstNode *>() : found->second;
	            },
	            decided);
	ReadIdentityTypes(context, all, own_end, decided);
}

// The frame of the scope `node` (`local`, written as `write`) over `context`, that of the compile of its rows,
// into `planned` and `decided`, which holds what that compile's holds before it: its scopes, meanings, own scope
// and the nodes written apart.
void DecideFrame(const ScopeContext &context, const std::function<bool(const std::string &)> &in_scope,
                 const AstNode &node, const LocalVariables &local, const plan::LocalWrite &write, PlannedVars &planned,
                 plan::ScopeDecision &decided) {
	for (auto *source : local.sources) {
		if (PlannedVar *var = PlanVariableNode(context, planned, *source)) {
			var->optional = var->optional || write.left_joined.count(source->name) > 0;
		}
	}
	bool differs = local.kind == LocalKind::NON_STRICT_NOT;
	const std::vector<const AstNode *> top = differs ? std::vector<const AstNode *>() : write.inside;
	DecideDefaults(node, planned, decided.defaults_over_optional);
	DecideMemberPresence(context, node, top, planned, decided.member_presence);
	if (!differs) {
		DecideLocalCalls(context, in_scope, node, local, decided);
		// Its conditions' joins by key, its variables as planned: the sources it binds.
		decided.equality_joins = EqualityJoinsOf(context, write.inside, planned);
	}
	DecideComparisons(context, node, top, planned, decided);
	DecideOtherCalls(context, node, decided);
	DecideWindowPartitions(context, node, planned, decided.window_partitions);
}

} // namespace

std::map<const AstNode *, LocalFrame> DecideLocalFrames(const ScopeContext &query, const SourcesDecision &decided,
                                                        const PlannedVars &at_filters,
                                                        const std::map<const AstNode *, plan::LocalWrite> &local_writes) {
	std::map<const AstNode *, LocalFrame> out;
	if (!decided.scopes) {
		return out;
	}
	auto enclosing = std::make_shared<std::map<std::string, Var>>();
	for (auto &planned : at_filters.vars) {
		enclosing->emplace(planned.first, RegisteredAsPlanned(planned.second));
	}
	auto in_scope = [enclosing](const std::string &alias) { return enclosing->count(alias) > 0; };
	// The scopes the query's compile writes: those its walks stop at (a scope inside another is written by the
	// compile of that one's rows, which encloses it).
	for (auto *node : decided.written_apart) {
		auto local = decided.scopes->locals.find(node);
		auto write = local_writes.find(node);
		if (local == decided.scopes->locals.end() || write == local_writes.end()) {
			continue;
		}
		// As the compile of its rows has its state: a compile of an existence test, its own scope the node, the
		// query's scopes and meanings, nothing registered.
		LocalFrame &frame = out[node];
		frame.decided.scopes = decided.scopes;
		frame.decided.expressions = decided.expressions;
		frame.decided.own_scope = node;
		frame.decided.written_apart = plan::WrittenApart(*node, decided.scopes, node, &local_writes);
		ScopeContext context {query.plan,       query.catalog, query.options, query.cte_names, nullptr,
		                      query.scalar_aggregates, frame.decided.written_apart, {}, {}, {}, {}};
		context.enclosing = [enclosing](const std::string &alias) -> const Var * {
			auto found = enclosing->find(alias);
			return found == enclosing->end() ? nullptr : &found->second;
		};
		DecideFrame(context, in_scope, *node, local->second, write->second, frame.planned, frame.decided);
	}
	return out;
}

std::string PrintLocalFrame(const AstNode &written, const PlannedVars &planned, const plan::ScopeDecision &decided,
                            const plan::BoundPlan &plan) {
	std::string out;
	for (auto &var : planned.vars) {
		out += PrintPlanned(var.second);
	}
	out += plan::PrintInTreeOrder(written, [&decided](const AstNode &node) {
		std::string line = decided.defaults_over_optional.count(&node) ? "default over optional " + DumpTree(node) + "\n" : "";
		return line + (decided.member_presence.count(&node) ? "member presence " + DumpTree(node) + "\n" : "");
	});
	return out + PrintFilterDecisions(written, decided, planned) + PrintAtFilters(written, decided, plan);
}

PlannedVars QueryCompiler::DecideLocalFrame(QueryCompiler &inner, const AstNode &node, const LocalVariables &local,
                                            const plan::LocalWrite &write) {
	// The outermost query's scopes were decided by the pass with their frames (Shared::local_frames); any other is
	// decided here, over the variables registered around it.
	auto passed = depth_ == 0 ? shared_.local_frames.find(&node) : shared_.local_frames.end();
	bool taken = passed != shared_.local_frames.end();
	bool shadow = taken && ShadowsScopeDecision(shared_.options);
	PlannedVars planned;
	if (!taken || shadow) {
		auto in_scope = [this](const std::string &alias) { return FindVarInScope(alias, nullptr) != nullptr; };
		DecideFrame(inner.Scope(), in_scope, node, local, write, planned, inner.decided_);
	}
	if (shadow) {
		std::string compiled = PrintLocalFrame(node, planned, inner.decided_, shared_.plan);
		std::string by_pass = PrintLocalFrame(node, passed->second.planned, passed->second.decided, shared_.plan);
		if (compiled != by_pass) {
			FailText("internal error: the pass decide_scopes decided the frame of " + DumpTree(node) +
			         " otherwise than its compile:\n-- decide_scopes\n" + by_pass + "-- the compile\n" + compiled);
		}
	}
	if (taken) {
		// The pass's frame, with what this compile holds of the scopes around it.
		SourcesDecision around = std::move(inner.decided_);
		inner.decided_ = passed->second.decided;
		inner.decided_.scopes = around.scopes;
		inner.decided_.expressions = around.expressions;
		inner.decided_.own_scope = around.own_scope;
		inner.decided_.written_apart = std::move(around.written_apart);
		planned = passed->second.planned;
	}
	for (auto &window : inner.decided_.window_partitions) {
		shared_.window_partitions[window.first] = window.second;  // kept for the statement (Shared::window_partitions)
	}
	return planned;
}

} // namespace compile
} // namespace sovra
