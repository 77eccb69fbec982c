// The decisions on a query's aggregates once its calls, comparisons and first mentions are decided, before any of
// its sources is registered: the aggregates of its items and sort keys, the totals given rows of their own, the rows
// each aggregate takes (AggregateRows, with the member rows and what the query's rows give them), how the statement
// takes each aggregate call, and the order of the parts whose member reads land their joins. Free functions over
// the scope's context (GroupScope) and the decision so far.
#pragma once

#include "apart_aggregates.hpp"
#include "keys_own_rows.hpp"
#include "plan_passes.hpp"
#include "scope_groups.hpp"
#include "scope_mentions.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// Totals beside nothing but totals (or constants) whose filters bind a value for their own rows, into `totals`: each
// ranges over all the query's rows with its bridges', and the query answers one row.
void AddOwnValueTotals(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &root,
                       const PlannedVars &planned, std::set<const AstNode *> &totals);

// The rows of the aggregates of `root`: SourcesDecision::projected, sorted, group_values, independent,
// private_totals, filter_rows, rows and implicit_keys, and the member rows of both, over its top-level filters
// (`filters`), its scalar aggregates (`scalar`), the owners of its member reads (`owner`) and its variables at the
// filters (`at_filters`). The rows of one aggregate (Body::AGGREGATE_ROWS) decide their filter_rows alone.
void DecideRowsOfAggregates(const GroupScope &groups, const AstNode &root, const std::vector<const AstNode *> &filters,
                            const std::set<const AstNode *> &scalar, const plan::ReadOwner &owner,
                            const PlannedVars &at_filters, plan::ScopeDecision &decided);
// AggregateRows::member_rows of `rows` (one of decided's, of the query `root`), once their aggregate rows, the
// private totals and the grouping are decided.
void DecideMemberRows(const GroupScope &groups, const AstNode &root, const plan::ScopeDecision &decided,
                      plan::AggregateRows &rows);
// AggregateRows::own_rows_reads of `rows` (one of decided's), once its member_rows and the walks' steps are
// decided, over the query's variables as planned (`vars`).
void DecideOwnRowsReads(const GroupScope &groups, const plan::ScopeDecision &decided, const PlannedVars &vars,
                        plan::AggregateRows &rows);
// Those of filter_rows, and of rows for a query's compile.
void DecideOwnRowsReads(const GroupScope &groups, const PlannedVars &vars, plan::ScopeDecision &decided);

// How the statement takes the aggregate call, as CompileAggregate's roads go, over the decisions so far.
WritingDecision DecideWriting(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate);
// SourcesDecision::writings of every aggregate call the compile of `root` writes.
void DecideWritings(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided);
// The writings of the aggregate calls under `root`, one line each in the order of the tree.
std::string PrintWritings(const AstNode &root, const std::map<const AstNode *, WritingDecision> &writings);

// Body::AGGREGATE_ROWS: the parts of its `aggregate` in the order WriteAggregate writes them over its rows (the
// calls binding its own values, SourcesDecision::own_value_joins, its other conditions, its arguments).
std::vector<const AstNode *> OwnRowsParts(const AstNode &aggregate, const plan::ScopeDecision &decided);
// The variables of the compile that `written` reads where it writes them (`own`: registered by then; `vars` as
// planned), added to `out`: the variables, the owners of the columns, a bridge's two ends and a call's two ends, not
// those of the queries it embeds; of a negation or an arm, every one it names; of an aggregate over rows of its own,
// the query's rows it reads (own_rows_reads), and of one over a value its own filters bind, none.
void ReadsOf(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &written,
             const std::function<bool(const std::string &)> &own, const PlannedVars &vars, std::set<std::string> &out);
// SourcesDecision::item_reads, once the aggregates' rows and the parts' first mentions are decided.
void PlanItemReads(const GroupScope &groups, const AstNode &root, const PlannedVars &vars, plan::ScopeDecision &decided);
// SourcesDecision::late_mentions: what the parts written last (those holding an isolated scalar aggregate) mention
// first, once the other parts' first mentions and the aggregates' rows are decided. Only a query's compile has them.
void PlanLateMentions(const GroupScope &groups, const AstNode &root, const PlannedVars &vars,
                      plan::ScopeDecision &decided);
// Those two, one line per item ("item ... reads ...", in the order of the items) and per late part.
std::string PrintMentionsAndReads(const AstNode &root, const plan::ScopeDecision &decided);

// The parts of a query in the order its writing reads its walks (what the `bindings` write, the grouping keys, the
// filters, the items and the sort keys; those holding an isolated scalar aggregate last, from `late_from`), and
// from `totals_from` those written once the private totals are decided.
struct PathStepParts {
	std::vector<const AstNode *> parts;
	size_t totals_from = 0;
	size_t late_from = 0;
};
PathStepParts PathStepPartsOf(const GroupScope &groups, const AstNode &root,
                              const std::vector<plan::PrimitiveBinding> &bindings, const plan::ScopeDecision &decided);
