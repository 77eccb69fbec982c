// The scopes a query's filters open for variables of their own, decided by the binder from the tree
// alone before any SQL is written:
//
//   - a count compared with zero among the top-level filters binds the variables only the count
//     mentions, in a correlated existence test ("count(o for o in orders if o.customer == c) == 0");
//   - a negation or an arm of a disjunction binds the variables whose every mention it holds ("likes no
//     product", "an employer in Oslo, or older"), the innermost one that holds them all; what an aggregate
//     it holds mentions is the aggregate's own rows, none of its variables.
//
// The generator reads these and writes each scope as an EXISTS over its variables; it decides none of
// them. DuckDB-free; the scopes hold pointers into the tree they were bound from.
#pragma once

#include "ast.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace sovra {

class CatalogSnapshot;  // catalog.hpp

namespace plan {

// The kind of a negation or arm that binds variables of its own. NON_STRICT_NOT is the language's
// "not (l == r)": "l != r, or l is missing", [4,|,,[2,!=,,l r][6,NOT,,[8,,,l]]].
enum class LocalKind { NOT, NON_STRICT_NOT, ARM };

// How a query groups its rows (bound_plan.hpp).
enum class GroupingKind;

struct LocalVariables {
	LocalKind kind = LocalKind::NOT;
	std::vector<const AstNode *> sources;  // their source nodes, in the order of the sources
};

// How one of those scopes is written, decided by the compile of its query before any variable of the
// scope is registered, from the variables the enclosing query and the scopes around it bind
// (compile::DecideLocalWrites, scope_writes.hpp). The writer reads it and decides none of it again.
struct LocalWrite {
	// A NON_STRICT_NOT "not (l == r)": the path variables of the scope that only r reads (with the ones
	// their paths start from), left-joined so that an r whose path reaches nothing is a missing r; and
	// whether r always has a value (a required entity, a literal), which makes the test the plain
	// equality.
	std::set<std::string> left_joined;
	bool right_present = false;
	// r is the null constant: "not (l == null)" holds where l has a value, for some binding of the scope.
	bool right_null = false;
	// A NOT or an ARM: its conjuncts written inside the existence test, the calls that bind value or index
	// variables of its own first (`binding_calls`, its indexed members' equalities among them written as
	// such), then those that read a variable of the scope; and those that read none, which stand beside
	// the test in the enclosing query's three-valued logic. `binds`: those value and index variables.
	std::vector<const AstNode *> inside;
	std::vector<const AstNode *> beside;
	std::vector<const AstNode *> binding_calls;
	std::set<const AstNode *> indexed_members;
	std::set<std::string> binds;
};

// A count compared with zero among the top-level filters, written as a correlated EXISTS (NOT EXISTS for
// "== 0") over the variables only the count mentions.
struct ExistenceTest {
	const AstNode *count = nullptr;  // the [6,count,...] compared
	bool negated = false;            // "== 0": no such row
	// The aliases only the count mentions, in the order of their names, and the query's sources of those
	// it lists, in the same order (an alias no source gives is bound where the count names it).
	std::vector<std::string> aliases;
	std::vector<const AstNode *> sources;
};

struct LocalScopes {
	// Counts compared with zero among the top-level filters, by conjunct.
	std::map<const AstNode *, ExistenceTest> exists;
	// Negations and disjunction arms that bind variables of their own -> those variables.
	std::map<const AstNode *, LocalVariables> locals;
	// The nodes of `locals`, innermost first (an enclosing one after every one it holds), in the reverse of
	// the filters' order.
	std::vector<const AstNode *> local_order;
	// Every alias bound in one of these scopes -> its source node (null: the query has no source of that
	// name, so the scope reads it from an enclosing query).
	std::map<std::string, const AstNode *> deferred;
	// The memberships in a query (x.isin(<query>), [2,in,,x [9,...]]) that a negation holds through
	// conjunctions, disjunctions and negations, whichever scope writes them: the query's missing values are
	// left out of them. NOT(x IN (SELECT ... NULL ...)) holds for no row, where "x is not one of these
	// values" means what not_in(<query>) gives; a positive membership keeps SQL's IN, whose rows are the same.
	std::set<const AstNode *> negated_memberships;
};

// The local scopes of a query root ([9,...]). With the catalog, items naming every identity field of a
// variable stand for the variable where a count compared with zero asks whether each row is a group of its own.
LocalScopes BindLocalScopes(const AstNode &query, const CatalogSnapshot *catalog);

// [2,==|!=,,[6,count,...][5,,0]]: the count, with `negated` set for "== 0"; null for any other node.
const AstNode *ExistsCount(const AstNode &node, bool *negated);
// A count without per() keys that the query compares with zero by ==/!= as a condition of its own (the
// comparison's "count" mark, apart from an existence test): over the groups of the query's items, or over all
// its rows, as any other comparison of such a count is; an existence test of each row only where each row is a
// group of its own (ComparedCountTestsRows).
const AstNode *ComparedCount(const AstNode &node, bool *negated);
bool ComparedCountTestsRows(const AstNode &query, const std::vector<std::string> &inner,
                            const CatalogSnapshot *catalog);
// Whether a count's per() keys, if any, are all variables as a whole (per(c), not per(c.tier)): a group of
// such keys is one value of each, and a count compared with zero per them may test each row's own rows.
bool CountsPerWholeVariables(const AstNode &count);
// The l != r of "l != r, or l is missing" (a NON_STRICT_NOT); null for any other node.
const AstNode *NonStrictNegationOperand(const AstNode &node);
// Every alias a subtree mentions (variables, column owners, call ends, a bridge's ends).
void CollectAliases(const AstNode &root, std::set<std::string> &out);
// The same, leaving out the subtrees rooted at the nodes of `skip`.
void CollectAliasesOutside(const AstNode &root, const std::set<const AstNode *> &skip, std::set<std::string> &out);

// The aggregate functions of the language, and whether a node calls one, perhaps named
// ([7,n,,[6,count,,…]]).
const std::set<std::string> &AggregateNames();
bool IsAggregateCall(const AstNode &node);
// Whether a function name is an aggregate or a window or ranking function of the language: a value of
// many rows, not of each row alone.
bool IsTotalOrWindowName(const std::string &name);
// Whether `node` or a node under it calls an aggregate, outside its embedded queries and set operations.
bool HoldsAggregateCall(const AstNode &node);
// The items a query projects, in order, a `distinct` wrapper's own items in its place (none without projections).
std::vector<const AstNode *> ProjectedItems(const AstNode &query);
// The `distinct` wrapper among a query's projected items (`select(...).distinct()`: distinct rows), or nullptr.
const AstNode *DistinctProjection(const AstNode &query);
// The one value a `distinct` wrapper of an aggregate's argument holds (`count(distinct(x))`: x), or nullptr
// when `arg` is no such wrapper of exactly one value.
const AstNode *DistinctArgument(const AstNode &arg);
// The children of an aggregate call (or of any node) in the order the aggregate is written: its filters
// first, then the others (the argument, a separator, the per keys) in the order of the tree. What the
// writing registers and joins as it goes is planned in this order.
std::vector<const AstNode *> AggregatePartsAsWritten(const AstNode &aggregate);

// The window functions of the language (ranking, offsets, running totals, top and bottom rows): a
// condition calling one filters the query's rows after they are formed (QUALIFY).
bool IsWindowName(const std::string &name);
// A value variable as the tree names it (`Integer.ref("n")`): a primitive variable with no member read.
bool IsValueVariable(const AstNode &node);
// Whether a condition calls an aggregate, a window function or a grouping test outside its embedded
// queries: it is then written on the query's groups or formed rows, not on the rows of its sources.
bool ReadsGroupedRows(const AstNode &node);

// The keys of the groups of a query holding aggregates but no grouping keys of its own (the statement's
// GROUP BY): its items holding no aggregate, window or grouping test and no constant. Empty for a query with
// keys of its own, a rollup, or totals only (TotalsBesideTotals), whose aggregates total all its rows.
// `grouping`: how the query groups its rows (GroupingOfQuery of its plan; GroupingOf for a tree bound by none).
std::vector<const AstNode *> ImplicitGroupKeys(const AstNode &query, GroupingKind grouping);

// A query without grouping keys, distinct rows, options or a rollup that projects two or more totals and
// nothing but totals and constants ("count(o), sum(o.amount), count(o.tags)"): a total whose argument reads
// multi-valued members nothing else reads ranges over rows of its own (alone, a total's members repeat no
// one else's rows). `grouping` as for ImplicitGroupKeys.
bool TotalsBesideTotals(const AstNode &query, GroupingKind grouping);
// How many totals such a query projects (one or more beside constants only); 0 for any other query.
size_t TotalsOnly(const AstNode &query, GroupingKind grouping);
// Whether one of these aggregate calls is a total: named, without per() keys.
bool AnyTotal(const std::set<const AstNode *> &aggregates);

// The aggregate calls the projections of a query hold, not counting those of its embedded queries (their
// own): an aggregate whose argument reads multi-valued members nothing else in the query reads gets rows of
// its own there (a correlated sub-query over the query's sources, filters and those members), so the
// members never repeat or drop the rows of the query and of its other aggregates.
std::set<const AstNode *> ProjectedAggregates(const AstNode &query);
// The aggregate calls the sort keys of a query's limit or order hold, outside its embedded queries: each a
// value of the groups the items are, which takes its rows as an item does.
std::set<const AstNode *> SortKeyAggregates(const AstNode &query);

// One line per scope ("exists <conjunct tree>: a b", "not <node tree>: x"), for golden tests.
std::string PrintLocalScopes(const LocalScopes &scopes);
// What the writing of one negation or arm `node` takes (LocalWrite), one line per decision: "left-joined
// <aliases>" and "r present" or "r may be missing" for a NON_STRICT_NOT; "binds <aliases>", "binding
// <tree>", "inside <tree>" and "beside <tree>" for the others.
std::string PrintLocalWrite(const AstNode &node, const LocalVariables &scope, const LocalWrite &write);
// What the writer reads of the existence tests and negations, one line per item in the order of the
// tree: "exists <count tree>: a b, sources a" ("not exists" for "== 0") and "negated membership <tree>".
std::string PrintNegationDecisions(const AstNode &query, const LocalScopes &scopes);

} // namespace plan
} // namespace sovra
