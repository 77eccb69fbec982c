// The decisions on the rows of the outermost query's negations and arms that the pass decide_scopes takes once their
// frames are decided (DecideLocalFrames): the landings of their member reads, the steps their walks are read at with
// the index places of their members, the bridges of their calls, and their readings of the query's own walks, decided
// into the query's decision.
#pragma once

#include "ast.hpp"
#include "scope_decision.hpp"
#include "scope_nested.hpp"
#include "sources_decision.hpp"

#include <map>
#include <string>

namespace sovra {
namespace compile {

struct ScopeContext;

// Into each of `out`'s local frames whose rows hold no aggregate: LocalFrame::ordered, its decision with the landings
// of its member reads (DecideMemberJoins), its walks' steps with its members' index places (DecidePathSteps) and its
// calls' bridges (DecidePairBridges), and
// LocalFrame::query_readings, its readings of the query's walks, added to the query's SourcesDecision::path_steps.
// A frame is left to the compile of its rows where that compile would refuse a reading or would fix the step of a
// walk of the query (one the query's own parts do not read): a reading at another step, or a walk read at two.
void DecideLocalSteps(const ScopeContext &query, OutermostScope &out);
// The readings of the query's walks the frames hold (LocalFrame::query_readings), added to `steps`.
void AddLocalReadings(const std::map<const AstNode *, LocalFrame> &frames,
                      std::map<std::string, SourcesDecision::PathStep> &steps);
// What a negation's or arm's rows `written` decide after their frame (`decided`): the landings of its member reads,
// its walks' steps and index places, then the readings inside it of the walks of the query around (`around`), each
// at its step, in the order of the tree.
std::string PrintLocalSteps(const AstNode &written, const SourcesDecision &decided,
                            const std::map<std::string, SourcesDecision::PathStep> &around);

} // namespace compile
} // namespace sovra
