// The partition keys of the windows a compile writes, decided before any of its sources is registered: inside a
// sub-query, a key that reads only variables of the enclosing queries is one value for all the sub-query's rows,
// so partitioning by it partitions nothing, and it is left out (DuckDB 1.x binds no window partitioned by an
// outer column). WindowClause writes the keys as decided.
#include "compile_context.hpp"
#include "plan_passes.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace compile {

namespace {

// The window's partition keys as written: the children of its last per() (GROUPING) child.
const AstNode *PartitionOf(const AstNode &window) {
	const AstNode *partition = nullptr;
	for (auto &child : window.children) {
		if (child->Is(NodeCode::GROUPING)) {
			partition = child.get();
		}
	}
	return partition;
}

} // namespace

bool QueryCompiler::ReadsOnlyEnclosingVariables(const AstNode &key, const PlannedVars &vars) const {
	if (!outer_) {
		return false;
	}
	bool reads = false, own = false;
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) || IsAggregateCall(node)) {
			own = true;  // values of rows of their own, not of the enclosing row
			return;
		}
		const std::string *alias = node.Is(NodeCode::VARIABLE) ? &node.name
		                           : node.Is(NodeCode::COLUMN) ? &node.value
		                                                       : nullptr;
		if (alias) {
			// One of this compile's own variables as planned, or one no enclosing query has registered (a
			// bridge's own rows are joined in this compile's rows).
			reads = true;
			own = own || plan::OwnedByBridge(node) || vars.Find(*alias) || !outer_->FindVarInScope(*alias, nullptr);
		}
		for (auto &child : node.children) {
			walk(*child);
		}
	};
	walk(key);
	return reads && !own;
}

void QueryCompiler::DecideWindowPartitions(const AstNode &tree, const PlannedVars &vars) {
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &tree && WrittenByAnother(node)) {
			return;  // its own compile decides
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && plan::IsWindowName(node.name)) {
			std::vector<const AstNode *> &keys = decided_.window_partitions[&node];
			keys.clear();
			const AstNode *partition = PartitionOf(node);
			for (size_t i = 0; partition && i < partition->ChildCount(); i++) {
				if (!ReadsOnlyEnclosingVariables(partition->Child(i), vars)) {
					keys.push_back(&partition->Child(i));
				}
			}
			shared_.window_partitions[&node] = keys;
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(tree);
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
