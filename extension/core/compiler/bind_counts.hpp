// How many bindings this process has made so far, for tests and measurements of how often a compile binds: a
// compile binds each tree once where every decision on it reads the one plan, and binds again only a tree that a
// rewrite changed or one it builds itself.
#pragma once

#include <cstdint>

namespace sovra {
namespace plan {

// Bindings of a tree into its bound plan (Bind).
uint64_t TreeBindings();
// Bindings of one query's local scopes (BindLocalScopes): one for each query a binding of its tree binds, and
// one for each query whose scopes are bound apart from any plan.
uint64_t LocalScopeBindings();

} // namespace plan
} // namespace sovra
