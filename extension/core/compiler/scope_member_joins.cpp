// Where the join of each read of a multi-valued member lands (SourcesDecision::member_joins), decided over the
// parts of a compile in the order it writes them, before any of its sources is registered: the walk of those parts
// (the local scopes it opens, the reads in them) over the scope's context and the decision so far
// (scope_aggregates.hpp). member_joins.cpp reads the landings back where the writers write the reads.
#include "scope_aggregates.hpp"

#include "catalog.hpp"
#include "member_landings.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

// One local scope as the writing opens it: its node and the bridge joins it holds so far.
struct OpenScope {
	const AstNode *node;
	std::set<plan::MemberJoin> members;
};

// The writing of a compiler's parts as far as it places member joins: the local scopes it opens, in its order,
// and the reads of multi-valued members in them (DecideMemberJoins).
struct MemberJoinWalk {
	const GroupScope &groups;
	// Shared::local_writes: the writes of the negations and arms written by compiles of their own.
	const std::map<const AstNode *, plan::LocalWrite> &local_writes;
	SourcesDecision &decided;
	const CatalogSnapshot &catalog;
	plan::MemberOwnerOf owner_of;
	const PlannedVars &vars;
	std::vector<OpenScope> open;
	// The calls binding an aggregate's own values (OwnValueCalls): written whole, each joining its member.
	std::set<const AstNode *> own_value_calls;
	// The scalar aggregate whose own rows are being walked (WritesScalarRows), and the joins they hold so far.
	const AstNode *own_rows = nullptr;
	std::set<plan::MemberJoin> own_rows_members;
	// Not null: the part walked is written again at this node (MemberReadAt::rewrite).
	const AstNode *rewrite = nullptr;
	// The part of the compile being walked, as the writing reaches it (SourcesDecision::row_member_parts).
	const AstNode *part = nullptr;

	void Scoped(const AstNode &scope, const std::function<void()> &inside) {
		decided.member_scopes.push_back(&scope);
		open.push_back(OpenScope {&scope, {}});
		inside();
		open.pop_back();
	}

	// Whether a conjunct joins a member the scopes open around it do not hold already (JoinsLocalMember).
	bool JoinsOwnMember(const AstNode &conjunct) {
		const plan::BoundPlan &bound = groups.scope.plan;
		for (auto &read : plan::JoiningMemberReads(bound, conjunct, plan::VariablesOfQuery(bound, *groups.root))) {
			bool shared = false;
			for (auto &scope : open) {
				shared = shared || scope.members.count(read.key);
			}
			if (!shared) {
				return true;
			}
		}
		return false;
	}

	// ScopedConjuncts: those joining a member of their own share one scope, written after the others, each
	// in a scope of its own.
	void ScopedConjuncts(const std::vector<const AstNode *> &conjuncts) {
		if (conjuncts.size() == 1) {
			Scoped(*conjuncts[0], [&] { Walk(*conjuncts[0], Place::FILTER); });
			return;
		}
		std::vector<const AstNode *> own;
		for (auto *conjunct : conjuncts) {
			if (JoinsOwnMember(*conjunct)) {
				own.push_back(conjunct);
				decided.own_member_conjuncts.insert(conjunct);
			}
		}
		for (auto *conjunct : conjuncts) {
			if (!decided.own_member_conjuncts.count(conjunct)) {
				Scoped(*conjunct, [&] { Walk(*conjunct, Place::FILTER); });
			}
		}
		if (!own.empty()) {
			Scoped(*own[0], [&] {
				for (auto *conjunct : own) {
					Walk(*conjunct, Place::FILTER);
				}
			});
		}
	}

	// ScopedConjunction: a negation's operand or an arm of a disjunction.
	void ScopedConjunction(const AstNode &operand) {
		std::vector<const AstNode *> conjuncts;
		CollectConjuncts(operand, conjuncts);
		if (conjuncts.size() < 2 || LocalScopeAt(decided, operand)) {
			Scoped(operand, [&] { Walk(operand, Place::FILTER); });
		} else {
			ScopedConjuncts(conjuncts);
		}
	}

