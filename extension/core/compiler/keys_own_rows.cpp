// keys_own_rows (see keys_own_rows.hpp): decided once per compile of a query over the aggregates apart_aggregates
// writes apart, then read by the writing of each one's rows (PerKeyAggregate) and the compile of those rows.
#include "keys_own_rows.hpp"

#include "apart_aggregates.hpp"
#include "compile_context.hpp"
#include "own_condition_rows.hpp"

#include <algorithm>
#include <functional>
#include <memory>

namespace sovra {
namespace plan {

namespace {

void MentionedAliases(const AstNode &node, std::set<std::string> &out, bool &nested) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || OwnedByBridge(node)) {
		nested = true;  // rows of their own (a bridge's own rows among them)
		return;
	}
	if (node.Is(NodeCode::VARIABLE) && !node.name.empty()) {
		out.insert(node.name);
	} else if (!node.value.empty() && (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::RELATIONSHIP_CALL))) {
		out.insert(node.value);
	}
	if (node.Is(NodeCode::RELATIONSHIP_CALL)) {
		CallEnds(node, out);  // the variables its ends bind, c.head(h)
	}
	for (auto &child : node.children) {
		MentionedAliases(*child, out, nested);
	}
}

// Whether `alias` is mentioned in `node` outside `skip`.
bool MentionedOutside(const AstNode &node, const AstNode &skip, const std::string &alias) {
	if (&node == &skip) {
		return false;
	}
	if ((node.Is(NodeCode::VARIABLE) && node.name == alias) || node.value == alias) {
		return true;
	}
	for (auto &child : node.children) {
		if (node.Is(NodeCode::SOURCES) && child->Is(NodeCode::VARIABLE) && child->name == alias) {
			continue;  // where it is declared
		}
		if (MentionedOutside(*child, skip, alias)) {
			return true;
		}
	}
	return false;
}

// Members read on `keys` by `node`: the names of the paths starting at a key.
void KeyMembers(const AstNode &node, const std::set<std::string> &keys, std::set<std::string> &out) {
	if (node.Is(NodeCode::COLUMN) && !OwnedByBridge(node) && keys.count(node.value)) {
		out.insert(node.name);
	}
	for (auto &child : node.children) {
		KeyMembers(*child, keys, out);
	}
}

// Whether `node` reads, of the variables `key_aliases`, only their keys and values stored on their rows, and
// calls no relationship.
bool ReadsKeysRowsAlone(const AstNode &node, const std::set<std::string> &key_aliases, const KeysOwnQuery &query) {
	if (node.Is(NodeCode::RELATIONSHIP_CALL)) {
		return false;
	}
	if (node.Is(NodeCode::COLUMN) && key_aliases.count(node.value)) {
		const Variable *variable = query.plan->Find(0, node.value);
		if (!variable || variable->concept_name.empty() || !node.children.empty()) {
			return false;  // an indexed member: values of its own rows
		}
		bool key = variable->IdentifiedBy(node.name);
		if (!key && !StoredOnTheRow(*query.catalog, variable->concept_name, node.name)) {
			return false;
		}
	}
	for (auto &child : node.children) {
		if (!child->Is(NodeCode::GROUPING) && !ReadsKeysRowsAlone(*child, key_aliases, query)) {
			return false;
		}
	}
	return true;
}

