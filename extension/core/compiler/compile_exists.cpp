// A count compared with zero among the top-level filters: a correlated EXISTS / NOT EXISTS
// over the variables that only the count mentions.
#include "compile_context.hpp"
#include "sql_text.hpp"

#include <map>
#include <set>

namespace sovra {
namespace compile {

namespace {

const AstNode *ExistsCount(const AstNode &node, bool *negated) {
	if (!node.Is(NodeCode::BINARY) || node.ChildCount() != 2) {
		return nullptr;
	}
	bool is_not_equal = node.name == "!=" || node.name == "<>";
	bool is_equal = node.name == "==" || node.name == "=";
	if (!is_not_equal && !is_equal) {
		return nullptr;
	}
	const AstNode &count = node.Child(0);
	const AstNode &zero = node.Child(1);
	if (!count.Is(NodeCode::FUNCTION_CALL) || count.name != "count" || !zero.Is(NodeCode::CONSTANT) ||
	    !zero.name.empty() || zero.value != "0" || count.HasMarker("sovra_scalar_agg")) {
		return nullptr;
	}
	*negated = is_equal;
	return &count;
}

// Every mention of an alias in a subtree (variables, column owners, call ends, bridge aliases).
template <class Fn>
void ForEachAlias(const AstNode &root, Fn &&fn) {
	std::vector<const AstNode *> stack {&root};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		switch (node->code) {
		case NodeCode::VARIABLE:
			fn(node->name);
			break;
		case NodeCode::COLUMN:
			if (node->value.compare(0, 3, "jt_") == 0 && node->value.find('\x01') != std::string::npos) {
				std::string rest = node->value.substr(3);
				size_t first = rest.find('\x01');
				size_t last = rest.rfind('\x01');
				fn(rest.substr(0, first));
				fn(rest.substr(last + 1));
			} else {
				fn(node->value);
			}
			break;
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL:
			fn(node->value);
			if (!node->children.empty() && node->Child(0).Is(NodeCode::CONSTANT)) {
				fn(node->Child(0).value);
			}
			break;
		default:
			break;
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
}

// Aliases a subtree refers to.
void CollectAliases(const AstNode &root, std::set<std::string> &out) {
	ForEachAlias(root, [&](const std::string &alias) { out.insert(alias); });
}

void CountAliases(const AstNode &root, std::map<std::string, size_t> &out) {
	ForEachAlias(root, [&](const std::string &alias) { out[alias]++; });
}

} // namespace

void QueryCompiler::PlanExists(const AstNode &root) {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	if (!filters) {
		return;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	struct Candidate {
		const AstNode *conjunct;
		std::set<std::string> inner;
	};
	std::vector<Candidate> candidates;
	std::set<const AstNode *> exists_nodes;
	for (auto *conjunct : conjuncts) {
		bool negated = false;
		const AstNode *count = ExistsCount(*conjunct, &negated);
		if (!count) {
			continue;
		}
		std::set<std::string> mentioned;
		std::set<std::string> outer_keys;
		for (auto &child : count->children) {
			if (child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, outer_keys);
			} else {
				CollectAliases(*child, mentioned);
			}
		}
		Candidate candidate {conjunct, {}};
		for (auto &alias : mentioned) {
			if (!outer_keys.count(alias)) {
				candidate.inner.insert(alias);
			}
		}
		if (!candidate.inner.empty()) {
			candidates.push_back(candidate);
			exists_nodes.insert(conjunct);
		}
	}
	if (candidates.empty()) {
		return;
	}
	std::set<std::string> inner_all;
	for (auto &candidate : candidates) {
		inner_all.insert(candidate.inner.begin(), candidate.inner.end());
	}
	// Aliases used anywhere else stay in the outer query.
	std::set<std::string> elsewhere;
	for (auto &child : root.children) {
		if (child->Is(NodeCode::FILTERS)) {
			for (auto *conjunct : conjuncts) {
				if (!exists_nodes.count(conjunct)) {
					CollectAliases(*conjunct, elsewhere);
				}
			}
		} else if (child->Is(NodeCode::SOURCES)) {
			for (auto &var : child->children) {
				if (!inner_all.count(var->name)) {
					for (auto &path : var->children) {
						CollectAliases(*path, elsewhere);
					}
				}
			}
		} else if (!child->Is(NodeCode::CTES)) {
			CollectAliases(*child, elsewhere);
		}
	}
	for (auto &candidate : candidates) {
		std::vector<std::string> inner;
		for (auto &alias : candidate.inner) {
			if (!elsewhere.count(alias)) {
				inner.push_back(alias);
			}
		}
		if (inner.empty()) {
			continue;
		}
		exists_inner_[candidate.conjunct] = inner;
		for (auto &alias : inner) {
			deferred_[alias] = nullptr;
		}
	}
	if (sources) {
		for (auto &var : sources->children) {
			auto found = deferred_.find(var->name);
			if (found != deferred_.end()) {
				found->second = var.get();
			}
		}
	}
}

std::string QueryCompiler::CompileExists(const AstNode &conjunct) {
	bool negated = false;
	const AstNode *count = ExistsCount(conjunct, &negated);
	QueryCompiler inner(shared_, this, depth_ + 1);
	inner.existence_only_ = true;
	for (auto &alias : exists_inner_.at(&conjunct)) {
		const AstNode *source = deferred_.at(alias);
		if (source) {
			inner.RegisterVariable(*source);
		}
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
			where += (where.empty() ? "" : " AND ") + cond;
		}
		body += " WHERE " + where;
	}
	return std::string(negated ? "NOT EXISTS (" : "EXISTS (") + body + ")";
}

static const AstNode *NonStrictNegationOperand(const AstNode &node) {
	// The language writes "not (l == r)" as "l != r, or l is missing": [4,|,,[2,!=,,l r][6,NOT,,[8,,,l]]].
	if (!node.Is(NodeCode::DISJUNCTION) || node.ChildCount() != 2) {
		return nullptr;
	}
	const AstNode &differs = node.Child(0);
	const AstNode &negated = node.Child(1);
	if (!differs.Is(NodeCode::BINARY) || (differs.name != "!=" && differs.name != "<>") ||
	    differs.ChildCount() != 2 || !negated.Is(NodeCode::FUNCTION_CALL) || negated.name != "NOT" ||
	    negated.ChildCount() != 1 || !negated.Child(0).Is(NodeCode::PRESENCE) || negated.Child(0).ChildCount() != 1 ||
	    DumpTree(negated.Child(0).Child(0)) != DumpTree(differs.Child(0))) {
		return nullptr;
	}
	return &differs;
}

void QueryCompiler::PlanLocalVariables(const AstNode &root) {
	const AstNode *filters = root.FindChild(NodeCode::FILTERS);
	const AstNode *sources = root.FindChild(NodeCode::SOURCES);
	if (!filters || !sources) {
		return;
	}
	// Negations and the arms of disjunctions among the filters: a variable is bound inside the innermost
	// one that holds all its mentions ("likes no product", "an employer in Oslo, or older"), so
	// "not (employer in Oslo, or older than 45)" negates the disjunction of an existence test and a
	// comparison.
	struct Item {
		const AstNode *node;
		bool arm;
	};
	std::vector<std::pair<const AstNode *, LocalKind>> candidates;
	std::vector<Item> stack;
	for (auto it = filters->children.rbegin(); it != filters->children.rend(); ++it) {
		stack.push_back(Item {it->get(), false});
	}
	while (!stack.empty()) {
		Item item = stack.back();
		stack.pop_back();
		const AstNode *node = item.node;
		if (item.arm) {
			candidates.emplace_back(node, LocalKind::ARM);
		}
		if (NonStrictNegationOperand(*node)) {
			candidates.emplace_back(node, LocalKind::NON_STRICT_NOT);
		} else if (node->Is(NodeCode::FUNCTION_CALL) && node->name == "NOT" && node->ChildCount() == 1) {
			candidates.emplace_back(node, LocalKind::NOT);
			stack.push_back(Item {&node->Child(0), false});
		} else if (node->Is(NodeCode::CONJUNCTION)) {
			for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
				stack.push_back(Item {it->get(), false});
			}
		} else if (node->Is(NodeCode::DISJUNCTION) && node->ChildCount() == 2) {
			stack.push_back(Item {&node->Child(1), true});
			stack.push_back(Item {&node->Child(0), true});
		}
	}
	if (candidates.empty()) {
		return;
	}
	std::map<std::string, size_t> total;
	for (auto &child : root.children) {
		if (!child->Is(NodeCode::SOURCES) && !child->Is(NodeCode::CTES)) {
			CountAliases(*child, total);
		}
	}
	std::map<std::string, const AstNode *> source_of;
	for (auto &var : sources->children) {
		source_of[var->name] = var.get();
	}
	std::map<std::string, const AstNode *> taken;  // alias -> the negation or arm it is bound in
	// Candidates come in pre-order: reversed, every inner one comes before those that enclose it.
	for (auto candidate_it = candidates.rbegin(); candidate_it != candidates.rend(); ++candidate_it) {
		auto &candidate = *candidate_it;
		std::map<std::string, size_t> inside;
		CountAliases(*candidate.first, inside);
		std::set<std::string> local;
		for (auto &entry : inside) {
			if (source_of.count(entry.first) && !deferred_.count(entry.first) && !taken.count(entry.first) &&
			    total[entry.first] == entry.second) {
				local.insert(entry.first);
			}
		}
		// A variable reached from a local one by a path of its own stays outside unless it is local too
		// (or bound in a negation or arm inside this one).
		std::set<const AstNode *> within;
		std::vector<const AstNode *> walk {candidate.first};
		while (!walk.empty()) {
			const AstNode *node = walk.back();
			walk.pop_back();
			within.insert(node);
			for (auto &child : node->children) {
				walk.push_back(child.get());
			}
		}
		bool changed = true;
		while (changed && !local.empty()) {
			changed = false;
			for (auto &var : sources->children) {
				auto bound = taken.find(var->name);
				if (local.count(var->name) || (bound != taken.end() && within.count(bound->second))) {
					continue;
				}
				std::set<std::string> path_aliases;
				for (auto &path : var->children) {
					if (!path->Is(NodeCode::CONSTANT)) {
						CollectAliases(*path, path_aliases);
					}
				}
				for (auto &alias : path_aliases) {
					changed = local.erase(alias) > 0 || changed;
				}
			}
		}
		if (local.empty()) {
			continue;
		}
		LocalVariables plan;
		plan.kind = candidate.second;
		for (auto &var : sources->children) {
			if (local.count(var->name)) {
				plan.sources.push_back(var.get());
				deferred_[var->name] = var.get();
				taken[var->name] = candidate.first;
			}
		}
		local_variables_[candidate.first] = plan;
	}
}

std::string QueryCompiler::CompileLocalVariables(const AstNode &node, Flags &flags) {
	const LocalVariables &plan = local_variables_.at(&node);
	std::vector<const AstNode *> beside;
	QueryCompiler inner(shared_, this, depth_ + 1);
	inner.existence_only_ = true;
	inner.cte_names_ = cte_names_;
	// Negations and arms inside this one bind their own variables inside it.
	inner.local_variables_ = local_variables_;
	inner.local_variables_.erase(&node);
	for (auto *source : plan.sources) {
		inner.RegisterVariable(*source);
	}
	for (auto &alias : inner.var_order_) {
		Var &var = inner.vars_.at(alias);
		if (var.path_node) {
			inner.CompilePathChild(var, *var.path_node);
		}
	}
	if (plan.kind == LocalKind::NON_STRICT_NOT) {
		// Bound inside: "no binding where l is present and does not differ from r". A missing l
		// satisfies "not (l == r)"; a missing r does not (l != r is unknown there).
		const AstNode &differs = *NonStrictNegationOperand(node);
		Flags inner_flags;
		std::string lhs = inner.CompileExpr(differs.Child(0), Place::VALUE, inner_flags);
		std::string rhs = inner.CompileExpr(differs.Child(1), Place::VALUE, inner_flags);
		inner.AddCondition("(" + lhs + " IS NOT NULL AND (" + lhs + " = " + rhs + ") IS NOT FALSE)", inner_flags);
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
		std::vector<const AstNode *> conjuncts;
		for (auto *conjunct : all) {
			std::set<std::string> mentioned;
			CollectAliases(*conjunct, mentioned);
			bool reads_local = false;
			for (auto &alias : mentioned) {
				reads_local = reads_local || local_aliases.count(alias) > 0;
			}
			(reads_local ? conjuncts : beside).push_back(conjunct);
		}
		for (auto *conjunct : conjuncts) {
			Flags inner_flags;
			std::string sql = inner.CompileExpr(*conjunct, Place::TOP_FILTER, inner_flags);
			if (inner_flags.has_aggregate || inner_flags.has_window) {
				Fail(*conjunct, "a condition on a variable bound inside a negation or a disjunction cannot hold "
				                "aggregates or window functions");
			}
			inner.AddCondition(sql, inner_flags);
		}
	}
	std::string from = inner.RenderFrom();
	std::string body = "SELECT 1";
	if (!from.empty()) {
		body += " FROM " + from;
	}
	std::string where;
	for (auto &cond : inner.where_) {
		where += (where.empty() ? "" : " AND ") + cond;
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
