// The entity tags a grouped query's GROUP BY takes beside its keys, and the print of the keys it decided
// (SourcesDecision::group_keys, scope_group_keys.cpp).
#include "compile_context.hpp"
#include "sql_text.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

// Writes the concept tag column of a variable used as a grouping key when it reads a union of
// tables whose keys can name two entities, since equal keys alone would then put both in one
// group. EntityTagOf decides this for one key, looking through a single alias, and answers with an
// empty string when no tag is needed. EntityNameOf and EntityTagsOf build on that answer, while
// PrintGroupKeysOf turns decided_.group_keys into text.
std::string QueryCompiler::EntityTagOf(const AstNode &key) {
	const AstNode *value = key.Is(NodeCode::ALIAS) && key.ChildCount() == 1 ? &key.Child(0) : &key;
	Var *var = value->Is(NodeCode::VARIABLE) && !value->name.empty() ? FindVar(value->name) : nullptr;
	if (!var || var->kind != VarKind::CONCEPT || var->branches.empty() ||
	    !KeysNameEntitiesApart(shared_.catalog, var->concept_name)) {
		return std::string();
	}
	return sql::Qualified(var->sql_alias, CONCEPT_TAG_COLUMN);
}

std::string QueryCompiler::EntityNameOf(const AstNode &key) {
	if (EntityTagOf(key).empty()) {
		return std::string();
	}
	const AstNode *value = key.Is(NodeCode::ALIAS) && key.ChildCount() == 1 ? &key.Child(0) : &key;
	// A non-empty tag already proves that FindVar finds this name, which the dereference relies
	// on; both methods must unwrap the alias alike.
	return QualifiedKeyRef(*FindVar(value->name));
}

std::vector<std::string> QueryCompiler::EntityTagsOf(const AstNode &root) {
	// The variables the query's grouping and its aggregates' per(...) name, outside embedded queries (their
	// own compiles group them).
	std::vector<std::string> out;
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			return;
		}
		for (auto &child : node.children) {
			if (node.Is(NodeCode::GROUPING)) {
				std::string tag = EntityTagOf(*child);
				// Tags keep the order they are first met in: per(c) in two aggregates gives one
				// tag.
				if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) {
					out.push_back(tag);
				}
			}
			visit(*child);
		}
	};
	// Starts at the children because visit would stop at once on a root that is itself a QUERY.
	for (auto &child : root.children) {
		visit(*child);
	}
	return out;
}

std::string QueryCompiler::PrintGroupKeysOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY)) {
		return std::string();
	}
	std::string out;
	for (auto *key : decided_.group_keys.keys) {
		out += "key " + DumpTree(*key) + "\n";
	}
	const SourcesDecision::GroupKeys &decided = decided_.group_keys;
	auto line = [&](const char *what, const AstNode *node, const std::set<const AstNode *> &joining) {
		// A node missing from its joining set is still printed, marked as grouped already.
		out += std::string(what) + " " + DumpTree(*node) + (joining.count(node) ? "" : " grouped already") + "\n";
	};
	for (auto *item : decided.items) {
		line("item", item, decided.joining);
	}
	for (auto *value : decided.values) {
		line("value", value, decided.joining);
	}
	for (auto *member : decided.windows) {
		line("window value", member, decided.windows_joining);
	}
	for (auto *key : decided.correlated) {
		line("correlated", key, decided.correlated_joining);
	}
	return out;
}

} // namespace compile
} // namespace sovra