	void Read(const AstNode &column) {
		plan::MemberOwner owner = owner_of(column.value);
		if (plan::OwnedByBridge(column) || !owner.concept_name) {
			return;
		}
		const PropertyInfo *prop = catalog.FindProperty(*owner.concept_name, column.name);
		const RelationshipInfo *rel = catalog.FindRelationship(*owner.concept_name, column.name);
		if ((prop && column.children.empty()) || !rel || rel->mapping.kind == MappingKind::FK) {
			return;
		}
		// A bridge's index values are written first; then the join is shared with the innermost scope that
		// holds it, or joined in the innermost one, or in the query's rows. A reverse key, which has no index
		// values, is shared the same way: two reads of it in one scope are one value.
		bool reverse_key = rel->mapping.kind == MappingKind::FKT;
		for (size_t i = 0; !reverse_key && i < column.children.size(); i++) {
			Walk(column.Child(i), Place::VALUE);
		}
		MemberLanding landing;
		plan::MemberJoin key {column.value, column.name, column.children.empty() || reverse_key ? nullptr : &column,
		                      column.own_join};
		if (open.empty()) {
			landing.optional = owner.optional || (!own_rows && (column.own_optional ||
			                                                     decided.kept_members.count({column.value, column.name})));
			landing.own_rows = own_rows;
			landing.writes = (own_rows ? own_rows_members : decided.row_members).insert(key).second;
			if (landing.writes && !own_rows) {
				decided.row_member_parts[key] = part;
			}
		} else {
			for (auto scope = open.rbegin(); scope != open.rend() && !landing.scope; ++scope) {
				if (scope->members.count(key)) {
					landing.scope = scope->node;
					landing.enclosing = scope != open.rbegin();
				}
			}
			if (!landing.scope) {
				landing.scope = open.back().node;
				landing.writes = true;
				open.back().members.insert(key);
			}
		}
		// A part walked twice (an aggregate's key among its own parts) is one read: the first writes.
		MemberReadAt at {&column, rewrite};
		auto walked = decided.member_joins.find(at);
		if (walked != decided.member_joins.end() && !landing.scope && !landing.own_rows && !walked->second.scope &&
		    !walked->second.own_rows) {
			landing.writes = landing.writes || walked->second.writes;
		}
		decided.member_joins[at] = landing;
	}

	// A value variable's value, written again wherever the variable is read (BoundValueText): in the query's
	// rows, outside the local scopes the read stands in, after the binding wrote it (its value is written
	// before any other part), so every join it reads there is written already. One reading stands for all.
	void Rewrites() {
		for (auto &bound : decided.bound_values) {
			if (bound.second.kind == plan::BoundValue::Kind::VALUE && bound.second.at) {
				std::vector<OpenScope> scopes;
				std::swap(open, scopes);
				rewrite = bound.second.at;
				part = bound.second.at;
				Walk(*bound.second.at, Place::VALUE);
				rewrite = nullptr;
				std::swap(open, scopes);
			}
		}
	}

	// A disjunction or a conjunction, by what it means (ExpressionMeanings).
	void Connective(const AstNode &node) {
		using Disjunction = ExpressionMeanings::Disjunction;
		Disjunction meaning = Disjunction::OR;
		if (node.Is(NodeCode::DISJUNCTION) && decided.expressions) {
			auto found = decided.expressions->disjunctions.find(&node);
			meaning = found == decided.expressions->disjunctions.end() ? meaning : found->second;
		}
		if (meaning == Disjunction::NO_VALUE_EQUALS) {
			const AstNode &member = node.Child(0).Child(0);
			const AstNode &other = node.Child(0).Child(1);
			if (ValueTestOf(decided, node)) {
				ValueTest(member, other);
				return;
			}
			Scoped(node.Child(0), [&] {
				Walk(member, Place::VALUE);
				Walk(other, Place::VALUE);
			});
		} else if (meaning == Disjunction::HAS_VALUE) {
			Walk(node.Child(1).Child(0), Place::FILTER);
		} else if (meaning != Disjunction::DEFAULT && node.Is(NodeCode::DISJUNCTION)) {
			ScopedConjunction(node.Child(0));
			ScopedConjunction(node.Child(1));
		} else {
			Place operands = meaning == Disjunction::DEFAULT ? Place::VALUE : Place::FILTER;
			Walk(node.Child(0), operands);
			Walk(node.Child(1), operands);
		}
	}

	// A test of a member kept as values, an existence test over its table: its index values and the value
	// compared are written, the member itself is joined nowhere.
	void ValueTest(const AstNode &member, const AstNode &value) {
		for (auto &child : member.children) {
			Walk(*child, Place::VALUE);
		}
		Walk(value, Place::VALUE);
	}

	void Presence(const AstNode &node, Place place) {
		const AstNode &operand = node.Child(0);
		if (operand.Is(NodeCode::COLUMN) && ValueTestOf(decided, node)) {
			for (auto &child : operand.children) {
				Walk(*child, Place::VALUE);
			}
		} else if (operand.Is(NodeCode::COLUMN) && decided.member_presence.count(&node)) {
			return;  // an existence test over the member's own rows
		} else if (place != Place::TOP_FILTER || decided.presence.as_exists.count(&node)) {
			Scoped(operand, [&] { Walk(operand, Place::VALUE); });
		} else {
			Walk(operand, Place::VALUE);
		}
	}

