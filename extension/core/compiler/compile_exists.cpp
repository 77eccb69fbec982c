// A count compared with zero among the top-level filters: a correlated EXISTS / NOT EXISTS
// over the variables that only the count mentions.
#include "compile_context.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace sovra {
namespace compile {

using plan::CollectAliases;

void QueryCompiler::TakeLocalScopes(const AstNode &root) {
	const plan::LocalScopes *scopes = shared_.plan.LocalScopesOf(root);
	if (!scopes) {
		// A query the plan does not hold (the binder binds every query of the tree it compiles): its scopes
		// bound here.
		auto found = shared_.unbound_scopes.find(&root);
		if (found == shared_.unbound_scopes.end()) {
			found = shared_.unbound_scopes.emplace(&root, plan::BindLocalScopes(root)).first;
		}
		scopes = &found->second;
	}
	decided_.scopes = scopes;
	local_variables_ = scopes->locals;
	deferred_ = scopes->deferred;
}

const plan::ExistenceTest *QueryCompiler::ExistenceTestOf(const AstNode &conjunct) const {
	if (!decided_.scopes) {
		return nullptr;
	}
	auto found = decided_.scopes->exists.find(&conjunct);
	return found == decided_.scopes->exists.end() ? nullptr : &found->second;
}

bool QueryCompiler::IsNegatedMembership(const AstNode &node) const {
	return decided_.scopes && decided_.scopes->negated_memberships.count(&node) > 0;
}

void QueryCompiler::VariablesNamedBy(const AstNode &written, bool values,
                                     const std::function<bool(const std::string &)> &known,
                                     std::vector<const AstNode *> &out) const {
	if (written.Is(NodeCode::QUERY) || written.Is(NodeCode::SET_OPERATION) || local_variables_.count(&written) ||
	    ExistenceTestOf(written)) {
		return;
	}
	if (written.Is(NodeCode::VARIABLE) &&
	    (written.value == "Primitive" ? values : shared_.catalog.FindConcept(written.value) != nullptr) &&
	    !known(written.name) && !deferred_.count(written.name) &&
	    std::none_of(out.begin(), out.end(), [&](const AstNode *named) { return named->name == written.name; })) {
		// The rows of one aggregate (PerKeyAggregate) register the query's variables anew: the queries around
		// that query enclose them.
		QueryCompiler *enclosing = outer_ && root_ && outer_->root_ == root_ ? outer_->outer_ : outer_;
		if (!enclosing || !enclosing->FindVarInScope(written.name, nullptr)) {
			out.push_back(&written);
		}
	}
	for (auto &child : written.children) {
		VariablesNamedBy(*child, values, known, out);
	}
}

void QueryCompiler::PlanExistenceTest(const AstNode &count, const std::vector<const AstNode *> &sources) {
	PlannedVars vars;
	for (auto *source : sources) {
		PlanVariableNode(vars, *source);
	}
	auto known = [&vars](const std::string &alias) { return vars.vars.count(alias) > 0; };
	// The counted value is written first, and registers what it names: its value variables too.
	std::vector<const AstNode *> counted, conjuncts;
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	for (auto &child : count.children) {
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			VariablesNamedBy(*child, true, known, counted);
		}
	}
	for (auto *node : counted) {
		PlanVariableNode(vars, *node);
	}
	if (filters) {
		for (auto &condition : filters->children) {
			CollectConjuncts(*condition, conjuncts);
		}
		VariablesNamedBy(*filters, false, known, vars.named);
	}
	for (auto *node : vars.named) {
		PlanVariableNode(vars, *node);
	}
	decided_.planned_filters = filters;
	decided_.named_variables = vars.named;
	decided_.bindings = filters ? PrimitiveBindingsOf(conjuncts, &vars) : std::vector<plan::PrimitiveBinding>();
	decided_.consumed = plan::FiltersTakenByBindings(conjuncts, decided_.bindings);
	// No presence test of its own: the test asks only whether one row exists, which a member's rows joined
	// into its rows answer as well as an existence test of the member would (repeated rows or not), so every
	// filter is a condition of its WHERE as written.
	decided_.presence = plan::PresenceTests();
}

