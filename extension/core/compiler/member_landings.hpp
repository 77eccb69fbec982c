// Where the reads of multi-valued members land, as the plan decided before the sources were registered
// (SourcesDecision::member_joins): asked alike by the writing and by the printer of the decision.
#pragma once

#include "compile_context.hpp"

#include <map>

namespace sovra {
namespace compile {

// Whether the plan joins a member's rows inside the local scope opened for `scope` (a read landing there
// writes its join): the scope is then written as an EXISTS over those rows, else as its condition alone.
bool JoinsRowsInScope(const std::map<MemberReadAt, MemberLanding> &member_joins, const AstNode &scope);

} // namespace compile
} // namespace sovra
