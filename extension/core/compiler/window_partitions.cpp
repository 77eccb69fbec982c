// The partition keys of the windows a compile writes, decided before any of its sources is registered: inside a
// sub-query, a key that reads only variables of the enclosing queries is one value for all the sub-query's rows,
// so partitioning by it partitions nothing, and it is left out (DuckDB 1.x binds no window partitioned by an
// outer column). The decision is compile::DecideWindowPartitions (scope_mentions.cpp); WindowClause writes the keys
// as decided.
#include "compile_context.hpp"
#include "plan_passes.hpp"
#include "scope_mentions.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace sovra {
namespace compile {

void QueryCompiler::DecideWindowPartitions(const AstNode &tree, const PlannedVars &vars) {
	std::map<const AstNode *, std::vector<const AstNode *>> partitions;
	compile::DecideWindowPartitions(PlainScope(), tree, vars, partitions);
	for (auto &window : partitions) {
		shared_.window_partitions[window.first] = window.second;
		decided_.window_partitions[window.first] = std::move(window.second);
	}
}

const std::vector<const AstNode *> &QueryCompiler::WindowPartitionOf(const AstNode &window) const {
	auto found = decided_.window_partitions.find(&window);
	if (found == decided_.window_partitions.end()) {
		Fail(window, "internal error: the window \"" + window.name + "\" is written where no plan decided its partition");
	}
	return found->second;
}

} // namespace compile

namespace plan {

std::string PrintWindowPartitions(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	auto line = [](const compile::Shared &shared, const AstNode &node, std::string &out) {
		auto found = shared.window_partitions.find(&node);
		if (found != shared.window_partitions.end()) {
			const AstNode *partition = compile::PartitionOf(node);
			std::string kept, left;
			for (size_t i = 0; partition && i < partition->ChildCount(); i++) {
				const AstNode *key = &partition->Child(i);
				bool partitions = std::find(found->second.begin(), found->second.end(), key) != found->second.end();
				(partitions ? kept : left) += " " + DumpTree(*key);
			}
			out += "window " + node.name + " partitioned by" + (kept.empty() ? std::string(" nothing") : kept) +
			       (left.empty() ? std::string() : ", leaving out" + left) + "\n";
		}
	};
	return PrintEachNodeCompiled(root, catalog, options, line);
}

} // namespace plan
} // namespace sovra
