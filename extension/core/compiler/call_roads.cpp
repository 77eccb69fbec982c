// The roads of the relationship and weighted calls a query writes, as its own conditions or anywhere else,
// decided before its sources are registered: CompileRelationshipCall and CompileWeightedCall write what is
// decided here.
#include "compile_context.hpp"
#include "scope_mentions.hpp"

namespace sovra {
namespace compile {

const char *CallRoadName(CallRoad road) {
	switch (road) {
	case CallRoad::TEST:
		return "test";
	case CallRoad::JOIN:
		return "join";
	case CallRoad::OPTIONAL_TARGET:
		return "bridge, optional target";
	case CallRoad::OPTIONAL_SOURCE:
		return "bridge, optional source";
	case CallRoad::OPTIONAL_ENDS:
		return "bridge, optional ends";
	case CallRoad::OPTIONAL_END:
		return "key, optional end";
	case CallRoad::PAIR_BRIDGE:
		return "bridge, pair required";
	case CallRoad::BODY_BRIDGE:
		return "bridge in the test's rows";
	case CallRoad::BRIDGE:
		return "bridge";
	case CallRoad::OPTIONAL_JOIN:
		return "bridge in the optional end's join";
	}
	return "?";
}

QueryCompiler::CallEndOf QueryCompiler::PlannedEnds(const PlannedVars &vars) {
	return PlannedCallEnds(vars);
}

std::set<const AstNode *> QueryCompiler::BoundByBindings(const AstNode &call) const {
	return compile::BoundByBindings(decided_.bindings, call);
}

void QueryCompiler::DecideCalls(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end,
                                const std::function<std::set<const AstNode *>(const AstNode &call)> &binds_of) {
	compile::DecideCalls(PlainScope(), body_ == Body::EXISTENCE_TEST, conjuncts, own_end, binds_of, decided_);
}

void QueryCompiler::DecideOwnValueCalls(const PlannedVars &planned) {
	if (own_rows_of_) {
		compile::DecideOwnValueCalls(PlainScope(), root_, *own_rows_of_, planned, decided_);
		shared_.own_value_joins[own_rows_of_] = *decided_.own_value_joins;
	}
}

void QueryCompiler::DecideIndexPlaces(const std::vector<const AstNode *> &written, const PlannedVars *planned) {
	// The value variables bound before the parts are written: by the bindings (written first), and by the members
	// decided before in this compile; then by each call and member as it is written.
	std::set<std::string> bound, by_members;
	for (auto &binding : decided_.bindings) {
		bound.insert(binding.variable ? binding.variable->name : binding.alias);
	}
	for (auto *member : decided_.index_places) {
		for (auto *variable : decided_.index_binds.at(member)) {
			bound.insert(variable->name);
			by_members.insert(variable->name);
		}
	}
	// As the writer finds an alias: this compile's own (as planned, as registered, or registered at its first
	// mention), else an enclosing compile's. The rows of one aggregate register the query's variables anew.
	QueryCompiler *enclosing = outer_ && root_ && outer_->root_ == root_ ? outer_->outer_ : outer_;
	auto enclosing_only = [&](const std::string &alias, bool own) {
		return !own && enclosing && enclosing->FindVarInScope(alias, nullptr);
	};
	for (auto *member : written) {
		if (member->Is(NodeCode::WEIGHTED_CALL)) {
			auto call = decided_.calls.find(member);
			for (auto *variable : call == decided_.calls.end() ? std::set<const AstNode *>() : call->second.binds) {
				bound.insert(variable->name);
			}
			continue;
		}
		auto equality = decided_.index_binds.find(member);
		if (equality != decided_.index_binds.end()) {
			if (std::find(decided_.index_places.begin(), decided_.index_places.end(), member) !=
			    decided_.index_places.end()) {
				continue;  // decided before
			}
			// An equality's, decided with its condition: an index variable a member before it bound, it compares
			// with (its other side is bound by the equality whatever came before).
			for (auto variable = equality->second.begin(); variable != equality->second.end();) {
				bool index_place = std::any_of(member->children.begin(), member->children.end(),
				                               [&](const AstNodePtr &child) { return child.get() == *variable; });
				bool before = index_place && by_members.count((*variable)->name);
				variable = before ? equality->second.erase(variable) : std::next(variable);
			}
			for (auto *variable : equality->second) {
				bound.insert(variable->name);
			}
			continue;
		}
		const std::string &alias = member->value;
		const PlannedVar *planned_owner = planned ? planned->Find(alias) : nullptr;
		Var *owner = planned_owner ? nullptr : FindVarInScope(alias, nullptr);
		if (!planned_owner && !owner) {
			continue;  // the writer reports it
		}
		bool concept = planned_owner ? planned_owner->kind == VarKind::CONCEPT : owner->kind == VarKind::CONCEPT;
		bool walk = planned_owner ? planned_owner->path_traversal : owner->path_traversal;
		const std::string &concept_name = planned_owner ? planned_owner->concept_name : owner->concept_name;
		const RelationshipInfo *rel = concept && !(walk && member->name == "node_id")
		                                  ? shared_.catalog.FindRelationship(concept_name, member->name)
		                                  : nullptr;
		if (!rel || rel->mapping.kind == MappingKind::FK || rel->mapping.kind == MappingKind::FKT) {
			continue;  // read without its index values, or refused
		}
		std::set<const AstNode *> binds;
		for (auto &child : member->children) {
			if (!child->Is(NodeCode::VARIABLE) || child->value != "Primitive" || bound.count(child->name)) {
				continue;
			}
			const PlannedVar *known = planned ? planned->Find(child->name) : nullptr;
			Var *registered = planned ? nullptr : FindVar(child->name);
			bool own = known || registered;
			if ((known && known->kind != VarKind::PRIMITIVE) || (registered && registered->kind != VarKind::PRIMITIVE) ||
			    enclosing_only(child->name, own)) {
				continue;
			}
			binds.insert(child.get());
			bound.insert(child->name);  // named again in the member, compared with this place
			by_members.insert(child->name);
		}
		decided_.index_binds[member] = std::move(binds);
		decided_.index_places.push_back(member);
	}
	DecideBoundValues();
}

CallDecision::Value QueryCompiler::WeightedValueOf(const AstNode &call, const std::set<const AstNode *> &binds) const {
	return compile::WeightedValueOf(PlainScope(), call, binds);
}

bool QueryCompiler::WrittenByAnother(const AstNode &node) const {
	return decided_.written_apart.count(&node) > 0;
}

void QueryCompiler::DecideOtherCalls(const AstNode &tree) {
	compile::DecideOtherCalls(PlainScope(), tree, decided_);
}

const CallDecision &QueryCompiler::CallDecisionOf(const AstNode &call) const {
	auto found = decided_.calls.find(&call);
	if (found == decided_.calls.end()) {
		FailText("internal error: the call \"" + call.name + "\" was not decided before the query's sources");
	}
	return found->second;
}

} // namespace compile
} // namespace sovra
