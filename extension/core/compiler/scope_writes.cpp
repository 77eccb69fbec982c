// The decisions on a query's scope after its frame (DecideScopeWrites): the writing of its negations and arms,
// what compiles of their own write, its counts and absent keys, the variables its groups group; and their printer.
#include "scope_writes.hpp"

#include "apart_aggregates.hpp"
#include "ast.hpp"
#include "outer_joins.hpp"
#include "plan_passes.hpp"
#include "row_values.hpp"
#include "scope_groups.hpp"
#include "scope_registration.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

using plan::CollectAliases;
using plan::IsAggregateCall;

namespace {

// The owner alias a path variable is reached from ([7,<name>,[1,<member>,<owner>]] or [1,<member>,<owner>]).
const std::string *PathOwner(const AstNode &path) {
	const AstNode *column = path.Is(NodeCode::ALIAS) && path.ChildCount() == 1 ? &path.Child(0) : &path;
	return column->Is(NodeCode::COLUMN) ? &column->value : nullptr;
}

// The relationship path of a source node, if it has one.
const AstNode *PathOf(const AstNode &source) {
	const AstNode *path = nullptr;
	for (auto &child : source.children) {
		if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS)) {
			path = child.get();
		}
	}
	return path;
}

const AstNode *SourceNamed(const std::vector<const AstNode *> &sources, const std::string &alias) {
	for (auto *source : sources) {
		if (source->name == alias) {
			return source;
		}
	}
	return nullptr;
}

} // namespace

// The negated equality "not (l == r)" bound in a scope of its own (its `sources`): the path variables only
// r reads are left-joined (from one row when nothing comes before them), so an r whose path reaches
// nothing is a missing r, which does not satisfy the negation, as a present r with a missing value does
// not. Without it, such an r left no binding and the negation held.
std::set<std::string> RightSideJoinedOptionally(const AstNode &differs, const std::vector<const AstNode *> &sources) {
	// The variables of the scope a side reads, with the ones their paths start from.
	auto reads = [&](const AstNode &side) {
		std::set<std::string> out;
		CollectAliases(side, out);
		std::vector<std::string> todo(out.begin(), out.end());
		while (!todo.empty()) {
			std::string alias = todo.back();
			todo.pop_back();
			const AstNode *source = SourceNamed(sources, alias);
			const AstNode *path = source ? PathOf(*source) : nullptr;
			const std::string *owner = path ? PathOwner(*path) : nullptr;
			if (owner && SourceNamed(sources, *owner) && out.insert(*owner).second) {
				todo.push_back(*owner);
			}
		}
		return out;
	};
	std::set<std::string> left = reads(differs.Child(0)), right = reads(differs.Child(1));
	std::set<std::string> joined;
	for (auto *source : sources) {
		bool optional = false;
		for (auto &child : source->children) {
			optional = optional || IsOptionalMark(*child);
		}
		if (right.count(source->name) && !left.count(source->name) && PathOf(*source) && !optional) {
			joined.insert(source->name);
		}
	}
	return joined;
}

