// The pass decide_scopes over the outermost query (DecideOutermostScope): the frame of its scope decided from
// its tree, its plan, the catalog and the options before any of its sources is registered, and its printer.
#include "scope_decision.hpp"
#include "scope_mentions.hpp"
#include "nested_local_frames.hpp"
#include "outermost_aggregates.hpp"
#include "outermost_tail.hpp"
#include "scope_local_steps.hpp"

#include "apart_aggregates.hpp"
#include "ast.hpp"
#include "plan_passes.hpp"
#include "scope_writes.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

plan::ScalarIsolation ScalarIsolationOf(const std::vector<plan::ScalarAggregate> &records, const AstNode &root,
                                        const CompileOptions &options, std::vector<plan::ScalarAggregate> &isolated) {
	plan::ScalarIsolation isolation = plan::DecideScalarIsolation(records, root);
	if (isolation.holders.empty()) {
		// A query the plan has no scope for: the pass over it alone.
		std::vector<plan::ScalarAggregate> alone = plan::IsolateScalarAggregatesOf(root, -1, options);
		isolation = plan::DecideScalarIsolation(alone, root);
		isolated.insert(isolated.end(), alone.begin(), alone.end());
	}
	return isolation;
}

plan::KeyJoins TakeKeyJoins(const plan::BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options,
                            plan::ScopeDecision &decided) {
	plan::KeyJoins joins = plan::EliminateJoinsByKeys(plan, catalog, options);
	for (auto &removal : joins.removals) {
		for (auto *filter : removal.held_filters) {
			decided.held_filters[filter] = removal.parent;
		}
	}
	return joins;
}

