// The landings of the member reads, the walks' steps and the calls' bridges of the outermost query's negations and
// arms, decided by the pass decide_scopes after their frames (DecideLocalSteps), their printer, and the compile of those rows taking them
// (QueryCompiler::OrderLocalScope).
//
// A negation reading the query's walk reads it at the step the query reads it at:
//   where(p.nodes(1) == x, not(p.nodes(1) == y))   -> the negation's reading joins the query's step 1
//   where(not(p.nodes(1) == y))                    -> the negation's reading fixes the query's step: its compile's
#include "scope_local_steps.hpp"

#include "compile_context.hpp"
#include "scope_groups.hpp"
#include "scope_mentions.hpp"
#include "scope_path_steps.hpp"
#include "scope_registration.hpp"
#include "scope_writes.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

namespace {

// The step a reading of a walk names ([1,node_id,<walk>,[5,,<step>]]), or none where its compile refuses it.
std::optional<int64_t> StepOf(const AstNode &reading) {
	if (reading.ChildCount() != 1 || !reading.Child(0).Is(NodeCode::CONSTANT)) {
		return std::nullopt;
	}
	const std::string &text = reading.Child(0).value;
	bool digits = !text.empty() && text.size() <= 18;
	for (size_t i = 0; digits && i < text.size(); i++) {
		digits = text[i] >= '0' && text[i] <= '9';
	}
	return digits ? std::optional<int64_t>(std::stoll(text)) : std::nullopt;
}

// The parts the compile of the rows of `node` writes inside, in their order (CompileLocalVariables).
std::vector<const AstNode *> PartsOf(const AstNode &node, const LocalVariables &local, const plan::LocalWrite &write) {
	const AstNode *differs = local.kind == LocalKind::NON_STRICT_NOT ? plan::NonStrictNegationOperand(node) : nullptr;
	return differs ? std::vector<const AstNode *> {&differs->Child(0), &differs->Child(1)} : write.inside;
}

// Whether the frame's readings of walks (`readings`) are each of a walk of its own read at one step, or of a walk
// of the query the query's own parts read at that step (`query_steps`); those of the query's walks into `around`.
bool ReadsDecidedSteps(const std::vector<const AstNode *> &readings, const PlannedVars &own, const PlannedVars &query,
                       const std::map<std::string, SourcesDecision::PathStep> &query_steps,
                       std::map<std::string, std::set<const AstNode *>> &around) {
	std::map<std::string, int64_t> own_steps;
	for (auto *reading : readings) {
		const std::string &alias = reading->value;
		const PlannedVar *mine = own.Find(alias);
		const PlannedVar *theirs = mine ? nullptr : query.Find(alias);
		if (!(mine ? mine->path_traversal : theirs && theirs->path_traversal)) {
			continue;  // a member of another variable
		}
		std::optional<int64_t> step = StepOf(*reading);
		if (!step) {
			return false;
		}
		if (mine) {
			if (own_steps.emplace(alias, *step).first->second != *step) {
				return false;
			}
			continue;
		}
		auto walk = query_steps.find(alias);
		if (walk == query_steps.end() || !walk->second.first || walk->second.step != *step) {
			return false;
		}
		around[alias].insert(reading);
	}
	return true;
}

} // namespace

void DecideLocalSteps(const ScopeContext &query, OutermostScope &out) {
	plan::ScopeDecision &decided = out.decided;
	if (!decided.scopes) {
		return;
	}
	auto enclosing = std::make_shared<std::map<std::string, Var>>();
	for (auto &planned : out.at_filters.vars) {
		enclosing->emplace(planned.first, RegisteredAsPlanned(planned.second));
	}
	std::function<const Var *(const std::string &)> find = [enclosing](const std::string &alias) -> const Var * {
		auto found = enclosing->find(alias);
		return found == enclosing->end() ? nullptr : &found->second;
	};
	for (auto &entry : out.local_frames) {
		const AstNode &node = *entry.first;
		LocalFrame &frame = entry.second;
		auto local = decided.scopes->locals.find(&node);
		auto write = out.local_writes.find(&node);
		if (local == decided.scopes->locals.end() || write == out.local_writes.end()) {
			continue;
		}
		std::vector<const AstNode *> parts = PartsOf(node, local->second, write->second);
		if (std::any_of(parts.begin(), parts.end(), [](const AstNode *part) { return plan::HoldsAggregateCall(*part); })) {
			continue;  // how its aggregates are written is its compile's
		}
		// As the compile of its rows finds them: nothing registered, the query's variables around, the query's
		// walks read at the steps the query decided.
		ScopeContext context {query.plan,       query.catalog, query.options, query.cte_names, nullptr,
		                      query.scalar_aggregates, frame.decided.written_apart, {}, {}, {}, {}};
		context.enclosing = find;
		GroupScope groups {context, Body::EXISTENCE_TEST, nullptr, nullptr, {}, {}, {}, nullptr, {}, {}, {}};
		groups.apart_aggregate = [](const AstNode &) { return std::optional<ApartAggregate>(); };
		groups.enclosing_walk = [&out](const std::string &alias) {
			const PlannedVar *var = out.at_filters.Find(alias);
			return EnclosingWalk {var && var->path_traversal, &out.decided.path_steps};
		};
		std::vector<const AstNode *> readings;
		for (auto *part : parts) {
			PathReadingsOf(groups, frame.decided, *part, &frame.planned, readings);
		}
		std::map<std::string, std::set<const AstNode *>> around;
		if (!ReadsDecidedSteps(readings, frame.planned, out.at_filters, decided.path_steps, around)) {
			continue;
		}
		frame.ordered = frame.decided;
		bool differs = local->second.kind == LocalKind::NON_STRICT_NOT;
		DecideMemberJoins(groups, out.local_writes, PlannedMemberOwners(&frame.planned, find), parts, !differs,
		                  frame.planned, false, nullptr, *frame.ordered);
		DecidePathSteps(groups, parts, &frame.planned, *frame.ordered);
		DecidePairBridges(query.catalog, differs ? std::vector<const AstNode *>() : write->second.inside,
		                  PlannedCallEnds(frame.planned), *frame.ordered);
		frame.query_readings = std::move(around);
	}
}

