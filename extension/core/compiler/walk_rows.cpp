// What a query's rows hold of the path walks among its sources (see walk_rows.hpp).
#include "walk_rows.hpp"

namespace sovra {
namespace plan {

bool ReadsAtOneStep(const AstNode &node) {
	return node.Is(NodeCode::COLUMN) && node.ChildCount() == 1 && node.Child(0).Is(NodeCode::CONSTANT) &&
	       node.Child(0).name.empty();
}

void DropKeptWalkEnds(std::set<std::string> &own, const std::map<std::string, std::set<std::string>> &walk_ends,
                      const std::set<std::string> &elsewhere, const std::set<std::string> &keys) {
	for (auto &walk : walk_ends) {
		if (!elsewhere.count(walk.first) && !keys.count(walk.first)) {
			continue;
		}
		for (auto &end : walk.second) {
			own.erase(end);
		}
	}
}

} // namespace plan
} // namespace sovra