OutermostScope DecideOutermostScope(const AstNode &root, const plan::BoundPlan &plan, const CatalogSnapshot &catalog,
                                    const CompileOptions &options, const std::set<std::string> &cte_names,
                                    const std::vector<plan::ScalarAggregate> &scalar_records,
                                    const std::map<const AstNode *, plan::ScalarAggregate> &scalar_aggregates) {
	// In the order its compile takes them, each reading those before it: the key joins, the scalar aggregates'
	// isolation, the local scopes and the nodes compiles of their own write, the optional variables the
	// aggregates take apart, then the walks' binds, the variables as planned (the projections' own among them),
	// the names of the result's columns, the meanings of its disjunctions and member comparisons, the bindings of
	// its filters, its defaults over optional traversals and its presence tests over a member's own rows. No query encloses it: it reads
	// no enclosing variable through rows of its own, and nothing is registered yet that a call binds.
	OutermostScope out;
	plan::ScopeDecision &decided = out.decided;
	out.key_joins = TakeKeyJoins(plan, catalog, options, decided);
	decided.scalar_isolation = ScalarIsolationOf(scalar_records, root, options, out.isolated);
	std::map<const AstNode *, plan::ScalarAggregate> with_isolated;
	const std::map<const AstNode *, plan::ScalarAggregate> *scalars = &scalar_aggregates;
	if (!out.isolated.empty()) {
		with_isolated = scalar_aggregates;
		for (auto &record : out.isolated) {
			with_isolated[record.aggregate] = record;
		}
		scalars = &with_isolated;
	}
	decided.scopes = plan.LocalScopesOf(root);
	if (!decided.scopes) {
		out.unbound_scopes = std::make_unique<plan::LocalScopes>(plan::BindLocalScopes(root, &catalog));
		decided.scopes = out.unbound_scopes.get();
	}
	decided.written_apart = plan::WrittenApart(root, decided.scopes, nullptr);
	ScopeContext scope {plan, catalog, options, cte_names, &out.key_joins, *scalars, decided.written_apart, {}, {}, {}, {}};
	scope.apart = [&out](const std::string &alias) {
		for (auto &taken : out.optional_apart) {
			if (taken.second.count(alias)) {
				return true;  // left out of the query's rows (QueryCompiler::OptionalApart)
			}
		}
		return false;
	};
	scope.deferred = [&decided, &scope](const std::string &alias) {
		return decided.scopes->deferred.count(alias) > 0 || scope.Apart(alias);
	};
	DecideOptionalRowsApart(scope, root, decided, out.optional_apart);
	decided.kept_paths = plan::RollupKeptPaths(plan, root);
	decided.kept_members = plan::RollupKeptMembers(plan, root);
	decided.traversal_binds = PlannedTraversalBinds(scope, root, {});
	out.sources = PlannedSources(scope, root, {}, decided.computed_keys);
	PlanProjectedVariables(scope, root, out.sources, decided.projected_variables);
	DecideItemNames(scope, root, out.sources, decided.item_names);  // the result's columns
	decided.expressions = DecideExpressions(scope, decided.scopes, root, out.sources);
	out.bindings = PlannedBindings(scope, root, out.sources, &root);
	DecideDefaults(root, out.sources, decided.defaults_over_optional);
	DecideMemberPresence(scope, root, plan::FilterConjuncts(root), out.sources, decided.member_presence);
	// Then its negations' and arms' writes, the nodes written apart beside them, its counts and its groups.
	DecideScopeWrites(scope, {}, true, root, out.sources, out.bindings, decided, out.local_writes);
	// Then its filters as its compile writes them, with the roads of the calls among them.
	out.at_filters = DecideFilters(scope, false, root, out.sources, out.bindings, decided);
	// Then, at its filters: the other calls, the values equated apart, the windows' partitions, the aggregates'
	// value calls, the first mentions, the counts again, the key fields' types and the comparisons' forms.
	// The read owners outlive the pass: the names its rows leave out are taken for them as they stand now.
	scope.deferred = LeftOutOfRows(*decided.scopes, out.optional_apart);
	DecideAtFilters(scope, scope, {}, Body::QUERY, {}, root, out.at_filters, decided);
	// Then its aggregates: their rows, the reading totals and the aggregates apart, the walks' steps, what their own
	// rows read, the mentions and reads, their writings and the landings of the member joins.
	DecideOutermostAggregates(scope, root, out);
	// Then the frames of the negations and arms it writes, over its variables at its filters, and of those inside
	// them (after their member joins and walks' steps, with their readings of its walks into its decision), each
	// over the frame of the scope writing it.
	out.local_frames = DecideLocalFrames(scope, decided, out.at_filters, out.local_writes);
	DecideLocalSteps(scope, out);
	DecideNestedLocalFrames(scope, decided, out.local_writes, out.local_frames);
	// And its embedded queries' decisions up to their filters, over its variables at its filters.
	std::vector<plan::ScalarAggregate> records = scalar_records;
	records.insert(records.end(), out.isolated.begin(), out.isolated.end());
	out.embedded = DecideEmbeddedScopes(scope, decided, records, out.at_filters);
	// Last, its groups, its registration order, the layout of its rows and its clauses.
	DecideOutermostTail(scope, root, out);
	return out;
}

namespace {

std::string Joined(const std::set<std::string> &names) {
	std::string out;
	for (auto &name : names) {
		out += (out.empty() ? "" : ",") + name;
	}
	return out.empty() ? "-" : out;
}

std::string PrintRows(const std::string &alias, const plan::VariableRows &rows) {
	std::string out = "rows " + alias + " " + (rows.table.empty() ? std::string("-") : rows.table);
	out += rows.concept_rows ? " concept" : "";
	out += rows.optional ? " optional" : "";
	out += rows.synthetic ? " synthetic" : "";
	out += rows.view ? " view" : "";
	out += rows.names_cte ? " cte" : "";
	for (auto &branch : rows.branches) {
		out += " " + branch.first + ":" + branch.second;
	}
	return out + "\n";
}

} // namespace

std::string PrintPlanned(const PlannedVar &var) {
	static const char *const kinds[] = {"concept", "primitive", "table"};
	std::string out = "planned " + var.alias + " " + kinds[static_cast<int>(var.kind)];
	if (var.kind == VarKind::CONCEPT) {
		out += " " + var.concept_name + " key " + var.key + (var.info ? "" : " unknown");
		for (auto &field : var.identity) {
			out += " id:" + field;
		}
	}
	out += var.optional ? " optional" : "";
	out += var.for_arms ? " for arms" : "";
	out += var.walk ? " walk" : "";
	out += var.path_traversal ? " path traversal" : "";
	out += var.computed_key ? " computed key" : "";
	out += var.removal ? " removed for " + var.removal->parent : "";
	out += var.path ? " path " + DumpTree(*var.path) : "";
	return out + "\n";
}

