// A count compared with zero among the top-level filters: a correlated EXISTS / NOT EXISTS
// over the variables that only the count mentions.
#include "compile_context.hpp"
#include "sql_text.hpp"

namespace sovra {
namespace compile {

namespace {

// Turns a top-level count(...) != 0 into EXISTS and count(...) = 0 into NOT EXISTS, in two steps.
// PlanExists must run first: it picks the conjuncts and records in exists_inner_ the aliases each
// one takes inside, and in deferred_ the source node of each such alias. CompileExists then looks
// both up and writes the sub-query with a nested compiler. ExistsCount is the matcher both steps
// share, so they agree on the shape; it takes the count on the left only, and sets negated only
// when it matches.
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

// Aliases a subtree refers to (variables, column owners, call ends, bridge aliases).
void CollectAliases(const AstNode &root, std::set<std::string> &out) {
	std::vector<const AstNode *> stack {&root};
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		switch (node->code) {
		case NodeCode::VARIABLE:
			out.insert(node->name);
			break;
		case NodeCode::COLUMN:
			// A bridge alias carries both its ends between \x01 separators: "jt_c\x01head\x01h"
			// yields c and h. Without a separator, a name starting with jt_ is an ordinary owner.
			if (node->value.compare(0, 3, "jt_") == 0 && node->value.find('\x01') != std::string::npos) {
				std::string rest = node->value.substr(3);
				size_t first = rest.find('\x01');
				size_t last = rest.rfind('\x01');
				out.insert(rest.substr(0, first));
				out.insert(rest.substr(last + 1));
			} else {
				out.insert(node->value);
			}
			break;
		case NodeCode::RELATIONSHIP_CALL:
		case NodeCode::WEIGHTED_CALL:
			out.insert(node->value);
			if (!node->children.empty() && node->Child(0).Is(NodeCode::CONSTANT)) {
				out.insert(node->Child(0).value);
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

} // namespace

// Leaves exists_inner_ and deferred_ untouched when no conjunct qualifies.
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
		// Aliases under the count's GROUPING belong to the outer row, so they are subtracted: a
		// count mentioning o and c, grouped by c, leaves o as inner.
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
				// The path of a source that may itself move inside does not hold its aliases
				// outside: if l starts from o and only the count mentions both, both can move.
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
		// With every alias needed elsewhere there is nothing to move, so the conjunct gets no
		// entry here.
		if (inner.empty()) {
			continue;
		}
		exists_inner_[candidate.conjunct] = inner;
		for (auto &alias : inner) {
			// Null stands until a source of that name is found below; an alias no source declares
			// keeps it, and CompileExists then registers nothing for it.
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

// Precondition: PlanExists recorded this very node, since the lookup is by address and at() throws
// otherwise. That also means ExistsCount matches again and count is not null.
std::string QueryCompiler::CompileExists(const AstNode &conjunct) {
	bool negated = false;
	const AstNode *count = ExistsCount(conjunct, &negated);
	QueryCompiler inner(shared_, this, depth_ + 1);
	for (auto &alias : exists_inner_.at(&conjunct)) {
		const AstNode *source = deferred_.at(alias);
		if (source) {
			inner.RegisterVariable(*source);
		}
	}
	// Paths are compiled in a second pass, once every deferred source is registered.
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
		// Whether a distinct count is zero depends only on one non-null value existing, so the
		// distinct is dropped and its argument is tested directly.
		if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct" && child->ChildCount() == 1) {
			inner.AddCondition(inner.CompileExpr(child->Child(0), Place::VALUE, flags) + " IS NOT NULL", flags);
		} else {
			std::string value = inner.CompileExpr(*child, Place::VALUE, flags);
			// count skips NULLs, so a plain value needs the test for a row to prove the count
			// non-zero. A bare variable gets no such test.
			if (!child->Is(NodeCode::VARIABLE)) {
				inner.AddCondition(value + " IS NOT NULL", flags);
			}
		}
	}
	const AstNode *filters = count->FindChild(NodeCode::FILTERS);
	inner.BindPrimitives(filters);
	inner.CompileFilters(filters);
	// The body below has only FROM and WHERE, so a condition put in either of these lists would
	// silently be lost.
	if (!inner.having_.empty() || !inner.qualify_.empty()) {
		Fail(*count, "the filters of a count compared with zero cannot hold aggregates or window functions");
	}
	// Rendered after the values and filters, so that variables they introduce are included.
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

} // namespace compile
} // namespace sovra
