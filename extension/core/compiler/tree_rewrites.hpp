// Rewrites of the query's tree before it is bound, as named entries of one table (TreeRewrites()), run in
// its order by RewriteTree. Each states its purpose and an example of the tree before and after, and can be
// turned off for tests through CompileOptions::passes_off, as the passes over the bound plan (Passes()) are.
// They are a table of their own: each runs once, over the whole tree, before anything binds it, where the
// passes over the plan are decided on the bound plan where the generator needs them.
#pragma once

#include "plan_passes.hpp"

#include <vector>

namespace sovra {
namespace plan {

struct TreeRewrite {
	const char *name;
	const char *purpose;
	const char *example;
	void (*run)(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
};

// Every rewrite of the tree, in the order they run.
const std::vector<TreeRewrite> &TreeRewrites();
// The tree's rewrites, each not turned off, in order; first the refusal of values beside a rollup
// (RefuseValuesBesideRollup), which reads the tree as the query states it.
void RewriteTree(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace plan
} // namespace sovra
