// A value variable that an equality binds to an aggregate stands for that aggregate wherever the query
// reads it: the variable is replaced on the tree by the aggregate before anything decides the query's shape.
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

bool IsEquality(const AstNode &node) {
	return node.Is(NodeCode::BINARY) && (node.name == "=" || node.name == "==") && node.ChildCount() == 2;
}

bool IsComparison(const AstNode &node) {
	static const std::set<std::string> ops = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
	return node.Is(NodeCode::BINARY) && node.ChildCount() == 2 && ops.count(node.name) > 0;
}

bool IsAggregate(const AstNode &node) {
	return node.Is(NodeCode::FUNCTION_CALL) && !node.name.empty() && AggregateNames().count(node.name) > 0;
}

// Aggregates that have a value over no rows (0), so an equality with one always holds.
bool NeverMissing(const AstNode &aggregate) {
	return aggregate.name == "count" || aggregate.name == "approx_count_distinct";
}

// Mentions of the value variable `alias` under `node` (the node included), and whether `node` names any
// value variable at all.
int Mentions(const AstNode &node, const std::string &alias, bool *any_value_variable = nullptr) {
	int count = 0;
	std::vector<const AstNode *> pending {&node};
	while (!pending.empty()) {
		const AstNode *at = pending.back();
		pending.pop_back();
		if (IsValueVariable(*at)) {
			if (any_value_variable) {
				*any_value_variable = true;
			}
			count += at->name == alias ? 1 : 0;
		}
		for (auto &child : at->children) {
			pending.push_back(child.get());
		}
	}
	return count;
}

// A node the variable may be read under and replaced there by its aggregate, as if written in its place: a
// comparison or arithmetic (not an equality with another value variable, which binds that one), a name, a
// negation (NOT), a function of values, and, for a total (`arms`: an aggregate without per() keys), an `|` or
// `&` of conditions and a presence test (not_(n == 3) is written `(n != 3) | NOT(n IS NOT NULL)`): an arm reads
// the total of the query's groups, as a condition of its own does. A per() total read in an arm is a value of
// each row, over the rows sharing its keys, which the compile binds.
bool CarriesValue(const AstNode &node, bool arms) {
	if (node.Is(NodeCode::DISJUNCTION) || node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::PRESENCE)) {
		return arms;
	}
	if (node.Is(NodeCode::BINARY)) {
		return !(IsEquality(node) && IsValueVariable(node.Child(0)) && IsValueVariable(node.Child(1)));
	}
	if (node.Is(NodeCode::ALIAS)) {
		return true;
	}
	if (node.Is(NodeCode::FUNCTION_CALL)) {
		static const std::set<std::string> apart = {"distinct", "grouping", "grouping_id", "sort_keys"};
		return !node.name.empty() && !AggregateNames().count(node.name) && !IsWindowName(node.name) &&
		       !apart.count(node.name) && node.name.rfind("sort_key", 0) != 0;
	}
	return false;
}

// Whether `node` reads a value of the rows outside its aggregates, besides the value variable `alias`: a
// member, another variable or a function of them (constants and aggregates read none).
bool ReadsRowValues(const AstNode &node, const std::string &alias) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || IsAggregate(node)) {
		return false;
	}
	if (node.Is(NodeCode::COLUMN) || (node.Is(NodeCode::VARIABLE) && !(IsValueVariable(node) && node.name == alias))) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &child) { return ReadsRowValues(*child, alias); });
}

// The places under `slot` where `alias` is read, appended to `out`; false when it is read under a node that
// does not carry its value (`arms` as for CarriesValue).
bool CollectReads(AstNodePtr &slot, const std::string &alias, std::vector<AstNodePtr *> &out, bool arms) {
	std::vector<AstNodePtr *> pending {&slot};
	while (!pending.empty()) {
		AstNodePtr *at = pending.back();
		pending.pop_back();
		AstNode &node = **at;
		if (IsValueVariable(node)) {
			if (node.name == alias) {
				out.push_back(at);
			}
			continue;
		}
		if (!Mentions(node, alias)) {
			continue;
		}
		if (!CarriesValue(node, arms)) {
			return false;
		}
		for (auto &child : node.children) {
			pending.push_back(&child);
		}
	}
	return true;
}

// A top-level conjunct of a query's filters: where it stands, the list that holds it and, for a conjunct of
// an `&`, where that conjunction stands (null for one of the filters' own list).
struct Conjunct {
	AstNodePtr *slot;
	std::vector<AstNodePtr> *holder;
	AstNodePtr *conjunction;
};