// SourcesDecision::reading_totals: the aggregates the parts from `totals_from` hold that the compile writes.
void DecideReadingTotals(const PathStepParts &parts, plan::ScopeDecision &decided);
// The variables whose rows are put off to a scope of their own or an optional join apart (the scopes' deferred
// ones, and those the rows of another aggregate of the query take apart).
std::set<std::string> DeferredVariables(const GroupScope &groups, const plan::ScopeDecision &decided);
// What apart_aggregates reads of the compile for `calls` (plan::ApartQuery), and what the keys of rows of their own
// read of it (plan::KeysOwnQuery).
plan::ApartQuery ApartQueryOf(const GroupScope &groups, const plan::ScopeDecision &decided,
                              const std::vector<const AstNode *> &calls);
plan::KeysOwnQuery KeysOwnQueryOf(const GroupScope &groups, const plan::ScopeDecision &decided);
// SourcesDecision::apart_query, apart_aggregates and keys_own_rows of the aggregates `root` holds that the compile
// writes, once the reading totals are decided.
void DecideApartAggregates(const GroupScope &groups, const AstNode &root, plan::ScopeDecision &decided);
// The reading totals in the order of the tree, then the apart query, the aggregates apart and their keys' own rows.
std::string PrintApartDecisions(const AstNode &root, const plan::ScopeDecision &decided);

// The values the bindings give value variables (equalities), and the parts the bindings write (BindPrimitives):
// an equality's value, an indexed member's conjunct, each once.
std::vector<const AstNode *> BindingValues(const plan::ScopeDecision &decided);
std::vector<const AstNode *> BindingWrites(const plan::ScopeDecision &decided);

// The parts of a query whose member reads land their joins, in the order the statement writes them (the first read
// of a join of the query's rows writes it): what the bindings write and the grouping keys, the top-level filters,
// then the items (those reading a scalar aggregate last) and every other part.
struct MemberJoinParts {
	std::vector<const AstNode *> first;
	std::vector<const AstNode *> filters;
	std::vector<const AstNode *> values;
};
MemberJoinParts MemberJoinPartsOf(const AstNode &root, const plan::ScopeDecision &decided);
std::string PrintMemberJoinParts(const MemberJoinParts &parts);

// SourcesDecision::member_joins (with row_members, member_scopes, own_member_conjuncts and row_member_parts): where
// the join of each read of a multi-valued member in `parts` lands, walked in the order the compile writes them
// (`top_filters`: the query's top-level filters; `append`: after the parts walked before), the owners of the reads
// being `planned` (the variables as planned, those of the enclosing queries) or a concept variable the parts name,
// `local_writes` the writes of the negations and arms (Shared::local_writes). `in_place`: a part walked where it
// stands, not at its aggregate's copy. Then the values bound variables read, written again where they are read.
void DecideMemberJoins(const GroupScope &groups, const std::map<const AstNode *, plan::LocalWrite> &local_writes,
                       const plan::MemberOwnerOf &planned, const std::vector<const AstNode *> &parts, bool top_filters,
                       const PlannedVars &vars, bool append, const AstNode *in_place, plan::ScopeDecision &decided);
// The member landings decided, one line per scope and per read in the order of the tree (PrintMemberJoinsOf).
std::string PrintMemberLandings(const AstNode &root, const plan::ScopeDecision &decided);
// Whether a compile of its own registers the variables of the negation or arm at `node` (not the one this compile
// writes); the relationship a node's value test reads (null: none); the existence test a top-level conjunct is
// written as (null: none).
bool LocalScopeAt(const plan::ScopeDecision &decided, const AstNode &node);
const RelationshipInfo *ValueTestOf(const plan::ScopeDecision &decided, const AstNode &node);
const plan::ExistenceTest *ExistenceTestOf(const plan::ScopeDecision &decided, const AstNode &conjunct);
// Body::AGGREGATE_ROWS: whether `aggregate` is another total of a condition on the query's groups than the one these
// rows are for (nor a copy of it).
bool OtherTotalOfGroupConditions(const GroupScope &groups, const plan::ScopeDecision &decided, const AstNode &aggregate);

// The decisions DecideRowsOfAggregates, DecideOwnRowsReads and DecideWritings take over `root`: one line per
// aggregate of the items, of the sort keys, independent of the rows and given totals of its own, per implicit key,
// then the filters' aggregate rows, the rows once the totals are decided, and the writings, each in tree order.
std::string PrintAggregateDecisions(const AstNode &root, const plan::ScopeDecision &decided);

} // namespace compile
} // namespace sovra
