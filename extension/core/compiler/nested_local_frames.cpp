// The frames of the negations and arms inside the outermost query's, decided outermost first, each over the scope
// writing it as the pass planned that one (DecideNestedLocalFrames).
#include "nested_local_frames.hpp"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

namespace {

// Whether every variable `node` names is one of `around` or a source of a negation or an arm at or inside `node`.
bool NamesOnlyPlanned(const AstNode &node, const plan::LocalScopes &scopes, const std::map<std::string, Var> &around) {
	std::set<std::string> own, named;
	std::function<void(const AstNode &)> walk = [&](const AstNode &at) {
		auto local = scopes.locals.find(&at);
		if (local != scopes.locals.end()) {
			for (auto *source : local->second.sources) {
				own.insert(source->name);
			}
		}
		if (at.Is(NodeCode::VARIABLE)) {
			named.insert(at.name);
		}
		for (auto &child : at.children) {
			walk(*child);
		}
	};
	walk(node);
	for (auto &alias : named) {
		if (!own.count(alias) && !around.count(alias)) {
			return false;
		}
	}
	return true;
}

} // namespace

void DecideNestedLocalFrames(const ScopeContext &query, const SourcesDecision &decided,
                             const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                             std::map<const AstNode *, LocalFrame> &frames) {
	if (!decided.scopes) {
		return;
	}
	// Level by level: a scope beside one inside is written by the compile that writes that one, which is found
	// first.
	std::vector<const AstNode *> level;
	for (auto &frame : frames) {
		level.push_back(frame.first);
	}
	while (!level.empty()) {
		std::vector<const AstNode *> next;
		for (auto *writer : level) {
			const LocalFrame &writing = frames.at(writer);
			// What the writer's compile has registered when it writes a scope inside: its sources, then what
			// its frame was decided over.
			auto around = std::make_shared<std::map<std::string, Var>>();
			for (auto &planned : writing.planned.vars) {
				around->emplace(planned.first, RegisteredAsPlanned(planned.second));
			}
			if (writing.around) {
				around->insert(writing.around->begin(), writing.around->end());
			}
			for (auto *node : writing.decided.written_apart) {
				auto local = decided.scopes->locals.find(node);
				auto write = local_writes.find(node);
				if (local == decided.scopes->locals.end() || write == local_writes.end() || frames.count(node) ||
				    !NamesOnlyPlanned(*node, *decided.scopes, *around)) {
					continue;
				}
				frames.emplace(node, DecideLocalFrameAround(query, decided, around, *node, local->second,
				                                            write->second, local_writes));
				next.push_back(node);
			}
		}
		level = std::move(next);
	}
}

} // namespace compile
} // namespace sovra