std::vector<Conjunct> ConjunctsOf(AstNode &filters) {
	std::vector<Conjunct> out;
	std::vector<Conjunct> pending;
	for (auto it = filters.children.rbegin(); it != filters.children.rend(); ++it) {
		pending.push_back({&*it, &filters.children, nullptr});
	}
	while (!pending.empty()) {
		Conjunct at = pending.back();
		pending.pop_back();
		if ((*at.slot)->Is(NodeCode::CONJUNCTION)) {
			auto &children = (*at.slot)->children;
			for (auto it = children.rbegin(); it != children.rend(); ++it) {
				pending.push_back({&*it, &children, at.slot});
			}
		} else {
			out.push_back(at);
		}
	}
	return out;
}

// Takes the conjunct out of the filters. An `&` left with one operand is that operand, so that
// where(a & (n == count(q))) reads as where(a, n == count(q)) does.
void DropConjunct(const Conjunct &conjunct) {
	auto &holder = *conjunct.holder;
	holder.erase(std::find(holder.begin(), holder.end(), *conjunct.slot));
	if (conjunct.conjunction && holder.size() == 1) {
		AstNodePtr operand = std::move(holder.front());
		*conjunct.conjunction = std::move(operand);
	}
}

// The aggregate side of `x == <aggregate>` (either way round) binding the value variable x, with its name.
const AstNode *BoundAggregate(const AstNode &node, std::string *alias) {
	if (!IsEquality(node)) {
		return nullptr;
	}
	for (int side = 0; side < 2; side++) {
		const AstNode &variable = node.Child(side);
		const AstNode &value = node.Child(1 - side);
		if (IsValueVariable(variable) && IsAggregate(value)) {
			*alias = variable.name;
			return &value;
		}
	}
	return nullptr;
}

// The value variable an equality binds (the other side being no value variable), or empty.
std::string EqualityBinds(const AstNode &node) {
	if (!IsEquality(node)) {
		return std::string();
	}
	for (int side = 0; side < 2; side++) {
		if (IsValueVariable(node.Child(side)) && !IsValueVariable(node.Child(1 - side))) {
			return node.Child(side).name;
		}
	}
	return std::string();
}