namespace {

// The scopes among `scopes` that lie in the tree `root`, `root` itself left out.
std::vector<const AstNode *> ScopesWithin(const AstNode &root, const plan::LocalScopes &scopes) {
	std::vector<const AstNode *> out;
	std::vector<const AstNode *> stack;
	for (auto &child : root.children) {
		stack.push_back(child.get());
	}
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		if (scopes.locals.count(node)) {
			out.push_back(node);
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return out;
}

} // namespace

void DecideLocalWrites(const ScopeContext &context, const plan::ScopeDecision &decided, const PlannedVars &vars,
                       const std::vector<plan::PrimitiveBinding> &bindings,
                       std::map<const AstNode *, plan::LocalWrite> &writes) {
	const plan::LocalScopes *scopes = decided.scopes;
	if (!scopes) {
		return;
	}
	// The variables this query has registered when its filters are written: its sources, those read through
	// rows of its own and those the filters name (not those only the projections name, registered after the
	// filters), and the value variables the filters bind.
	std::set<std::string> projected;
	for (auto *node : decided.projected_variables) {
		projected.insert(node->name);
	}
	auto query_var = [&](const std::string &alias) -> const PlannedVar * {
		const PlannedVar *var = vars.Find(alias);
		return var && !projected.count(alias) ? var : nullptr;
	};
	std::set<std::string> bound_values;
	for (auto &binding : bindings) {
		bound_values.insert(binding.alias);
	}
	// Each scope is written by the compiler of the innermost scope whose own conjuncts hold it (null: this
	// query's); decided outermost first, so the scopes around one are decided before it.
	std::map<const AstNode *, const AstNode *> written_in;
	// What a variable named in `node` is where the compilers around it find it, in the scopes around it
	// (their sources, their own value variables), this query, then the enclosing queries: `any`, one of them
	// holds it; `var`, what it is, unless it is a value variable.
	struct Found {
		bool any = false;
		std::optional<PlannedVar> var;
	};
	auto find_around = [&](const AstNode *node, const std::string &alias) {
		Found found;
		for (const AstNode *around = written_in[node]; around; around = written_in[around]) {
			if (const AstNode *source = SourceNamed(scopes->locals.at(around).sources, alias)) {
				PlannedVars planned;
				found.any = true;
				found.var = *PlanVariableNode(context, planned, *source);
				return found;
			}
			if (writes.at(around).binds.count(alias)) {
				found.any = true;
				return found;
			}
		}
		if (const PlannedVar *var = query_var(alias)) {
			found.any = true;
			found.var = *var;
			return found;
		}
		if (bound_values.count(alias)) {
			found.any = true;
			return found;
		}
		if (const Var *var = context.Enclosing(alias)) {
			found.any = true;
			PlannedVar known;
			known.kind = var->kind;
			known.optional = var->optional;
			found.var = known;
		}
		return found;
	};
	for (auto it = scopes->local_order.rbegin(); it != scopes->local_order.rend(); ++it) {
		const AstNode &node = **it;
		const LocalVariables &scope = scopes->locals.at(&node);
		plan::LocalWrite write;
		if (scope.kind == LocalKind::NON_STRICT_NOT) {
			const AstNode &differs = *plan::NonStrictNegationOperand(node);
			write.left_joined = RightSideJoinedOptionally(differs, scope.sources);
			// Where r always has a value (an entity, a literal) the test is the plain equality.
			const AstNode &right = differs.Child(1);
			bool present = false;
			if (right.Is(NodeCode::VARIABLE)) {
				std::optional<PlannedVar> var;
				if (const AstNode *source = SourceNamed(scope.sources, right.name)) {
					PlannedVars planned;
					var = *PlanVariableNode(context, planned, *source);
					var->optional = var->optional || write.left_joined.count(right.name) > 0;
				} else {
					Found found = find_around(&node, right.name);
					if (found.var) {
						var = found.var;
					} else if (!found.any) {
						// Registered where it stands, as its node binds it.
						PlannedVars planned;
						var = *PlanVariableNode(context, planned, right);
					}
				}
				present = var && var->kind == VarKind::CONCEPT && !var->optional;
			}
			write.right_present = present || plan::ConstantHasValue(right);
			write.right_null = IsNullConstant(right);
		} else {
			std::vector<const AstNode *> all;
			CollectConjuncts(scope.kind == LocalKind::NOT ? node.Child(0) : node, all);
			std::set<std::string> local_aliases;
			for (auto *source : scope.sources) {
				local_aliases.insert(source->name);
			}
			// A weighted call that introduces a value or index variable no compiler around the scope holds
			// binds it here, whether its ends are variables of the scope or the enclosing query's: the
			// conditions on the variable are local too, and come after the call ("not_(rates(p, r, x), x >
			// 4)", "not_(sells(a, b, day, 4.0), day > 2)").
			for (auto *conjunct : all) {
				std::vector<const AstNode *> introduced = plan::WeightedVariables(*conjunct);
				bool indexed_member = false;
				if (introduced.empty() && plan::IndexedMemberOf(*conjunct)) {
					introduced = plan::IndexedMemberVariables(*conjunct);
					indexed_member = true;
				}
				bool binds = false;
				for (auto *variable : introduced) {
					if (!find_around(&node, variable->name).any) {
						binds = true;
						local_aliases.insert(variable->name);
						write.binds.insert(variable->name);
					}
				}
				if (!binds) {
					continue;
				}
				write.binding_calls.push_back(conjunct);
				if (indexed_member) {
					write.indexed_members.insert(conjunct);
				}
			}
			// Conditions that read no variable of the scope stand beside the existence test, in the
			// enclosing query's three-valued logic: "not (p.employer.city == 'Oslo' and p.age > 35)" is
			// unknown for a person employed in Oslo whose age is missing.
			auto reads_local = [&](const AstNode &conjunct) {
				std::set<std::string> mentioned;
				CollectAliases(conjunct, mentioned);
				for (auto &alias : mentioned) {
					if (local_aliases.count(alias)) {
						return true;
					}
				}
				return false;
			};
			write.inside = write.binding_calls;
			for (auto *conjunct : all) {
				if (std::find(write.binding_calls.begin(), write.binding_calls.end(), conjunct) ==
				    write.binding_calls.end()) {
					(reads_local(*conjunct) ? write.inside : write.beside).push_back(conjunct);
				}
			}
			// The scopes within the conjuncts written inside are written by this scope's compiler.
			for (auto *conjunct : write.inside) {
				if (scopes->locals.count(conjunct)) {
					written_in[conjunct] = &node;
				}
				for (auto *within : ScopesWithin(*conjunct, *scopes)) {
					written_in[within] = &node;
				}
			}
		}
		writes.insert_or_assign(&node, std::move(write));
	}
}

void DecideAbsentKeys(const ScopeContext &scope, const PlannedVars &vars, const AstNode &tree,
                      const CountsElsewhere &elsewhere, plan::ScopeDecision &decided) {
	const CatalogSnapshot &catalog = scope.catalog;
	auto decide = [&](const PlannedVar &var) {
		const ConceptInfo *info = var.info;
		if (var.kind != VarKind::CONCEPT || !info) {
			return;
		}
		// The rows as registration reads them (SetupConceptVar): a walk's are no union of tables.
		const plan::VariableRows *given = scope.key_joins ? scope.key_joins->RowsOf(var.alias) : nullptr;
		bool synthetic = given ? given->synthetic : catalog.IsSynthetic(var.concept_name);
		if (synthetic && var.key == "id" && !catalog.FindProperty(var.concept_name, "id")) {
			decided.counted_by[var.alias] = std::string();
		} else if (!var.removal && var.identity.size() >= 2) {
			decided.counted_by[var.alias] = var.identity[0];
		}
		if (!var.optional || var.identity.size() < 2 || catalog.FindView(var.concept_name) ||
		    IdentityField(var.identity, var.key)) {
			return;
		}
		if (synthetic || (!var.walk && !(given ? given->branches : plan::ConceptBranches(catalog, scope.options, scope.cte_names, var.concept_name)).empty())) {
			return;
		}
		decided.absent_keys[var.alias] = var.identity[0];
	};
	for (auto &entry : vars.vars) {
		decide(entry.second);
	}
	PlannedVars mentioned;
	ForEachMentionedVariable(decided, false, [&](const AstNode &node) {
		if (!vars.vars.count(node.name)) {
			PlanVariableNode(scope, mentioned, node);
		}
	});
	for (auto &entry : mentioned.vars) {
		decide(entry.second);
	}
	// The counts of a variable: as counted_by of the compile registering it says (WriteAggregate's lookup).
	std::function<void(const AstNode &)> counts = [&](const AstNode &node) {
		if (&node != &tree && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
			return;  // an embedded query's compile decides its own
		}
		for (auto &child : node.children) {
			counts(*child);
		}
		if (!IsAggregateCall(node) || node.name != "count") {
			return;
		}
		std::vector<const AstNode *> args;
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
			    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
			    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
				args.push_back(child.get());
			}
		}
		const AstNode *arg = args.size() == 1 ? args[0] : nullptr;
		bool distinct = arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct";
		if (distinct) {
			arg = plan::DistinctArgument(*arg);
		}
		if (!arg || !arg->Is(NodeCode::VARIABLE)) {
			return;
		}
		const std::string &alias = arg->name;
		const std::map<std::string, std::string> *counted_by = nullptr;
		if (decided.counted_by.count(alias) || vars.vars.count(alias) || mentioned.vars.count(alias) ||
		    elsewhere.Registered(alias)) {
			counted_by = &decided.counted_by;  // a variable of this compile
		} else if (const std::map<std::string, std::string> *enclosing = elsewhere.Enclosing(alias)) {
			counted_by = enclosing;
		} else if (decided.counted_arguments.count(&node)) {
			return;  // decided over variables an earlier call planned
		}
		SourcesDecision::CountedArgument counted;
		auto found = counted_by ? counted_by->find(alias) : decided.counted_by.end();
		if (counted_by && found != counted_by->end()) {
			counted.rows = found->second.empty();
			counted.field = distinct ? std::string() : found->second;
		}
		decided.counted_arguments[&node] = counted;
	};
	counts(tree);
}

