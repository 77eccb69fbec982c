// The roads of the relationship and weighted calls a query writes, as its own conditions or anywhere else,
// decided before its sources are registered: CompileRelationshipCall and CompileWeightedCall write what is
// decided here.
#include "compile_context.hpp"

namespace sovra {
namespace compile {

namespace {

// A relationship call standing as one of the query's own conditions, its ends as they stand.
CallRoad RelationshipRoad(const CallEnd &source, const CallEnd &target, bool same_end,
                          bool optional_mark, MappingKind kind, Body body) {
	if (source.own && target.own) {
		if (!optional_mark && (source.optional || target.optional) && kind != MappingKind::JV) {
			// A call without its own optional mark is required even when an end is an optional variable:
			// its stored pairs filter the rows (a source without a pair is dropped).
			if (kind == MappingKind::JT && !same_end) {
				// The bridge's rows are the pairs; an optional end's own table is LEFT JOINed to them, so a
				// pair naming an entity with no row of its own keeps the pair with that end missing.
				if (target.optional && !source.optional) {
					return CallRoad::OPTIONAL_TARGET;
				}
				return source.optional && !target.optional ? CallRoad::OPTIONAL_SOURCE : CallRoad::OPTIONAL_ENDS;
			}
			if (kind == MappingKind::FK || kind == MappingKind::FKT) {
				return CallRoad::OPTIONAL_END;
			}
			return CallRoad::PAIR_BRIDGE;
		}
		return CallRoad::JOIN;
	}
	// Inside an existence test, with one end enclosing: the bridge joins the body's rows instead of nesting a
	// second correlated test.
	if (body == Body::EXISTENCE_TEST && kind == MappingKind::JT && !optional_mark && (source.own || target.own) &&
	    !source.optional && !target.optional) {
		return CallRoad::BODY_BRIDGE;
	}
	return CallRoad::TEST;
}

} // namespace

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
	return [&vars](const std::string &alias) -> std::optional<CallEnd> {
		const PlannedVar *var = vars.Find(alias);
		if (!var) {
			return std::nullopt;
		}
		CallEnd end;
		end.own = true;
		end.optional = var->optional;
		if (var->kind == VarKind::CONCEPT && var->info) {
			end.concept_name = var->info->name;
		}
		end.removed = var->removal != nullptr;
		end.derived = var->rows.synthetic;
		return end;
	};
}

std::set<const AstNode *> QueryCompiler::BoundByBindings(const AstNode &call) const {
	std::set<const AstNode *> out;
	for (auto &binding : decided_.bindings) {
		bool call_or_member = binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL ||
		                      binding.kind == plan::PrimitiveBindingKind::INDEXED_MEMBER;
		if (call_or_member && binding.conjunct == &call && binding.variable) {
			out.insert(binding.variable);
		}
	}
	return out;
}

void QueryCompiler::DecideCalls(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end,
                                const std::function<std::set<const AstNode *>(const AstNode &call)> &binds_of) {
	// An end no own variable names is an enclosing query's, registered before this query's sources are.
	auto end_of = [&](const std::string &alias) -> std::optional<CallEnd> {
		if (std::optional<CallEnd> own = own_end(alias)) {
			return own;
		}
		Var *var = outer_ ? outer_->FindVarInScope(alias, nullptr) : nullptr;
		if (!var) {
			return std::nullopt;
		}
		CallEnd end;
		end.optional = var->optional;
		if (var->kind == VarKind::CONCEPT) {
			end.concept_name = var->concept_name;
		}
		return end;
	};
	for (auto *conjunct : conjuncts) {
		const AstNode &call = *conjunct;
		if (const AstNode *member = plan::IndexedMemberOf(call)) {
			decided_.index_binds[member] = binds_of(call);
			continue;
		}
		if (call.Is(NodeCode::RELATIONSHIP_CALL) && !plan::IsGraphCall(call)) {
			// A call the writer refuses (no target, an unknown end or relationship) is left undecided: the
			// writer reports it before it reads the road.
			bool optional_mark = false;
			const AstNode *target_node = nullptr;
			for (auto &child : call.children) {
				if (child->Is(NodeCode::CONSTANT) && child->name == "optional") {
					optional_mark = IsOptionalMark(*child);
				} else if (child->Is(NodeCode::CONSTANT) && child->name.empty() && !target_node) {
					target_node = child.get();
				}
			}
			std::optional<CallEnd> source = end_of(call.value);
			std::optional<CallEnd> target = target_node ? end_of(target_node->value) : std::nullopt;
			const RelationshipInfo *rel = source && target && !source->concept_name.empty()
			                                  ? shared_.catalog.FindRelationship(source->concept_name, call.name)
			                                  : nullptr;
			if (rel) {
				CallDecision decision;
				decision.road = RelationshipRoad(*source, *target, call.value == target_node->value, optional_mark,
				                                 rel->mapping.kind, body_);
				decided_.calls[&call] = decision;
			}
			continue;
		}
		if (call.Is(NodeCode::WEIGHTED_CALL) && call.ChildCount() >= 2 && call.Child(0).Is(NodeCode::CONSTANT)) {
			std::optional<CallEnd> source = end_of(call.value);
			std::optional<CallEnd> target = end_of(call.Child(0).value);
			if (!source || !target) {
				continue;
			}
			// The bridge joins this query's rows where the call is one of its conditions between its own
			// variables, or where it binds a value or an index variable (either end may then be an enclosing
			// query's); anywhere else the pair is tested.
			CallDecision decision;
			decision.binds = binds_of(call);
			decision.road = (source->own && target->own) || !decision.binds.empty() ? CallRoad::BRIDGE : CallRoad::TEST;
			decision.value = WeightedValueOf(call, decision.binds);
			decision.optional = decision.road == CallRoad::BRIDGE && source->own && target->own &&
			                    call.value != call.Child(0).value && call.Child(0).MarkedOptional();
			decided_.calls[&call] = std::move(decision);
		}
	}
}

void QueryCompiler::DecideOwnValueCalls(const PlannedVars &planned) {
	if (!own_rows_of_) {
		return;
	}
	// The calls among the aggregate's filters that bind a value for its own rows join their bridges to them;
	// each binds the variables neither this query's filters nor an enclosing query bound. Where the aggregate
	// stands in a top-level filter these rows write (CompileFilters), that writing joins them.
	OwnValueJoins joins;
	joins.calls = OwnValueCalls(*own_rows_of_, &planned);
	if (!joins.calls.empty() && root_ && decided_.planned_filters) {
		std::vector<const AstNode *> conjuncts;
		for (auto &child : decided_.planned_filters->children) {
			CollectConjuncts(*child, conjuncts);
		}
		std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, shared_.options);
		for (auto *conjunct : conjuncts) {
			if (joins.filter || decided_.consumed.count(conjunct) || always_holding.count(conjunct) ||
			    decided_.held_filters.count(conjunct) || decided_.scalar_isolation.Holds(conjunct)) {
				continue;
			}
			std::set<const AstNode *> written;
			AggregatesWrittenIn(*conjunct, written);
			joins.filter = written.count(own_rows_of_) ? conjunct : nullptr;
		}
	}
	decided_.own_value_joins = joins;
	shared_.own_value_joins[own_rows_of_] = joins;
	auto binds_of = [this, &planned](const AstNode &call) {
		std::set<const AstNode *> out;
		std::set<std::string> named;
		for (auto *variable : call.Is(NodeCode::WEIGHTED_CALL) ? plan::WeightedVariables(call)
		                                                       : plan::MemberEqualityVariables(call, true)) {
			if (!named.insert(variable->name).second) {
				continue;
			}
			const PlannedVar *known = planned.Find(variable->name);
			bool unbound = known ? known->kind == VarKind::PRIMITIVE && !known->bound_value
			                     : !(outer_ && outer_->FindVarInScope(variable->name, nullptr));
			if (unbound) {
				out.insert(variable);
			}
		}
		return out;
	};
	// A call of a relationship to values binds its value to the value column of its own join, as an indexed
	// member's equality binds (DecideCalls decides those).
	std::vector<const AstNode *> calls;
	for (auto *call : joins.calls) {
		if (const AstNode *member = plan::ValueCallMemberOf(*call, nullptr, true)) {
			decided_.index_binds[member] = binds_of(*call);
		} else if (call->Is(NodeCode::WEIGHTED_CALL) || plan::IndexedMemberOf(*call)) {
			calls.push_back(call);
		}
	}
	// Its ends are the query's variables, registered again in these rows.
	const AstNode *sources = root_ ? root_->FindChild(NodeCode::SOURCES) : nullptr;
	auto own_end = [this, &planned, sources](const std::string &alias) -> std::optional<CallEnd> {
		if (std::optional<CallEnd> end = PlannedEnds(planned)(alias)) {
			return end;
		}
		for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
			const AstNode &source = sources->Child(i);
			if (source.name == alias) {
				const plan::Variable *bound = shared_.plan.OfSource(source);
				CallEnd end;
				end.own = true;
				end.optional = bound && bound->optional;
				if (bound && KindOf(bound->source) == VarKind::CONCEPT) {
					end.concept_name = bound->concept_name;
				}
				return end;
			}
		}
		return std::nullopt;
	};
	DecideCalls(calls, own_end, binds_of);
}

