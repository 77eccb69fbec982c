// The context of the decisions on a query's aggregates as its compile gives it (QueryCompiler::AggregatesScope), and
// the walks' steps the compile takes for the pass decide_scopes over the outermost query (TakeWalkSteps).
#include "compile_context.hpp"
#include "scope_aggregates.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace sovra {
namespace compile {

GroupScope QueryCompiler::AggregatesScope() const {
	GroupScope groups = Groups();
	// The rows of one aggregate find an enclosing variable in the compile of the query they are rows of too.
	groups.scope.enclosing = PlainScope().enclosing;
	return groups;
}

void QueryCompiler::TakeWalkSteps(const AstNode &root, const PathStepParts &walked, OutermostScope &out) {
	// The pass's decision and what its frame keeps for the statement (the key joins, the optional rows apart, the
	// scalar aggregates isolated over the query alone) stand in for the compile's while it takes them, as they
	// will once it takes the pass's; nothing is registered yet.
	struct StandIn {
		QueryCompiler &compiler;
		const AstNode &root;
		OutermostScope &out;
		std::vector<const AstNode *> isolated;
		StandIn(QueryCompiler &c, const AstNode &r, OutermostScope &o) : compiler(c), root(r), out(o) {
			Swap();
			for (auto &record : out.isolated) {
				if (compiler.shared_.scalar_aggregates.emplace(record.aggregate, record).second) {
					isolated.push_back(record.aggregate);
				}
			}
		}
		~StandIn() {
			for (auto *aggregate : isolated) {
				compiler.shared_.scalar_aggregates.erase(aggregate);
			}
			Swap();
		}
		void Swap() {
			std::swap(compiler.decided_, out.decided);
			std::swap(compiler.shared_.key_joins, out.key_joins);
			std::swap(compiler.shared_.optional_apart[&root], out.optional_apart);
		}
	} stand_in(*this, root, out);
	const PlannedVars &vars = out.at_filters;
	decided_.path_steps.clear();
	DecidePathSteps(walked.parts, &vars);
	std::vector<const AstNode *> late_readings;
	for (size_t i = walked.late_from; i < walked.parts.size(); i++) {
		PathReadingsOf(*walked.parts[i], &vars, late_readings);
	}
	for (auto &walk : decided_.path_steps) {
		walk.second.late = std::find(late_readings.begin(), late_readings.end(), walk.second.first) != late_readings.end();
	}
}

} // namespace compile
} // namespace sovra
