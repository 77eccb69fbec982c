// A filter of an aggregate reading what a variable reaches through a member of many targets, as a test of the
// variable: o.items.sku == "x" in count(o).where(...) holds for an order when some item of it has the sku.
#include "bound_scopes.hpp"
#include "plan_passes.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

namespace {

// The query's sources reached from another by one member ([0,i,Item,[1,items,o]]), by name, and its plain
// variables of a concept, by name.
struct Reached {
	std::map<std::string, const AstNode *> paths;
	std::map<std::string, const AstNode *> plain;
};

Reached SourcesOf(const AstNode &sources, const CatalogSnapshot &catalog) {
	Reached out;
	for (auto &source : sources.children) {
		if (!source->Is(NodeCode::VARIABLE) || !catalog.FindConcept(source->value)) {
			continue;
		}
		if (source->children.empty()) {
			out.plain[source->name] = source.get();
		} else if (source->ChildCount() == 1 && source->Child(0).Is(NodeCode::COLUMN) &&
		           source->Child(0).children.empty()) {
			out.paths[source->name] = source.get();
		}
	}
	return out;
}

// Whether `node` is made only of what a filter of values is made of (no call of a relationship, no aggregate
// or window, no query).
bool PlainCondition(const AstNode &node) {
	switch (node.code) {
	case NodeCode::COLUMN:
	case NodeCode::CONSTANT:
	case NodeCode::VARIABLE:
	case NodeCode::BINARY:
	case NodeCode::CONJUNCTION:
	case NodeCode::DISJUNCTION:
	case NodeCode::PRESENCE:
		break;
	case NodeCode::FUNCTION_CALL:
		if (IsAggregateCall(node) || HoldsAggregateCall(node) || IsWindowName(node.name)) {
			return false;
		}
		break;
	default:
		return false;
	}
	for (auto &child : node.children) {
		if (!PlainCondition(*child)) {
			return false;
		}
	}
	return true;
}

// The variable `alias`'s name and its owners' (both ends of a bridge whose own rows a column reads), renamed
// in a copy.
void Rename(AstNode &node, const std::map<std::string, std::string> &names) {
	auto rename = [&names](std::string &alias) {
		auto found = names.find(alias);
		if (found != names.end()) {
			alias = found->second;
		}
	};
	if (node.Is(NodeCode::VARIABLE) || node.Is(NodeCode::COLUMN)) {
		rename(node.Is(NodeCode::VARIABLE) ? node.name : node.value);
	}
	if (OwnedByBridge(node)) {
		rename(node.bridge->source);
	}
	for (auto &child : node.children) {
		Rename(*child, names);
	}
}

// Whether a member read [1,member,owner] of `steps` stands under `node`, outside the subtrees of `skip`.
bool ReadsStep(const AstNode &node, const std::set<const AstNode *> &skip,
               const std::set<std::pair<std::string, std::string>> &steps) {
	if (skip.count(&node)) {
		return false;
	}
	if (node.Is(NodeCode::COLUMN) && !OwnedByBridge(node) && steps.count({node.value, node.name})) {
		return true;
	}
	for (auto &child : node.children) {
		if (ReadsStep(*child, skip, steps)) {
			return true;
		}
	}
	return false;
}

class OwnFilterMembers {
public:
	OwnFilterMembers(AstNode &query, AstNode &sources, const CatalogSnapshot &catalog)
	    : query_(query), sources_(sources), catalog_(catalog), reached_(SourcesOf(sources, catalog)) {
	}

	// True when a filter was rewritten.
	bool Apply() {
		if (reached_.paths.empty()) {
			return false;
		}
		std::vector<AstNodePtr *> slots;
		FindFilters(query_, true, slots);
		for (auto *slot : slots) {
			Rewrite(*slot);
		}
		// The sources the tests took leave the query.
		auto &children = sources_.children;
		for (size_t i = children.size(); i-- > 0;) {
			if (taken_.count(children[i]->name)) {
				children.erase(children.begin() + static_cast<long>(i));
			}
		}
		return count_ > 0;
	}

private:
	// The filters of the query's aggregates (outside its embedded queries), each a slot to rewrite.
	void FindFilters(AstNode &node, bool top, std::vector<AstNodePtr *> &out) {
		if (!top && (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION))) {
			return;
		}
		bool aggregate = node.Is(NodeCode::FUNCTION_CALL) && IsAggregateCall(node);
		for (auto &child : node.children) {
			if (aggregate && child->Is(NodeCode::FILTERS)) {
				for (auto &filter : child->children) {
					out.push_back(&filter);
				}
			}
			FindFilters(*child, false, out);
		}
	}