std::optional<plan::ValueRead> PlannedValueRead(const ScopeContext &scope, const plan::ScopeDecision &decided,
                                                const AstNode &node, const PlannedVars &vars) {
	return PlannedValueRead(scope.catalog, decided, node, vars);
}

std::set<std::string> PlannedGroupedVariables(const ScopeContext &scope, const plan::ScopeDecision &decided,
                                              const AstNode &root, const AstNode &grouping, const PlannedVars &vars,
                                              const std::vector<plan::PrimitiveBinding> &bindings) {
	// The keys as CompileGroupingKeys writes them and the variables as registration will take them, with the
	// values each reads (PlannedValueRead), the equalities of a key column with a variable as the plan joins
	// them. A key that is a value variable bound by an equality reads the value its binding gives it.
	plan::GroupingQuery query;
	bool keys = false;
	for (auto &key : grouping.children) {
		keys = keys || !key->Is(NodeCode::CONSTANT);
	}
	if (!keys) {
		return {};
	}
	std::map<std::string, const AstNode *> bound_to;  // the value variables bound by an equality, to its other side
	for (auto &binding : bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::EQUALITY && binding.value) {
			bound_to.emplace(binding.alias, binding.value);
		}
	}
	std::function<std::optional<plan::ValueRead>(const AstNode &, int)> read_of = [&](const AstNode &node, int depth) {
		auto bound = node.Is(NodeCode::VARIABLE) && !vars.Find(node.name) ? bound_to.find(node.name) : bound_to.end();
		return bound == bound_to.end() || depth > 64 ? PlannedValueRead(scope, decided, node, vars) : read_of(*bound->second, depth + 1);
	};
	for (auto &key : grouping.children) {
		if (key->Is(NodeCode::CONSTANT)) {
			continue;
		}
		plan::GroupingQuery::Key read;
		read.node = key.get();
		// A variable of this query's own (one of an enclosing query's is one value of its row, not a group).
		if (key->Is(NodeCode::VARIABLE) && (vars.Find(key->name) || !plan::BoundAround(scope.plan, root, key->name))) {
			read.variable = key->name;
		}
		read.read = read_of(*key, 0);
		query.keys.push_back(std::move(read));
	}
	auto whole_read = [&](const std::string &alias) {
		AstNode whole;
		whole.code = NodeCode::VARIABLE;
		whole.name = alias;
		return PlannedValueRead(scope, decided, whole, vars);
	};
	for (auto &entry : vars.vars) {
		const PlannedVar &var = entry.second;
		if (var.kind != VarKind::CONCEPT) {
			continue;
		}
		plan::GroupingQuery::Variable variable;
		variable.alias = var.alias;
		variable.key = whole_read(var.alias);
		variable.path = var.path;
		if (var.path && var.path->Is(NodeCode::COLUMN)) {
			variable.path_read = PlannedValueRead(scope, decided, *var.path, vars);
		}
		query.variables.push_back(std::move(variable));
	}
	// s.member == t and its call form s.member(t), with the member a key column of s: the joins the plan
	// records (an equality only where equality_joins writes it as one).
	std::vector<const plan::Join *> joins = plan::KeyCallJoins(scope.plan, root);
	if (plan::PassEnabled(scope.options, plan::EQUALITY_JOINS)) {
		std::vector<const plan::Join *> equalities = plan::KeyColumnJoins(scope.plan, root, plan::JoinOrigin::EQUALITY);
		joins.insert(joins.end(), equalities.begin(), equalities.end());
	}
	for (const plan::Join *join : joins) {
		const PlannedVar *source = vars.Find(join->child), *target = vars.Find(join->parent);
		if (!source || !target || source->kind != VarKind::CONCEPT || target->kind != VarKind::CONCEPT ||
		    !source->info || !target->info || source->optional || target->optional) {
			continue;
		}
		const RelationshipInfo *rel = scope.catalog.FindRelationship(source->info->name, join->member);
		if (!rel || rel->mapping.kind != MappingKind::FK || !scope.catalog.IsSameOrDescendant(target->info->name, rel->target)) {
			continue;
		}
		AstNodePtr member = NewNode(NodeCode::COLUMN, join->member, join->child);
		std::optional<plan::ValueRead> column = PlannedValueRead(scope, decided, *member, vars), key = whole_read(target->alias);
		if (column && key) {
			query.equalities.emplace_back(*column, *key);
		}
	}
	// The plan binds the query's sources alone: an equality with a variable only a grouping key or a
	// projection names (registered by this query before its filters are written) is read from the filters.
	plan::MemberOwnerOf own_variable = [&vars](const std::string &alias) {
		plan::MemberOwner owner;
		const PlannedVar *var = vars.Find(alias);
		if (var && var->kind == VarKind::CONCEPT) {
			owner.concept_name = &var->info->name;
			owner.optional = var->optional;
		}
		return owner;
	};
	for (auto &entry : plan::DecideEqualityJoins(plan::FilterConjuncts(root), scope.catalog, scope.options, own_variable)) {
		const plan::EqualityJoin &join = entry.second;
		if (plan::BoundIn(scope.plan, root, join.source) && plan::BoundIn(scope.plan, root, join.target)) {
			continue;  // one of the plan's, above
		}
		std::optional<plan::ValueRead> column = PlannedValueRead(scope, decided, *join.column, vars), target = whole_read(join.target);
		if (column && target) {
			query.equalities.emplace_back(*column, *target);
		}
	}
	return plan::DecideGroupedVariables(query);
}

