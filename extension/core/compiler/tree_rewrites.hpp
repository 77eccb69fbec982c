// Rewrites of the query's tree before it is bound, as named entries of one table (TreeRewrites()), run in
// its order by RewriteTree. Each states its purpose and an example of the tree before and after, and can be
// turned off for tests through CompileOptions::passes_off, as the passes over the bound plan (Passes()) are.
// They are a table of their own: each runs once, over the whole tree, before anything binds it, where the
// passes over the plan are decided on the bound plan where the generator needs them.
#pragma once

#include "plan_passes.hpp"

#include <optional>
#include <vector>

namespace sovra {
namespace plan {

struct TreeRewrite {
	const char *name;
	const char *purpose;
	const char *example;
	// The rewrite of the tree under `root`, handed the plan of the tree as it stands where the rewrite before it
	// left one (`held`). It returns the plan of the tree as it leaves it where it holds one (`held` where it
	// changed nothing, a plan its decisions read, kept past its last change of the tree, bound or still to
	// bind), else nothing: a plan points at the tree's nodes, so one kept past a change is none of the tree's.
	std::optional<TreePlan> (*run)(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
	                               std::optional<TreePlan> held);
};

// Every rewrite of the tree, in the order they run.
const std::vector<TreeRewrite> &TreeRewrites();
// The tree's rewrites, each not turned off, in order; first the refusal of values beside a rollup
// (RefuseValuesBesideRollup), which reads the tree as the query states it. It returns the plan of the tree as
// the rewrites leave it where the last of them holds one (identity_keys binds the tree for its decisions and,
// where it changes nothing, hands that plan on through own_filter_members to row_aggregates, which decides on it;
// when row_aggregates rewrites nothing after its last binding, that binding is the tree's): the compile writes
// from it rather than binding the same tree again. Nothing where the last rewrite holds none.
std::optional<TreePlan> RewriteTree(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

} // namespace plan
} // namespace sovra