	// The owner at the start of the path of the reached source `alias` (through other reached sources), with
	// those sources in `chain`; empty when the path starts at no plain variable.
	std::string Start(const std::string &alias, std::set<std::string> &chain, bool &many) {
		std::string at = alias;
		while (reached_.paths.count(at) && !chain.count(at)) {
			chain.insert(at);
			const AstNode &source = *reached_.paths.at(at);
			const AstNode &step = source.Child(0);
			const AstNode *owner = reached_.paths.count(step.value) ? reached_.paths.at(step.value)
			                                                          : (reached_.plain.count(step.value)
			                                                                 ? reached_.plain.at(step.value)
			                                                                 : nullptr);
			if (!owner) {
				return std::string();
			}
			const RelationshipInfo *rel = catalog_.FindRelationship(owner->value, step.name);
			many = many || (rel && !catalog_.FindProperty(owner->value, step.name) &&
			                (rel->mapping.kind == MappingKind::JT || rel->mapping.kind == MappingKind::FKT));
			at = step.value;
		}
		return reached_.plain.count(at) ? at : std::string();
	}

	void Rewrite(AstNodePtr &slot) {
		if (!PlainCondition(*slot)) {
			return;
		}
		std::set<std::string> read;
		CollectAliases(*slot, read);
		std::set<std::string> chain;
		std::set<std::string> owners;
		bool many = false;
		for (auto &alias : read) {
			if (reached_.paths.count(alias)) {
				owners.insert(Start(alias, chain, many));
			} else {
				owners.insert(alias);
			}
		}
		// One variable of the query, and what it reaches through a member of many targets, read nowhere else.
		if (!many || owners.size() != 1 || owners.begin()->empty() || !reached_.plain.count(*owners.begin())) {
			return;
		}
		std::set<const AstNode *> skip {slot.get()};
		for (auto &alias : chain) {
			skip.insert(reached_.paths.at(alias));
		}
		std::set<std::string> elsewhere;
		CollectAliasesOutside(query_, skip, elsewhere);
		for (auto &alias : chain) {
			if (elsewhere.count(alias) || taken_.count(alias)) {
				return;
			}
		}
		// Nor the members it steps through, read by another name (count(c.staff).where(c.staff.age > 30)
		// counts the staff the filter reads).
		std::set<std::pair<std::string, std::string>> steps;
		for (auto &alias : chain) {
			const AstNode &step = reached_.paths.at(alias)->Child(0);
			steps.insert({step.value, step.name});
		}
		if (ReadsStep(query_, skip, steps)) {
			return;
		}
		// o in (the variables of o's concept that pass it): [2,in,,[0,o,C][9,,,[10,,,[0,o',C]][11,,,f'][12,,,]
		// [13,,,[0,o',C] ...][15,,,]]
		const AstNode &owner = *reached_.plain.at(*owners.begin());
		std::map<std::string, std::string> names;
		names[owner.name] = owner.name + "_in" + std::to_string(++count_);
		for (auto &alias : chain) {
			names[alias] = alias + "_in" + std::to_string(count_);
		}
		auto test = NewNode(NodeCode::QUERY);
		auto projections = NewNode(NodeCode::PROJECTIONS);
		projections->children.push_back(NewNode(NodeCode::VARIABLE, names[owner.name], owner.value));
		auto filters = NewNode(NodeCode::FILTERS);
		filters->children.push_back(CopyTree(*slot));
		Rename(*filters, names);
		auto sources = NewNode(NodeCode::SOURCES);
		sources->children.push_back(NewNode(NodeCode::VARIABLE, names[owner.name], owner.value));
		for (auto &source : sources_.children) {
			if (chain.count(source->name)) {
				sources->children.push_back(CopyTree(*source));
				Rename(*sources->children.back(), names);
			}
		}
		test->children.push_back(std::move(projections));
		test->children.push_back(std::move(filters));
		test->children.push_back(NewNode(NodeCode::GROUPING));
		test->children.push_back(std::move(sources));
		test->children.push_back(NewNode(NodeCode::CTES));
		auto membership = NewNode(NodeCode::BINARY, "in");
		membership->offset = slot->offset;
		membership->children.push_back(NewNode(NodeCode::VARIABLE, owner.name, owner.value));
		membership->children.push_back(std::move(test));
		slot = std::move(membership);
		taken_.insert(chain.begin(), chain.end());
	}

	AstNode &query_;
	AstNode &sources_;
	const CatalogSnapshot &catalog_;
	Reached reached_;
	std::set<std::string> taken_;
	int count_ = 0;
};

} // namespace

bool ApplyOwnFilterMembers(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	if (!PassEnabled(options, OWN_FILTER_MEMBERS)) {
		return false;
	}
	bool changed = false;
	ForEachQuery(root, [&](AstNode &query) {
		AstNode *sources = const_cast<AstNode *>(query.FindChild(NodeCode::SOURCES));
		if (query.Is(NodeCode::QUERY) && sources) {
			changed = OwnFilterMembers(query, *sources, catalog).Apply() || changed;
		}
	});
	return changed;
}

} // namespace plan
} // namespace sovra