void QueryCompiler::DecideLocalScopeCalls(QueryCompiler &inner, const AstNode &node, const LocalVariables &plan) {
	// The calls among its conditions, decided before its variables are registered: a weighted call binds
	// the value and index variables that neither an enclosing query nor a call before it binds, an indexed
	// member's equality its index variables and the value variable it is equated with.
	std::vector<const AstNode *> all;
	CollectConjuncts(plan.kind == LocalKind::NOT ? node.Child(0) : node, all);
	std::map<const AstNode *, std::set<const AstNode *>> binds;
	std::set<std::string> introduced;
	for (auto *conjunct : all) {
		std::vector<const AstNode *> variables = plan::WeightedVariables(*conjunct);
		if (variables.empty() && plan::IndexedMemberOf(*conjunct)) {
			variables = plan::IndexedMemberVariables(*conjunct);
		}
		for (auto *variable : variables) {
			if (!FindVarInScope(variable->name, nullptr) && introduced.insert(variable->name).second) {
				binds[conjunct].insert(variable);
			}
		}
	}
	auto own_end = [&inner, &plan](const std::string &alias) -> std::optional<CallEnd> {
		for (auto *source : plan.sources) {
			if (source->name != alias) {
				continue;
			}
			const plan::Variable *found = inner.shared_.plan.OfSource(*source);
			plan::Variable unbound = found ? plan::Variable() : inner.UnboundSource(*source);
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
	inner.DecideCalls(all, own_end, [&binds](const AstNode &call) {
		auto found = binds.find(&call);
		return found == binds.end() ? std::set<const AstNode *>() : found->second;
	});
	inner.ReadIdentityTypes(all, own_end);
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
	const AstNode &value = call.Child(1);
	if (binds.count(&value)) {
		return CallDecision::Value::BOUND;
	}
	if (!value.Is(NodeCode::VARIABLE) || value.value != "Primitive") {
		return CallDecision::Value::COMPARED;
	}
	// A variable named once in the whole query, and not by an enclosing query: nothing else binds or reads it.
	auto mentions = shared_.plan.value_mentions.find(value.name);
	if (mentions == shared_.plan.value_mentions.end() || mentions->second != 1 ||
	    (outer_ && outer_->FindVarInScope(value.name, nullptr))) {
		return CallDecision::Value::COMPARED;
	}
	return CallDecision::Value::NAMED_NOWHERE_ELSE;
}

bool QueryCompiler::WrittenByAnother(const AstNode &node) const {
	return decided_.written_apart.count(&node) > 0;
}

void QueryCompiler::DecideOtherCalls(const AstNode &tree) {
	// Every call not among the conditions decided before (a projection's item, an aggregate's filter, a
	// disjunction's arm, a sort key...) is a test of the pair, which binds nothing. The queries inside,
	// the negations and arms binding variables of their own and the existence tests are written by compilers
	// of their own, which decide theirs.
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && WrittenByAnother(node)) {
			return;
		}
		bool call = node.Is(NodeCode::RELATIONSHIP_CALL) ? !plan::IsGraphCall(node)
		                                                 : node.Is(NodeCode::WEIGHTED_CALL);
		if (call && !decided_.calls.count(&node)) {
			CallDecision test;
			if (node.Is(NodeCode::WEIGHTED_CALL) && node.ChildCount() >= 2) {
				test.value = WeightedValueOf(node, test.binds);
			}
			decided_.calls[&node] = std::move(test);
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
	DecideBoundValues();  // the last of the calls' decisions: what the value variables they bind are bound to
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