std::string PrintScopeFrame(const AstNode &root, const plan::ScopeDecision &decided, const plan::KeyJoins &key_joins,
                            const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                            const PlannedVars &sources, const std::vector<plan::PrimitiveBinding> &bindings,
                            const plan::BoundPlan &plan) {
	std::string out = plan::PrintKeyJoinRemovals(key_joins.removals);
	for (auto &rows : key_joins.rows) {
		out += PrintRows(rows.first, rows.second);
	}
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		auto held = decided.held_filters.find(&node);
		return held == decided.held_filters.end() ? std::string() : "held " + DumpTree(node) + " by " + held->second + "\n";
	});
	out += "isolation " + plan::PrintScalarIsolation(decided.scalar_isolation);
	if (!decided.scopes) {
		out += "no scopes\n";
	} else {
		const plan::LocalScopes &scopes = *decided.scopes;
		out += std::string(decided.scopes == plan.LocalScopesOf(root) ? "scopes of the plan" : "scopes bound apart") +
		       ": " + std::to_string(scopes.exists.size()) + " existence tests, " + std::to_string(scopes.locals.size()) +
		       " local, " + std::to_string(scopes.negated_memberships.size()) + " negated memberships\n";
		for (auto &deferred : scopes.deferred) {
			out += "deferred " + deferred.first + (deferred.second ? "" : " enclosing") + "\n";
		}
	}
	out += decided.own_scope ? "own scope " + DumpTree(*decided.own_scope) + "\n" : "";
	out += plan::PrintWrittenApart(decided.written_apart, root);
	out += plan::PrintInTreeOrder(root, [optional_apart](const AstNode &node) {
		auto taken = optional_apart ? optional_apart->find(&node) : decltype(optional_apart->end())();
		return !optional_apart || taken == optional_apart->end()
		           ? std::string()
		           : "apart " + DumpTree(node) + " takes " + Joined(taken->second) + "\n";
	});
	out += decided.totals_apart ? "totals apart\n" : "";
	for (auto *key : decided.implicit_keys) {
		out += "implicit key " + DumpTree(*key) + "\n";
	}
	out += "kept paths " + Joined(decided.kept_paths) + "\n";
	for (auto &member : decided.kept_members) {
		out += "kept member " + member.first + "." + member.second + "\n";
	}
	for (auto &alias : decided.own_rows) {
		out += "own rows " + alias + "\n";
	}
	for (auto &bind : decided.traversal_binds) {
		out += "walk " + bind.traversal + "." + bind.column + " binds " + bind.other + "\n";
	}
	for (auto &var : sources.vars) {
		out += PrintPlanned(var.second);
	}
	for (auto *node : sources.named) {
		out += "named " + DumpTree(*node) + "\n";
	}
	for (auto &key : decided.computed_keys) {
		out += "computed key " + key.first + (key.second ? " yes" : " no") + "\n";
	}
	for (auto *node : decided.projected_variables) {
		out += "projections name " + DumpTree(*node) + "\n";
	}
	out += decided.expressions ? PrintMeanings(*decided.expressions, root) : "no meanings\n";
	out += plan::PrintPrimitiveBindings(bindings);
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		std::string line = decided.defaults_over_optional.count(&node) ? "default over optional " + DumpTree(node) + "\n" : "";
		return line + (decided.member_presence.count(&node) ? "member presence " + DumpTree(node) + "\n" : "");
	});
	std::vector<const AstNode *> items = plan::ProjectedItems(root);
	for (size_t i = 0; i < items.size(); i++) {
		auto named = decided.item_names.find(items[i]);
		out += named == decided.item_names.end() ? "" : "item " + std::to_string(i) + " named " + named->second + "\n";
	}
	return out;
}

bool CheckTurnedOn(bool option, const char *variable) {
	if (option) {
		return true;
	}
	const char *set = std::getenv(variable);
	return set && *set && std::string(set) != "0";
}

bool ShadowsScopeDecision(const CompileOptions &options) {
	return CheckTurnedOn(options.shadow_scope_decision, "SOVRA_SHADOW_SCOPE_DECISION");
}

} // namespace compile
} // namespace sovra