std::set<std::string> KeysOwnSources(const AstNode &aggregate, const std::vector<const AstNode *> &keys,
                                     const KeysOwnQuery &query) {
	// The pass on one aggregate. An aggregate per variables of the query that reads only those variables and the members reached from
	// them takes each key's value over the key's own member rows: the key's row stands in the query's rows,
	// and the query's other variables would only repeat its members. Its rows are the keys' sources and the
	// paths from them alone.
	std::set<std::string> none;
	const AstNode *root = query.root;
	const AstNode *sources = root ? root->FindChild(NodeCode::SOURCES) : nullptr;
	if (!sources || keys.empty() || !query.query_body) {
		return none;
	}
	std::map<std::string, const AstNode *> declared;
	for (auto &source : sources->children) {
		if (source->Is(NodeCode::VARIABLE)) {
			declared[source->name] = source.get();
		}
	}
	auto path_of = [](const AstNode &source) -> const AstNode * {
		for (auto &child : source.children) {
			if (child->Is(NodeCode::COLUMN) || child->Is(NodeCode::ALIAS) || child->Is(NodeCode::OPTIONS)) {
				return child.get();
			}
		}
		return nullptr;
	};
	std::set<std::string> key_aliases;
	for (auto *key : keys) {
		std::string alias;
		bool bare = std::all_of(key->children.begin(), key->children.end(), [](const std::unique_ptr<AstNode> &child) {
			return child->Is(NodeCode::CONSTANT) && child->name == "optional";
		});
		if (key->Is(NodeCode::VARIABLE) && bare) {
			alias = key->name;
		} else if (key->Is(NodeCode::COLUMN) && key->children.empty() && !OwnedByBridge(*key)) {
			const Variable *variable = query.plan->Find(0, key->value);
			if (variable && variable->IdentifiedByAlone(key->name)) {
				alias = key->value;
			}
		}
		auto found = declared.find(alias);
		if (alias.empty() || found == declared.end() || path_of(*found->second) || query.deferred.count(alias)) {
			return none;
		}
		key_aliases.insert(alias);
	}
	std::set<std::string> mentioned;
	bool nested = false;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			MentionedAliases(*child, mentioned, nested);
		}
	}
	if (nested) {
		return none;
	}
	std::set<std::string> own = key_aliases;
	for (auto &alias : mentioned) {
		if (key_aliases.count(alias)) {
			continue;
		}
		auto found = declared.find(alias);
		const AstNode *path = found == declared.end() ? nullptr : path_of(*found->second);
		if (!path || !path->Is(NodeCode::COLUMN) || !path->children.empty() || !key_aliases.count(path->value) ||
		    MentionedOutside(*root, aggregate, alias)) {
			return none;  // another variable of the query, or a target the query's rows bind too
		}
		own.insert(alias);
	}
	// A member the query's filters read on a key binds its targets in the query's rows.
	std::set<std::string> read, filtered;
	for (auto &child : aggregate.children) {
		if (!child->Is(NodeCode::GROUPING)) {
			KeyMembers(*child, key_aliases, read);
		}
	}
	for (auto &source : sources->children) {
		const AstNode *path = path_of(*source);
		if (path && own.count(source->name)) {
			read.insert(path->name);
		}
	}
	if (const AstNode *filters = root->FindChild(NodeCode::FILTERS)) {
		KeyMembers(*filters, key_aliases, filtered);
	}
	for (auto &name : read) {
		if (filtered.count(name)) {
			return none;
		}
	}
	// The targets of the keys' key links (c.head of count(c.head.name).per(c)): one row, or none, per key's row,
	// values of that row as those stored on it are.
	std::set<std::string> read_alone = key_aliases;
	for (auto &alias : own) {
		const AstNode *path = key_aliases.count(alias) ? nullptr : path_of(*declared.at(alias));
		const Variable *owner = path ? query.plan->Find(0, path->value) : nullptr;
		const RelationshipInfo *rel = owner ? query.catalog->FindRelationship(owner->concept_name, path->name) : nullptr;
		if (rel && rel->mapping.kind == MappingKind::FK) {
			read_alone.insert(alias);
		}
	}
	if (read_alone.size() == own.size() && ReadsKeysRowsAlone(aggregate, read_alone, query)) {
		// Nothing but the keys, values stored on their rows and the targets of their key links: no member rows of
		// their own to keep apart, so the aggregate is over the query's rows sharing the keys, as it is without
		// values beside it (a row whose key link names nothing keeps its group, with no value).
		return none;
	}
	return own;
}

} // namespace

const std::set<std::string> *KeysOwnRows::Find(const AstNode &call) const {
	auto found = calls.find(&call);
	return found == calls.end() ? nullptr : &found->second;
}

bool StoredOnTheRow(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &member) {
	if (catalog.FindProperty(concept_name, member)) {
		return true;
	}
	const RelationshipInfo *link = catalog.FindRelationship(concept_name, member);
	return link && link->mapping.kind == MappingKind::FK;  // the target's key, in a column of the entity's row
}

std::set<std::string> DecideKeysOwnRows(const AstNode &aggregate, const std::vector<const AstNode *> &keys,
                                        const KeysOwnQuery &query, const CompileOptions &options) {
	std::set<std::string> own = KeysOwnSources(aggregate, keys, query);
	if (!own.empty() && !PassEnabled(options, KEYS_OWN_ROWS)) {
		compile::Fail(aggregate, "the aggregate " + aggregate.name +
		                             "(...) per its keys takes its rows from their own sources alone, which the pass " +
		                             KEYS_OWN_ROWS + " writes, and it is turned off; leave " + KEYS_OWN_ROWS +
		                             " out of passes_off");
	}
	return own;
}

std::string PrintKeysOwnRows(const KeysOwnRows &decided, const AstNode &root) {
	return PrintInTreeOrder(root, [&](const AstNode &node) {
		const std::set<std::string> *own = decided.Find(node);
		if (!own) {
			return std::string();
		}
		std::string out = DumpTree(node) + " over the rows of";
		for (auto &alias : *own) {
			out += " " + alias;
		}
		return out + "\n";
	});
}

} // namespace plan

namespace compile {

plan::KeysOwnQuery QueryCompiler::KeysOwnQueryOf() const {
	return compile::KeysOwnQueryOf(Groups(), decided_);
}

std::set<std::string> QueryCompiler::KeysOwnRowsOf(const AstNode &aggregate, const std::vector<const AstNode *> &keys) {
	// As planned for the query's compile; in the other compiles as the compile stands when it reaches it.
	if (decided_.keys_own_rows && decided_.apart_aggregates && decided_.apart_aggregates->Find(aggregate)) {
		const std::set<std::string> *own = decided_.keys_own_rows->Find(aggregate);
		return own ? *own : std::set<std::string>();
	}
	return plan::DecideKeysOwnRows(aggregate, keys, KeysOwnQueryOf(), shared_.options);
}

std::string QueryCompiler::PrintKeysOwnRowsOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.keys_own_rows) {
		return std::string();
	}
	return plan::PrintKeysOwnRows(*decided_.keys_own_rows, root);
}

} // namespace compile
} // namespace sovra
