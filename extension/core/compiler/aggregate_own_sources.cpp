// The sources a lone aggregate of a query may take as rows of its own (QueryCompiler::DecideOptionalRowsApart).
#include "ast.hpp"
#include "bound_scopes.hpp"
#include "compile_context.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <vector>

namespace sovra {
namespace plan {

// The sources of `root` only `aggregate` names: those it names that nothing outside it and its `copies` names,
// and those only the paths of such sources start from (c.head of c.head.mentor.name), whose rows are the steps
// to them. `paths`: each source -> the sources its path names.
std::set<std::string> NamedOnlyBy(const AstNode &root, const AstNode &aggregate,
                                  const std::set<const AstNode *> &copies,
                                  std::map<std::string, std::set<std::string>> &paths) {
	std::set<std::string> inside, outside;
	CollectAliases(aggregate, inside);
	for (auto &child : root.children) {
		if (!child->Is(NodeCode::SOURCES)) {
			CollectAliasesOutside(*child, copies, outside);
			continue;
		}
		for (auto &source : child->children) {
			std::set<std::string> &named = paths[source->name];
			for (auto &part : source->children) {
				CollectAliasesOutside(*part, copies, named);
			}
		}
	}
	std::set<std::string> only;
	for (auto &path : paths) {
		if (inside.count(path.first) && !outside.count(path.first)) {
			only.insert(path.first);
		}
	}
	for (bool changed = true; changed;) {
		changed = false;
		for (auto &path : paths) {
			const std::string &alias = path.first;
			bool elsewhere = outside.count(alias) > 0, by_only = false;
			for (auto &other : paths) {
				if (other.first != alias && other.second.count(alias)) {
					(only.count(other.first) ? by_only : elsewhere) = true;
				}
			}
			if (only.count(alias) && elsewhere) {
				only.erase(alias);
				changed = true;
			} else if (!only.count(alias) && !elsewhere && by_only) {
				only.insert(alias);
				changed = true;
			}
		}
	}
	return only;
}

std::set<std::string> ValueMentions(const AstNode &aggregate) {
	std::set<std::string> out;
	std::vector<const AstNode *> pending {&aggregate};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::VARIABLE) || node->Is(NodeCode::COLUMN)) {
			out.insert(node->Is(NodeCode::VARIABLE) ? node->name : node->value);
		}
		if (OwnedByBridge(*node)) {
			out.insert(node->bridge->source);  // a bridge's own rows read both its ends
		}
		if (node->Is(NodeCode::RELATIONSHIP_CALL)) {
			CallEnds(*node, out);  // a variable only a call's end names is read as a value too: c.head(h)
		}
		if (!node->Is(NodeCode::RELATIONSHIP_CALL) && (node == &aggregate || !node->Is(NodeCode::QUERY))) {
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
	}
	return out;
}

bool NamesOptional(const AstNode &sources, const std::set<std::string> &named) {
	return std::any_of(sources.children.begin(), sources.children.end(), [&](const AstNodePtr &source) {
		return named.count(source->name) && source->MarkedOptional();
	});
}

void CallEnds(const AstNode &call, std::set<std::string> &out) {
	for (auto &end : call.children) {
		if (end->Is(NodeCode::CONSTANT) && end->name.empty()) {
			out.insert(end->value);
		}
	}
}

std::set<std::string> WalkEnds(const AstNode &query) {
	std::set<std::string> out;
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	for (size_t i = 0; sources && i < sources->ChildCount(); i++) {
		const AstNode &source = sources->Child(i);
		// (its ends stand among the walk's options as texts, [16,<relationship>,...,[5,,a][5,,b]])
		std::vector<const AstNode *> pending;
		if (const AstNode *options = source.FindChild(NodeCode::OPTIONS)) {
			pending.push_back(options);
		}
		while (!pending.empty()) {
			const AstNode *node = pending.back();
			pending.pop_back();
			if (node->Is(NodeCode::CONSTANT) && node->name.empty()) {
				out.insert(node->value);
			}
			for (auto &child : node->children) {
				pending.push_back(child.get());
			}
		}
	}
	return out;
}

bool SingleFieldIdentities(const AstNode &sources, const std::set<std::string> &named, const BoundPlan &plan) {
	return std::none_of(sources.children.begin(), sources.children.end(), [&](const AstNodePtr &source) {
		const Variable *var = source->Is(NodeCode::VARIABLE) && named.count(source->name) ? plan.OfSource(*source) : nullptr;
		return var && var->identity.size() > 1;
	});
}

void TakeReachedSources(const std::set<std::string> &only, const std::set<std::string> &inside,
                        const std::map<std::string, std::set<std::string>> &paths, std::set<std::string> &own) {
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &path : paths) {
			if (only.count(path.first) && inside.count(path.first) && !own.count(path.first) &&
			    std::any_of(path.second.begin(), path.second.end(), [&](const std::string &a) { return own.count(a) > 0; })) {
				grew = own.insert(path.first).second || grew;
			}
		}
	}
}

} // namespace plan

} // namespace sovra