std::string QueryCompiler::CompileExists(const plan::ExistenceTest &test) {
	const AstNode *count = test.count;
	QueryCompiler inner(shared_, this, depth_ + 1, Body::EXISTENCE_TEST);
	// Its rows read the query's common table expressions by name, as the query's do; what it writes is a part
	// of the query, whose negations hold the memberships they hold there.
	inner.cte_names_ = cte_names_;
	inner.decided_.scopes = decided_.scopes;
	inner.decided_.expressions = decided_.expressions;
	const std::vector<const AstNode *> &sources = test.sources;
	inner.PlanExistenceTest(*count, sources);
	for (auto *source : sources) {
		inner.RegisterVariable(*source);
	}
	for (auto &alias : inner.var_order_) {
		Var &var = inner.vars_.at(alias);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	// The counted value first: it may introduce the variables the filters read.
	for (auto &child : count->children) {
		if (child->Is(NodeCode::FILTERS) || child->Is(NodeCode::GROUPING)) {
			continue;
		}
		Flags flags;
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct" && child->ChildCount() == 1) {
			inner.AddCondition(inner.CompileExpr(child->Child(0), Place::VALUE, flags) + " IS NOT NULL", flags);
		} else {
			std::string value = inner.CompileExpr(*child, Place::VALUE, flags);
			if (!child->Is(NodeCode::VARIABLE)) {
				inner.AddCondition(value + " IS NOT NULL", flags);
			}
		}
	}
	const AstNode *filters = count->FindChild(NodeCode::FILTERS);
	inner.BindPrimitives(filters);
	inner.CompileFilters(filters);
	if (!inner.having_.empty() || !inner.qualify_.empty()) {
		Fail(*count, "the filters of a count compared with zero cannot hold aggregates or window functions");
	}
	std::string from = inner.RenderFrom();
	std::string body = "SELECT 1";
	if (!from.empty()) {
		body += " FROM " + from;
	}
	if (!inner.where_.empty()) {
		std::string where;
		for (auto &cond : inner.where_) {
			where += (where.empty() ? "" : " AND ") + cond.sql;
		}
		body += " WHERE " + where;
	}
	return std::string(test.negated ? "NOT EXISTS (" : "EXISTS (") + body + ")";
}

namespace {

// The owner alias a path variable is reached from ([7,<name>,[1,<member>,<owner>]] or [1,<member>,<owner>]).
const std::string *PathOwner(const AstNode &path) {
	const AstNode *column = path.Is(NodeCode::ALIAS) && path.ChildCount() == 1 ? &path.Child(0) : &path;
	return column->Is(NodeCode::COLUMN) ? &column->value : nullptr;
}

} // namespace

bool QueryCompiler::JoinRightSideOptionally(const AstNode &differs) {
	// The variables of this scope a side reads, with the ones their paths start from.
	auto reads = [&](const AstNode &side) {
		std::set<std::string> out;
		CollectAliases(side, out);
		std::vector<std::string> todo(out.begin(), out.end());
		while (!todo.empty()) {
			std::string alias = todo.back();
			todo.pop_back();
			auto found = vars_.find(alias);
			const std::string *owner = found == vars_.end() || !found->second.path_node
			                               ? nullptr
			                               : PathOwner(*found->second.path_node);
			if (owner && vars_.count(*owner) && out.insert(*owner).second) {
				todo.push_back(*owner);
			}
		}
		return out;
	};
	std::set<std::string> left = reads(differs.Child(0)), right = reads(differs.Child(1));
	bool left_joined = false;
	for (auto &alias : var_order_) {
		Var &var = vars_.at(alias);
		if (right.count(alias) && !left.count(alias) && var.path_node && !var.optional) {
			var.optional = true;
			left_joined = true;
		}
	}
	return left_joined;
}