void AddLocalReadings(const std::map<const AstNode *, LocalFrame> &frames,
                      std::map<std::string, SourcesDecision::PathStep> &steps) {
	for (auto &frame : frames) {
		for (auto &walk : frame.second.query_readings) {
			auto step = steps.find(walk.first);
			if (step != steps.end()) {
				step->second.readings.insert(walk.second.begin(), walk.second.end());
			}
		}
	}
}

std::string PrintLocalSteps(const AstNode &written, const SourcesDecision &decided,
                            const std::map<std::string, SourcesDecision::PathStep> &around) {
	std::string out = PrintMemberLandings(written, decided) + PrintWalkSteps(written, decided);
	for (auto &walk : around) {
		out += plan::PrintInTreeOrder(written, [&walk](const AstNode &node) {
			return walk.second.readings.count(&node) ? "reads the query's " + walk.first + " at step " +
			                                               std::to_string(walk.second.step) + ": " + DumpTree(node) + "\n"
			                                         : std::string();
		});
	}
	return out;
}

void QueryCompiler::OrderLocalScope(QueryCompiler &inner, const AstNode &node, const std::vector<const AstNode *> &sources,
                                    const std::vector<const AstNode *> &parts, bool differs, const PlannedVars &planned) {
	// The outermost query's scopes whose walks' steps the pass decided (LocalFrame::ordered) take them; any other
	// decides them here, the readings of the walks of the query around into that query's decision.
	auto passed = depth_ == 0 ? shared_.local_frames.find(&node) : shared_.local_frames.end();
	const LocalFrame *frame = passed != shared_.local_frames.end() && passed->second.ordered ? &passed->second : nullptr;
	bool shadow = frame && ShadowsScopeDecision(shared_.options);
	std::string by_pass = shadow ? PrintLocalSteps(node, *frame->ordered, decided_.path_steps) : std::string();
	if (shadow) {
		// This road's readings of the query's walks, decided into its decision without the pass's.
		for (auto &walk : frame->query_readings) {
			for (auto *reading : walk.second) {
				decided_.path_steps.at(walk.first).readings.erase(reading);
			}
		}
	}
	// The bridges of its calls, decided over the calls' roads and its variables as planned alone.
	const std::vector<const AstNode *> &calls = differs ? std::vector<const AstNode *>() : parts;
	auto bridges = [&inner, &calls]() {
		std::string out;
		for (auto *call : calls) {
			out += inner.PrintPairBridge(*call);
		}
		return out;
	};
	std::string compiled;
	if (!frame || shadow) {
		inner.DecideMemberJoins(parts, !differs, planned);
		inner.PlanLocalOrder(node, sources, parts, planned, true);
		inner.DecidePairBridges(calls, PlannedEnds(planned));
		compiled = shadow ? PrintLocalSteps(node, inner.decided_, decided_.path_steps) + bridges() : std::string();
	}
	if (frame) {
		SourcesDecision around = std::move(inner.decided_);
		inner.decided_ = *frame->ordered;
		inner.decided_.scopes = around.scopes;
		inner.decided_.expressions = around.expressions;
		inner.decided_.own_scope = around.own_scope;
		inner.decided_.written_apart = std::move(around.written_apart);
		inner.PlanLocalOrder(node, sources, parts, planned, false);
	}
	if (shadow && compiled != by_pass + bridges()) {
		FailText("internal error: the pass decide_scopes decided the member joins, walks' steps and bridges of " +
		         DumpTree(node) + " otherwise than its compile:\n-- decide_scopes\n" + by_pass + bridges() +
		         "-- the compile\n" + compiled);
	}
}

} // namespace compile
} // namespace sovra