	// Whether a comparison is written otherwise than by its operands (CompileBinary).
	bool WrittenWhole(const AstNode &node, Place place) {
		if (place == Place::TOP_FILTER && ExistenceTestOf(decided, node)) {
			return true;  // written by a compiler of its own
		}
		if (decided.member_presence.count(&node)) {
			return true;
		}
		// An equality the bindings write whole (CompileIndexedMemberEquality), or one presence_tests joins,
		// reads its member's join.
		auto &writes = local_writes;
		auto own_write = decided.own_scope ? writes.find(decided.own_scope) : writes.end();
		bool binds = decided.consumed.count(&node) || own_value_calls.count(&node) ||
		             (place == Place::TOP_FILTER && decided.presence.joined_equalities.count(&node)) ||
		             (own_write != writes.end() && own_write->second.indexed_members.count(&node));
		if (ValueTestOf(decided, node) && !binds) {
			ValueTest(node.Child(0), node.Child(1));
			return true;
		}
		return false;
	}

	// Whether the writing writes `aggregate` as a sub-query over the query's rows of its own compile, as decided
	// for it (ApartAggregateOf), and `keys`: the keys it is correlated on, which this compile writes again at the
	// aggregate. `arguments_here`: its arguments and filters are written here first as well. A compile with no
	// query of its own refuses it where it writes it; one over other keys that is isolated over rows of its own
	// is written in those rows.
	bool WrittenApart(const AstNode &aggregate, std::vector<const AstNode *> &keys, bool &arguments_here) {
		if (!groups.root) {
			return false;
		}
		std::optional<ApartAggregate> apart = groups.apart_aggregate(aggregate);
		if (!apart) {
			return false;
		}
		bool other_keys = apart->road == ApartAggregate::Road::OTHER_KEYS;
		if (other_keys && ScalarIsolated(aggregate) && WritesScalarRows(groups, decided, aggregate)) {
			return false;
		}
		keys = apart->keys;
		arguments_here = other_keys;
		return true;
	}

	bool ScalarIsolated(const AstNode &aggregate) {
		return groups.scope.scalar_aggregates.count(&aggregate) > 0;
	}

	// A scalar aggregate over rows of its own, as WriteAggregate writes it: its filters, then its argument; the
	// members its reads join first join those rows (each read there of the same member shares the join).
	void ScalarRows(const AstNode &aggregate) {
		own_rows = &aggregate;
		own_rows_members.clear();
		for (auto &child : aggregate.children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &cond : child->children) {
					Walk(*cond, Place::FILTER);
				}
			}
		}
		for (auto &child : aggregate.children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
				Walk(*child, Place::VALUE);
			}
		}
		own_rows = nullptr;
	}

	void Walk(const AstNode &node, Place place) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;  // its own compile decides
		}
		if (LocalScopeAt(decided, node)) {
			// Written by a compiler of its own; the conditions beside it are written here.
			auto write = local_writes.find(&node);
			if (write != local_writes.end() && !write->second.beside.empty()) {
				ScopedConjuncts(write->second.beside);
			}
			return;
		}
		switch (node.code) {
		case NodeCode::COLUMN:
			Read(node);
			return;
		case NodeCode::FUNCTION_CALL:
			if (node.name == "NOT" && node.ChildCount() == 1) {
				ScopedConjunction(node.Child(0));
				return;
			}
			if (IsAggregateCall(node)) {
				if (OtherTotalOfGroupConditions(groups, decided, node)) {
					return;  // written at the query over rows of its own: its reads join none of these rows
				}
				for (auto *call : PlannedOwnValueCalls(groups.scope, groups.own_rows_of, decided, node, vars)) {
					own_value_calls.insert(call);
				}
				// Written apart, its compile decides its own parts; the keys it is correlated on are written
				// here again, at it.
				std::vector<const AstNode *> keys;
				bool arguments_here = false;
				if (open.empty() && !own_rows && WrittenApart(node, keys, arguments_here)) {
					for (size_t i = 0; arguments_here && i < node.ChildCount(); i++) {
						Walk(node.Child(i), Place::VALUE);
					}
					const AstNode *outer = rewrite;
					rewrite = &node;
					for (auto *key : keys) {
						Walk(*key, Place::VALUE);
					}
					rewrite = outer;
					return;
				}
				if (open.empty() && !own_rows && WritesScalarRows(groups, decided, node)) {
					ScalarRows(node);
					return;
				}
				// Over the rows it stands in, as WriteAggregate writes it: its filters, then the rest.
				for (auto *part : plan::AggregatePartsAsWritten(node)) {
					Walk(*part, Place::VALUE);
				}
				return;
			}
			break;
		case NodeCode::CONJUNCTION:
		case NodeCode::DISJUNCTION:
			if (node.ChildCount() == 2) {
				Connective(node);
			}
			return;  // refused where it is written otherwise
		case NodeCode::ALIAS:
			if (node.ChildCount() == 1) {
				Walk(node.Child(0), place);
			}
			return;
		case NodeCode::PRESENCE:
			if (node.ChildCount() == 1) {
				Presence(node, place);
			}
			return;
		case NodeCode::BINARY:
			if (node.ChildCount() != 2 || WrittenWhole(node, place)) {
				return;
			}
			break;
		default:
			break;
		}
		for (auto &child : node.children) {
			Walk(*child, Place::VALUE);
		}
	}
};

} // namespace

