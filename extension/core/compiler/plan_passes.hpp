// Rewrites over the bound plan, as named passes in one table (Passes()). Each states its purpose, an
// example of the plan before and after, and can be turned off for tests (CompileOptions::passes_off).
#pragma once

#include "bound_plan.hpp"
#include "catalog.hpp"
#include "compiler.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace sovra {
namespace plan {

struct Pass {
	const char *name;
	const char *purpose;
	const char *example;
};

// Every pass, in the order they run. The rewrites of the tree before it is bound (member_calls,
// row_aggregates, ...) are a table of their own, TreeRewrites() (tree_rewrites.hpp), their names turned off
// through the same CompileOptions::passes_off.
const std::vector<Pass> &Passes();
bool PassEnabled(const CompileOptions &options, const char *name);

inline constexpr const char *ELIMINATE_KEY_JOINS = "eliminate_key_joins";
inline constexpr const char *ELIMINATE_GRAPH_KEY_JOINS = "eliminate_graph_key_joins";
inline constexpr const char *ELIMINATE_BRIDGE_KEY_JOINS = "eliminate_bridge_key_joins";
inline constexpr const char *EAGER_AGGREGATION = "eager_aggregation";
inline constexpr const char *ISOLATE_SCALAR_AGGREGATES = "isolate_scalar_aggregates";
inline constexpr const char *PRESENCE_TESTS = "presence_tests";
inline constexpr const char *PRIVATE_TOTALS = "private_totals";
inline constexpr const char *INDEPENDENT_SCALAR_AGGREGATES = "independent_scalar_aggregates";
inline constexpr const char *OWN_MEMBER_ROWS = "own_member_rows";
inline constexpr const char *APART_AGGREGATES = "apart_aggregates";
inline constexpr const char *KEYS_OWN_ROWS = "keys_own_rows";
inline constexpr const char *EQUALITY_JOINS = "equality_joins";
inline constexpr const char *CONTRADICTIONS = "contradictions";
inline constexpr const char *LIMIT_BEFORE_DISTINCT = "limit_before_distinct";
inline constexpr const char *DISTINCT_LIMITS = "distinct_limits";
inline constexpr const char *LIMIT_BEFORE_AGGREGATES = "limit_before_aggregates";
inline constexpr const char *PER_KEY_GROUPS = "per_key_groups";
inline constexpr const char *TOTALS_APART = "totals_apart";
inline constexpr const char *MEMBER_CALLS = "member_calls";
inline constexpr const char *VALUE_CALL_COMPARISONS = "value_call_comparisons";
inline constexpr const char *IDENTITY_KEYS = "identity_keys";
inline constexpr const char *OWN_FILTER_MEMBERS = "own_filter_members";
inline constexpr const char *ROW_AGGREGATES = "row_aggregates";
inline constexpr const char *BOUND_AGGREGATES = "bound_aggregates";
inline constexpr const char *CONDITION_KEYS = "condition_keys";
inline constexpr const char *ARM_BINDINGS = "arm_bindings";
inline constexpr const char *SHOWN_SORT_KEYS = "shown_sort_keys";
inline constexpr const char *OUTER_JOINS = "outer_joins";
inline constexpr const char *SUMS_WITHOUT_RANGE = "sums_without_range";
inline constexpr const char *ANTI_JOINS = "anti_joins";

// How the generator reads a variable's rows, decided from its binding before any source is registered (the
// generator registers the variable with these rows). No join is written yet when the key joins are decided,
// so no variable is joined inside another item: an optional variable, the only kind a later join nests, keeps
// its join anyway.
struct VariableRows {
	bool concept_rows = false;   // a concept variable (not a table or a primitive)
	bool optional = false;
	bool synthetic = false;      // its concept's rows are derived (by a rule or a common table expression)
	bool view = false;           // its concept is defined by a view
	std::string table;           // its one table read by name; empty for a union, a view, a walk
	std::vector<std::pair<std::string, std::string>> branches;  // (concept, table) of a union
	bool names_cte = false;      // its alias is the name of one of the query's common table expressions
};

// The rows a variable of `scope` is read from, as its binding states them.
VariableRows RowsOfVariable(const Variable &var, const Scope &scope, const CatalogSnapshot &catalog,
                            const CompileOptions &options);
// The same read by a statement that declares the common table expressions `ctes` (a name they hold is read
// as the expression, not as a stored table of that name).
VariableRows RowsOfVariable(const Variable &var, const std::set<std::string> &ctes, const CatalogSnapshot &catalog,
                            const CompileOptions &options);

// The tables a variable of `concept_name` reads as a union, (concept, table) each: its concept's table and
// those of its descendants' tables that exist and are stored (no view, no derived rows), each table once,
// the concept's own table left out when `ctes` (the common table expressions of the query reading it) name it.
// Empty when the concept's own table is all it reads.
std::vector<std::pair<std::string, std::string>> ConceptBranches(const CatalogSnapshot &catalog,
                                                                 const CompileOptions &options,
                                                                 const std::set<std::string> &ctes,
                                                                 const std::string &concept_name);

// The order the generator joins a query's sources in (each alias once): as listed, but when any is optional,
// the required ones with no path of their own first (an optional variable is LEFT JOINed to the rows of those
// before it), then the required ones reached by a path from those (or from one so reached), then the others:
// the optional ones and those reached by a path from them, in their listed order.
std::vector<const AstNode *> JoinOrder(const AstNode &sources);

// What stands for the key of a variable whose join is removed: a key column of another variable, a node
// column of a graph call's rows, or an end column of a bridge's rows.
enum class StandIn { CHILD_COLUMN, GRAPH_COLUMN, BRIDGE_COLUMN };

// A join removed by its keys: the parent's key is the column of the stand-in.
struct KeyJoinRemoval {
	StandIn kind = StandIn::CHILD_COLUMN;
	std::string parent;
	std::string child;   // CHILD_COLUMN: the variable holding the key column; BRIDGE_COLUMN: the bridge's source
	std::string column;
	const AstNode *call = nullptr;  // GRAPH_COLUMN: the graph call
	// BRIDGE_COLUMN: the bridge whose rows hold it (one bridge row per pair).
	Bridge bridge;
	// GRAPH_COLUMN: the parent's own filters, which the call's node set holds instead of the query.
	std::vector<const AstNode *> held_filters;
};

// The key joins of the query's own scope (scope 0) a stand-in replaces: eliminate_key_joins, then
// eliminate_graph_key_joins and eliminate_bridge_key_joins for the variables those before them leave, each
// over the joins in the order the generator writes them (the paths of the sources in JoinOrder, then the
// filters'). Decided on the plan before any source is registered: the generator registers each variable
// with its rows and its removal as given.
struct KeyJoins {
	std::map<std::string, VariableRows> rows;  // the scope's variables, by alias
	std::vector<KeyJoinRemoval> removals;
	const VariableRows *RowsOf(const std::string &alias) const;
	const KeyJoinRemoval *RemovalOf(const std::string &alias) const;
};
KeyJoins EliminateJoinsByKeys(const BoundPlan &plan, const CatalogSnapshot &catalog, const CompileOptions &options);
// One line per removal, for golden tests.
std::string PrintKeyJoinRemovals(const std::vector<KeyJoinRemoval> &removals);

// A query as eager_aggregation reads it, its parts (plan::WrittenPart) taken from the tree and the bound plan
// before any of them is written.
struct EagerQuery {
	// What keeps a query out of the pass's shape whatever its parts: it may read an enclosing query's rows
	// (a sub-query, unless a member of a set operation at the top); it ranks its rows (window filters), holds
	// a scalar aggregate or a total over rows of its own, or calls a graph algorithm; or one of its FROM
	// items is not one of its variables' rows (a bridge, a member's rows, a walk).
	bool enclosed = false;
	bool ranked = false;
	bool scalar_totals = false;
	bool private_totals = false;
	bool graph_calls = false;
	bool other_items = false;
	// Its variables, in the order FROM reads them.
	struct Source {
		std::string alias;
		std::string key;      // the entity key column
		bool plain = false;   // a required concept variable whose join is kept, read from its one table by name
	};
	std::vector<Source> sources;
	// Per aggregate over the query's rows, in the order written (the same text may come twice): the
	// variables its argument and filters read.
	std::vector<std::set<std::string>> aggregates;
	// The parts as they will be written; a WHERE entry the pass cannot read (the stand-in of a removed join)
	// is `unknown` (its index here).
	std::vector<WrittenPart> where;
	std::set<size_t> unknown_where;
	std::vector<WrittenPart> having;
	std::vector<WrittenPart> projections;
	std::vector<WrittenPart> group_by;
	bool unknown_parts = false;  // a join among the filters the pass cannot read (an optional end)
	WrittenPart sort_keys;
};

// What eager_aggregation decided: the rows of `rows` are aggregated per its column `column` (which holds
// the key of `entity`, a grouping key of the query) before the joins, with their own filters `inner_where`
// and the conditions on the aggregates alone `inner_having` (indices into the query's WHERE and HAVING);
// the other conditions stay on the joined groups.
struct EagerAggregation {
	std::string rows;
	std::string column;
	std::string entity;
	std::vector<size_t> inner_where;
	std::vector<size_t> inner_having;
};

// eager_aggregation over one written query: nothing when it has not the pass's shape, or the pass is off.
std::optional<EagerAggregation> DecideEagerAggregation(const EagerQuery &query, const CompileOptions &options);
// One line for the decision ("none" without one), for golden tests.
std::string PrintEagerAggregation(const std::optional<EagerAggregation> &decision);

// What eager_aggregation decided for one query, on its tree: the decision over its parts, the aggregates over
// the rows the groups compute (in the order the query writes them), and the filters and the conditions on
// those aggregates alone that go into the groups. Taken on the tree, the bound plan and its key joins before
// any source of the query is registered; the generator prints it.
struct EagerGroups {
	EagerAggregation decision;
	std::vector<const AstNode *> aggregates;
	std::vector<const AstNode *> inner_where;
	std::vector<const AstNode *> inner_having;
	// The aggregates those conditions read, written there as themselves (anywhere else an aggregate reads
	// the groups' column that holds it).
	std::set<const AstNode *> read_inside;
};
// The decision, then one line per aggregate, filter and condition the groups take, as trees ("none" without
// a decision), for golden tests.
std::string PrintEagerGroups(const std::optional<EagerGroups> &groups);
// eager_aggregation over the outermost query `root` as its compile takes it, before its sources are registered
// (its common table expressions named, its key joins and local scopes decided).
std::optional<EagerGroups> DecideEagerGroups(const AstNode &root, const CatalogSnapshot &catalog,
                                             const CompileOptions &options);
// PrintSourcesDecision, PrintRegistrationOrder, PrintExpressionMeanings, PrintConditionClauses,
// PrintGroupedItems, PrintGroupKeys, PrintApartAggregates, PrintAggregateWritings and PrintComparisonForms print
// the decisions on the tree as the compile takes it: its rewrites (RewriteTree) taken first, the trees printed
// the rewritten ones.
// What the compile of the outermost query `root` decides before its sources are registered, from the tree, the
// bound plan and its key joins: the variables its grouping keys group, the projected aggregates, the totals
// over rows of their own, own_member_rows and the aggregates' own keys, the independent items and
// eager_aggregation, one line each (the aggregates as trees), for golden tests.
std::string PrintSourcesDecision(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// What the compile of the query `root` (no rewrite of its tree) plans each part written inside a negation or
// an arm with variables of its own, or over the rows of an aggregate's own (its filters, its arguments, its
// keys), to mention first, registered before that part is written: one line per part that mentions anything,
// "<negation, arm or aggregate> part <part> mentions <variable|table name> ...", and for each condition the
// query writes beside a negation's or an arm's existence test, "<negation or arm> beside <condition> mentions
// ...", in the order of the tree and of the parts, for golden tests.
std::string PrintLocalMentions(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Where the compile of the query `root` joins the bridges of the calls binding a value for an aggregate's own
// rows (compile::OwnValueJoins), decided by the compile of those rows before its sources are registered: per
// call, in the order of the tree, "<aggregate> joins <call> in itself" (the aggregate's writing joins it) or
// "<aggregate> joins <call> in filter <filter>, read by itself" (the aggregate stands in that top-level filter,
// whose writing in those rows joins it; the aggregate's own writing reads the value), for golden tests.
std::string PrintOwnValueJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The keys each window of the query `root` partitions by, as the compile writing it decides before its sources
// are registered: per window, in the order of the tree, "window <name> partitioned by <key> ... [, leaving out
// <key> ...]" (a key of a window inside a sub-query that reads only enclosing variables is left out), for
// golden tests.
std::string PrintWindowPartitions(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The order in which the compilers of the negations and arms with variables of their own and of the aggregates
// over rows of their own in the query `root` register their variables, each planned before it registers any:
// "<negation, arm or aggregate> order <alias> ..." (a table read by name under its name), in the order of the
// tree, for golden tests.
std::string PrintLocalOrders(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// How each existence test (a count compared with zero), negation and arm binding variables of its own in the query
// `root` is written, as the compile writing it decides: "<test> reads <alias> ..." (the enclosing scopes'
// variables its bound scope reads) or "reads nothing enclosing", then ", joins outer" or ", joins inner" (whether
// an outer join was written into its rows), then ", counted" (a count of its first row) or ", exists", in the
// order of the tree ("unbound" after the test where no scope of the plan binds it), for golden tests.
std::string PrintExistenceForms(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The clause each conjunct written inside a negation or an arm with variables of its own in the query `root` is
// written in, as the scope's compile decides before it registers its variables: "<negation or arm> where
// <conjunct>" (a condition on the scope's rows) or "<negation or arm> joins <conjunct>" (written as the joins it
// makes alone), "having" or "qualify" for one the writing refuses, in the order of the tree, for golden tests.
std::string PrintLocalClauses(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Where the compiles of the query `root` and of the queries and existence tests inside it write the conditions
// they write of their own (SourcesDecision::written_joins), one line per condition in the order the compiles
// plan them: "<depth> join <alias> holds <what>" or "<depth> where <what>", for golden tests.
std::string PrintWrittenJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// How each FROM the compiles of the query `root` and of the queries and existence tests inside it write joins its
// parts (compile::FromPart, decided before the FROM's text is written), one line per FROM in the order they are
// written: "<depth> <alias> first|cross|outer|lateral, ..." (a variable's rows by its alias, an item by its own,
// the one row a first part left-joined on purpose is joined to as "__sovra_one"), then " over the rows of total
// <n>" where the FROM also joins the items of that scalar total's own rows, for golden tests.
std::string PrintFromLayouts(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The order in which the compile of the outermost query `root` registers its variables, as planned before any
// is registered: "order <alias> ..." (a table read by name under its name), for golden tests.
std::string PrintRegistrationOrder(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// What the disjunctions and member comparisons of the query `root` mean, as its compile decides before its
// sources are registered (compile::ExpressionMeanings), one line per node in the order of the tree: "or",
// "default", "no value equals" or "has value" and the disjunction's tree; "value test <tree> over <table>".
std::string PrintExpressionMeanings(const AstNode &root, const CatalogSnapshot &catalog,
                                    const CompileOptions &options);
// The clause each top-level condition of the query `root` is written in, as its compile decides before its
// sources are registered (compile::ConditionClause), one line per condition in the order of the filters, then
// the presence tests of the bindings' values: "where", "having" or "qualify" and the filter's tree ("presence
// of" and the binding's tree).
std::string PrintConditionClauses(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Whether each projection item of the query `root` is written as a value of its groups or ranked rows (it reads an
// aggregate over the rows or the groups, a grouping test or a window), as its compile decides before its sources
// are registered: "groups <item>" or "rows <item>", one line per item in their order; then "refused <aggregate>"
// for each aggregate of the query's own parts whose argument reads an aggregate, in the order of the tree.
std::string PrintGroupedItems(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The keys the GROUP BY of the query `root` takes from its tree, as its compile decides before its sources are
// registered: "key <key>" per grouping key (bare literals aside), then "item <item>" per projection item one
// value per group (all it reads grouped variables), then "value <member>" per stored member of a grouped
// variable its sort keys and its conditions on the groups read, each in their order; an item or a value
// reading what a key or one before it reads ends in " grouped already" (the GROUP BY does not take it).
std::string PrintGroupKeys(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The form each comparison and membership test of the query `root` is written in, as its compile decides before
// its sources are registered (compile::ComparisonForm), one line per node in the order of the tree: the form
// ("operator", "null test", "member presence", "entity fields", "equality join", "key fields", "key fields
// paired", "joined equality", "value test", "in list", "in query", "in query values", "in value"), "swapped"
// where its operands are, and the node's tree.
std::string PrintComparisonForms(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Where the joins of the multi-valued members the query `root` reads land, as its compile decides before its
// sources are registered (compile::MemberLanding): first the local scopes named, "scope <n> <tree>" in the order
// the writing opens them; then in the order of the tree, "conjunct <tree> joins a member of its own" and per
// read "member <owner>.<member>" (and its tree, when it has index values) and "joins in scope <n>" (the read that
// writes the join), "reads the join of scope <n>" (a later read, in that scope or one opened inside it), "joins the
// outer rows" or "joins the outer rows optionally".
std::string PrintMemberJoins(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The same for the rows of each aggregate the compile of the query `root` writes over rows of its own per key,
// as the compile of those rows decides them: "rows of <aggregate>", then its lines as above, in the order of the
// tree. A part those rows write before the aggregate that writes the aggregate too prints "copy <part> writes
// the aggregate before it" (and "copy <equality> writes it in its value <value>" for the value a binding's
// equality writes), and its reads print "again at <part>: ...".
std::string PrintAggregateRowsMemberJoins(const AstNode &root, const CatalogSnapshot &catalog,
                                          const CompileOptions &options);
// The same for the rows of each negation or arm binding variables of its own, which a compiler of its own
// writes as an existence test over them: "rows of <negation or arm>", then its lines as above ("the outer rows"
// being the negation's or arm's own rows), in the order of the tree.
std::string PrintLocalRowsMemberJoins(const AstNode &root, const CatalogSnapshot &catalog,
                                      const CompileOptions &options);
// For the same rows, the bridges of their calls between two of their variables, one optional, and the places
// of the member joins their optional variables' joins read, as plan::PrintSourcesDecision prints a query's:
// "rows of <negation or arm>", then its "bridge ..." and "member ... joined before|inside ..." lines.
std::string PrintLocalRowsBridges(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The columns each table of the union of each hierarchy variable selects, as the compile of `root` decides
// them (compile::PrintBranchColumns), by the variables' aliases in the statement; the rows a scalar total
// ranges over as "<alias> under total <n>", by its number among its query's.
std::string PrintBranchColumns(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The aggregates the compile of the query `root` writes as sub-queries of their own over its rows, as it decides
// before its sources are registered (compile::ApartAggregate), in the order of the tree: "<aggregate> apart by
// its own values|members of its own|other keys[ per group], correlated on <key> ...|nothing", for golden tests.
std::string PrintApartAggregates(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The nodes under the query `root` that compiles of their own write (plan::WrittenApart), then the variables its
// compile puts off to them (KeysOwnQuery::deferred): "<node> written by a compile of its own", "put off: <alias> ...".
std::string PrintWrittenApart(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// What apart_aggregates reads of the compile of the query `root` for each aggregate it goes over, as taken just
// before it decides (plan::ApartQuery): "<aggregate> a value of the groups|no value of the groups, binds values of
// its own|binds none, reads the rows decided with the totals|before the totals", for golden tests.
std::string PrintApartQuery(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Those of them whose rows are their keys' own sources, as the compile of the query `root` decides before its
// sources are registered (keys_own_rows): "<aggregate> over the rows of <alias> ...", for golden tests.
std::string PrintKeysOwnRows(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// How the statement of the query `root` takes each aggregate its compile writes, as decided before its sources
// are registered (compile::WritingDecision), in the order of the tree: "<aggregate> in a condition <road>, in an
// item <road>", a road being over the query's rows|over rows of its own per group|a value per keys of its
// own|an isolated scalar value|over an embedded query, for golden tests.
std::string PrintAggregateWritings(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

// Where an isolated scalar aggregate stands in its query: the top-level item that reads its value.
enum class HolderKind { PROJECTION, FILTER, SORT_KEY };

// A scalar aggregate (one value over all its query's rows, beside aggregates per group) isolated into a
// sub-query over those rows. Its holder is written once the query's rows are known.
struct ScalarAggregate {
	int scope = 0;
	const AstNode *query = nullptr;      // the query whose rows it totals
	const AstNode *aggregate = nullptr;  // the aggregate call
	const AstNode *holder = nullptr;     // the projection item, top-level filter or sort key reading it
	HolderKind holder_kind = HolderKind::PROJECTION;
	bool nested = false;                 // inside another scalar aggregate's argument: refused
};

// isolate_scalar_aggregates over every query scope of the plan, in scope order and, within a scope, in
// the order the aggregates are written (projections, filters, sort keys).
std::vector<ScalarAggregate> IsolateScalarAggregates(const BoundPlan &plan, const CompileOptions &options);
// The same over one query root, for a query the plan has no scope for.
std::vector<ScalarAggregate> IsolateScalarAggregatesOf(const AstNode &query, int scope, const CompileOptions &options);
// One line per record, for golden tests.
std::string PrintScalarAggregates(const std::vector<ScalarAggregate> &records);

// What isolate_scalar_aggregates decides for the writing of one query, taken before any of its sources is
// registered: its parts written last, once its rows are known (each a holder of scalar aggregates, in the
// order the query writes them: projections, filters, sort keys), the aggregates each holds, and whether one
// of them totals the query's own rows rather than an embedded query's (which is a sub-query of its own
// variables, so the query's rows stay as they are).
struct ScalarIsolation {
	struct Holder {
		const AstNode *part = nullptr;  // the projection item, top-level filter or sort key
		HolderKind kind = HolderKind::PROJECTION;
		std::vector<const AstNode *> aggregates;  // in the order written
	};
	std::vector<Holder> holders;
	std::set<const AstNode *> parts;  // the holders' parts
	bool totals_own_rows = false;
	// A sort key holds one: the query's options are written with the holders.
	bool sort_keys = false;
	bool Holds(const AstNode *part) const {
		return parts.count(part) > 0;
	}
};
// The decision over the records of one query (`query`'s among `records`, in their order).
ScalarIsolation DecideScalarIsolation(const std::vector<ScalarAggregate> &records, const AstNode &query);
// One line per holder and one for the rows totalled ("none" without a holder), for golden tests.
std::string PrintScalarIsolation(const ScalarIsolation &isolation);

// The concept of a variable as the compiler registered it, when it is a concept variable whose join is
// kept (null: not registered, not a concept variable, or its join removed). `enclosing`: also the
// variables of the enclosing queries.
using ConceptOf = std::function<const std::string *(const std::string &alias, bool enclosing)>;

// What presence_tests decides for the top-level filters of one query.
struct PresenceTests {
	// Presence tests of a bridge or reverse-key member written as existence tests.
	std::set<const AstNode *> as_exists;
	// Equalities of a value-bridge member that filter the member's join shared with the outer rows.
	std::set<const AstNode *> joined_equalities;
};

// presence_tests over the top-level filters `conjuncts` of `query` (those in `consumed` are written
// elsewhere).
PresenceTests DecidePresenceTests(const AstNode &query, const std::vector<const AstNode *> &conjuncts,
                                  const std::set<const AstNode *> &consumed, const CatalogSnapshot &catalog,
                                  const CompileOptions &options, const ConceptOf &concept_of);
// One line per decision, in the order of the conjuncts, for golden tests.
std::string PrintPresenceTests(const PresenceTests &tests, const std::vector<const AstNode *> &conjuncts);

// A variable as the compiler registered it, for the reads of its members: its concept (null: not a concept
// variable of this query or of an enclosing one) and whether its rows are optional in this query.
struct MemberOwner {
	const std::string *concept_name = nullptr;
	bool optional = false;
};
using MemberOwnerOf = std::function<MemberOwner(const std::string &alias)>;

// A member join's identity: the variable, the member and the trees of its index values (`indexed`: the
// column node holding them, or null for none). Reads of one member with the same index trees share a join,
// except a relationship call's read (`own`), whose join is its own.
struct MemberJoin {
	std::string alias;
	std::string member;
	const AstNode *indexed = nullptr;
	size_t own = 0;  // AstNode::own_join of a call's read: a join of its own
	bool operator<(const MemberJoin &other) const;
};

// One read of a multi-valued member that joins rows where it stands: its join's identity, whether the
// variable's rows are optional here, the column node read and its relationship's kind (JT, JV or FKT).
struct MemberRead {
	MemberJoin key;
	bool optional;
	const AstNode *column;
	MappingKind kind;
};

// How a reader of the plan counts the variable of a member read (BoundPlan::member_reads): as a variable of the
// rows it decides on, optional or not, or not at all (nullopt).
using ReadOwner = std::function<std::optional<bool>(const MemberReadRecord &read)>;
// The variables bound in `scope` itself, as their rows are bound (optional or not). Neither of these counts a
// read of an alias the plan binds nowhere (MemberReadRecord::named).
ReadOwner VariablesOfScope(const BoundPlan &plan, int scope);
// The variables of the query `query` (its own scope and the tests in it), as their rows are bound, and those
// of the queries enclosing it, read there as they are (not optional); none when the plan does not hold `query`.
ReadOwner VariablesOfQuery(const BoundPlan &plan, const AstNode &query);
// The reads of multi-valued members under `node` (a node of the tree `plan` was bound from) that join the rows
// where it is written, in the tree's order: those standing in `node`'s query with no existence test between
// `node` and them (see MemberReadRecord::test), of the variables `owner` counts. `enter`, when given, is asked
// of each aggregate call between `node` (itself too) and a read: a read under one it refuses is left out.
std::vector<MemberRead> JoiningMemberReads(const BoundPlan &plan, const AstNode &node, const ReadOwner &owner,
                                           const std::function<bool(const AstNode &aggregate)> *enter = nullptr);

// private_totals over the projections of `query`, once its top-level filters `conjuncts` are decided
// (`consumed`: written elsewhere; `presence`: what presence_tests made of them; `scalar`: the isolated
// scalar aggregates): the totals that range over rows of their own. What a part joins is what the plan records
// in it (JoiningMemberReads, of the variables `owner` counts).
std::set<const AstNode *> DecidePrivateTotals(const BoundPlan &plan, const AstNode &query,
                                              const std::vector<const AstNode *> &conjuncts,
                                              const std::set<const AstNode *> &consumed,
                                              const PresenceTests &presence, const std::set<const AstNode *> &scalar,
                                              const CompileOptions &options, const ReadOwner &owner);
// One line per total given rows of its own, in the order of the projections, for golden tests.
std::string PrintPrivateTotals(const std::set<const AstNode *> &totals, const AstNode &query);

// What independent_scalar_aggregates decides for one query: the projection items (as the query holds
// them, an alias included) whose total is over an embedded query reading no variable of the query's, each
// one value whatever the query's rows are and so no grouping key; or that the query is refused, every
// total being such a one while the query has rows of its own (sources or filters) that none aggregates.
struct IndependentAggregates {
	std::set<const AstNode *> items;
	bool refused = false;
};
IndependentAggregates DecideIndependentAggregates(const BoundPlan &plan, const AstNode &query,
                                                  const CompileOptions &options);
// "independent <n>" per item (1-based), or "refused", for golden tests.
std::string PrintIndependentAggregates(const IndependentAggregates &decision, const AstNode &query);

// What the query decides for each of its aggregates: whose own keys (per) are not the query's grouping
// keys (a correlated sub-query over the query's rows, grouped by its own keys), and, by own_member_rows,
// whose argument and filters read multi-valued members (bridge or reverse-key) that nothing joined to the
// query's rows before it reads, of any variable (an optional one's too): those members are its own rows,
// and never repeat or drop the query's.
struct AggregateRows {
	std::set<const AstNode *> other_keys;
	std::set<const AstNode *> own_members;
	// Those of own_members among the top-level filters that take the members per the query's groups, as the
	// projected ones do: each a condition on a group's own rows with the members (without per() keys, in a
	// query grouped by its items alone, the groups of those items).
	std::set<const AstNode *> grouped_conditions;
	// The items written once the query's rows are known (`late`, and every sort key when one of them is
	// late) that join a multi-valued member to those rows anew, outside the rows an aggregate takes of its
	// own: the scalar aggregates would total rows the query does not end with.
	std::set<const AstNode *> late_joins;
	// How an aggregate takes the members its argument and filters join first as rows of its own (those of
	// own_members, and every private total): a sub-query over the query's rows per its own keys, per the
	// query's groups, or over all of them; or a scalar aggregate's own rows beside the query's. An aggregate
	// of own_members not here leaves them joined to the query's rows. Filled by the compiler, which knows how
	// the query groups (QueryCompiler::DecideMemberRows).
	enum class MemberRows { PER_OTHER_KEYS, PER_GROUP, TOTAL, SCALAR };
	std::map<const AstNode *, MemberRows> member_rows;
	// What each aggregate of member_rows that is a sub-query over the query's rows (all but the scalar ones)
	// reads of the query's own variables in its filters and argument: alias -> the columns read of it, and
	// whether they test the presence of an optional variable (or read a default over one). The aliases and
	// the presence test place the value holding the aggregate (the ON of an optional variable or WHERE) and
	// tell whether an item holding it depends on the grouping keys; the columns are among those the
	// variable's rows select (a union's select list), but for a total over all of the query's rows, which
	// is correlated on nothing. Filled by the compiler (QueryCompiler::DecideOwnRowsReads).
	struct QueryRowsRead {
		std::map<std::string, std::set<std::string>> columns;
		bool presence_of_optional = false;
	};
	std::map<const AstNode *, QueryRowsRead> own_rows_reads;
};

// The decisions for the aggregates of `query`, walked in the order the query is written (grouping keys,
// top-level filters `conjuncts` less those `consumed` elsewhere or written as existence tests, projections,
// sort keys, then the items in `late` that read a scalar aggregate of `scalar`); `private_totals` are the
// totals given rows of their own. `items_group`: the query has no grouping keys of its own and its groups
// are its items holding no aggregate (ImplicitGroupKeys), as a condition on its aggregates groups them.
// `bound_values`: the values holding an aggregate that equalities bind primitive variables to, written before
// anything else; each stands for its aggregate wherever the variable is read, so the aggregate takes its
// rows as a condition on the groups does. What a part joins, and which aggregate calls stand in it, is what
// the plan records in it (BoundPlan::member_reads of the variables `owner` counts, BoundPlan::aggregate_calls).
AggregateRows DecideAggregateRows(const BoundPlan &plan, const AstNode &query,
                                  const std::vector<const AstNode *> &conjuncts,
                                  const std::set<const AstNode *> &consumed, const PresenceTests &presence,
                                  const std::set<const AstNode *> &scalar, const std::set<const AstNode *> &late,
                                  const std::set<const AstNode *> &private_totals, const CompileOptions &options,
                                  const ReadOwner &owner, bool items_group = false,
                                  const std::vector<const AstNode *> &bound_values = {});
// One line per decision (and per late item that joins rows), in the order the query is written, for golden
// tests.
std::string PrintAggregateRows(const AggregateRows &rows, const AstNode &query);

// A variable a condition of the query reads, as the compiler registered it: whether its rows are optional
// and its place in the order the query joins its variables.
struct ConditionVariable {
	bool optional = false;
	size_t order = 0;
	// The variable whose join a condition on it is written in, when that is another's (a value an optional
	// weighted call binds, read from the bridge inside its optional end's join); empty: its own.
	std::string joined;
	// A value an optional call binds: a condition on it is written in that call's own join of the member.
	bool own_join = false;
};
// Null: not a variable of the query (`enclosing`: nor of an enclosing query).
using ConditionVariableOf = std::function<std::optional<ConditionVariable>(const std::string &alias, bool enclosing)>;

// The top-level filters of `late` (those reading a scalar aggregate of `scalar`) written into the join of
// an optional variable: a condition on the rows of the variables it reads, the last of them optional,
// belongs in that variable's join, where it would decide which of the variable's rows join after the
// aggregates' rows are taken. One that also reads grouped rows (an aggregate over the groups, a window)
// or tests an optional variable's presence is written on the query's rows instead.
std::set<const AstNode *> LateFiltersInOptionalJoins(const std::vector<const AstNode *> &conjuncts,
                                                     const std::set<const AstNode *> &late,
                                                     const std::set<const AstNode *> &scalar,
                                                     const ConditionVariableOf &variable_of);

// The optional variable whose join the condition `conjunct` (no aggregate of `scalar` in it) is written into,
// as for LateFiltersInOptionalJoins: the latest of the variables it reads, when optional; none (WHERE) when it
// reads grouped rows, tests an optional variable's presence or holds a value's default over an optional
// traversal (of `defaults`, SourcesDecision::defaults_over_optional).
std::optional<std::string> OptionalJoinOf(const AstNode &conjunct, const std::set<const AstNode *> &scalar,
                                          const std::set<const AstNode *> &defaults,
                                          const ConditionVariableOf &variable_of);
// Where such a condition is written, when in a join: the variable whose join holds it, or the own join of
// the optional call that binds the latest of the values it reads (ConditionVariable::own_join).
struct OptionalJoin {
	std::string variable;
	bool own_join = false;
};
std::optional<OptionalJoin> OptionalJoinTargetOf(const AstNode &conjunct, const std::set<const AstNode *> &scalar,
                                                 const std::set<const AstNode *> &defaults,
                                                 const ConditionVariableOf &variable_of);
// The same for a condition a compile writes of its own, no filter node holding it: one that reads the values
// `parts` (as a filter reads them) and the variables `ends` besides.
std::optional<std::string> OptionalJoinOfParts(const std::vector<const AstNode *> &parts,
                                               const std::set<std::string> &ends,
                                               const std::set<const AstNode *> &scalar,
                                               const std::set<const AstNode *> &defaults,
                                               const ConditionVariableOf &variable_of);

// What a condition a compile writes of its own is for (no filter node holds it), the key of where it is
// written (SourcesDecision::written_joins).
struct WrittenCondition {
	enum class For {
		BINDING_PRESENCE,  // "the other side has a value" of a binding: `node` the bound variable's node
		CALL,              // a weighted call's or an indexed member's equality binding variables: `node` the conjunct
		OWN_ROWS_KEY,      // the key of an enclosing variable's own rows equal to the outer row's: `alias`
		COUNTED_VALUE,     // "the counted value has one" of a count compared with zero: `node` the counted value
		LOCAL_PART,        // a conjunct a negation or an arm writes inside: `node` the conjunct
		DIFFERS,           // the test of a "not (l == r)" inside its scope: `node` the comparison
		AGGREGATE_FILTER,  // a conjunct of an aggregate's filters joining an optional variable: `node` the conjunct
	};
	For kind = For::BINDING_PRESENCE;
	const AstNode *node = nullptr;
	std::string alias;
	bool operator<(const WrittenCondition &other) const {
		if (kind != other.kind) {
			return kind < other.kind;
		}
		if (node != other.node) {
			// In the order of the tree (a node made while compiling may share its offset).
			size_t at = node ? node->offset : 0, other_at = other.node ? other.node->offset : 0;
			return at != other_at ? at < other_at : std::less<const AstNode *>()(node, other.node);
		}
		return alias < other.alias;
	}
};
// "presence of binding x", "call <tree>", ...: what the printed plan names the condition by.
std::string PrintWrittenCondition(const WrittenCondition &condition);
// "join <alias> holds <condition>" or "where <condition>".
std::string PrintWrittenJoin(const WrittenCondition &condition, const std::optional<std::string> &join);

// Whether a column read [1,c,a] is one value per row of `a` in the query writing the filters (a property of
// one of its concept variables, a column of one of its tables).
using SingleValuedOf = std::function<bool(const AstNode &column)>;

// contradictions over the top-level filters `conjuncts` of the outermost query (those in `consumed` are
// written elsewhere, those DecideAlwaysHolding finds are not written): whether they provably keep no row.
bool DecideContradiction(const std::vector<const AstNode *> &conjuncts, const std::set<const AstNode *> &consumed,
                         const CompileOptions &options, const SingleValuedOf &single_valued);
// contradictions over the top-level filters `conjuncts` of any query: those that always hold (two constants
// of the same text compared equal, [2,==,,[5,,1][5,,1]], as top() with no grouping keys writes), which the
// query does not write. Off: none.
std::set<const AstNode *> DecideAlwaysHolding(const std::vector<const AstNode *> &conjuncts,
                                              const CompileOptions &options);

// s.member == t written as the join the call s.member(t) makes: `column` is the [1,member,s] node.
struct EqualityJoin {
	const AstNode *column = nullptr;
	std::string source;
	std::string target;
};

// The equality_joins rule for one conjunct: s.member == t (either way round), where s and t are concept
// variables of the query writing it (`own_variable`), neither optional, and the member a key column (FK)
// of s's concept to t's concept. True, with the join in `join`, when the conjunct is such an equality.
bool EqualityJoinOf(const AstNode &conjunct, const CatalogSnapshot &catalog, const MemberOwnerOf &own_variable,
                    EqualityJoin &join);
// equality_joins over the filters `conjuncts` that one query writes as its own conditions (top-level, or
// the conjuncts of a negation or an arm that binds variables of its own), keyed by the equality.
// `own_variable` answers for the variables the query compiling them registered itself (null concept: not
// a concept variable of that query).
std::map<const AstNode *, EqualityJoin> DecideEqualityJoins(const std::vector<const AstNode *> &conjuncts,
                                                            const CatalogSnapshot &catalog,
                                                            const CompileOptions &options,
                                                            const MemberOwnerOf &own_variable);
// One line per join, in the order of the conjuncts, for golden tests.
std::string PrintEqualityJoins(const std::map<const AstNode *, EqualityJoin> &joins,
                               const std::vector<const AstNode *> &conjuncts);

// How the row limit of a query's options meets its DISTINCT projection (distinct_limits.cpp).
struct DistinctLimit {
	// limit_before_distinct: the rows are ordered and limited in a sub-query, and DISTINCT is taken over it.
	bool rows_first = false;
	// distinct_limits: a top_distinct()/bottom_distinct() limit, written as SELECT DISTINCT ... ORDER BY ... LIMIT.
	bool distinct_first = false;
	// distinct_limits: why such a limit cannot be written (empty when it can, or when there is none).
	std::string refused;
	// rows_first: for each sort key, the 1-based position of the distinct value it is and whether it sorts
	// descending; empty when one of the keys is not a value (the distinct rows then keep no order).
	std::vector<std::pair<size_t, bool>> order_by;
	// rows_first: the columns of the keys appended after distinct(...) for the host (__sort_key_<i>,
	// __group_key_<j>), which the distinct rows leave out.
	std::vector<std::string> hidden;
};

// limit_before_distinct and distinct_limits over the root of one query; `grouping`: how it groups its rows
// (GroupingOfQuery of its plan), a query grouped in any way being no distinct rows of plain values.
DistinctLimit DecideDistinctLimit(const AstNode &query, GroupingKind grouping, const CompileOptions &options);
// One line, for golden tests.
std::string PrintDistinctLimit(const DistinctLimit &decision);

// limit_before_aggregates (limited_aggregates.cpp): a query whose top()/bottom() limit keeps the rows its
// aggregates range over.
struct LimitedAggregates {
	bool rows_first = false;
	// The values read from the kept rows (the aggregates' arguments, a distinct(...) argument's values, what
	// their filters compare, their per() keys, the query's grouping keys and the values of one value per
	// group beside the aggregates), each once, in the order written: the columns of the kept rows.
	std::vector<const AstNode *> columns;
	// Every node of the query read as one of the columns, where it is written; those that group the
	// aggregates over the rows (the keys, and what is read beside the aggregates).
	std::set<const AstNode *> taken;
	std::set<const AstNode *> group_values;
	// Why aggregates beside a limit that ranks rows have no answer (a rollup, a condition on the groups, an
	// aggregate's filter over rows of its own); empty otherwise.
	std::string refused;
};

// limit_before_aggregates over the root of the query compiled, `plan` the tree's (bound only for a top()/bottom()
// limit with sort keys): whether its rows are kept first. Its aggregates, and where each stands (the items, the
// filters, the sort keys, inside another aggregate), are those the plan binds. Its shape: a top()/bottom() limit with sort keys that read no aggregate, and projections (or
// one distinct(...)) that hold aggregates, none of them nested, reading an embedded query or a window, their
// filters comparing values of the row. Ungrouped, every value per row is read inside an aggregate; grouped
// (not by a rollup, with no condition on the groups), some sort key is no value of the groups (else one
// statement orders the groups) and a value beside the aggregates is a key or read through keys that are
// variables.
LimitedAggregates DecideLimitedAggregates(const AstNode &query, TreePlan &plan, const CompileOptions &options);
// Whether `value` has one value in each group of `grouping` (a query's keys): it is a key, a value built of keys
// and constants (x + y, abs(x) beside the keys x and y), or it reads only variables that are keys themselves. A
// limit whose sort keys all are such values orders and cuts the groups; any other sort key ranks rows.
bool ValueOfGroups(const AstNode &value, const AstNode &grouping);
// Each sort key of `query`'s limit that is such a value and no key itself added to its keys (not a rollup's): the
// groups stay the same, and a statement that writes each group's rows apart has the value beside its keys.
void GroupBySortKeysOfTheGroups(AstNode &query);
// One line, for golden tests.
std::string PrintLimitedAggregates(const LimitedAggregates &decision);

// Rows a statement reads by name as a common table expression, given as the query whose rows they are (the
// statement's tree declares the name, [5,<name>,] with no SQL): the printer writes them where it writes the
// statement's WITH, compiled as a query of their own.
struct NamedRows {
	std::string name;
	const AstNode *query = nullptr;
};

// The statement a decided query becomes: the aggregates over the kept rows (`over_rows`: the query's items,
// each argument a read of its column of the rows named sovra_limited_rows), which reads the kept rows
// (`rows`: the query's sources, filters and limit, its projections those columns, named sovra_limited_<i>)
// by that name (Kept()).
struct AggregatesOverRows {
	AstNodePtr rows;
	AstNodePtr over_rows;
	NamedRows Kept() const;
};
// `query` gives up its nodes to the two, as `decision` (DecideLimitedAggregates of it) names them.
AggregatesOverRows SplitLimitedAggregates(AstNodePtr query, const LimitedAggregates &decision,
                                          const CatalogSnapshot &catalog, const CompileOptions &options);

// per_key_groups (per_key_groups.cpp): aggregates grouped by the same per() keys whose own variables fall
// into groups that no filter joins, each group aggregated over its own rows.
struct PerKeyGroups {
	bool distinct = false;
	const AstNode *per = nullptr;              // the per() keys, as the first aggregate writes them
	std::vector<const AstNode *> key_items;    // the projected values read through the keys alone
	struct Group {
		std::vector<const AstNode *> items;    // its aggregates, as projected (perhaps named)
		std::vector<const AstNode *> filters;  // the top-level filters its rows keep
		bool keeps_keys = false;               // one of them is a condition on its aggregates: a key its
		                                       // groups leave out is in no group's answer
		bool determined = false;               // it reads only what single-valued steps from the keys reach:
		                                       // its rows are each key's own, for the keys other groups give
	};
	std::vector<Group> groups;
	struct Total {
		const AstNode *item = nullptr;         // a total beside them (no per() keys), as projected
		std::vector<const AstNode *> filters;  // the query's filters over its own variables
	};
	std::vector<Total> totals;
	std::vector<const AstNode *> items;        // every projected item, in written order
	std::string refused;                       // why the query has no sound statement (its groups are apart,
	                                           // but an item or a limit beside them cannot be written)
};

// per_key_groups over the root of the outermost query `root` bound as `plan` (its variables' identity fields as
// the plan records them): nothing when it has not the pass's shape, or the pass is off.
std::optional<PerKeyGroups> DecidePerKeyGroups(const AstNode &root, const BoundPlan &plan, const CompileOptions &options);
// One line per group and total, for golden tests ("none" without a decision).
std::string PrintPerKeyGroups(const std::optional<PerKeyGroups> &decision);

// The statement of a decision, as data: each group's rows and each total as a query of its own, and how
// their columns join and stand in the answer.
struct PerKeyStatement {
	size_t keys = 0;     // the per() keys: the first columns of every group's rows (__sovra_k<i>)
	size_t joining = 0;  // the columns the groups are joined on, NULL matching NULL: the keys, then the values
	struct GroupRows {
		AstNodePtr query;              // grouped by the keys: the joining columns, then its aggregates
		bool keeps_keys = false;       // the keys of the answer are among those its rows hold
		bool gives_keys = true;        // the keys its rows hold are keys of the answer
		// Per aggregate: its value over no rows, for a key the group has no row of (a count's 0), or empty
		// where that is NULL.
		std::vector<std::string> over_no_rows;
	};
	std::vector<GroupRows> groups;
	std::vector<AstNodePtr> totals;    // one value each, beside every row
	// Per item of the query, in written order, the 1-based position of its column among the joined ones (the
	// values read through the keys, each group's aggregates, the totals); empty when they stand in that order.
	std::vector<size_t> order;
	bool distinct = false;
};
PerKeyStatement DescribePerKeyGroups(const AstNode &root, const PerKeyGroups &decision);

// The statement printed: each group's rows and each total compiled as a query of its own, the groups joined
// to the keys of the answer, the columns in the query's order.
CompileResult WritePerKeyGroups(const PerKeyStatement &statement, const CatalogSnapshot &catalog,
                                const CompileOptions &options);

// Also per_key_groups: the totals of a query whose variables fall into groups that no filter joins. In one
// statement each total would range over the rows of every group joined with every other; each group's items
// are a query of their own, under its own filters, and the answers stand side by side. One group may give
// rows (values of a row, per() totals, the grouping): the others give one row each. A filter on variables that
// no item reads holds in every group's query as a test that some row of them passes it; an embedded query
// reading none of the query's variables is a value of its own; a top()/bottom() limit goes with the group its
// sort keys read (refused with no sort key, or where it orders the rows of a group). The groups are the record
// of the pass totals_apart (totals_apart.hpp: DecideTotalsApart, kept in the tree's plan), which the writing
// reads; with that pass off, a query whose totals stand apart is refused. Nothing when the query has not that
// shape, or per_key_groups is off.
// `plan`: the tree's, where the caller keeps one (else one is bound for it when a decision needs it).
std::optional<CompileResult> WriteTotalsApart(const AstNode &root, const CatalogSnapshot &catalog,
                                              const CompileOptions &options, TreePlan *plan = nullptr);
// limits_beside_totals_apart: whether a limit's `options` order by sort keys of plain values (no total, no
// embedded query) none of which reads a variable `apart` tells: a limit that keeps rows of the other variables.
bool OrdersByValuesOnly(const AstNode &options, const std::function<bool(const std::string &)> &apart);
// `query` with no aggregate left among its items, its grouping the keys of totals taken apart: the groups of
// the keys among the rows its limit keeps, as distinct rows of the items over the kept rows (unchanged where
// the sort keys are values of the groups: they order the groups). With aggregates of the groups left among the
// items, unchanged where the sort keys order the groups. False (nothing changed) for a rollup or where the
// aggregates left would range over the rows the limit keeps.
bool KeepRowsBeforeGroups(AstNode &query);
// Refuses, naming select(), a query whose `items` hold a value of per() totals apart from their keys (not the
// totals alone) beside other aggregates and a limit: the kept rows hold none of the totals' own rows.
void RefuseValuesBesideLimitedAggregates(const AstNode &query, const std::vector<const AstNode *> &items);
// Beside a limit or order (top(4, desc(q.v)) with select(q.g, count(r))), a total with no per() keys and no
// mark of a total over all rows, in a query grouped by keys (not a rollup; its own, or its items that are no
// aggregates), has the query's groups:
// it is the same total per the query's keys. Those totals of the items (each aggregate node with its copy per
// the keys) where nothing relates their variables to the keys, and the items holding them; none where another
// such aggregate of the items is over the keys' own rows (the groups' aggregates stay beside the others).
struct TotalsByQueryKeys {
	std::map<const AstNode *, AstNodePtr> totals;
	std::set<const AstNode *> items;
	AstNodePtr grouping;  // the keys, where the query groups by its items that are no aggregates
};
// With `beside_own`, an aggregate of the keys' own rows stays as it stands beside the others.
TotalsByQueryKeys TotalsPerQueryKeys(const AstNode &root, bool beside_own = false);
// A limit whose sort keys read the variables of a per() total that nothing relates to its keys, beside values
// that show none of them (top(2, desc(r.w)) beside q.g and count(r).per(q.g)), orders the query's rows by
// those variables' values: the keys become items named SHOWN_SORT_KEY<i> (the host drops them), and keys of
// the query where it names its keys, so that the rows are those of each value beside the values shown, as
// where the query shows them. Beside aggregates of the keys' own rows, a total with no per() keys of such
// variables is first made its per() form over the query's keys. Nothing otherwise.
void ShowSortKeysBesideTotalsApart(AstNode &root, const CompileOptions &options);
// A limit ordered by values of variables that no item names and nothing relates to the items' variables
// (top(2, q.g, o.h) beside select(q.g, r.h, count(q), sum(r.w))), beside groups and totals: those sort keys
// become items named UNNAMED_SORT_KEY<i> and keys of the query where it names its keys, so that the rows are each
// group beside each of their values, as where the query shows them. A sort key mixing such values with the
// items' is refused. Nothing otherwise.
void ShowSortKeysOfUnnamedVariables(AstNode &root, const CompileOptions &options);
// values_across_unrelated_variables: beside totals, the items and the sort keys of the items' variables that
// read values of variables nothing relates (q.g + o.h), and whether each reads only values the query shows.
struct AcrossValues {
	std::vector<const AstNode *> items, keys;
	bool all_shown = true;
	bool Any() const {
		return !items.empty() || !keys.empty();
	}
};
AcrossValues FindValuesAcrossUnrelatedVariables(const AstNode &root, const CompileOptions &options);
// Refuses such values that read values the query does not show (a value of no one group of the query's
// rows), and with `shown_too` every one of them.
void RefuseValuesAcrossUnrelatedVariables(const AstNode &root, const CompileOptions &options, bool shown_too = false);
// The name of the items ShowSortKeysBesideTotalsApart shows, followed by the sort key's place.
inline const std::string SHOWN_SORT_KEY = "__sovra_sort_key_";
// The name of the items ShowSortKeysOfUnnamedVariables shows, followed by the sort key's place.
inline const std::string UNNAMED_SORT_KEY = "__sovra_sort_value_";
// Whether an item so named shows a sort key for the order alone.
inline bool ShownForTheOrderAlone(const std::string &name) {
	return name.rfind(SHOWN_SORT_KEY, 0) == 0 || name.rfind(UNNAMED_SORT_KEY, 0) == 0;
}
// Refuses, naming select(), an item of a query with rollup(...) keys (of `root` or of a query it embeds)
// that reads a value outside those keys, their aggregates and windows: a subtotal row has no one value of it.
void RefuseValuesBesideRollup(const AstNode &root);
// rollup_apart: a rollup whose keys read variables that nothing relates, beside totals of each, or whose one
// statement would total its rows wrongly (RollupLevelsApart): each level (the first keys kept, the others
// NULL) is the query grouped by the keys it keeps, its totals taken apart, the levels' rows one after the
// other, each with its own grouping(...) values; sort keys and a limit order and cut them all. Nothing where
// the finest level is one statement, or where an item is neither a key, a total nor a grouping(...) of keys.
// `plan`: the plan of `root`.
std::optional<CompileResult> WriteRollupApart(const AstNode &root, TreePlan &plan, const CatalogSnapshot &catalog,
                                              const CompileOptions &options);
// The ORDER BY and LIMIT of `tree`'s options over the positions of its items, its options cleared (a sort key
// no item shows becomes a hidden item); nothing where an option is not a sort key, a kind or a whole limit.
std::optional<std::string> OrderOfLevels(AstNode &tree);
// A per() total of variables that nothing in `root` relates to its keys, as the query of its own rows: the
// same total in every group of the keys (its variables' rows under the conditions on them alone); nothing
// where something relates them.
AstNodePtr TotalOfItsOwnRows(const AstNode &root, const AstNode &aggregate);
// The groups it writes, one line each, for golden tests: "group <n> of <alias>" (the variables of one group,
// by its root alias), "alone item <i>" (an embedded query) or "whole of group <n>" (the totals over all of
// its rows split from it), its items and filters, "grouped by" its keys, "rows" where it gives rows and
// "limited" where the limit goes; then "some row of <alias>" and the filters of variables no item reads;
// "rewritten <tree>" where totals in the conditions are taken apart first, "none" without a decision. Each
// decision the compile of `root` writes on its road (plan::PrintCompiled), in the order it meets them.
std::string PrintTotalsApartGroups(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// unkeyed_totals: `aggregate` less its per() keys; beside values of its variables' rows, marked to total all of them.
void DropUnrelatedKeys(AstNode &aggregate, bool beside_values);
// aggregate_own_sources: the sources of `root` only `aggregate` names, those it names that nothing outside it and
// its `copies` (itself among them) names and those only the paths of such sources start from (c.head of c.head.mentor.name); `paths`: each source
// -> the sources its path names. And, to the sources `own` an aggregate takes, the sources of `only` it names
// that a path from one of them reaches: read where their owner is, they go with it.
std::set<std::string> NamedOnlyBy(const AstNode &root, const AstNode &aggregate,
                                  const std::set<const AstNode *> &copies,
                                  std::map<std::string, std::set<std::string>> &paths);
// Whether no variable of `sources` that `named` holds is of a concept of several identity fields (as `plan`, the
// plan of the tree `sources` stand in, records them), whose rows of its own an aggregate would correlate on a
// key text made from them.
bool SingleFieldIdentities(const AstNode &sources, const std::set<std::string> &named, const BoundPlan &plan);
// The variables the walks among the sources of `query` name (their ends), which range with the walks' rows.
std::set<std::string> WalkEnds(const AstNode &query);
// The variables `aggregate` reads as values (a variable, a member's owner, a call's end: c.head(h) binds h as
// c.head == h does).
std::set<std::string> ValueMentions(const AstNode &aggregate);
// Whether a variable of `sources` that `named` holds is optional (a condition on groups leaves its own rows to it).
bool NamesOptional(const AstNode &sources, const std::set<std::string> &named);
// The variables the ends of a relationship call name ([5,,<alias>]), added to `out`.
void CallEnds(const AstNode &call, std::set<std::string> &out);
void TakeReachedSources(const std::set<std::string> &only, const std::set<std::string> &inside,
                        const std::map<std::string, std::set<std::string>> &paths, std::set<std::string> &own);
// rollup_paths: the sources of a rollup `query` reached by a path that only its aggregates read (those reached
// from its required variables, or from such sources): their joins keep the rows reaching nothing, which
// count 0 in their groups and in the rollup's totals. Its aggregates, what they and the rest of the query name,
// and where each source's path steps from are read from `plan`, its bound plan.
std::set<std::string> RollupKeptPaths(const BoundPlan &plan, const AstNode &query);
// The members (owner alias, member) of a rollup `query` (bound as `plan`) that only its aggregates read, on a
// required variable of its own rows as the plan binds it (OwnRequiredRows): their joins keep the rows without
// targets, as the kept paths' do.
std::set<std::pair<std::string, std::string>> RollupKeptMembers(const BoundPlan &plan, const AstNode &query);
// Whether one statement would total a rollup `query`'s rows wrongly: a required variable of rows of its own
// that only its aggregates name, or a kept member or path that may reach many targets beside an aggregate
// that reads other ones or none. Its levels are then written apart (WriteRollupApart). Which variables are rows of
// their own and which paths and members may reach many targets are read from `plan`, the query's bound plan
// (rollup_levels.hpp).
bool RollupLevelsApart(const BoundPlan &plan, const AstNode &query);

// row_aggregates (row_aggregates.cpp): the aggregates of a query of rows (no aggregate or window among its items
// or sort keys, no grouping but the one its conditions' per() keys make) that stand in conditions reading values
// of each row beyond what those keys (or, without keys, the items) hold: each is a value of the row.
struct RowAggregates {
	enum class Kind { OWN_ROWS, WINDOW };
	struct Aggregate {
		const AstNode *call = nullptr;       // the aggregate call
		const AstNode *conjunct = nullptr;   // the condition holding it
		Kind kind = Kind::WINDOW;
		// OWN_ROWS: its own variables, which nothing else in the query reads; the aggregate is the embedded
		// query over them (correlated through the query's variables it reads), and they leave the query.
		// WINDOW: it is the window of its function over the query's rows sharing its per() keys.
		std::set<std::string> own;
		// WINDOW whose argument reads a multi-valued member of a variable of the row that nothing else in the
		// query reads (count(u.works_with).per(u.tag)): joined to the query's rows the member would repeat each
		// row once per target and drop a row without one, so each row totals its own targets in an embedded
		// query, and the window is over those totals (sum_over of counts and sums, min_over and max_over).
		bool row_totals = false;
		// row_totals whose per() keys hold every owner of the members (count(c.staff).per(c)): each row of a
		// group reads the same targets, so the row's own total is the group's, and no window totals them.
		bool keys_hold_owners = false;
		// WINDOW: the comparisons among its filters of a relationship's many targets with a variable of the
		// row (c.knows == h), each written as the relationship's call (c.knows(h)): a test of the pair, which
		// joins nothing into the rows it ranges over.
		std::vector<const AstNode *> pair_tests;
		// An existence test (exists/not_exists: a count of no per() keys compared with 0) that a condition
		// holds beside others (exists(a) | exists(b)): a test of each row, never a total over the rows, so
		// where it ranges over no rows of its own it is the row's own count.
		bool row_test = false;
	};
	std::vector<Aggregate> aggregates;
	std::string refused;  // why such an aggregate has no value per row (a window with filters of its own, ...)
	// A query grouped by its items (totals per keys, or totals beside values) whose conditions' aggregates are
	// all existence tests: each test is a value of the row, and the rows that pass are grouped as before.
	bool keeps_grouping = false;
};

// row_aggregates over the root of the query compiled (bound once its shape is known): nothing when it has not
// the pass's shape, or the pass is off.
std::optional<RowAggregates> DecideRowAggregates(const AstNode &root, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options);
// The same for one query of the tree `root` (a member of a set operation, a query embedded in another).
std::optional<RowAggregates> DecideRowAggregates(const AstNode &query, const AstNode &root,
                                                 const CatalogSnapshot &catalog, const CompileOptions &options);
// The decision applied to the tree it was made on: each aggregate becomes its embedded query or its window,
// the own variables leave the query's sources, and the query's grouping is emptied (kept where the decision
// keeps_grouping).
void RewriteRowAggregates(AstNode &root, const RowAggregates &decision);
// The pass over every query of the tree, outermost first: the root, each member of a set operation and each
// query embedded in another, each decided and rewritten on the tree as the queries around it left it; a
// refusal names the refused query's filters (CompileError).
void ApplyRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// The same pass, and what it decided for each query it took, in its order: "query <items>", then the decision
// as PrintRowAggregates prints it ("over walks: " before that of an aggregate over a walk's other end), "grouped
// by its rows' <items>" (the items a query of rows groups by), or "none". Nothing when the pass is off.
std::string RecordRowAggregates(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);

// Calls `visit` on every query of the tree under `root` (itself included), a query before the queries inside
// it, each query's children taken once `visit` has rewritten it: the walk of the tree rewrites below.
void ForEachQuery(AstNode &root, const std::function<void(AstNode &)> &visit);
// The comparisons among a query's filters of an optional variable's member stored in a bridge table with a
// variable of the member's target (`c.staff == p`, either way round), each written as the relationship's call
// staff(c, p), which they mean: the variable being optional makes its own rows optional, never the bridge's,
// so a row of p that no pair names is dropped, as the call drops it. Every query of the tree.
void ApplyMemberCalls(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// VALUE_CALL_COMPARISONS (value_call_comparisons.cpp): `y.v == v` among an aggregate's filters, v a value
// variable named nowhere else, is the call likes(y, v) of the relationship to values y.v reads; `y.p == v`, y.p a
// single-valued property, reads v as y.p throughout that aggregate and tests that y.p has a value; so does `v ==
// <value>` for any other value of each of the aggregate's rows (a key, single-valued properties, constants, other
// value variables and arithmetic or functions of them), a chain `x == v * 2, v == y.p + 1` read from its end.
void ApplyValueCallComparisons(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Each per() key of a query and of its aggregates that names the identity field of a variable of the query
// (per(o.id), o identified by id alone), read as the variable (per(o)), whose groups they are. Every query of
// the tree.
void ApplyIdentityKeys(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// ApplyIdentityKeys, its identity fields read from `held` (the plan of the tree as it stands, where the caller holds
// one). It returns the plan of the tree where it changed no key or total and that plan was bound for its decisions
// or held: the plan points at the tree's nodes, so after a change it is none of the tree's. Else nothing.
std::optional<TreePlan> ApplyIdentityKeysKeepingPlan(AstNode &root, const CatalogSnapshot &catalog,
                                                     const CompileOptions &options, std::optional<TreePlan> held);
// Each filter of an aggregate of a query that reads one variable of the query and what it reaches through a
// member of many targets, read nowhere else (count(o).where(o.items.sku == "x")), written as the variable's
// membership in the variables of its concept that pass the filter: the targets are not the aggregate's rows,
// so the aggregate reads each of its rows once when some target passes. Every query of the tree. True when it
// rewrote a filter (a plan of the tree read before is then none of the tree's).
bool ApplyOwnFilterMembers(AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options);
// Each value variable that an equality binds inside an arm of `|` or under not_(...) of a query's conditions and
// that nothing outside that arm or negation names, replaced there by a copy of the value it is bound to (one
// naming no value variable; the equality becomes the value's equality with itself). Every query of the tree,
// before anything else reads it.
void ApplyArmBindings(AstNode &root);
// Each value variable that a query's first equality of it binds to an aggregate (`n == count(c.friend)
// .per(c.tier)`), read only by that query's top-level conditions, items and sort keys (compared, in arithmetic,
// in a function of values, named; a total without per() keys in the arms of `|` and `&` too), replaced there by
// a copy of the aggregate (an item that is the variable itself keeps its name); the equality is left out, or, of
// an aggregate that may have no value, is the aggregate's presence test. Items beside the aggregate, or beside a
// condition reading a total with a value of the rows, are the query's keys. Every query of the tree, before
// anything else reads it.
void ApplyBoundAggregates(AstNode &root, const CompileOptions &options);
// Each query whose items hold aggregates per keys of their own, or without keys beside items holding none,
// grouped besides by keys that only its conditions' aggregates are per (`count(c.friend).per(c.cid) < 1` beside
// `c.tier, count(c).per(c.tier)` or `c.tier, count(c)`): those keys leave the grouping, which is the items'
// (each such condition is one on the rows its aggregate's keys group). Every query of the tree, before anything
// else reads it.
void ApplyConditionKeys(AstNode &root, const CompileOptions &options);
// The name of the unnamed item `item`, decided from the query alone, the same whichever rows its aggregates
// are written over (the query's, rows of their own, apart, per other keys, a window): a property or a variable
// by its own name; an aggregate of one value (a variable by its first identity field, a step a variable takes
// many of by its target's: count(c.staff) as count(Person.pid), an arithmetic of values and constants),
// DISTINCT over distinct values, followed by its filters when they compare values (count(o.id) FILTER (WHERE
// (o.qty > 2))); an arithmetic of those ((sum(o.qty) * 2)). A variable reads as its alias, a path's walk as
// "path" (count(DISTINCT path.path_id)); each name is printed as the database prints it (quoted where it is
// one of `keywords`, null: not known, or no plain word: count(Person."name")). Empty for any other item.
// UnnamedItemName: the variables of a query over `sources`, the words the database quotes as `options` has
// them; a call of another shape than one function's (CASE, a cast) is named as the database names its text,
// where `options` can ask it (CompileOptions::first_column_name).
std::string UnnamedItemName(const AstNode &item, const AstNode &sources, const CatalogSnapshot &catalog,
                            const CompileOptions &options);
// TreeItemName: the variables `concept_of` knows (null for an alias of no concept's variable), the walks those
// `walk` holds (unset: none); each node `named` holds (null: none) by the name given there, whatever it is (an
// aggregate written over rows of its own by the name it has over any rows); a call of another shape than one
// function's as the database names its text where `first_column_name` is given, else no name; with `windows`,
// a window as the database names its text over the partitions planned for it (WindowText), else no name.
struct PlannedWindows {
	// The partition keys decided for a window (null: none decided).
	std::function<const std::vector<const AstNode *> *(const AstNode &window)> partitions;
	bool one_partition = false;  // CompileOptions::windows_over_one_partition
};
std::string TreeItemName(const AstNode &item, const std::function<const ConceptInfo *(const std::string &)> &concept_of,
                         const std::function<bool(const std::string &)> &walk, const CatalogSnapshot &catalog,
                         const std::set<std::string> *keywords,
                         const std::map<const AstNode *, std::string> *named = nullptr,
                         const std::function<std::string(const std::string &)> *first_column_name = nullptr,
                         const PlannedWindows *windows = nullptr);
// A window call's text (a ranking, first/last/nth_value, a running total, lag/lead, <aggregate>_over, a
// top()/bottom() limit as its test of the row): OVER the partition keys `partitions` and the call's sort keys,
// each value written by `value` (`condition`: one of an <aggregate>_over's own filters); `one_partition`
// writes a window of no partition keys over PARTITION BY NULL. The compile writes a window with its values'
// SQL; a name reads it with their names.
using WindowValue = std::function<std::string(const AstNode &value, bool condition)>;
std::string WindowText(const AstNode &node, const std::vector<const AstNode *> &partitions, const WindowValue &value,
                       bool one_partition);
// One line per aggregate ("none" without a decision), a window's comparisons written as calls after it ("pair
// test <comparison> written as its call"), for golden tests.
std::string PrintRowAggregates(const std::optional<RowAggregates> &decision);

// The rows of a graph call, named by the call itself (before the query's aliases are taken).
struct GraphCallRows {
	const AstNode *call = nullptr;
	bool operator==(const GraphCallRows &other) const {
		return call == other.call;
	}
	bool operator<(const GraphCallRows &other) const {
		return std::less<const AstNode *>()(call, other.call);
	}
};

// The rows a read reads: those an alias of the query names (a variable's, or a graph call's or bridge's once
// its alias is taken), or, before the aliases are taken, a graph call's or a bridge's, named by what they are.
using ReadRows = std::variant<std::string, GraphCallRows, Bridge>;

// The value a grouping key or a projection reads as it stands, when it is one column of one of the query's
// FROM items: `source` is a variable's alias, or the graph call's or bridge's rows whose column stands for a
// removed variable's key (then `column` is that column). A concept variable's key that is no stored column
// is read as the identity text built from its key fields (IDENTITY), or, for an optional variable, as that
// key where the variable is present and null where it is absent (PRESENT_KEY); a primitive variable bound
// to no column reads its own bound value (BOUND).
struct ValueRead {
	enum class Kind { COLUMN, IDENTITY, PRESENT_KEY, BOUND } kind = Kind::COLUMN;
	ReadRows source;
	std::string column;
	bool operator==(const ValueRead &other) const {
		return kind == other.kind && source == other.source && column == other.column;
	}
};

// The dependent grouping keys of a grouped query: `items` are its projections whose value is one per group
// (they read only variables it groups by themselves), in order, each with the value it reads as it stands
// (nothing: an expression). An item joins the grouping keys unless a key, or an item before it, reads the
// same value: two reads of one column are one key, whatever each is written as (p and p.id; a variable whose
// join was removed and the key column standing for it). An expression is a key of its own. The positions in
// `items` that join, in order.
std::vector<size_t> DependentGroupKeys(const std::vector<std::optional<ValueRead>> &keys,
                                       const std::vector<std::optional<ValueRead>> &items);

// A grouped query as the grouped-variables rule reads it: its grouping keys (bare literals aside) and its
// concept variables, each with the value it reads as it stands, and its top-level equalities s.member == t,
// each as s's key column and t's key.
struct GroupingQuery {
	struct Key {
		const AstNode *node = nullptr;
		std::string variable;          // the query's own variable the key is ([0,v,C]); empty for another key
		std::optional<ValueRead> read; // what it reads as it stands (nothing: an expression)
	};
	struct Variable {
		std::string alias;
		std::optional<ValueRead> key;          // its key as read
		const AstNode *path = nullptr;         // the traversal that binds it, if any ([1,customer,o])
		std::optional<ValueRead> path_read;    // that traversal as read, when it is a member read ([1,..])
	};
	std::vector<Key> keys;
	std::vector<Variable> variables;
	std::vector<std::pair<ValueRead, ValueRead>> equalities;
};

// The variables a grouped query groups by themselves: each has one entity (one value) per group, so a
// projection reading only them is one value per group and joins the grouping keys (DependentGroupKeys).
// A key that is a variable groups by it; a key that is a traversal groups by the variable the same traversal
// binds (per(p.dept) beside p.dept.name). Then every value equal in every row to a key's (the key's own, and
// those the equalities join to one of them, either way round and one through another) is some variable's
// key, or the traversal a variable is bound by: that variable is grouped too (per(c) with o.customer == c:
// o.customer.name), and so is a variable a traversal from a grouped variable binds through a key column of
// its own (per(c) with o.customer == c: o.customer.nation.name). Decided once per query, before any of its
// parts is written: the statement's GROUP BY and eager_aggregation's planning both read this answer.
std::set<std::string> DecideGroupedVariables(const GroupingQuery &query);

// The enclosing queries' variables an embedded query reads through rows of its own (`query`: its root). An
// aggregate of the query that reads such variables only would, in SQL, aggregate the enclosing query's rows
// (DuckDB binds an aggregate whose columns are all outer references to the outer query); the query ranges
// over the outer row instead: `m.where(p.price > 0).select(min(p.price))` inside a query over p is
// `(SELECT min("p_own"."price") FROM "product" AS "p_own" WHERE "p_own"."id" = "p"."id" AND …)`. The aliases
// read by such aggregates among its projections and filters (not those of queries nested in it), sorted.
// `enclosing` answers for a variable node or a member read `[1,m,v]`: whether it is one value of an
// enclosing query's row (a multi-valued member joins rows of the query's own, which its aggregate reads).
std::vector<std::string> EnclosingReadsOfAggregates(const AstNode &query,
                                                    const std::function<bool(const AstNode &read)> &enclosing);

// The rows an aggregate call ranges over: its one argument (inside distinct(...)), or null when it has
// none or several (its filters, per() keys, constants and separator aside).
const AstNode *AggregatedValue(const AstNode &aggregate);

// sums_without_range over the rewritten tree `root`, bound as `plan`: whether its statement writes an outer join
// (WritesOuterJoin) and a sum, on a database that takes a sum over an outer join's rows to have a range it has
// not (CompileOptions::sums_lose_range_over_outer_joins). Decided before any part of it is written; false when
// the pass is off.
bool DecideSumsWithoutRange(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                            const CompileOptions &options);
// Whether the statement of `root` (bound as `plan`) writes a LEFT JOIN, as far as its plan shows: an optional
// variable or a LEFT join of any scope, the paths and members a rollup keeps, per() groups apart, or rows read
// from a common table expression given as SQL text, from a concept defined as a query or from a table the
// database holds as a view (CompileOptions::names_view), all taken to join outer (plan::PlanOuterJoins). The
// outer joins the writers make beyond the plan (the rows of one identity merged or read from its other tables;
// the right side of a negation over a missing value) are marked by the pass outer_joins, and noted as they are
// written (WrittenForms).
bool WritesOuterJoin(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                     const CompileOptions &options);
// The same, with the tables the statement reads (its plan's, and those of each text given as a common table
// expression that CompileOptions::vouched_text vouches for) put in `tables` where it writes none.
bool WritesOuterJoin(const AstNode &root, const BoundPlan &plan, const CatalogSnapshot &catalog,
                     const CompileOptions &options, std::set<std::string> &tables);
// Whether the argument of the sum `aggregate` holds an embedded query, an aggregate or window, or a volatile
// call: written without a range, it is evaluated once (sql::SumWithoutRange's `evaluated_once`).
bool SumEvaluatesOnce(const AstNode &aggregate);

// A constant that has a value whenever the statement runs: not null, and not a parameter (which the caller
// may bind to null).
bool ConstantHasValue(const AstNode &constant);

} // namespace plan
} // namespace sovra
