// What the plan decides for one query compile before any of its sources is registered: the record each
// compile fills in its DecideBeforeSources and that registration and the writing read.
#pragma once

#include "aggregate_roads.hpp"
#include "keys_own_rows.hpp"
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "call_decision.hpp"
#include "condition_clause.hpp"
#include "expression_meanings.hpp"
#include "member_reads.hpp"
#include "compile_vars.hpp"
#include "plan_passes.hpp"
#include "late_road.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// A condition binding a variable to a column of a path walk's rows: "<other>'s key = <traversal>.<column>".
struct TraversalBind {
	std::string traversal;  // alias of the walk's variable
	std::string other;      // alias of the variable bound to one of its columns
	std::string column;     // start_node, end_node, node_id (a path traversal's), dst (a regular path query's)
};

// Where the member reads of a query's aggregates join its rows, as the decisions on its aggregates' rows read
// them (DecideReadOwners): each holds what it reads, so it outlives the decision that made it.
struct ReadOwners {
	// A variable by alias: the query's at its filters, else an enclosing query's concept variable (never optional
	// in these rows).
	plan::MemberOwnerOf members;
	// The variable of a read: the plan's, of the query and of those around it, less those these rows leave out
	// (ScopeContext::Deferred); an alias the plan binds nowhere as `members` finds it.
	plan::ReadOwner reads;
};