void DecideScopeWrites(const ScopeContext &scope, const CountsElsewhere &elsewhere, bool query, const AstNode &root,
                       const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings,
                       plan::ScopeDecision &decided, std::map<const AstNode *, plan::LocalWrite> &writes) {
	DecideLocalWrites(scope, decided, vars, bindings, writes);
	// What this compile writes beside the existence tests of the negations and arms is known now.
	decided.written_apart = plan::WrittenApart(root, decided.scopes, decided.own_scope, &writes);
	DecideAbsentKeys(scope, vars, root, elsewhere, decided);  // over the sources: the grouping keys' reads take it
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		decided.grouped_variables = PlannedGroupedVariables(scope, decided, root, *grouping, vars, bindings);
		decided.grouped_by_keys =
		    query && std::any_of(grouping->children.begin(), grouping->children.end(),
		                         [](const AstNodePtr &key) { return !key->Is(NodeCode::CONSTANT); });
	}
}

std::string PrintScopeWrites(const AstNode &root, const plan::ScopeDecision &decided,
                             const std::map<const AstNode *, plan::LocalWrite> &writes) {
	std::string out;
	if (decided.scopes) {
		for (auto *node : decided.scopes->local_order) {
			auto write = writes.find(node);
			out += write == writes.end() ? "no write " + DumpTree(*node) + "\n"
			                             : plan::PrintLocalWrite(*node, decided.scopes->locals.at(node), write->second);
		}
	}
	for (auto &counted : decided.counted_by) {
		out += "counted " + counted.first + " by " + (counted.second.empty() ? std::string("rows") : counted.second) + "\n";
	}
	for (auto &absent : decided.absent_keys) {
		out += "absent key " + absent.first + " present by " + absent.second + "\n";
	}
	out += plan::PrintInTreeOrder(root, [&decided](const AstNode &node) {
		auto counted = decided.counted_arguments.find(&node);
		if (counted == decided.counted_arguments.end()) {
			return std::string();
		}
		return "count " + DumpTree(node) + (counted->second.rows ? " counts rows" : "") +
		       (counted->second.field.empty() ? "" : " counts " + counted->second.field) + "\n";
	});
	for (auto &alias : decided.grouped_variables) {
		out += "grouped " + alias + "\n";
	}
	out += decided.grouped_by_keys ? "grouped by keys\n" : "";
	return out;
}

} // namespace compile
} // namespace sovra
