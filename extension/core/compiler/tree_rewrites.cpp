// The rewrites of the tree before it is bound (see tree_rewrites.hpp), in one table.
#include "tree_rewrites.hpp"
#include "row_aggregates.hpp"

#include <iterator>

namespace sovra {
namespace plan {

namespace {

// The rewrites up to member_calls report no change of the tree: each drops the plan it is handed (none is, as no
// rewrite before them keeps one).
std::optional<TreePlan> RunValueCallComparisons(AstNode &root, const CatalogSnapshot &catalog,
                                                const CompileOptions &options, std::optional<TreePlan>) {
	// Edits nodes under `root` in place: comparisons become calls or presence tests, and mentions
	// of a value variable become copies of the value it equals. It repeats until no equality is
	// left to read, so in `x == w * 2, w == y.sid + 1` the variable w is read first, leaving `x ==
	// (y.sid + 1) * 2`, and x is read on the next round.
	ApplyValueCallComparisons(root, catalog, options);
	// The call above returns nothing to tell whether it edited the tree, so no plan may be claimed
	// for it. At worst this costs a later binding, while a plan kept past an edit could point at
	// nodes that were moved or replaced.
	return std::nullopt;
}

// The unnamed parameters are there because each table entry must fit the one function pointer type
// of `TreeRewrite::run`. The options are not passed on here, so the PassEnabled test in
// RewriteTree is what turns this rewrite off; a direct call would run it regardless.
std::optional<TreePlan> RunArmBindings(AstNode &root, const CatalogSnapshot &, const CompileOptions &,
                                       std::optional<TreePlan>) {
	ApplyArmBindings(root);
	return std::nullopt;
}

std::optional<TreePlan> RunBoundAggregates(AstNode &root, const CatalogSnapshot &, const CompileOptions &options,
                                           std::optional<TreePlan>) {
	// Standing before the sort key and condition key steps, it lets them meet the aggregate itself
	// rather than the variable. With `n == count(c.friend)` and a limit by n, the sort key is
	// already `count(c.friend)` when the next step looks at it.
	ApplyBoundAggregates(root, options);
	return std::nullopt;
}

std::optional<TreePlan> RunShownSortKeys(AstNode &root, const CatalogSnapshot &, const CompileOptions &options,
                                         std::optional<TreePlan>) {
	// RewriteTree tests only this entry's own name, so the further dependence on per_key_groups
	// has to be settled behind this call, from the options passed along. The step can add items:
	// `project q.g, count(r) per q.g` ordered by r.w leaves with three items instead of two, and
	// later steps see the added one as an item like the others.
	ShowSortKeysBesideTotalsApart(root, options);
	return std::nullopt;
}

std::optional<TreePlan> RunConditionKeys(AstNode &root, const CatalogSnapshot &, const CompileOptions &options,
                                         std::optional<TreePlan>) {
	// Decides how many rows the answer has. If tier gold has customers 1 and 2, grouping by c.tier
	// and c.cid gives two gold rows; once c.cid serves only the aggregate in the condition, there
	// is one gold row over the customers that pass.
	ApplyConditionKeys(root, options);
	return std::nullopt;
}

std::optional<TreePlan> RunMemberCalls(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                       std::optional<TreePlan>) {
	// Needs the catalog because the tree alone does not say whether a member is stored in a bridge
	// table. An entry placed after this one may receive a plan, so it must either hand it on or
	// drop it deliberately, as the next two do.
	ApplyMemberCalls(root, catalog, options);
	return std::nullopt;
}

std::optional<TreePlan> RunIdentityKeys(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                                        std::optional<TreePlan> held) {
	// In the table's order `held` arrives empty, since the six entries before it all return
	// nothing. It is still passed on by move, so the step keeps working if an earlier entry starts
	// to leave a plan.
	return ApplyIdentityKeysKeepingPlan(root, catalog, options, std::move(held));
}

// It binds nothing: the plan held for the tree is handed on where it rewrote no filter.
std::optional<TreePlan> RunOwnFilterMembers(AstNode &root, const CatalogSnapshot &catalog,
                                            const CompileOptions &options, std::optional<TreePlan> held) {
	// True means a filter was rewritten, so the nodes `held` points at may no longer be those of
	// the tree. Returning nothing destroys that plan with the parameter and leaves row_aggregates
	// to work without one.
	if (ApplyOwnFilterMembers(root, catalog, options)) {
		return std::nullopt;
	}
	// `held` may itself be empty, for instance with identity_keys off, and then nothing is handed
	// on. Returning a by-value parameter by name moves it, so the plan is not copied.
	return held;
}

// The table itself, in the order the rewrites run: each reads the tree as the ones before it left it.
const TreeRewrite kTreeRewrites[] = {
    {VALUE_CALL_COMPARISONS,
     "A filter of an aggregate comparing a variable's member stored as a relationship to values with a value "
     "variable that nothing but such aggregates names is the relationship's call (run on the tree before "
     "anything else reads it): the comparison binds the value for the aggregate's rows as the call does, each "
     "of the variable's values a row of the aggregate's, in a join of its own; one comparing a single-valued "
     "property so reads the variable as the member wherever the aggregate names it, the comparison the test "
     "that the member has a value; so does one equating the variable with any other value of each of the "
     "aggregate's rows (w == y.sid + 1, w == v + 1 beside the aggregate's own call binding v), a chain read "
     "from its end. Off: the value variable is bound by nothing, and the compile refuses it.",
     "count(v) per y filter y.likes == v  =>  count(v) per y filter call likes(y, v)",
     RunValueCallComparisons},
    {ARM_BINDINGS,
     "A value variable that an equality binds inside an arm of `|` or under not_(...), named nowhere outside "
     "that condition, is the arm's own name for the value: it is replaced there by the value it is bound to, "
     "and the equality by the value's equality with itself (which fails where the value is missing, as the "
     "binding does). A variable named outside the condition too is left as it is. Off: the equality binds the "
     "variable for nothing outside the arm, and the compile refuses it (write the equality as a condition of "
     "its own, or compare the value itself inside).",
     "filter (q.v > 3) | ((n == count(q) per q.g) & (n > 2))  =>  "
     "filter (q.v > 3) | ((count(q) per q.g == count(q) per q.g) & (count(q) per q.g > 2))",
     RunArmBindings},
    {BOUND_AGGREGATES,
     "A value variable that a query's equality binds to an aggregate, read by the query's own conditions, "
     "items and sort keys alone, is that aggregate wherever it is read (run on the tree before anything else reads it): the "
     "query's groups, its rows and the aggregate's value are those of the aggregate written in its place. The "
     "equality is left out, or is the aggregate's presence test where it may have no value and no condition "
     "compares the variable. A total without per() keys is so in the arms of `|` and `&` as well, and a "
     "condition reading it beside a value of the rows groups the query by its items, as one reading it alone "
     "does. Off: the variable is a value the binding gives each row, and the query's shape "
     "is decided as if it read no aggregate.",
     "var c Customer; filter n == count(c.friend), n < 1; project c.tier, n  =>  filter count(c.friend) < 1; "
     "project c.tier, count(c.friend) AS n",
     RunBoundAggregates},
    {SHOWN_SORT_KEYS,
     "A top()/bottom()/limit()/order_by() whose sort keys read the variables of a per() total that nothing "
     "relates to its keys, beside items that show none of them, orders the query's rows by those values: each "
     "such sort key becomes an item named __sovra_sort_key_<i> (the host drops it) and a key of the query where "
     "it names its keys; a sort key reading variables that no item names and nothing relates to the items' is "
     "shown so too (__sovra_sort_value_<i>), and one mixing them with the items' values is refused. Runs while "
     "per_key_groups (which writes such totals apart) is on. Off: the sort keys stay as written, and "
     "per_key_groups refuses a limit that orders one group's rows beside another's.",
     "var q Q; var r R; limit top 2 by r.w desc; project q.g, count(r) per q.g  =>  project q.g, count(r) per "
     "q.g, r.w AS __sovra_sort_key_0; group q.g, r.w",
     RunShownSortKeys},
    {CONDITION_KEYS,
     "A query whose items hold aggregates per keys of their own, or without keys beside items holding none, "
     "groups its answer by those keys and the items holding no aggregate: the per() keys of an aggregate compared in a condition, and nothing else, group "
     "that aggregate alone (run on the tree before anything else reads it). The condition keeps the rows "
     "whose group of its keys passes it, and the items aggregate those rows. Off: those keys group the answer "
     "too, a row per value of them beside the items' groups.",
     "var c Customer; filter count(c.friend) per c.cid < 1; group c.tier, c.cid; project c.tier, count(c) "
     "per c.tier  =>  group c.tier; WHERE (SELECT count(...) ... per c.cid) < 1 GROUP BY c.tier",
     RunConditionKeys},
    {MEMBER_CALLS,
     "A filter comparing an optional variable's member stored in a bridge table with a variable of the member's "
     "target is the relationship's call (run on the tree before anything else binds it): the variable being "
     "optional makes its own rows optional, not the bridge's, so a row of the target no pair names is dropped "
     "as the call drops it. Off: the comparison is read as the optional variable's member, joined in its ON, "
     "and keeps every row of the target.",
     "var c Company optional; var p Person; filter c.staff == p  =>  var c Company optional; var p Person; "
     "call staff(c, p)",
     RunMemberCalls},
    {IDENTITY_KEYS,
     "The per() keys naming every identity field of a variable of its query (its one field, or each of its "
     "fields once, as its binding records them) are the variable itself (a rewrite of the tree): grouped by the "
     "fields the groups are the variable's, but nothing else the rows read of it is known to be one value per "
     "group; a total without per() of the variable or of an identity field of it, beside them, is over each "
     "group, as one of a key is. Off: the keys stay the fields, and a value of the variable beside them is no "
     "value of the groups.",
     "grouping [o.id] (o Order, identified by id)  =>  grouping [o]; grouping [o.a, o.b] (by a and b)  =>  [o]",
     RunIdentityKeys},
    {OWN_FILTER_MEMBERS,
     "An aggregate's filter reading one variable of its query and what the variable reaches through a member "
     "of many targets, a path nothing else reads, is the variable's membership in the rows of its concept that "
     "pass the filter (run on the tree, after member_calls): the targets are not the aggregate's rows, so each "
     "row counts once when some target passes. Off: the path's targets join the aggregate's rows and it counts "
     "pairs.",
     "count(o) filter o.items.sku == 'x' (items of many targets)  =>  count(o) filter o in "
     "(query o2 Order filter o2.items.sku == 'x' select o2)",
     RunOwnFilterMembers},
    {ROW_AGGREGATES,
     "Each query of rows (no aggregate or window among its items or sort keys; the root, a member of a set "
     "operation, a query embedded in another) whose conditions compare aggregates with values of each row "
     "that the groups of their per() keys (without keys, of the items) would not hold (a key that is one value "
     "of a variable holds no other value of it): "
     "each aggregate is a value of the row, decided on the tree and the bound plan before anything else reads "
     "them. One whose own variables (besides its keys) nothing else in the query reads is the embedded query "
     "over them, correlated through the query's variables it reads, and they leave the query; any other is "
     "the window of its function over the query's rows sharing its keys (sum, avg, min, max, count, without "
     "filters of its own or distinct values; else the query is refused). So too a query whose items are "
     "aggregates per the same variables (and values of them), over a path walk from or to one of them that "
     "only those aggregates read (its id and length, any value of the end it reaches), with filters reading "
     "the keys alone: each aggregate is the embedded query over the walk, so a key without walks has its "
     "total over none. And a query grouped by its aggregates' per() keys alone whose items beside them read "
     "values those groups do not hold (b.id beside count(b).per(u), u.works_with(b)): those items join the "
     "grouping, and each aggregate is over the query's rows sharing its own keys, one value per row. Off: the "
     "conditions are written on groups of the keys, which DuckDB refuses (the row's values are not grouped), "
     "the walk joins the keys' rows, and such items are not grouped (DuckDB refuses them).",
     "var o Order; var c Customer; filter o.customer == c, sum(o.amount) per c > o.amount; project o.oid  =>  "
     "... QUALIFY sum(o.amount) OVER (PARTITION BY c) > o.amount;  var c Customer; var c2 Customer; filter "
     "c.score > avg(c2.score); project c.cid  =>  WHERE c.score > (SELECT avg(c2.score) FROM customer AS c2)",
     ApplyRowAggregatesKeepingPlan},
};

} // namespace

// The table is copied into the vector once, on the first call, and that initialization is
// thread-safe in C++. The reference stays valid until the program's static objects are destroyed.
// Copying an entry copies pointers to string literals and to a function, which is how the
// functions private to this file can be called from outside it.
const std::vector<TreeRewrite> &TreeRewrites() {
	static const std::vector<TreeRewrite> rewrites(std::begin(kTreeRewrites), std::end(kTreeRewrites));
	return rewrites;
}

// Changes the tree under `root` in place. A plan it returns points at the nodes of that tree, so
// the caller must keep the tree alive and unchanged while using the plan. The rollup check stands
// outside the table, so turning passes off does not skip it.
std::optional<TreePlan> RewriteTree(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	// Not a rewrite: a rollup's values are refused as the query states them, before any rewrite moves them.
	RefuseValuesBesideRollup(root);
	// The plan of the tree as the rewrites run so far left it: each rewrite is handed the one before it left, and
	// leaves it in turn (handed on where it changed nothing, else a plan of its own or none).
	std::optional<TreePlan> plan;
	for (const TreeRewrite &rewrite : TreeRewrites()) {
		// A rewrite that is off leaves `plan` untouched, so it reaches the next one that is on.
		// With own_filter_members off, what identity_keys returned goes straight to
		// row_aggregates; this holds because a skipped step changes no node.
		if (PassEnabled(options, rewrite.name)) {
			std::optional<TreePlan> left = rewrite.run(root, catalog, options, std::move(plan));
			// Moving from an optional leaves it engaged, holding a moved-from plan. Without this
			// reset, a rewrite that returns nothing would leave that husk in `plan`, to be handed
			// to the next rewrite or returned to the caller as if it were the plan of the tree.
			plan.reset();
			if (left) {
				// With `plan` emptied above, emplace builds the new value in place and needs only
				// a move constructor from TreePlan; assigning the optional would require move
				// assignment as well.
				plan.emplace(std::move(*left));
			}
		}
	}
	// Empty is a normal result, and callers must test for it. With identity_keys and
	// row_aggregates both off it is certain, because own_filter_members only passes on what it was
	// given and the other entries return nothing.
	return plan;
}

} // namespace plan
} // namespace sovra
