// limit_before_distinct and distinct_limits: how the row limit of a query's options meets its DISTINCT
// projection (see their rows in Passes()).
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

const AstNode &Unaliased(const AstNode &node) {
	return node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? node.Child(0) : node;
}

// The variables `node` reads (a member read's variable, a variable itself), not entering embedded queries.
void ReadVariables(const AstNode &node, std::set<std::string> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::COLUMN) && !node.value.empty()) {
		out.insert(node.value);
		if (OwnedByBridge(node)) {
			out.insert(node.bridge->source);  // a bridge's own rows read both its ends
		}
	} else if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
		out.insert(node.name);
	}
	for (auto &child : node.children) {
		ReadVariables(*child, out);
	}
}

// The 0-based position of the value that the sort key `key` is (a member read written the same), or -1.
int ValueOf(const AstNode &key, const std::vector<const AstNode *> &values) {
	if (!key.Is(NodeCode::COLUMN) || key.value.empty()) {
		return -1;
	}
	for (size_t i = 0; i < values.size(); i++) {
		const AstNode &value = Unaliased(*values[i]);
		if (SameTree(value, key)) {
			return static_cast<int>(i);
		}
	}
	return -1;
}

std::string Refusal(const std::string &kind) {
	return kind + "(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection whose "
	              "expressions include every " +
	       kind +
	       "(...) sort key, and no other filter referencing a concept not represented in that projection or its "
	       "sort keys -- this query didn't match that shape";
}

} // namespace

DistinctLimit DecideDistinctLimit(const AstNode &query, GroupingKind grouping, const CompileOptions &options) {
	DistinctLimit decision;
	const AstNode *projections = nullptr, *filters = nullptr, *limits = nullptr;
	for (auto &child : query.children) {
		if (child->Is(NodeCode::PROJECTIONS)) {
			projections = child.get();
		} else if (child->Is(NodeCode::FILTERS)) {
			filters = child.get();
		} else if (child->Is(NodeCode::OPTIONS)) {
			limits = child.get();
		}
	}
	if (!limits) {
		return decision;
	}
	std::string kind = "top";
	std::vector<std::pair<const AstNode *, bool>> keys;  // (expression, written as descending)
	for (auto &child : limits->children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "limit_kind") {
			kind = child->value;
		}
	}
	bool bottom = kind == "bottom" || kind == "bottom_distinct";
	for (auto &child : limits->children) {
		if (child->Is(NodeCode::FUNCTION_CALL) && child->ChildCount() == 1 &&
		    (child->name == "sort_key_ASC" || child->name == "sort_key_DESC")) {
			keys.emplace_back(&child->Child(0), (child->name == "sort_key_DESC") != bottom);
		}
	}
	bool distinct_kind = kind == "top_distinct" || kind == "bottom_distinct";
	if (!distinct_kind && kind != "top" && kind != "bottom") {
		return decision;  // the generator refuses the kind
	}
	// The values of the query's one distinct(...) projection, when it has no other and reads no aggregate.
	// The keys the compile appends for the host may follow it.
	std::vector<const AstNode *> values;
	std::vector<std::string> hidden;
	bool one_distinct = projections && projections->ChildCount() >= 1;
	for (size_t i = 1; one_distinct && i < projections->ChildCount(); i++) {
		const AstNode &item = projections->Child(i);
		one_distinct = IsHostKey(item);
		hidden.push_back(item.name);
	}
	const AstNode *wrapper = one_distinct ? DistinctProjection(query) : nullptr;
	if (wrapper && wrapper == &projections->Child(0)) {
		for (auto &value : wrapper->children) {
			values.push_back(value.get());
		}
	}
	bool aggregate = false;
	for (auto *value : values) {
		aggregate = aggregate || HoldsAggregateCall(*value);
	}
	bool grouped = grouping != GroupingKind::NONE;
	bool shaped = !values.empty() && !aggregate && !grouped && !keys.empty();
	if (!distinct_kind) {
		if (!shaped || !PassEnabled(options, LIMIT_BEFORE_DISTINCT)) {
			return decision;
		}
		decision.rows_first = true;
		decision.hidden = hidden;
		for (auto &key : keys) {
			int at = ValueOf(*key.first, values);
			if (at < 0) {
				decision.order_by.clear();
				break;
			}
			decision.order_by.emplace_back(static_cast<size_t>(at) + 1, key.second);
		}
		return decision;
	}
	bool fits = shaped && PassEnabled(options, DISTINCT_LIMITS);
	std::set<std::string> read;
	for (auto *value : values) {
		ReadVariables(*value, read);
	}
	for (auto &key : keys) {
		fits = fits && ValueOf(*key.first, values) >= 0;
		ReadVariables(*key.first, read);
	}
	if (fits && filters) {
		for (auto &filter : filters->children) {
			std::set<std::string> own;
			ReadVariables(*filter, own);
			for (auto &alias : own) {
				fits = fits && read.count(alias) > 0;
			}
		}
	}
	if (fits) {
		decision.distinct_first = true;
	} else {
		decision.refused = Refusal(kind);
	}
	return decision;
}

std::string PrintDistinctLimit(const DistinctLimit &decision) {
	if (decision.distinct_first) {
		return "distinct first";
	}
	if (!decision.refused.empty()) {
		return "refused";
	}
	if (!decision.rows_first) {
		return "";
	}
	std::string out = "rows first";
	for (auto &name : decision.hidden) {
		out += "; leaves out " + name;
	}
	for (size_t i = 0; i < decision.order_by.size(); i++) {
		out += (i == 0 ? "; order " : ", ") + std::to_string(decision.order_by[i].first) +
		       (decision.order_by[i].second ? " desc" : " asc");
	}
	return out;
}

} // namespace plan
} // namespace sovra