// Replaces, in one query, each value variable its first equality binds to an aggregate, wherever the query's
// top-level conditions, items and sort keys read it (and nothing else in `root` does). True when the query changed.
bool ReplaceBoundAggregates(AstNode &query, const AstNode &root) {
	AstNode *filters = const_cast<AstNode *>(query.FindChild(NodeCode::FILTERS));
	AstNode *projections = const_cast<AstNode *>(query.FindChild(NodeCode::PROJECTIONS));
	if (!filters) {
		return false;
	}
	std::vector<Conjunct> conjuncts = ConjunctsOf(*filters);
	std::set<std::string> seen;  // variables whose first binding was met
	for (size_t b = 0; b < conjuncts.size(); b++) {
		const AstNode &binding = **conjuncts[b].slot;
		std::string alias = EqualityBinds(binding);
		if (alias.empty() || !seen.insert(alias).second) {
			continue;
		}
		const AstNode *aggregate = BoundAggregate(binding, &alias);
		bool reads_values = false;
		if (!aggregate || Mentions(*aggregate, alias, &reads_values) || reads_values) {
			continue;
		}
		bool total = std::none_of(aggregate->children.begin(), aggregate->children.end(),
		                          [](const AstNodePtr &child) { return child->Is(NodeCode::GROUPING); });
		// Every read of the variable, in the other conditions and in the items, each replaceable.
		std::vector<AstNodePtr *> reads;
		std::vector<AstNodePtr *> items;  // items that are the variable itself, named as it is
		bool replaceable = true;
		bool compared = false;  // a condition compares the variable itself, so it has a value where one holds
		for (size_t c = 0; c < conjuncts.size() && replaceable; c++) {
			if (c == b) {
				continue;
			}
			AstNode &conjunct = **conjuncts[c].slot;
			if (IsComparison(conjunct) &&
			    std::any_of(conjunct.children.begin(), conjunct.children.end(), [&](const AstNodePtr &side) {
				    return IsValueVariable(*side) && side->name == alias;
			    })) {
				compared = true;
			}
			replaceable = CollectReads(*conjuncts[c].slot, alias, reads, total);
		}
		size_t condition_reads = reads.size();
		// A condition reading a total's variable beside a value of the rows (`(n > 1) | (p.age > 45)`,
		// `n > p.age`) reads the total of the query's groups, as a condition on the variable alone does: the
		// items group the query there too, never a total over every row beside each row's value.
		bool beside_row_values = false;
		for (size_t c = 0; c < conjuncts.size() && replaceable; c++) {
			AstNode &conjunct = **conjuncts[c].slot;
			beside_row_values =
			    beside_row_values || (total && c != b && Mentions(conjunct, alias) && ReadsRowValues(conjunct, alias));
		}
		if (projections && replaceable) {
			for (auto &child : projections->children) {
				std::vector<AstNodePtr *> slots;
				if (child->Is(NodeCode::FUNCTION_CALL) && child->name == "distinct") {
					for (auto &inner : child->children) {
						slots.push_back(&inner);
					}
				} else {
					slots.push_back(&child);
				}
				for (auto *slot : slots) {
					if (IsValueVariable(**slot) && (*slot)->name == alias) {
						items.push_back(slot);
					} else if (!CollectReads(*slot, alias, reads, total)) {
						replaceable = false;
					}
				}
			}
		}
		// The sort keys of the query's limit or order read it as its items do.
		if (AstNode *options = const_cast<AstNode *>(query.FindChild(NodeCode::OPTIONS)); options && replaceable) {
			for (auto &child : options->children) {
				if (child->Is(NodeCode::FUNCTION_CALL) && child->name.rfind("sort_key_", 0) == 0) {
					for (auto &key : child->children) {
						replaceable = replaceable && CollectReads(key, alias, reads, total);
					}
				}
			}
		}
		// A grouping key that is the variable is no key once it is the aggregate (the package groups by the
		// items beside an aggregate, the variable among them).
		AstNode *grouping = const_cast<AstNode *>(query.FindChild(NodeCode::GROUPING));
		size_t keys = 0;
		if (grouping) {
			for (auto &key : grouping->children) {
				keys += IsValueVariable(*key) && key->name == alias ? 1 : 0;
			}
		}
		// Read nowhere else: not in another query, in the aggregate itself or otherwise in the grouping.
		if (!replaceable || Mentions(root, alias) != static_cast<int>(1 + reads.size() + items.size() + keys)) {
			continue;
		}
		for (auto *slot : reads) {
			AstNodePtr copy = CopyTree(*aggregate);
			copy->offset = (*slot)->offset;
			*slot = std::move(copy);
		}
		for (auto *slot : items) {
			AstNodePtr named = NewNode(NodeCode::ALIAS, alias);
			named->offset = (*slot)->offset;
			named->children.push_back(CopyTree(*aggregate));
			*slot = std::move(named);
		}
		// Items beside an aggregate group the query's rows, as the package groups a query selecting one or
		// ordering by one.
		bool items_aggregate = reads.size() > condition_reads || !items.empty() || beside_row_values;
		if (grouping) {
			auto &children = grouping->children;
			children.erase(std::remove_if(children.begin(), children.end(),
			                              [&](const AstNodePtr &key) {
				                              return IsValueVariable(*key) && key->name == alias;
			                              }),
			               children.end());
		}
		if (items_aggregate && (!grouping || grouping->children.empty())) {
			std::vector<AstNodePtr> keys_of_items;
			for (auto *item : ImplicitGroupKeys(query, GroupingOf(query))) {
				// An item named (a rule's head value) groups by its value.
				const AstNode &key = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? item->Child(0) : *item;
				keys_of_items.push_back(CopyTree(key));
			}
			if (!keys_of_items.empty() && !grouping) {
				query.children.push_back(NewNode(NodeCode::GROUPING));
				grouping = query.children.back().get();
			}
			for (auto &key : keys_of_items) {
				grouping->children.push_back(std::move(key));
			}
		}
		// The equality states that the aggregate has a value: a count always has; a condition comparing the
		// variable says so too.
		AstNodePtr &slot = *conjuncts[b].slot;
		if (NeverMissing(*aggregate) || compared) {
			DropConjunct(conjuncts[b]);
		} else {
			AstNodePtr presence = NewNode(NodeCode::PRESENCE, "IS NOT NULL");
			presence->offset = slot->offset;
			presence->children.push_back(CopyTree(*aggregate));
			slot = std::move(presence);
		}
		return true;  // the conjuncts moved: found again for the next variable
	}
	return false;
}

} // namespace

void ApplyBoundAggregates(AstNode &root, const CompileOptions &options) {
	if (!PassEnabled(options, BOUND_AGGREGATES)) {
		return;
	}
	ForEachQuery(root, [&](AstNode &query) {
		while (ReplaceBoundAggregates(query, root)) {
		}
	});
}

} // namespace plan
} // namespace sovra
