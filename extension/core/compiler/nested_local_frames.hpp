// The frames of the negations and arms inside the outermost query's (a negation inside a negation or an arm, an
// arm inside a negation), decided by the pass decide_scopes from the frame of the scope whose compile writes each.
#pragma once

#include "scope_decision.hpp"
#include "scope_nested.hpp"

#include <map>

namespace sovra {
namespace compile {

// Into `frames`, which holds those of the negations and arms the query's compile writes (DecideLocalFrames), the
// frames of those each one's compile writes, and so on inward, each over the variables of the scopes around it as
// planned: the sources of the scope writing it (a left-joined one optional) and what that scope's frame was
// decided over. A scope naming a variable none of those nor the scopes inside it plan (a value a call around it
// binds) is left to its compile.
void DecideNestedLocalFrames(const ScopeContext &query, const SourcesDecision &decided,
                             const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                             std::map<const AstNode *, LocalFrame> &frames);

} // namespace compile
} // namespace sovra