// What the plan decides for the query before any of its sources is registered, which registration and the
// writing read and never decide again (DecideBeforeSources).
struct SourcesDecision {
	// The binder's local scopes of the query root (TakeLocalScopes): its existence tests and the
	// memberships its negations hold. An existence test's or a local scope's compiler reads those of
	// the query it writes a part of.
	const plan::LocalScopes *scopes = nullptr;
	// The compiler of one of those scopes (an existence test, a negation or an arm): the count or the
	// node it writes. Its own variables are registered here, the scopes' deferred ones among them, and
	// the node it writes is no scope within it. Null: the query's own compile.
	const AstNode *own_scope = nullptr;
	// The disjunctions written as a value's default (COALESCE), and the chains of arms (coalesce of the arms),
	// whose value reads an optional variable of this compile reached by a path or made optional for a chain's
	// arms (plan::Variable::for_arms): a condition holding one filters the rows (WHERE), never the ON of that
	// variable's join, where it would keep every row whatever the value. A variable the user wrote optional is
	// neither: the conditions reading it narrow its join alone.
	std::set<const AstNode *> defaults_over_optional;
	// The presence tests this compile writes below its top-level conditions whose operand is a bridge or
	// reverse-key member of a concept variable (its join kept, or removed and its key read where it stands):
	// each an EXISTS over the member's own rows (MemberPresence), never a join of them; and the comparisons
	// "m == null" and "m != null" of such a member wherever they stand, the negation of that EXISTS and the
	// EXISTS itself.
	std::set<const AstNode *> member_presence;
	// The paths and members of a rollup's aggregates joined keeping the rows reaching nothing (rollup_paths).
	std::set<std::string> kept_paths; std::set<std::pair<std::string, std::string>> kept_members;
	// Scalar aggregates (isolate_scalar_aggregates, plan::DecideScalarIsolation): the parts holding one are
	// written last, once the query's rows are known (WriteLateItems).
	plan::ScalarIsolation scalar_isolation;
	// The variables the grouping keys group by themselves (plan::DecideGroupedVariables): read by
	// eager_aggregation's planning and by the dependent keys the statement's GROUP BY takes.
	std::set<std::string> grouped_variables;
	// The binder's plan::ProjectedAggregates of the query root: an aggregate among them whose argument
	// reads multi-valued members that nothing else in the query reads gets rows of its own per group.
	std::set<const AstNode *> projected;
	// plan::SortKeyAggregates of the query root: values of the groups as the projected ones are, which take
	// the same rows.
	std::set<const AstNode *> sorted;
	// The two together: the aggregates that are values of the query's groups (QueryCompiler::GroupValue).
	std::set<const AstNode *> group_values;
	// private_totals (plan::DecidePrivateTotals): the totals over rows of their own.
	std::set<const AstNode *> private_totals;
	// own_member_rows and the aggregates' own keys (plan::DecideAggregateRows): for the aggregates among
	// the filters, written before the totals are decided (`filter_rows`), and for every aggregate once
	// they are (`rows`).
	plan::AggregateRows filter_rows, rows;
	// The aggregates held by the parts written once the totals are decided (the projections, the sort keys
	// and the parts written last, PlanPathSteps): they read `rows`, every other `filter_rows`.
	std::set<const AstNode *> reading_totals;
	// independent_scalar_aggregates (plan::DecideIndependentAggregates): the projection items whose total
	// over an embedded query is one value for the query, never a grouping key, or the query refused.
	plan::IndependentAggregates independent;
	// eager_aggregation's decision, when it applies (its aggregates not written yet).
	std::optional<plan::EagerGroups> eager;
	// The enclosing variables an embedded query's aggregates read through rows of its own, in the order
	// they are registered (ReadEnclosingThroughOwnRows).
	std::vector<std::string> own_rows;
	// What registering the top-level filters takes (DecideFilters), which BindPrimitives and CompileFilters
	// write as given: the filters node planned (null: none), the value variables' bindings in the order
	// they are written, and presence_tests over the filters the bindings and graph calls leave.
	const AstNode *planned_filters = nullptr;
	std::vector<plan::PrimitiveBinding> bindings;
	plan::PresenceTests presence;
	// The variables the filters name besides the sources (PlannedVars::named), which BindPrimitives
	// registers first.
	std::vector<const AstNode *> named_variables;
	// The concept variables the projections name that neither a source, the filters nor an enclosing query
	// or local scope gives ("[7,k,,[6,count,,[0,x,Nation]]]"), first named first. The query's rows range
	// over them as over its sources: the decisions on its rows are taken with them (eager_aggregation
	// declines), and CompileSelect registers them once the filters are written, before any projection.
	std::vector<const AstNode *> projected_variables;
	// Of the outermost query or a member of a set operation at the top (whose columns are the result's), the
	// name of each unnamed projection item the query's tree names (plan::TreeItemName, the variables as
	// planned): the item's column takes it whichever rows its aggregates are written over, the statement
	// saying it (AS) only where the item's text would name the column otherwise.
	std::map<const AstNode *, std::string> item_names;
	// What the writers would register at its first mention, planned with the part that mentions it first
	// (MentionsOf): a variable node ([0,x,Nation], [0,v,Primitive]) nothing registered before that part gives,
	// or a column of a table read by name ([1,a,cte], [1,a,main.t]), whose owner is registered as a table
	// variable. The tables the bindings' values read, registered before the bindings are written; what the
	// grouping keys name, registered before the keys are written; per top-level filter and projection item
	// the query writes as it reaches it (not those written last, ScalarIsolation::holders) and for its sort
	// keys, what it names first, registered just before it is written. An existence test's own query
	// (PlanExistenceTest) plans its counted value, its bindings' values and its filters the same way; the
	// compiler of a negation or an arm (PlanLocalMentions), each part it writes inside; the compiler of an
	// aggregate's own rows (PerKeyAggregate), its filters and arguments, then each of its keys.
	std::vector<const AstNode *> binding_mentions;
	std::vector<const AstNode *> grouping_mentions;
	std::map<const AstNode *, std::vector<const AstNode *>> part_mentions;
	// The parts written last (ScalarIsolation::holders: filters, projection items, the sort keys' options)
	// in the order the late phase writes them, each with what it mentions first (none: nothing), the
	// filters and arguments of the aggregates it writes into the query's rows included (not those of an
	// aggregate over rows of its own: own_member_rows, a value its own filters bind). All are registered
	// when the phase begins, before the rows its scalar aggregates total are taken: those are the rows
	// the query ends with.
	std::vector<std::pair<const AstNode *, std::vector<const AstNode *>>> late_mentions;
	// Per scalar aggregate over rows of its own (WritesScalarRows), in the order the late phase writes them,
	// what its filters and then its argument mention first (PlanScalarRows): registered into those rows
	// alone, just before it is written.
	std::vector<std::pair<const AstNode *, std::vector<const AstNode *>>> scalar_rows;
	// Per aggregate of scalar_rows, the bridges whose columns it reads: the query's, else its rows' alone (AddBridge).
	std::map<const AstNode *, std::vector<plan::Bridge>> scalar_row_bridges;
	// Per projection item the query writes as it reaches it (not those written last), the variables of this
	// compile its value reads (ReadsOf), as registered when it is written: an item holding neither an
	// aggregate nor a window whose reads are all grouped_variables is one value per group, a key the
	// statement's GROUP BY takes beside the grouping keys.
	std::map<const AstNode *, std::set<std::string>> item_reads;
	// equality_joins over the top-level filters (plan::DecideEqualityJoins), the variables as registered
	// once the filters are written (FiltersVariables): each is written as its join (WriteEqualityJoin).
	std::map<const AstNode *, plan::EqualityJoin> equality_joins;
	// contradictions over the outermost query's top-level filters (plan::DecideContradiction), a column
	// single-valued by those variables too.
	bool contradiction = false;
	// Whether the query writes grouping keys of its own (a key that is no constant), before any part
	// holding an aggregate: a projected aggregate over members of its own reads each group's rows.
	bool grouped_by_keys = false;
	// Of a query whose grouping has no key of its own, the items that group its rows as the statement's
	// GROUP BY takes them (the projections holding no aggregate, no window and no constant), when it
	// writes an aggregate of Shared::optional_apart, or a condition without per() keys on an aggregate
	// over members of its own (AggregateRows::grouped_conditions): that aggregate's rows are each group's,
	// correlated on these (QueryCompiler::DecideOptionalRowsApart, DecideAggregates). Empty otherwise.
	std::vector<const AstNode *> implicit_keys;
	// Whether the query holds totals only (plan::TotalsBesideTotals) and one of them is of
	// Shared::optional_apart: those are written over all the query's rows with their own variables.
	bool totals_apart = false;
	// Per variable whose key the planning asked is the identity text of its key fields (PlannedSources,
	// eager_aggregation), the answer, which its registration takes as given (the data is asked once per
	// variable).
	std::map<std::string, bool> computed_keys;
	// The top-level filters BindPrimitives writes whole (plan::FiltersTakenByBindings): graph calls and
	// the bindings' conjuncts, which no other part writes or reads as a condition.
	std::set<const AstNode *> consumed;
	// The outermost query's top-level filters a graph call's node set holds (eliminate_graph_key_joins,
	// KeyJoinRemoval::held_filters) -> the variable the call's column stands for: written on that
	// variable's rows inside the set (CompileHeldFilter), not as conditions of the query.
	std::map<const AstNode *, std::string> held_filters;
	// The relationship and weighted calls among the conditions the query writes as its own (DecideCalls),
	// and every other call it writes, a test of the pair (DecideOtherCalls).
	std::map<const AstNode *, CallDecision> calls;
	// Of those calls, each whose stored pair is required between two of this compile's own variables, one of
	// them or both optional (the roads OPTIONAL_TARGET, OPTIONAL_SOURCE and OPTIONAL_ENDS, and a weighted
	// call's BRIDGE between such ends): where its bridge is joined and what each end's key is joined to
	// (DecidePairBridges, once the registration order is planned).
	std::map<const AstNode *, PairBridge> pair_bridges;
	// Where the join of each read of a bridge, value-bridge or reverse-key member this compiler writes lands
	// (DecideMemberJoins), by the read (the column node, and where the writing writes it again, that place);
	// the local scopes they land in, in the order the writing opens them; and the conjuncts of a scoped
	// conjunction that join a member of their own, which share one local scope (ScopedConjuncts). MemberValue
	// and JoinsLocalMember read it and decide none of it again. `row_members`: the joins of the query's rows
	// as planned so far, each written by its first read.
	std::map<MemberReadAt, MemberLanding> member_joins;
	std::set<plan::MemberJoin> row_members;
	std::vector<const AstNode *> member_scopes;
	std::set<const AstNode *> own_member_conjuncts;
	// The part whose writing joins each member of the query's rows (of `parts` DecideMemberJoins is given:
	// a binding's value, the grouping keys, a filter, an item, an aggregate over rows of its own...), and
	// per part, how many of the compile's variables are registered once what it mentions first is, before it
	// is written (planned with the registration order). A variable is registered before a member is joined
	// where its rank is below that count at the member's part (member_places).
	std::map<plan::MemberJoin, const AstNode *> row_member_parts;
	std::map<const AstNode *, size_t> registered_before;
	// The required joins of members of the query's rows that a condition written into an optional
	// variable's join (ON) reads ("c.staff == p", p optional), each -> the first such variable registered
	// before the member is joined: the member's join comes just before that variable's, whose ON reads it,
	// and its own conditions filter the rows (WHERE) wherever it stands (DecideMemberPlaces). A member joined
	// before every such variable is registered stands where it is joined.
	std::map<plan::MemberJoin, std::string> member_places;
	// The joins of optional variables' members (LEFT JOINed beside their variable) that a condition written
	// into an optional variable's join (ON) reads: each is written inside its variable's join, "LEFT JOIN
	// ("T" AS "c" LEFT JOIN <member> ON <member join>) ON <c's conditions>", so every ON reads only aliases
	// joined before it (DecideMemberPlaces).
	std::set<plan::MemberJoin> nested_members;
	// The keys each window this compile writes partitions by, of those its per() gives, by the window
	// (DecideWindowPartitions): inside a sub-query, a key reading only variables of enclosing queries is
	// left out.
	std::map<const AstNode *, std::vector<const AstNode *>> window_partitions;
	// The rows of an aggregate of its own per key (PerKeyAggregate): the parts they write before the
	// aggregate itself that write it too -> where their reads land again (MemberReadAt::rewrite). The
	// top-level filter holding it, written for what it joins and binds (its text is dropped), under itself;
	// the value of a binding equating a variable with it, and the binding's equality, under that equality.
	// The aggregate's own writing then reads the joins they wrote (DecideAggregateCopies).
	std::map<const AstNode *, const AstNode *> aggregate_copies;
	// The equalities of indexed members among those same conditions ("price(s, d, x)"), by member (the
	// column read with its index trees) -> the variables the equality binds, each once, in its index places
	// and then its other side (DecideCalls); each other place is compared with.
	// Every other indexed member the compile writes, by member -> the variables its index places bind
	// (DecideIndexPlaces), and those members in the order it writes them.
	std::map<const AstNode *, std::set<const AstNode *>> index_binds;
	std::vector<const AstNode *> index_places;
	// What each value variable the compile binds is bound to, by its name (DecideBoundValues, from the
	// bindings, the calls and the index places as decided): what its reads print.
	std::map<std::string, plan::BoundValue> bound_values;
	// Per top-level filter and per binding whose value is no constant or variable (its presence test), the
	// clause its condition is written in, from what the tree reads after the rows (GroupedReadsOf):
	// QUALIFY for a window, else HAVING for an aggregate, else JOINS for a filter the calls' and the
	// comparisons' decisions write as a join, else WHERE (DecideConditionClauses, and DecideClause for the
	// parts a negation's or an arm's compile writes inside). A call binding variables (DecideCallClause):
	// WHERE, or JOINS for a weighted call written as its bridge's join alone.
	std::map<const AstNode *, ConditionClause> clauses;
	// The projection items that read what a condition on the groups reads (GroupedReadsOf, DecideGroupedItems):
	// values of the groups or ranked rows; every other item is one of the rows, a key GROUP BY may take.
	std::set<const AstNode *> grouped_items;
	// The keys the statement's GROUP BY takes from the tree, decided once grouped_items and item_reads are
	// (DecideGroupKeys): the grouping's own keys (bare literals aside), in their order; then the projection
	// items one value per group, in theirs: an item of the rows (no grouped item, no independent total, no
	// constant, not written last) all whose reads are grouped variables; then the stored members of grouped
	// variables the sort keys (unless written last) and the conditions on the groups read, as they are
	// written (values, none under rollup). Of the items and values, those the GROUP BY takes (joining): each
	// but one reading the value a key, or one taken before it, reads (plan::DependentGroupKeys over
	// PlannedGroupRead). Then the stored members of grouped variables the windows over the groups read
	// (DecideWindowValues), in the order they are read, and those the GROUP BY takes (windows_joining: each
	// but one reading the value a key, an item or value taken, or a member before it reads; none where the
	// query, without keys, is grouped by its items). Then the keys the aggregates written as sub-queries of
	// their own (PerKeyAggregate) are correlated on, outside the conditions on each row, in the order the
	// compile writes those aggregates (DecideCorrelatedKeys): each group reads them, so the GROUP BY takes
	// each but one the same as what it takes before it (correlated_joining).
	struct GroupKeys {
		std::vector<const AstNode *> keys;
		std::vector<const AstNode *> items;
		std::vector<const AstNode *> values;
		std::set<const AstNode *> joining;
		std::vector<const AstNode *> windows;
		std::set<const AstNode *> windows_joining;
		std::vector<const AstNode *> correlated;
		std::set<const AstNode *> correlated_joining;
		std::map<const AstNode *, const AstNode *> correlated_by;  // each of those -> the first aggregate on it
	};
	GroupKeys group_keys;
	// The aggregates this compile writes whose argument reads an aggregate over the rows or the groups or a
	// grouping test, each refused where it is written (DecideNestedAggregates).
	std::set<const AstNode *> nested_aggregates;
	// The types of the identity fields its lookups of composite keys compare ((table, column) -> the
	// database's type name, "" when unknown; ReadIdentityTypes).
	std::map<std::pair<std::string, std::string>, std::string> identity_types;
	// What the disjunctions and member comparisons of the query root mean (DecideExpressions); the
	// compilers that write parts of it read the same record.
	std::shared_ptr<const ExpressionMeanings> expressions;
	// The form of each comparison and membership test this compile writes (not those of its embedded
	// queries), its top-level conditions as such (DecideComparisons).
	std::map<const AstNode *, ComparisonForm> comparisons;
	// What RegisterSources binds of its variables to the walks among them (PlannedTraversalBinds): a path
	// traversal's start and end nodes to the variables its options name, a regular path query's end to the
	// variable it names, a variable over a path traversal's nodes to their ids; those whose two variables
	// it registers, in the order it writes them.
	std::vector<TraversalBind> traversal_binds;
	// The step each path walk of this compile is read at (p.nodes(i), [1,node_id,<walk>,[5,,<i>]]), decided
	// over the parts the compile writes in the order it writes them (DecidePathSteps): a walk's rows are one
	// node position each, so its readings share one step, and the writing of the first of them fixes the
	// walk's rows to that step, once (a grouping key written again as the key of an aggregate's own rows
	// finds it written); a late walk's rows are fixed by the late phase instead, before the rows its
	// scalar aggregates total are taken. Every reading of the walk the compile writes is among `readings`.
	struct PathStep {
		int64_t step = 0;
		const AstNode *first = nullptr;
		std::set<const AstNode *> readings;
		// The first reading is a part's written once the query's rows are known (ScalarIsolation::
		// holders): the step is the rows' the query ends with, which its scalar aggregates total, and its
		// condition is written before those rows are taken.
		bool late = false;
	};
	std::map<std::string, PathStep> path_steps;
	// The optional concept variables of this compile whose identity is text computed from several key
	// fields of one table (no union of tables, no derived rows, no view): on the NULL row of an unmatched
	// LEFT JOIN that text reads '', so the variable's value reads NULL when the first key field does
	// (DecideAbsentKeys): alias -> that field.
	std::map<std::string, std::string> absent_keys;
	// How count(<variable>) counts a concept variable of this compile (DecideAbsentKeys): alias -> "" for its
	// rows (count(*): derived rows identified by "id" have no identity of their own), else the first of
	// several key fields, which every stored entity has and the NULL row of an unmatched optional variable
	// has not (a count without distinct need not build the identity's text for every row). A variable
	// not here is counted by its value.
	std::map<std::string, std::string> counted_by;
	// What each count(<variable>) in this compile's tree counts (DecideAbsentKeys, from counted_by of the
	// compile that registers the variable, this one or an enclosing one): its rows (count(*)), the key field
	// `field` of the variable, or (neither) the variable's value; a count of distinct identities counts
	// them by their value unless its variable is counted by its rows.
	struct CountedArgument {
		bool rows = false;
		std::string field;
	};
	std::map<const AstNode *, CountedArgument> counted_arguments;
	// The variables of this compile in the order they are registered (PlanRegistrationOrder): the enclosing
	// variables read through rows of its own, its sources as joined, the variables its filters name
	// besides them, the value variables its graph calls and bindings register, then what each part
	// mentions first, in the order the parts are written; an existence test's own query, a negation's or an
	// arm's compile and the rows of an aggregate plan theirs the same way (PlanExistenceOrder,
	// PlanLocalOrder, PlanAggregateRowsOrder). Where a condition or a bridge goes (an optional variable's ON,
	// a nested join) is read from these ranks (RankOf); each registration is checked to take its rank
	// (CheckPlannedRank). `registration_planned` false: a compile that plans none.
	std::vector<std::string> registration;
	bool registration_planned = false;
	// Per top-level filter this compile writes as a condition (PlanConditionJoins, with the registration
	// order): the optional variable whose join (ON) it is written into, the latest of those it reads and
	// registered after every other; none: WHERE (it reads grouped rows, tests an optional variable's
	// presence, holds a default over an optional traversal, or reads a variable registered later).
	std::map<const AstNode *, std::optional<std::string>> condition_joins;
	// The top-level filters that read nothing but the value of one call marked optional
	// ("[2,=,optional call,...]") and hold only where it has one: written in the ON of that call's own join,
	// so they narrow the values it joins and keep the rows where none is left (PlanConditionJoins).
	std::map<const AstNode *, plan::MemberJoin> own_join_conditions;
	// Body::AGGREGATE_ROWS over an aggregate whose filters bind a value for its own rows
	// (DecideOwnValueCalls): those calls, and the writing of the aggregate that joins their bridges.
	std::optional<OwnValueJoins> own_value_joins;
	// Per aggregate the query writes whose filters bind a value for rows of its own, those calls
	// (OwnValueCalls over the variables as planned, DecideValueCalls): each is written over rows of its own
	// (OwnValueAggregate). Null in the other compiles, which read the variables as registered: in the rows
	// of an aggregate over such a value, another aggregate over the same value binds it or compares with it
	// as the writing reaches it before or after the rows' own aggregate joined the calls.
	std::optional<std::map<const AstNode *, std::vector<const AstNode *>>> value_calls;
	// Per aggregate call the query's compile writes, whether it is written apart and how (the pass
	// apart_aggregates, plan::DecideApartAggregates), decided before the walks' steps (PlanPathSteps): their
	// readings, the member joins' landing and the writing read it. Null in the other compiles, which take the
	// pass over each as they reach it.
	std::optional<plan::ApartAggregates> apart_aggregates;
	// The late phase of the query (its parts reading a scalar aggregate), decided once its registration is
	// planned (DecideLateRoad): whether the plan refuses it, the totals over the query's rows and which of
	// them each late part reads. Unset: a compile that writes no late phase.
	std::optional<LateRoad> late_road;
	// The outermost nodes under the part this compile writes (the query, an existence test's count, a negation or
	// an arm, an aggregate's own rows) that compiles of their own write (plan::WrittenApart), decided as soon as
	// the local scopes are taken: the walks over that part stop at them (WrittenByAnother), apart_aggregates'
	// among them. Once the negations' and arms' writing is decided (DecideLocalWrites), the same inside the
	// conditions this compile writes beside their existence tests join them: the walks over those stop there.
	std::set<const AstNode *> written_apart;
	// What apart_aggregates read of this compile for those aggregates (QueryCompiler::ApartQueryOf), taken just
	// before it decided. Null where apart_aggregates is.
	std::optional<plan::ApartQuery> apart_query;
	// Per aggregate of those whose rows are its keys' own sources, those sources (the pass keys_own_rows,
	// plan::DecideKeysOwnRows), decided with apart_aggregates: the writing of its rows reads it. Null where that
	// is.
	std::optional<plan::KeysOwnRows> keys_own_rows;
	// Per aggregate call of those, how the statement takes it (DecideWriting), decided after apart_aggregates;
	// null in the other compiles, which decide each as they reach it.
	std::optional<std::map<const AstNode *, WritingDecision>> writings;
	// The same per condition this compile writes that no filter node holds, by what it is for (planned by
	// PlanConditionJoins with the others; in a negation's or an arm's compile by PlanLocalConditions): a
	// binding's test that the other side has a value, a weighted call's or an indexed member's own
	// condition, the key equality of an enclosing variable's own rows, a counted value's presence, a
	// conjunct written inside a negation or an arm, the difference of a "not (l == r)"; and the conjuncts
	// of an aggregate's filters that join an optional variable of its own (PlanAggregateFilterJoins).
	std::map<plan::WrittenCondition, std::optional<std::string>> written_joins;
	// Whether this compile planned them (PlanConditionJoins, PlanLocalConditions): a condition written by a
	// compile that did not is an internal error.
	bool written_planned = false;
	// Where the member reads of its aggregates join its rows, decided last at its filters (DecideAtFilters).
	std::optional<ReadOwners> read_owners;
};

} // namespace compile
} // namespace sovra