void DecideMemberJoins(const GroupScope &groups, const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                       const plan::MemberOwnerOf &planned, const std::vector<const AstNode *> &parts, bool top_filters,
                       const PlannedVars &vars, bool append, const AstNode *in_place, plan::ScopeDecision &decided) {
	if (!append) {
		decided.member_joins.clear();
		decided.row_members.clear();
		decided.member_scopes.clear();
		decided.own_member_conjuncts.clear();
		decided.row_member_parts.clear();
	}
	const CatalogSnapshot &catalog = groups.scope.catalog;
	// The owners of the reads: the variables as planned, an enclosing query's as registered (`planned`), or a
	// concept variable the parts name that the writing registers at its first mention.
	std::map<std::string, const AstNode *> named;
	std::function<void(const AstNode &)> collect = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		if (node.Is(NodeCode::VARIABLE) && !node.name.empty() && catalog.FindConcept(node.value)) {
			named.emplace(node.name, &node);
		}
		for (auto &child : node.children) {
			collect(*child);
		}
	};
	for (auto *part : parts) {
		collect(*part);
	}
	plan::MemberOwnerOf owner_of = [&](const std::string &alias) {
		plan::MemberOwner owner = planned(alias);
		auto found = owner.concept_name ? named.end() : named.find(alias);
		if (found != named.end() && !groups.scope.Deferred(alias)) {
			owner.concept_name = &found->second->value;
		}
		return owner;
	};
	MemberJoinWalk walk {groups, local_writes, decided, catalog, owner_of, vars, {}, {}, nullptr, {}, nullptr, nullptr};
	for (auto *part : parts) {
		// A copy of the aggregate over rows of its own, written before it.
		auto copy = decided.aggregate_copies.find(part);
		walk.part = part;
		walk.rewrite = part == in_place || copy == decided.aggregate_copies.end() ? nullptr : copy->second;
		walk.Walk(*part, top_filters ? Place::TOP_FILTER : Place::VALUE);
		walk.rewrite = nullptr;
	}
	walk.Rewrites();
}

bool LocalScopeAt(const plan::ScopeDecision &decided, const AstNode &node) {
	return decided.scopes && &node != decided.own_scope && decided.scopes->locals.count(&node) > 0;
}

const RelationshipInfo *ValueTestOf(const plan::ScopeDecision &decided, const AstNode &node) {
	if (!decided.expressions) {
		return nullptr;
	}
	auto found = decided.expressions->value_tests.find(&node);
	return found == decided.expressions->value_tests.end() ? nullptr : found->second;
}

const plan::ExistenceTest *ExistenceTestOf(const plan::ScopeDecision &decided, const AstNode &conjunct) {
	if (!decided.scopes) {
		return nullptr;
	}
	auto found = decided.scopes->exists.find(&conjunct);
	return found == decided.scopes->exists.end() ? nullptr : &found->second;
}

bool OtherTotalOfGroupConditions(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate) {
	const AstNode *own = groups.own_rows_of;
	if (groups.body != Body::AGGREGATE_ROWS || !groups.root || !own || &aggregate == own || SameTree(aggregate, *own)) {
		return false;
	}
	// The totals a condition on the groups holds outside any aggregate (those inside one are that one's).
	std::function<bool(const AstNode &)> holds = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return false;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || plan::AggregateNames().count(node.name))) {
			return &node == &aggregate;
		}
		return std::any_of(node.children.begin(), node.children.end(),
		                   [&](const AstNodePtr &child) { return holds(*child); });
	};
	for (auto *conjunct : plan::FilterConjuncts(*groups.root)) {
		auto clause = decided.clauses.find(conjunct);
		if (clause != decided.clauses.end() && clause->second == ConditionClause::HAVING && holds(*conjunct)) {
			return true;
		}
	}
	return false;
}

} // namespace compile
} // namespace sovra
