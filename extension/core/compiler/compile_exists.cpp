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
	// The nodes of each candidate's subtree, to tell which candidates enclose which.
	std::vector<std::set<const AstNode *>> within(candidates.size());
	std::vector<std::map<std::string, size_t>> inside(candidates.size());
	for (size_t i = 0; i < candidates.size(); i++) {
		CountAliases(*candidates[i].first, inside[i]);
		std::vector<const AstNode *> walk {candidates[i].first};
		while (!walk.empty()) {
			const AstNode *node = walk.back();
			walk.pop_back();
			within[i].insert(node);
			for (auto &child : node->children) {
				walk.push_back(child.get());
			}
		}
	}
	// A node that is both an arm and a negation ("not (...) | x") is two candidates: the arm (listed first)
	// encloses the negation, so the negation is the innermost of the two.
	auto encloses = [&](size_t outer, size_t inner) {
		if (candidates[outer].first == candidates[inner].first) {
			return outer < inner;
		}
		return outer != inner && within[outer].count(candidates[inner].first) > 0;
	};
	// A traversal's target read only inside negations and arms, in more than one of them ("not
	// (p.dept.floor == 1), not (p.dept.floor == 2)") or only through the path of another target
	// ("not (p.dept.division.name == 'east')"): each of them reads it as an existence test of its own,
	// so it is bound in each (in the innermost candidate holding all the reads of each outermost one).
	std::vector<bool> outermost(candidates.size(), true);
	for (size_t i = 0; i < candidates.size(); i++) {
		for (size_t j = 0; j < candidates.size(); j++) {
			outermost[i] = outermost[i] && !encloses(j, i);
		}
	}
	std::map<std::string, std::set<std::string>> path_of;  // alias -> the aliases its path reads
	std::map<std::string, std::vector<std::string>> dependents;
	for (auto &var : sources->children) {
		for (auto &path : var->children) {
			if (!path->Is(NodeCode::CONSTANT)) {
				CollectAliases(*path, path_of[var->name]);
			}
		}
		for (auto &alias : path_of[var->name]) {
			dependents[alias].push_back(var->name);
		}
	}
	// Reads of each candidate, counting a variable read through the path of one it reads.
	std::vector<std::map<std::string, size_t>> reads = inside;
	for (auto &read : reads) {
		std::vector<std::string> walk;
		for (auto &entry : read) {
			walk.push_back(entry.first);
		}
		std::set<std::string> seen(walk.begin(), walk.end());
		while (!walk.empty()) {
			std::string alias = walk.back();
			walk.pop_back();
			for (auto &reached : path_of[alias]) {
				read[reached]++;
				if (seen.insert(reached).second) {
					walk.push_back(reached);
				}
			}
		}
	}
	// Variables the enclosing query never reads, itself or through the path of one it reads.
	std::set<std::string> read_only_inside;
	for (auto &var : sources->children) {
		size_t mentions = 0;
		for (size_t i = 0; i < candidates.size(); i++) {
			auto count = inside[i].find(var->name);
			mentions += outermost[i] && count != inside[i].end() ? count->second : 0;
		}
		if (mentions == total[var->name] && (mentions > 0 || !dependents[var->name].empty())) {
			read_only_inside.insert(var->name);
		}
	}
	for (bool changed = true; changed;) {
		changed = false;
		for (auto it = read_only_inside.begin(); it != read_only_inside.end();) {
			bool keep = true;
			for (auto &dependent : dependents[*it]) {
				keep = keep && read_only_inside.count(dependent) > 0;
			}
			if (keep) {
				++it;
			} else {
				it = read_only_inside.erase(it);
				changed = true;
			}
		}
	}
	std::map<std::string, std::set<size_t>> shared_in;
	for (auto &var : sources->children) {
		const std::string &alias = var->name;
		bool traversal = !var->children.empty() && var->Child(0).Is(NodeCode::COLUMN);
		for (auto &child : var->children) {
			traversal = traversal && !(child->Is(NodeCode::CONSTANT) && child->name == "optional" && child->value == "true");
		}
		if (!traversal || deferred_.count(alias) || !read_only_inside.count(alias) || !source_of.count(alias)) {
			continue;
		}
		std::set<size_t> homes;
		for (size_t i = 0; i < candidates.size(); i++) {
			auto count = reads[i].find(alias);
			if (!outermost[i] || count == reads[i].end()) {
				continue;
			}
			size_t home = i;
			for (size_t j = i + 1; j < candidates.size(); j++) {
				auto inner_count = reads[j].find(alias);
				if (encloses(i, j) && inner_count != reads[j].end() && inner_count->second == count->second) {
					home = j;
				}
			}
			homes.insert(home);
		}
		// One home that holds every mention is the plain rule's choice already.
		size_t direct_in_home = 0;
		if (homes.size() == 1) {
			auto count = inside[*homes.begin()].find(alias);
			direct_in_home = count == inside[*homes.begin()].end() ? 0 : count->second;
		}
		if (homes.size() > 1 || (homes.size() == 1 && (direct_in_home == 0 || direct_in_home != total[alias]))) {
			shared_in[alias] = homes;
		}
	}
	auto saved_deferred = deferred_;
	for (int attempt = 0; attempt < 2; attempt++) {
		if (attempt == 1) {
			if (shared_in.empty()) {
				break;
			}
			// The shared bindings left a path that reads a variable bound elsewhere: plan without them.
			shared_in.clear();
			deferred_ = saved_deferred;
			local_variables_.clear();
		}
		std::map<std::string, std::vector<size_t>> taken;  // alias -> the negations or arms it is bound in
		// Candidates come in pre-order: reversed, every inner one comes before those that enclose it.
		for (size_t pos = candidates.size(); pos-- > 0;) {
			auto &candidate = candidates[pos];
			std::set<std::string> local;
			for (auto &entry : reads[pos]) {
				auto shared = shared_in.find(entry.first);
				if (!source_of.count(entry.first) || saved_deferred.count(entry.first) ||
				    (taken.count(entry.first) && shared == shared_in.end())) {
					continue;
				}
				auto direct = inside[pos].find(entry.first);
				if (shared != shared_in.end() ? shared->second.count(pos) > 0
				                              : direct != inside[pos].end() && total[entry.first] == direct->second) {
					local.insert(entry.first);
				}
			}
			// A variable reached from a local one by a path of its own stays outside unless it is local too
			// (or bound in a negation or arm inside this one, or, beside a shared target, never read here and
			// bound elsewhere).
			bool changed = true;
			while (changed && !local.empty()) {
				changed = false;
				for (auto &var : sources->children) {
					if (local.count(var->name)) {
						continue;
					}
					bool bound_within = false;
					auto bound = taken.find(var->name);
					if (bound != taken.end()) {
						for (size_t home : bound->second) {
							bound_within = bound_within || encloses(pos, home);
						}
					}
					if (bound_within || (!shared_in.empty() && read_only_inside.count(var->name) &&
					                     !reads[pos].count(var->name))) {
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
					taken[var->name].push_back(pos);
				}
			}
			local_variables_[candidate.first] = plan;
		}
		if (shared_in.empty()) {
			break;
		}
		// Every shared variable is bound where it was meant to be, and every path reads a variable in scope.
		bool sound = true;
		for (auto &entry : shared_in) {
			auto bound = taken.find(entry.first);
			sound = sound && bound != taken.end() &&
			        std::set<size_t>(bound->second.begin(), bound->second.end()) == entry.second;
		}
		for (auto &var : sources->children) {
			if (!sound || saved_deferred.count(var->name)) {
				continue;
			}
			std::set<std::string> path_aliases;
			for (auto &path : var->children) {
				if (!path->Is(NodeCode::CONSTANT)) {
					CollectAliases(*path, path_aliases);
				}
			}
			auto homes = taken.find(var->name);
			for (auto &alias : path_aliases) {
				auto alias_homes = taken.find(alias);
				if (alias_homes == taken.end()) {
					continue;  // in the enclosing query
				}
				if (homes == taken.end()) {
					sound = false;  // an outer variable whose path reads a bound one
					continue;
				}
				for (size_t home : homes->second) {
					bool reachable = false;
					for (size_t alias_home : alias_homes->second) {
						reachable = reachable || alias_home == home || encloses(alias_home, home);
					}
					sound = sound && reachable;
				}
			}
		}
		if (sound) {
			break;
		}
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
		// Where r always has a value (an entity, a literal) the test is the plain equality, which DuckDB
		// runs as a hashed anti-join; "(l = r) IS NOT FALSE" it could only run as a nested loop.
		const AstNode &right = differs.Child(1);
		Var *right_var = right.Is(NodeCode::VARIABLE) ? inner.FindVarInScope(right.name, nullptr) : nullptr;
		bool right_present = (right_var && right_var->kind == VarKind::CONCEPT && !right_var->optional) ||
		                     (right.Is(NodeCode::CONSTANT) && right.name.empty() && rhs != "NULL" && !rhs.empty() &&
		                      rhs.find("__SOVRA_PARAM_") == std::string::npos);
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