std::string QueryCompiler::CompileLocalVariables(const AstNode &node, Flags &flags) {
	const LocalVariables &plan = local_variables_.at(&node);
	std::vector<const AstNode *> beside;
	QueryCompiler inner(shared_, this, depth_ + 1, Body::EXISTENCE_TEST);
	inner.cte_names_ = cte_names_;
	inner.decided_.scopes = decided_.scopes;
	inner.decided_.expressions = decided_.expressions;
	// Negations and arms inside this one bind their own variables inside it.
	inner.local_variables_ = local_variables_;
	inner.local_variables_.erase(&node);
	for (auto *source : plan.sources) {
		inner.RegisterVariable(*source);
	}
	bool left_joined = plan.kind == LocalKind::NON_STRICT_NOT &&
	                   inner.JoinRightSideOptionally(*plan::NonStrictNegationOperand(node));
	for (auto &alias : inner.var_order_) {
		Var &var = inner.vars_.at(alias);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	if (plan.kind == LocalKind::NON_STRICT_NOT) {
		// Bound inside: "no binding where l is present and does not differ from r". A missing l
		// satisfies "not (l == r)"; a missing r does not (l != r is unknown there).
		const AstNode &differs = *plan::NonStrictNegationOperand(node);
		Flags inner_flags;
		std::string lhs = inner.CompileExpr(differs.Child(0), Place::VALUE, inner_flags);
		std::string rhs = inner.CompileExpr(differs.Child(1), Place::VALUE, inner_flags);
		// Where r always has a value (an entity, a literal) the test is the plain equality, which DuckDB
		// runs as a hashed anti-join; "(l = r) IS NOT FALSE" it could only run as a nested loop.
		const AstNode &right = differs.Child(1);
		Var *right_var = right.Is(NodeCode::VARIABLE) ? inner.FindVarInScope(right.name, nullptr) : nullptr;
		bool right_present =
		    (right_var && right_var->kind == VarKind::CONCEPT && !right_var->optional) || plan::ConstantHasValue(right);
		// The test filters the scope's rows: it never goes into the ON of r's left-joined variables.
		inner_flags.mentions_presence_of_optional = inner_flags.mentions_presence_of_optional || left_joined;
		if (right_present) {
			inner.AddCondition(lhs + " = " + rhs, inner_flags);
		} else {
			inner.AddCondition("(" + lhs + " IS NOT NULL AND (" + lhs + " = " + rhs + ") IS NOT FALSE)", inner_flags);
		}
	} else {
		std::vector<const AstNode *> all;
		CollectConjuncts(plan.kind == LocalKind::NOT ? node.Child(0) : node, all);
		// Conditions that read no local variable stand beside the existence test, in the enclosing
		// query's three-valued logic: "not (p.employer.city == 'Oslo' and p.age > 35)" is unknown for a
		// person employed in Oslo whose age is missing.
		std::set<std::string> local_aliases;
		for (auto *source : plan.sources) {
			local_aliases.insert(source->name);
		}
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
		// A weighted call that introduces a value or index variable binds it here, whether its ends are local
		// variables or the enclosing query's: the conditions on the variable are local too, and come after
		// the call ("not_(rates(p, r, x), x > 4)", "not_(sells(a, b, day, 4.0), day > 2)").
		std::vector<const AstNode *> binding_calls;
		std::set<const AstNode *> binding_members;  // the indexed members' equalities among them
		for (auto *conjunct : all) {
			std::vector<const AstNode *> introduced = plan::WeightedVariables(*conjunct);
			bool indexed_member = false;
			if (introduced.empty() && plan::IndexedMemberOf(*conjunct)) {
				introduced = plan::IndexedMemberVariables(*conjunct);
				indexed_member = true;
			}
			bool binds = false;
			for (auto *variable : introduced) {
				binds = binds || !FindVarInScope(variable->name, nullptr);
			}
			if (!binds) {
				continue;
			}
			for (auto *variable : introduced) {
				if (!FindVarInScope(variable->name, nullptr)) {
					local_aliases.insert(variable->name);
				}
			}
			binding_calls.push_back(conjunct);
			if (indexed_member) {
				binding_members.insert(conjunct);
			}
		}
		std::vector<const AstNode *> conjuncts = binding_calls;
		for (auto *conjunct : all) {
			if (std::find(binding_calls.begin(), binding_calls.end(), conjunct) == binding_calls.end()) {
				(reads_local(*conjunct) ? conjuncts : beside).push_back(conjunct);
			}
		}
		inner.TakeEqualityJoins(conjuncts);
		for (auto *conjunct : conjuncts) {
			Flags inner_flags;
			std::string sql = binding_members.count(conjunct)
			                      ? inner.CompileIndexedMemberEquality(*conjunct, inner_flags)
			                      : inner.CompileExpr(*conjunct, Place::TOP_FILTER, inner_flags);
			if (inner_flags.has_aggregate || inner_flags.has_window) {
				Fail(*conjunct, "a condition on a variable bound inside a negation or a disjunction cannot hold "
				                "aggregates or window functions");
			}
			inner.AddCondition(sql, inner_flags);
		}
	}
	std::string from = inner.RenderFrom(-1, left_joined);
	std::string body = "SELECT 1";
	if (!from.empty()) {
		body += " FROM " + from;
	}
	std::string where;
	for (auto &cond : inner.where_) {
		where += (where.empty() ? "" : " AND ") + cond.sql;
	}
	if (!where.empty()) {
		body += " WHERE " + where;
	}
	// The enclosing variables it reads decide where the condition stands (an optional one's ON).
	std::set<std::string> mentioned;
	CollectAliases(node, mentioned);
	for (auto &alias : mentioned) {
		if (FindVar(alias)) {
			flags.aliases.insert(alias);
		}
	}
	std::string exists = "EXISTS (" + body + ")";
	if (!beside.empty()) {
		exists = "(" + exists + " AND " + ScopedConjuncts(beside, flags) + ")";
	}
	return plan.kind == LocalKind::ARM ? exists : "NOT(" + exists + ")";
}

} // namespace compile
} // namespace sovra
