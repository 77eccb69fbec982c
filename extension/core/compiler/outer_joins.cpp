// outer_joins: the outer joins a statement writes, marked on its bound plan (see outer_joins.hpp).
#include "outer_joins.hpp"

#include "bound_scopes.hpp"
#include "compile_context.hpp"
#include "compile_vars.hpp"
#include "per_key_parts.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace sovra {
namespace plan {

namespace {

const char *KindName(OuterJoinKind kind) {
	switch (kind) {
	case OuterJoinKind::OPTIONAL_VARIABLE:
		return "optional variable";
	case OuterJoinKind::ROLLUP_KEPT:
		return "rollup kept";
	case OuterJoinKind::ROWS_OF_A_QUERY:
		return "rows of a query";
	case OuterJoinKind::PER_KEY_GROUPS:
		return "per-key groups";
	case OuterJoinKind::NEGATION_OVER_MISSING:
		return "negation over a missing value";
	case OuterJoinKind::IDENTITY_ROWS:
		return "identity rows";
	}
	return "?";
}

// Whether the rows of `concept_name` may be one identity over several tables: it has a supertype or a subtype.
bool SpansTables(const CatalogSnapshot &catalog, const std::string &concept_name) {
	if (concept_name.empty() || !catalog.FindConcept(concept_name)) {
		return false;
	}
	return !catalog.Descendants(concept_name).empty() || !catalog.Ancestors(concept_name).empty();
}

// The target concepts whose rows a member read or call of `member` on a `concept_name` variable reads (its
// subtypes' registrations too): a relationship whose key column the target's table holds (the target's rows
// joined to the variable's key); any other reaches the target by a column or a bridge alone.
std::vector<std::string> TargetsOf(const CatalogSnapshot &catalog, const std::string &concept_name,
                                   const std::string &member) {
	std::vector<std::string> out;
	std::vector<std::string> concepts = catalog.Descendants(concept_name);
	concepts.insert(concepts.begin(), concept_name);
	for (auto &name : concepts) {
		if (const RelationshipInfo *rel = catalog.FindRelationship(name, member)) {
			if (!rel->target.empty() && rel->mapping.kind == MappingKind::FKT) {
				out.push_back(rel->target);
			}
		}
	}
	return out;
}

void CollectNodes(const AstNode &node, std::set<const AstNode *> &out) {
	out.insert(&node);
	for (auto &child : node.children) {
		CollectNodes(*child, out);
	}
}

// The scopes of `plan` within scope `top` (itself included): the scopes whose chain of parents reaches it.
std::set<int> ScopesUnder(const BoundPlan &plan, int top) {
	std::set<int> out;
	for (auto &scope : plan.scopes) {
		for (int at = scope.id; at >= 0; at = plan.scopes[static_cast<size_t>(at)].parent) {
			if (at == top) {
				out.insert(scope.id);
				break;
			}
		}
	}
	return out;
}

// Whether a join of scope `scope` joins the variable `alias` to another variable of the scope. A join to a
// variable of an enclosing scope is a condition on the enclosing row: its bridge is nested with the variable.
bool JoinedIn(const BoundPlan &plan, int scope, const std::string &alias) {
	return std::any_of(plan.joins.begin(), plan.joins.end(), [&](const Join &join) {
		if (join.scope != scope || (join.child != alias && join.parent != alias)) {
			return false;
		}
		const std::string &other = join.child == alias ? join.parent : join.child;
		return plan.Find(scope, other) != nullptr;
	});
}

int ScopeOfNode(const BoundPlan &plan, const AstNode *node) {
	const Scope *scope = node ? plan.LocalScopeOf(*node) : nullptr;
	return scope ? scope->id : -1;
}

// The marks of the identity rows: each stored concept a variable reads, or a member read or call reaches, whose
// identity spans tables that the writers join outer; resting on the data where the plan does not tell whether
// they do. `scopes`, `within`: only the variables of those scopes or whose source lies there, the reads whose node
// lies there (null: anywhere).
void MarkIdentityRows(const BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options,
                      const std::set<int> *scopes, const std::set<const AstNode *> *within, OuterJoins &out) {
	for (auto &var : plan.variables) {
		// A variable whose source stands in the body is read there, whichever scope binds it.
		bool in_body = !scopes || scopes->count(var.scope) || (within && var.node && within->count(var.node));
		if (in_body && ReadsStoredRows(var.source) && SpansTables(catalog, var.concept_name)) {
			std::optional<bool> joined = VariableJoinsIdentityRows(plan, var, catalog, options);
			if (!joined || *joined) {
				out.marks.push_back({OuterJoinKind::IDENTITY_ROWS, var.scope, var.alias, !joined});
			}
		}
	}
	std::set<std::string> bound;
	for (auto &var : plan.variables) {
		bound.insert(var.alias);
	}
	for (auto &mention : plan.mentions) {
		if (within && !within->count(mention.node)) {
			continue;
		}
		if (mention.kind == MentionKind::ROWS) {
			// A source no variable of the plan binds (a count's own rows): its writers read it as the data stands.
			if (mention.node && mention.node->Is(NodeCode::VARIABLE) && !bound.count(mention.node->name) &&
			    SpansTables(catalog, mention.concept_name)) {
				out.marks.push_back({OuterJoinKind::IDENTITY_ROWS, -1, mention.node->name, true});
			}
			continue;
		}
		int query_scope = 0;
		for (auto &scope : plan.scopes) {
			query_scope = mention.query && scope.node == mention.query ? scope.id : query_scope;
		}
		for (auto &target : TargetsOf(catalog, mention.concept_name, mention.member)) {
			std::optional<bool> joined =
			    SpansTables(catalog, target)
			        ? TargetJoinsIdentityRows(plan, query_scope, target, catalog, options)
			        : std::optional<bool>(false);
			if (!joined || *joined) {
				out.marks.push_back({OuterJoinKind::IDENTITY_ROWS, -1, mention.alias + "." + mention.member, !joined});
			}
		}
	}
}

// The marks of the negations over a missing value among the local scopes of the plan's queries. `within`: only
// those standing there (null: anywhere).
void MarkNegationsOverMissing(const BoundPlan &plan, const std::set<const AstNode *> *within, OuterJoins &out) {
	for (auto &entry : plan.local_scopes) {
		for (auto &local : entry.second.locals) {
			if (local.second.kind != LocalKind::NON_STRICT_NOT || (within && !within->count(local.first))) {
				continue;
			}
			const AstNode *differs = NonStrictNegationOperand(*local.first);
			if (!differs) {
				continue;
			}
			std::set<std::string> joined = compile::RightSideJoinedOptionally(*differs, local.second.sources);
			for (auto &alias : joined) {
				out.marks.push_back({OuterJoinKind::NEGATION_OVER_MISSING, ScopeOfNode(plan, local.first), alias, false});
			}
		}
	}
}

// The marks of the relationship calls marked optional (a call's bridge, its value too, LEFT JOINed to the rows
// before it), which no variable of the plan shows. `within`: only those standing there (null: anywhere).
void MarkOptionalCalls(const BoundPlan &plan, const std::set<const AstNode *> *within, OuterJoins &out) {
	for (auto &mention : plan.mentions) {
		if (mention.kind != MentionKind::CALL || !mention.node || (within && !within->count(mention.node))) {
			continue;
		}
		// The mark stands among the call's children, or on its target's node (a weighted call's, whose children
		// after the target are its value and indexes).
		const AstNode &call = *mention.node;
		if (call.MarkedOptional() || (call.ChildCount() > 0 && call.Child(0).MarkedOptional())) {
			out.marks.push_back({OuterJoinKind::OPTIONAL_VARIABLE, -1, mention.alias + "." + mention.member + "()", false});
		}
	}
}

// The marks of the calls of a relationship to values marked optional under `top` ([2,=,optional call,...]: the
// member's values LEFT JOINed), which no variable of the plan shows either.
void MarkOptionalValueCalls(const AstNode &top, OuterJoins &out) {
	if (top.Is(NodeCode::BINARY) && top.value == kOptionalCallMark) {
		out.marks.push_back({OuterJoinKind::OPTIONAL_VARIABLE, -1, top.ChildCount() ? DumpTree(top.Child(0)) : "", false});
	}
	for (auto &child : top.children) {
		MarkOptionalValueCalls(*child, out);
	}
}

} // namespace

bool CheckingOuterJoins(const CompileOptions &options) {
	static const bool from_environment = std::getenv("SOVRA_CHECK_OUTER_JOINS") != nullptr;
	return options.check_outer_joins || from_environment;
}

bool OuterJoins::RestsOnData() const {
	return std::any_of(marks.begin(), marks.end(), [](const OuterJoinMark &mark) { return mark.rests_on_data; });
}

OuterJoins PlanOuterJoins(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                          const CompileOptions &options) {
	OuterJoins out;
	// An optional variable is LEFT JOINed to the rows before it (a path through one, a bridge to one, a member
	// of one too); a join the binder marks LEFT whose sides are no optional variable marked here is one too.
	for (auto &var : plan.variables) {
		if (var.optional) {
			out.marks.push_back({OuterJoinKind::OPTIONAL_VARIABLE, var.scope, var.alias, false});
		}
	}
	for (auto &join : plan.joins) {
		const Variable *child = plan.Find(join.scope, join.child), *parent = plan.Find(join.scope, join.parent);
		if (join.kind == JoinKind::LEFT && !(child && child->optional) && !(parent && parent->optional)) {
			out.marks.push_back({OuterJoinKind::OPTIONAL_VARIABLE, join.scope, join.child + "." + join.member, false});
		}
	}
	// A rollup keeps the rows reaching no target of the paths and members only its aggregates read.
	for (auto &scope : plan.scopes) {
		if (scope.grouping == GroupingKind::ROLLUP && scope.node &&
		    (!RollupKeptPaths(plan, *scope.node).empty() || !RollupKeptMembers(plan, *scope.node).empty())) {
			out.marks.push_back({OuterJoinKind::ROLLUP_KEPT, scope.id, "rollup", false});
		}
	}
	// Rows given as SQL text: what they join is not in the plan, so they are taken to join outer.
	if (ReadsRowsOfText(root, options, out.tables) || ReadsRowsOfAQuery(plan, catalog, options, out.tables)) {
		out.marks.push_back({OuterJoinKind::ROWS_OF_A_QUERY, -1, "rows", false});
	}
	// The per() groups apart: each group's aggregates are LEFT JOINed to the keys of every group.
	std::optional<PerKeyGroups> groups = DecidePerKeyGroups(root, plan, options);
	if (groups && groups->refused.empty()) {
		PerKeyStatement statement = DescribePerKeyGroups(root, *groups);
		if (std::any_of(statement.groups.begin(), statement.groups.end(),
		                [](const PerKeyStatement::GroupRows &group) { return !group.over_no_rows.empty(); })) {
			out.marks.push_back({OuterJoinKind::PER_KEY_GROUPS, -1, "groups", false});
		}
	}
	out.of_the_plan = out.Any();
	return out;
}

OuterJoins MarkOuterJoins(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                          const CompileOptions &options) {
	OuterJoins out = PlanOuterJoins(root, plan, catalog, options);
	if (!PassEnabled(options, OUTER_JOINS)) {
		out.marks.clear();
		return out;
	}
	MarkNegationsOverMissing(plan, nullptr, out);
	MarkOptionalCalls(plan, nullptr, out);
	MarkOptionalValueCalls(root, out);
	MarkIdentityRows(plan, catalog, options, nullptr, nullptr, out);
	return out;
}

std::optional<bool> BodyJoinsOuter(const BoundPlan &plan, const Scope &scope, const CatalogSnapshot &catalog,
                                   const CompileOptions &options) {
	if (!PassEnabled(options, OUTER_JOINS) || !scope.node) {
		return std::nullopt;
	}
	std::set<int> scopes = ScopesUnder(plan, scope.id);
	std::set<const AstNode *> within;
	CollectNodes(*scope.node, within);
	OuterJoins body;
	// Rows of one identity the writers join outer for the statement may be read otherwise in a test's body (its
	// key looked up in the concept's own table): there the writers decide; those they read as they are leave the
	// body to the other marks.
	MarkIdentityRows(plan, catalog, options, &scopes, &within, body);
	if (body.Any()) {
		return std::nullopt;
	}
	MarkNegationsOverMissing(plan, &within, body);
	MarkOptionalCalls(plan, &within, body);
	MarkOptionalValueCalls(*scope.node, body);
	if (body.Any()) {
		return true;
	}
	bool undecided = false;
	for (int id : scopes) {
		const Scope &under = plan.scopes[static_cast<size_t>(id)];
		// An optional variable of a scope is LEFT JOINed to the rows before it: the variables before it in the
		// scope's order, or the other side of a join within the scope (a required side, a bridge, comes first). First
		// and joined to nothing, it has nothing to be joined to: its conditions filter. A LEFT join of the scope
		// whose optional side an enclosing scope binds joins nothing outer here: that side is read as the
		// enclosing row's.
		// An optional variable first in the order and joined to none of the others, beside others, may be placed
		// first or after them, as the writers order the test's sources (a comparison tying it to a later one
		// does or does not make it that one's join): the plan cannot tell, and the writers decide.
		for (size_t i = 0; i < under.variables.size(); i++) {
			const Variable *var = plan.Find(id, under.variables[i]);
			if (!var || !var->optional) {
				continue;
			}
			if (i > 0 || JoinedIn(plan, id, var->alias)) {
				return true;
			}
			if (under.variables.size() > 1) {
				undecided = true;
			}
		}
	}
	if (undecided) {
		return std::nullopt;
	}
	return false;
}

std::string PrintOuterJoins(const BoundPlan &plan, const OuterJoins &joins) {
	std::string out;
	for (auto &mark : joins.marks) {
		out += std::string(KindName(mark.kind)) + " " + mark.what +
		       (mark.scope >= 0 ? " in scope " + std::to_string(mark.scope) : std::string(" of the statement")) +
		       (mark.rests_on_data ? ", rests on the data" : "") + "\n";
	}
	return out.empty() ? "none\n" : out;
}

std::string PrintOuterJoinsOf(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::optional<TreePlan> plan;
	AstNodePtr tree = CompiledTree(root, catalog, options, plan);
	return PrintOuterJoins(plan->Bound(), MarkOuterJoins(*tree, plan->Bound(), catalog, options));
}

} // namespace plan
} // namespace sovra
