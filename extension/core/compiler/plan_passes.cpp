// Rewrites over the bound plan (see plan_passes.hpp).
#include "plan_passes.hpp"

#include "bound_reads.hpp"
#include "bound_scopes.hpp"
#include "rollup_levels.hpp"
#include "sql_text.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace sovra {
namespace plan {

namespace {

// The table itself, in the order the passes run.
constexpr Pass kPasses[] = {
    {ELIMINATE_KEY_JOINS,
     "A join child.column = parent.key whose parent is read by its key alone becomes child.column IS NOT NULL "
     "when the key is unique and every non-NULL child value is one of the parent's keys (checked against the "
     "data, or known from before).",
     "var o Order; var c Person key-only; join inner fk path customer: o.customer_id = c.id  =>  "
     "var o Order; c stands for o.customer_id; filter o.customer_id IS NOT NULL"},
    {ELIMINATE_GRAPH_KEY_JOINS,
     "A variable of a graph's node concept bound to a node column of a graph call among the query's filters, "
     "read by its key alone, is that column (the call's rows hold each node of the node table once, and only "
     "those); so is the call's node set of that column whose other reads are its own filters: the set's query "
     "holds those filters instead of the query.",
     "var n Node; var s Primitive; graph pagerank(n, s); filter n.id >= 'b'; set of n  =>  "
     "n stands for g.node; graph pagerank(n, s) with the set SELECT n.id FROM node AS n WHERE n.id >= 'b'"},
    {ELIMINATE_BRIDGE_KEY_JOINS,
     "A variable joined to an end of a bridge table and read by its key alone is that end's column, when the "
     "column has a registered key to the variable's one table with a single-column identity that is known "
     "(from before; reading the bridge to find out would cost more than the join) to hold for every row.",
     "var p Person; var q Person key-only; join p -knows(src,tgt)-> q; fk knows.tgt -> person.id known  =>  "
     "var p Person; q stands for jt.tgt; filter jt.tgt IS NOT NULL"},
    {EAGER_AGGREGATION,
     "A query grouped by an entity's key, whose aggregates read only the rows of one other variable joined to it "
     "by a column of those rows, and whose other variables are reached from the entity by keys, with no filter "
     "on the entities: the rows are aggregated per that column first and the groups joined (decided on the "
     "query's parts as the tree and the bound plan state them, plan::WrittenPart).",
     "var s Supplier; var l Line; join l.supplier_id = s.id; group s.id, s.name; sum(l.price)  =>  "
     "(SELECT supplier_id, sum(price) AS a FROM line GROUP BY supplier_id) AS l join l.supplier_id = s.id; "
     "group s.id, s.name; any_value(l.a)"},
    {ISOLATE_SCALAR_AGGREGATES,
     "An aggregate marked scalar (a total beside aggregates per group) is one value over all the query's rows: "
     "it becomes a sub-query over the query's sources and filters (less the filters that read it), and the "
     "projection, filter or sort key holding it is written once those rows are known. Off: an ordinary "
     "aggregate over the query's groups.",
     "query p Person; group p.dept; project p.dept, count(p) per p.dept, sum(p.age) scalar  =>  "
     "project p.dept, count(p), (SELECT sum(p.age) FROM <the query's rows> WHERE <its filters>) "
     "[holder: projection 3, written last]"},
    {PRESENCE_TESTS,
     "A top-level presence test of a bridge or reverse-key member that nothing else joining the query's rows "
     "reads is an existence test, so the entity's rows never repeat once per value; a top-level equality of a "
     "value-bridge member that the query's rows also read filters that shared join instead of testing apart. "
     "Off: the presence test joins the member's rows, the equality is an existence test.",
     "var p Person; filter p.knows IS NOT NULL; project p.name  =>  "
     "filter EXISTS (SELECT 1 FROM knows WHERE knows.src = p.id); project p.name  |  "
     "var s Stock; filter s.tag == 'red'; project s.tag  =>  join tag rows t; filter t.value = 'red'"},
    {PRIVATE_TOTALS,
     "In a query of totals only (two or more, no grouping key), a total whose argument reads multi-valued members "
     "(bridge or reverse-key) that the query's rows do not join yet ranges over rows of its own: the query's "
     "sources and filters with those members, so they never repeat the rows the other totals count. Off: the "
     "members join the query's rows.",
     "var p Person; project count(p), count(p.knows)  =>  "
     "project count(p), (SELECT count(jt.tgt) FROM person AS p JOIN knows AS jt ON jt.src = p.id); "
     "the query's FROM is left out when every total has rows of its own"},
    {INDEPENDENT_SCALAR_AGGREGATES,
     "In a query of totals only (two or more, no grouping key), a total over an embedded query that reads no "
     "variable of the query's is one value whatever the query's rows are: it stays the scalar sub-query over "
     "its own rows and is no grouping key, so the query answers one row, the other totals over its rows (0 or "
     "NULL over none, as each aggregate gives). When every total is such a one and the query has sources or "
     "filters of its own, nothing aggregates those rows: the query is refused. Off: the sub-query is a "
     "grouping key beside the totals (no row when the query's rows are none).",
     "var p Pet; project sum(<set operation>), count(p)  =>  "
     "SELECT (SELECT sum(col_0) FROM (<set operation>)), count(p.id) FROM pet AS p  (no GROUP BY)"},
    {OWN_MEMBER_ROWS,
     "An aggregate whose argument or filters read multi-valued members (bridge or reverse-key) of a variable, "
     "optional or not, that nothing joined to the query's rows before it reads, ranges over rows of its own: "
     "in a grouped query a sub-query per group (the group's rows with those members; a row whose optional "
     "variable is missing joins none), so the members never repeat or drop the groups' rows. Off: the "
     "members join the query's rows.",
     "var p Person; group p.name; project p.name, count(p.knows)  =>  "
     "project p.name, (SELECT count(jt.tgt) FROM person AS p2 JOIN knows AS jt ON jt.src = p2.id "
     "WHERE p2.name = p.name); the query's rows never join knows"},
    {APART_AGGREGATES,
     "Which aggregates a compile writes as sub-queries of their own over the query's rows, and on which keys "
     "each is correlated, decided once from the decisions on the aggregates before it (own_member_rows, their "
     "per() keys other than the query's, the private totals, the values their own filters bind): per group, "
     "per its own keys or over all the rows, the walks' readings taken at it or where the query writes them. "
     "The walks' steps, the member joins' landing and the writing read the record. Off: an aggregate that "
     "takes rows of its own is refused.",
     "var p Person; group p.name; project p.name, count(p.knows)  [own member rows per group]  =>  "
     "count(p.knows) apart by members of its own per group, correlated on p.name"},
    {KEYS_OWN_ROWS,
     "Of the aggregates written apart, one per keys that are variables of the query (or their identity) reading "
     "only those keys and the targets of their members takes its rows from the keys' sources and those paths "
     "alone, without the query's filters: the key's row stands in the query's rows, whose other variables would "
     "only repeat its members. The writing of the aggregate's rows reads the record. Off: such an aggregate is "
     "refused.",
     "var p Person; var q Person; project p, count(p.knows).per(p), q.name  =>  "
     "count(p.knows).per(p) over the rows of p and its knows alone, correlated on p"},
    {EQUALITY_JOINS,
     "A filter s.member == t that its query writes as a condition of its own, the member s's key column to t's "
     "concept and both variables the query's own, required concept variables, is the join the call "
     "s.member(t) makes (which eliminate_key_joins may remove). Off: the key column compared with t's key.",
     "var o Order; var c Person; filter o.customer == c  =>  "
     "join inner fk call customer: o.customer_id = c.id"},
    {CONTRADICTIONS,
     "The outermost query's top-level filters keep no row when one of them cannot hold (x in [], two different "
     "constants of one kind compared equal, two equal ones compared different) or two of them give one "
     "single-valued column two different integers, Booleans or dates: the compile says so, and the caller "
     "answers without running the statement. A filter of two equal constants compared equal, in any query, "
     "always holds and is not written. Off: the statement runs and finds no row, and such a filter is written.",
     "filter p.age == 30; filter p.age == 31  =>  contradiction (no row)  |  filter p.id in []  =>  "
     "contradiction  |  filter 1 == 1  =>  not written"},
    {LIMIT_BEFORE_DISTINCT,
     "A top()/bottom() limit (or an order) over a query whose one projection is distinct(...) with no aggregate "
     "keeps its rows first and takes the distinct values among them: the rows are ordered and limited in a "
     "sub-query and DISTINCT is taken over it, ordered by the sort keys when each is one of the values. Off: "
     "DISTINCT, ORDER BY and LIMIT at one level (the values deduplicated before the limit).",
     "query p Player; limit top 2 by p.score desc; project distinct(p.name)  =>  "
     "SELECT DISTINCT * FROM (SELECT p.name FROM player AS p ORDER BY p.score DESC LIMIT 2)"},
    {DISTINCT_LIMITS,
     "A top_distinct()/bottom_distinct() limit over a query whose one projection is distinct(...) with no "
     "aggregate, each sort key one of its values (a member read) and each filter reading only variables "
     "that the values or keys read, keeps the k first distinct rows: SELECT DISTINCT ... ORDER BY ... LIMIT. "
     "Any other such limit is refused. Off: every such limit is refused.",
     "query p Player; limit top_distinct 3 by p.score desc; project distinct(p.score)  =>  "
     "SELECT DISTINCT p.score FROM player AS p ORDER BY p.score DESC LIMIT 3"},
    {LIMIT_BEFORE_AGGREGATES,
     "A top()/bottom() limit with sort keys that read no aggregate, over a query whose projections hold "
     "aggregates (none nested or over an embedded query, their filters comparing values of the row), keeps "
     "its rows first and aggregates over them: the query's sources, filters and limit project what the "
     "aggregates read (arguments, what their filters compare, per() keys) as the rows of a common table "
     "expression, and the aggregates read its columns. Ungrouped, every value per row is read inside an "
     "aggregate. Grouped by per() keys (no rollup, no condition on the groups), some sort key is no value of "
     "the groups, and each value beside the aggregates is a key or read through keys that are variables: "
     "the statement over the rows groups by the keys' columns and those values'. Off: the aggregates, ORDER "
     "BY and LIMIT at one level, which DuckDB refuses (the sort key is no grouping key).",
     "query o Order; limit top 2 by o.amount desc; project sum(o.amount)  =>  "
     "WITH sovra_limited_rows AS (SELECT o.amount AS sovra_limited_0 FROM order AS o ORDER BY o.amount DESC "
     "LIMIT 2) SELECT sum(sovra_limited_rows.sovra_limited_0) AS \"sum(o.amount)\" FROM sovra_limited_rows"},
    {PER_KEY_GROUPS,
     "Two or more aggregates of the outermost query grouped by the same per() keys (a distinct(...) among the "
     "items makes the whole row distinct), beside values read through "
     "the keys alone, whose own variables (those they read besides the keys) fall into groups that no filter "
     "joins: each group's rows are aggregated in a query of their own (its filters, and those on the keys or "
     "what the keys reach by single-valued steps), grouped by the keys; the groups are joined on the keys and "
     "the values (NULL matching NULL), an aggregate missing from a group is its value over no rows there (a "
     "count 0, a sum NULL), a condition on one group's "
     "aggregates keeps only the keys that group keeps, and a total beside them ranges "
     "over its own variables under their filters that read no key; a limit or an item over an embedded query "
     "beside groups that are apart is refused. The totals of groups that no filter joins (totals_apart) are "
     "written under this pass too. Off: one statement joins every group's "
     "rows with every other's, and each aggregate counts the product.",
     "var c Customer; var o Order; var t Ticket; filter o.customer == c, t.customer == c; project c.name, "
     "count(o) per c, count(t) per c  =>  WITH g0 AS (SELECT c AS k0, c.name, count(o) ... GROUP BY c), "
     "g1 AS (... count(t) ...), keys AS (g0's keys UNION g1's) SELECT keys.name, COALESCE(g0.count, 0), "
     "COALESCE(g1.count, 0) FROM keys LEFT JOIN g0 ON k0 IS NOT DISTINCT FROM ... LEFT JOIN g1 ON ..."},
    {TOTALS_APART,
     "A query of totals whose variables fall into groups that no filter joins has each group's totals in a query "
     "of their own, under its filters, the answers side by side, decided once over the tree and its bound plan: "
     "one group may give rows (values of a row, per() totals, the grouping or rollup), a total marked over all "
     "its rows is a query of its own over them, a filter on variables no item reads keeps the rows of every "
     "group only while some row of its variables passes it (EXISTS), an embedded query reading none of the "
     "query's variables is a value of its own, and a top()/bottom() cuts the rows of the group its sort keys "
     "read (a sort key that is a per() total apart from its keys is equal in every group of them: it orders "
     "nothing and reads the keys alone; a limit with no sort key, or one that orders a group's rows, is "
     "refused). The writing of the statement reads the record. Runs while per_key_groups is on. Off: such a "
     "query is refused, naming its first total and the pass.",
     "var q A; var r B; filter q.v > 30; project count(q), sum(r.w)  =>  group 0 of q: count(q); where q.v > 30; "
     "group 1 of r: sum(r.w)  =>  SELECT ... FROM (SELECT count(q.aid) FROM a AS q WHERE v > 30) AS t0 CROSS JOIN "
     "(SELECT sum(r.w) FROM b AS r) AS t1"},
    {OUTER_JOINS,
     "Every outer join the statement writes is marked on the plan before any of it is written, with the scope "
     "whose rows it joins: an optional variable after the rows before it, a relationship call marked optional, "
     "the paths a rollup keeps, rows of a "
     "query (SQL text, a view), per() groups joined to their keys, the right side of a negation over a missing "
     "value, and the rows of one identity over several tables (which the writers merge or read apart as the "
     "data stands: such a mark rests on the data, and there the writers' own notes decide). An existence test "
     "whose body joins outer and reads nothing enclosing is a count of its first row, and the sums of a "
     "statement that joins outer lose their range (sums_without_range), both decided from the marks. Off: "
     "nothing is marked, and the writers' notes decide both.",
     "var k Person; not (k.employer.title == 'x')  =>  negation over a missing value: the path to k's employer "
     "LEFT JOINed in the negation's scope  |  var o Order optional; var c Customer  =>  optional variable o in "
     "scope 0  |  var p Person (a subtype's table beside)  =>  identity rows p, rests on the data"},
    {SUMS_WITHOUT_RANGE,
     "On a database that takes a sum of rows an outer join made to have a range it has not (DuckDB 2.0: 0..0 "
     "where the join's own filter proves the other side empty, folding sum(x) <> 0 to false), a statement whose "
     "plan writes an outer join and a sum writes every sum's value so that the database keeps no range of it "
     "(decided on the plan before the statement is written; an outer join the writers decide on beyond the plan "
     "has the statement written again). Off: each sum is written as it stands.",
     "var o Order optional; var c Customer; filter o.customer == c; project c.name, sum(o.qty) per c  =>  "
     "SELECT c.name, sum(CASE WHEN (o.qty) IS NOT NULL THEN o.qty END) FROM customer AS c LEFT JOIN \"order\" AS o "
     "ON ...  (an argument holding a sub-query: sum(greatest((SELECT ...), NULL)), evaluated once)"},
    {ANTI_JOINS,
     "A negated existence test over one table that is a top-level condition of a statement standing at the top "
     "of the text (the outermost query, or a bare member of a set operation there) is an anti join of that "
     "table, under an alias of its own, after the statement's FROM items (the test's condition, as its writer "
     "decided it, reads the alias). Only where CompileOptions::anti_joins asks. Off: the negation stays a "
     "condition.",
     "SELECT p.name FROM person AS p WHERE p.age > 3 AND NOT(EXISTS (SELECT 1 FROM \"pet\" WHERE "
     "\"pet\".owner = p.id))  =>  SELECT p.name FROM person AS p ANTI JOIN \"pet\" AS \"pet_anti1\" ON "
     "(\"pet_anti1\".owner = p.id) WHERE p.age > 3"},
};

} // namespace

// The table is copied into a vector once, on the first call, and every caller gets a reference to
// that same vector, so the reference may be kept. The order is that of kPasses, which is the order
// the passes run in, so a new entry belongs at its running position.
const std::vector<Pass> &Passes() {
	static const std::vector<Pass> passes(std::begin(kPasses), std::end(kPasses));
	return passes;
}

// A pass is on unless passes_off names it. The name is not looked up in kPasses, so one that
// matches no entry reads as on; callers pass the constants the table uses.
bool PassEnabled(const CompileOptions &options, const char *name) {
	return std::find(options.passes_off.begin(), options.passes_off.end(), name) == options.passes_off.end();
}

namespace {

// The mark is a direct child constant named sovra_scalar_agg whose value is "true". A constant of
// that name with another value does not mark the call, and the function's own name is not looked
// at here.
bool IsScalarMarked(const AstNode &node) {
	if (!node.Is(NodeCode::FUNCTION_CALL)) {
		return false;
	}
	for (auto &child : node.children) {
		if (child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg" && child->value == "true") {
			return true;
		}
	}
	return false;
}

// The scalar-marked aggregates under `node`, in the order written, not entering embedded queries (their
// own scopes). `inside` counts the marked aggregates enclosing the current node.
void CollectScalar(const AstNode &node, const AstNode &holder, HolderKind kind, int scope, const AstNode &query,
                   int inside, std::vector<ScalarAggregate> &out) {
	// The stop applies to the starting node too, so a projection that is itself an embedded query
	// yields no record for the enclosing scope; IsolateScalarAggregates reaches that query through
	// its own scope.
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	bool marked = IsScalarMarked(node);
	if (marked) {
		ScalarAggregate record;
		record.scope = scope;
		record.query = &query;
		record.aggregate = &node;
		record.holder = &holder;
		record.holder_kind = kind;
		// For sum(max(x) scalar) scalar the outer call is met with `inside` 0 and is not nested,
		// the inner one with 1 and is. The record is pushed before the children are walked, so an
		// outer aggregate precedes those it holds.
		record.nested = inside > 0;
		out.push_back(record);
	}
	for (auto &child : node.children) {
		// The count goes down by value, so a marked call raises it for its own arguments alone and
		// not for its siblings.
		CollectScalar(*child, holder, kind, scope, query, inside + (marked ? 1 : 0), out);
	}
}

} // namespace

// The records hold raw pointers into `query`, so the tree must outlive them and must not be
// rebuilt in between. They come out as projections, then top-level filters, then sort keys, and
// DecideScalarIsolation keeps that order for its holders.
std::vector<ScalarAggregate> IsolateScalarAggregatesOf(const AstNode &query, int scope, const CompileOptions &options) {
	std::vector<ScalarAggregate> out;
	if (!PassEnabled(options, ISOLATE_SCALAR_AGGREGATES) || !query.Is(NodeCode::QUERY)) {
		return out;
	}
	const AstNode *filters = query.FindChild(NodeCode::FILTERS);
	const AstNode *options_node = query.FindChild(NodeCode::OPTIONS);
	for (auto *item : ProjectedItems(query)) {
		CollectScalar(*item, *item, HolderKind::PROJECTION, scope, query, 0, out);
	}
	if (filters) {
		// Each conjunct is a holder of its own, so a filter that reads a scalar aggregate can be
		// written late while the conjuncts beside it still restrict the rows the aggregate ranges
		// over.
		for (auto *conjunct : FilterConjuncts(query)) {
			CollectScalar(*conjunct, *conjunct, HolderKind::FILTER, scope, query, 0, out);
		}
	}
	if (options_node) {
		for (auto &child : options_node->children) {
			// The holder is the options child itself, the sort_key_ASC or sort_key_DESC call, not
			// the key expression in it. DecideAggregateRows looks sort keys up in its `late` set
			// by that same node, so the two must agree on which pointer stands for a key.
			CollectScalar(*child, *child, HolderKind::SORT_KEY, scope, query, 0, out);
		}
	}
	return out;
}

// Runs the per-query decision over the query and embedded scopes of the plan, in scope order.
// Scopes of other kinds have no projections of their own to hold a total, and a scope without a
// node has no tree to walk; both are passed over.
std::vector<ScalarAggregate> IsolateScalarAggregates(const BoundPlan &plan, const CompileOptions &options) {
	std::vector<ScalarAggregate> out;
	for (auto &scope : plan.scopes) {
		if ((scope.kind != ScopeKind::QUERY && scope.kind != ScopeKind::EMBEDDED) || !scope.node) {
			continue;
		}
		auto records = IsolateScalarAggregatesOf(*scope.node, scope.id, options);
		out.insert(out.end(), records.begin(), records.end());
	}
	return out;
}

std::string PrintScalarAggregates(const std::vector<ScalarAggregate> &records) {
	std::string out;
	for (auto &record : records) {
		const char *kind = record.holder_kind == HolderKind::PROJECTION ? "projection"
		                   : record.holder_kind == HolderKind::FILTER   ? "filter"
		                                                                : "sort key";
		out += "scalar " + record.aggregate->name + " scope " + std::to_string(record.scope) + " in " + kind + " " +
		       DumpTree(*record.holder) + (record.nested ? " nested" : "") + "\n";
	}
	return out;
}

// Regroups the flat records of one query by the part that holds them. Records are matched to
// `query` by address, so the caller must pass the very node the records were made from; a copy of
// the tree would match none and give an empty isolation.
ScalarIsolation DecideScalarIsolation(const std::vector<ScalarAggregate> &records, const AstNode &query) {
	ScalarIsolation isolation;
	for (auto &record : records) {
		if (record.query != &query) {
			continue;
		}
		// `parts` answers whether a part is held back, `holders` keeps the order. With one
		// projection holding sum(a) scalar and count(b) scalar, the first record adds the holder
		// and the second finds it present, leaving one holder with two aggregates.
		if (isolation.parts.insert(record.holder).second) {
			isolation.holders.push_back(ScalarIsolation::Holder {record.holder, record.holder_kind, {}});
		}
		for (auto &holder : isolation.holders) {
			if (holder.part == record.holder) {
				holder.aggregates.push_back(record.aggregate);
			}
		}
		// An aggregate over an embedded query's rows totals those, not the query's.
		const AstNode *value = AggregatedValue(*record.aggregate);
		// AggregatedValue may give null, and such an aggregate counts as one over the query's
		// rows. One aggregate of that sort is enough to set totals_own_rows; it stays false when
		// each of them totals an embedded query.
		bool embedded = value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION));
		isolation.totals_own_rows = isolation.totals_own_rows || !embedded;
		isolation.sort_keys = isolation.sort_keys || record.holder_kind == HolderKind::SORT_KEY;
	}
	return isolation;
}

// The closing line reports totals_own_rows for the query as a whole, so a mix of both sorts of
// total prints as totalling the query's rows.
std::string PrintScalarIsolation(const ScalarIsolation &isolation) {
	if (isolation.holders.empty()) {
		return "none\n";
	}
	std::string out;
	for (auto &holder : isolation.holders) {
		const char *kind = holder.kind == HolderKind::PROJECTION ? "projection"
		                   : holder.kind == HolderKind::FILTER   ? "filter"
		                                                         : "sort key";
		std::string held;
		for (auto *aggregate : holder.aggregates) {
			held += (held.empty() ? "" : ", ") + aggregate->name;
		}
		out += std::string("late ") + kind + " " + DumpTree(*holder.part) + " holds " + held + "\n";
	}
	return out + (isolation.totals_own_rows ? "totals the query's rows\n" : "totals embedded queries' rows\n");
}

namespace {

// The relationship a member column [1,m,a] reads, when a is a concept variable the compiler keeps and m is
// one of its relationships (not a property); null otherwise.
const RelationshipInfo *MemberRelationship(const AstNode &column, const CatalogSnapshot &catalog,
                                           const ConceptOf &concept_of, bool enclosing) {
	// In a COLUMN node `value` is the variable's alias and `name` the member. A column owned by a
	// bridge is turned away first, since its owner is no concept variable.
	if (!column.Is(NodeCode::COLUMN) || plan::OwnedByBridge(column)) {
		return nullptr;
	}
	const std::string *concept_name = concept_of(column.value, enclosing);
	// A property wins over a relationship of the same name: the member is then a plain column and
	// joins nothing. An alias concept_of does not know gives null as well.
	if (!concept_name || catalog.FindProperty(*concept_name, column.name)) {
		return nullptr;
	}
	return catalog.FindRelationship(*concept_name, column.name);
}

// The member trees among `groups` that a read joining the query's rows mentions: a projection, a grouping
// key, a comparison, a sort key. Reads under NOT, in a presence test below the top level, in an arm of a
// Boolean disjunction and inside a sub-query (which joins the member itself) range in a scope of their own
// and do not count; nor do the operands of the decided conjuncts themselves, nor the sources'
// relationship paths (they join through their own keys).
using ConjunctsByTree = std::map<const AstNode *, std::vector<const AstNode *>, TreeOrder>;

// Walks the query with an explicit stack and carries down whether a read still ranges over the
// query's own rows. The result and the groups compare by TreeOrder, so p.knows written in two
// places is one member, while `operands` and the top-level conjuncts compare by address, so one
// particular occurrence can be left out without hiding the others.
std::set<const AstNode *, TreeOrder> ReadsJoiningTheRows(const AstNode &query,
                                                         const std::vector<const AstNode *> &conjuncts,
                                                         const std::set<const AstNode *> &operands,
                                                         const std::vector<const ConjunctsByTree *> &groups) {
	struct Item {
		const AstNode *node;
		// Set once the walk is inside a part with a scope of its own, and never cleared further
		// down: a column below it joins nothing to the query's rows.
		bool local;
		bool boolean;  // a Boolean position of this query's filters (a disjunction there is local per arm)
	};
	std::set<const AstNode *, TreeOrder> read;
	std::set<const AstNode *> top_level(conjuncts.begin(), conjuncts.end());
	std::vector<Item> stack;
	for (auto &child : query.children) {
		if (child->Is(NodeCode::SOURCES) || child->Is(NodeCode::CTES)) {
			continue;
		}
		stack.push_back(Item {child.get(), false, child->Is(NodeCode::FILTERS)});
	}
	while (!stack.empty()) {
		Item item = stack.back();
		stack.pop_back();
		const AstNode &node = *item.node;
		// Take the filter p.knows IS NOT NULL beside the projection p.knows. The filter's operand
		// is skipped here by its address, the projection's column is another node and is recorded,
		// so the member counts as read by something other than its own test.
		if (operands.count(&node) || node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		if (node.Is(NodeCode::COLUMN) && !item.local) {
			for (auto *group : groups) {
				if (group->count(&node)) {
					read.insert(&node);
				}
			}
		}
		// A presence test directly among the conjuncts does not open a scope, since whether it
		// becomes an existence test is what is being decided. A disjunction opens one in a Boolean
		// position alone; inside a compared value, say, its reads still belong to the query's
		// rows.
		bool local = item.local || (node.Is(NodeCode::FUNCTION_CALL) && node.name == "NOT") ||
		             (node.Is(NodeCode::PRESENCE) && !top_level.count(&node)) ||
		             (node.Is(NodeCode::DISJUNCTION) && item.boolean);
		// The Boolean position is kept through conjunctions and disjunctions below the filters and
		// lost at any other node, for instance a comparison.
		bool boolean = node.Is(NodeCode::FILTERS) ||
		               (item.boolean && (node.Is(NodeCode::CONJUNCTION) || node.Is(NodeCode::DISJUNCTION)));
		for (auto &child : node.children) {
			stack.push_back(Item {child.get(), local, boolean});
		}
	}
	return read;
}

} // namespace

// Both decisions ask whether something else joins the member, and take opposite answers. Without
// another read a presence test becomes an existence test; with one, an equality filters the shared
// join. A presence test left out of as_exists joins the member's rows, and an equality left out of
// joined_equalities stays an existence test.
PresenceTests DecidePresenceTests(const AstNode &query, const std::vector<const AstNode *> &conjuncts,
                                  const std::set<const AstNode *> &consumed, const CatalogSnapshot &catalog,
                                  const CompileOptions &options, const ConceptOf &concept_of) {
	PresenceTests out;
	if (!PassEnabled(options, PRESENCE_TESTS)) {
		return out;
	}
	// member tree -> top-level "[8,IS NOT NULL,,[1,m,a]]" with m a bridge (JT) or reverse-key (FKT) member
	// of a's concept (a value bridge's presence is an existence test wherever it stands).
	ConjunctsByTree presences;
	// member tree -> top-level "[2,=,,[1,m,a] v]" with m a value bridge (JV) member of a variable of this
	// query ("tag == 'red'" selected with the tag gives the red row only).
	ConjunctsByTree equalities;
	std::set<const AstNode *> operands;
	for (auto *conjunct : conjuncts) {
		// The column is looked for on the left side alone. A comparison with a NULL constant is
		// left out, as are conjuncts that a binding or another decision has already consumed.
		if (consumed.count(conjunct) || !conjunct->Is(NodeCode::BINARY) ||
		    (conjunct->name != "=" && conjunct->name != "==") || conjunct->ChildCount() != 2 ||
		    IsNullConstant(conjunct->Child(1))) {
			continue;
		}
		const AstNode &column = conjunct->Child(0);
		const RelationshipInfo *rel = MemberRelationship(column, catalog, concept_of, false);
		if (rel && rel->mapping.kind == MappingKind::JV) {
			equalities[&column].push_back(conjunct);
			// Both loops fill `operands` before the walk, so tests never count as reads of each
			// other. For s.tag == 'red' and s.tag == 'blue' with no other read of the tag, neither
			// joins: each stays its own existence test, and one stock may have both tags. Sharing
			// one joined row would ask it to be red and blue at once.
			operands.insert(&column);
		}
	}
	for (auto *conjunct : conjuncts) {
		if (consumed.count(conjunct) || !conjunct->Is(NodeCode::PRESENCE) || conjunct->ChildCount() != 1) {
			continue;
		}
		const AstNode &column = conjunct->Child(0);
		// The lookup passes true for `enclosing` here and false for equalities: a presence test
		// may be on a member of an enclosing variable, an equality has to be on a variable of this
		// query.
		const RelationshipInfo *rel = MemberRelationship(column, catalog, concept_of, true);
		if (rel && (rel->mapping.kind == MappingKind::JT || rel->mapping.kind == MappingKind::FKT)) {
			presences[&column].push_back(conjunct);
			operands.insert(&column);
		}
	}
	if (presences.empty() && equalities.empty()) {
		return out;
	}
	std::set<const AstNode *, TreeOrder> read = ReadsJoiningTheRows(query, conjuncts, operands, {&presences, &equalities});
	for (auto &entry : presences) {
		if (!read.count(entry.first)) {
			// Equal trees share one entry, so a presence test written twice has both conjuncts
			// decided alike.
			out.as_exists.insert(entry.second.begin(), entry.second.end());
		}
	}
	for (auto &entry : equalities) {
		if (read.count(entry.first)) {
			out.joined_equalities.insert(entry.second.begin(), entry.second.end());
		}
	}
	return out;
}

// The answer has three states: nullopt when the read is not of a variable in this scope, otherwise
// whether that variable is optional. Callers must test for presence before value, as `false` still
// means the read is owned. The closure keeps a reference to `plan`, which has to outlive it.
ReadOwner VariablesOfScope(const BoundPlan &plan, int scope) {
	return [&plan, scope](const MemberReadRecord &read) -> std::optional<bool> {
		if (read.variable < 0) {
			return std::nullopt;
		}
		const Variable &variable = plan.variables[read.variable];
		if (scope < 0 || variable.scope != scope) {
			return std::nullopt;
		}
		return variable.optional;
	};
}

// Unlike VariablesOfScope, this owner also claims reads of variables declared outside the query,
// as long as they have a concept, and it accepts reads written in scopes nested in the query. The
// returned closure refers to `plan` and must not outlive it.
ReadOwner VariablesOfQuery(const BoundPlan &plan, const AstNode &query) {
	const Scope *own = ScopeOfQuery(plan, query);
	int query_scope = own ? own->id : -1;
	return [&plan, query_scope](const MemberReadRecord &read) -> std::optional<bool> {
		if (read.variable < 0) {
			return std::nullopt;
		}
		const Variable &variable = plan.variables[read.variable];
		if (query_scope < 0 || variable.concept_name.empty()) {
			return std::nullopt;
		}
		// Up from the read's scope: the variable's scope within the query, or beyond it.
		bool within = true;
		// With scope 0 outermost, 1 the query and 2 nested in it, a read in 2 of a variable of 1
		// stops at 1 with `within` still true and gives that variable's own optional flag. A
		// variable of 0 is reached after passing 1 and gives false: to this query an enclosing
		// variable is a fixed value, never a missing row. The variable's scope must be tested
		// before the query's, or the query's own variables would count as enclosing.
		for (int scope = read.scope; scope >= 0; scope = plan.scopes[scope].parent) {
			if (scope == variable.scope) {
				return within ? std::optional<bool>(variable.optional) : std::optional<bool>(false);
			}
			if (scope == query_scope) {
				within = false;
			}
		}
		// The climb reached the root without meeting the variable's scope, so the read is not
		// claimed.
		return std::nullopt;
	};
}

namespace {

// Where `node` stands on the way down to a node the binder's walk recorded (`recorded`, reached by `path`, written
// inside the existence test `test` or none): the index of `path` holding it (`path`'s size for `recorded`
// itself), or nullopt when `recorded` is not under `node` or the test stands between them.
std::optional<size_t> PlaceOf(const AstNode &node, const AstNode *recorded, const std::vector<const AstNode *> &path,
                              const AstNode *test) {
	// `path` holds the ancestors and not the recorded node itself, which is why its size can stand
	// for that node. With path {A, B, C} above a column, A gives 0, C gives 2 and the column 3,
	// and path.begin() + at is a valid start for the searches in each case.
	size_t at = path.size();
	if (recorded != &node) {
		at = std::find(path.begin(), path.end(), &node) - path.begin();
		if (at == path.size()) {
			return std::nullopt;
		}
	}
	// The search starts at `node`, so a test that is `node` itself hides the read, while a test
	// above `node` does not: whoever asks from inside the test sees the reads there.
	if (test && std::find(path.begin() + static_cast<std::ptrdiff_t>(at), path.end(), test) != path.end()) {
		return std::nullopt;
	}
	return at;
}

// Whether one of `aggregates` stands in `path` from `at` down.
bool UnderAggregate(const std::vector<const AstNode *> &path, const std::vector<const AstNode *> &aggregates, size_t at) {
	// The search includes `at`, so a node that is itself an aggregate covers what is below it. A
	// recorded call is not in its own path, and for that reason the outermost call is not taken as
	// standing under itself.
	return std::any_of(path.begin() + static_cast<std::ptrdiff_t>(at), path.end(), [&](const AstNode *step) {
		return std::find(aggregates.begin(), aggregates.end(), step) != aggregates.end();
	});
}

// Builds the identity under which a join is shared. A reverse-key member gets no indexed column,
// so its reads fall together whatever children they carry; for the other kinds the column is kept
// and its children take part in the comparison. The key and the read point into the tree.
MemberRead ReadOf(const MemberReadRecord &read, bool optional) {
	const AstNode &column = *read.column;
	MemberJoin key {column.value, column.name, read.kind == MappingKind::FKT ? nullptr : &column, column.own_join};
	return MemberRead {key, optional, &column, read.kind};
}

} // namespace

// Collects the owned member reads under `node`, in the order the plan recorded them. Without
// `enter` the reads inside aggregates are included; with it, a read is dropped as soon as one
// aggregate between `node` and the read, `node` included, is refused. The same member may appear
// more than once; FreshReads removes repeats.
std::vector<MemberRead> JoiningMemberReads(const BoundPlan &plan, const AstNode &node, const ReadOwner &owner,
                                           const std::function<bool(const AstNode &aggregate)> *enter) {
	std::vector<MemberRead> out;
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return out;
	}
	for (auto &read : plan.member_reads) {
		std::optional<size_t> at = PlaceOf(node, read.column, read.path, read.test);
		if (!at) {
			continue;
		}
		if (enter && std::any_of(read.path.begin() + static_cast<std::ptrdiff_t>(*at), read.path.end(), [&](const AstNode *step) {
			    return std::find(read.aggregates.begin(), read.aggregates.end(), step) != read.aggregates.end() &&
			           !(*enter)(*step);
		    })) {
			continue;
		}
		std::optional<bool> optional = owner(read);
		if (optional) {
			out.push_back(ReadOf(read, *optional));
		}
	}
	return out;
}

// Two keys that order equal share one join, so whatever makes two reads need separate joins must
// be compared here. The keys of s.tag[1] and s.tag[2] differ by their index trees and join twice;
// two reads of s.tag with equal `own` join once.
bool MemberJoin::operator<(const MemberJoin &other) const {
	if (int by_alias = alias.compare(other.alias)) {
		return by_alias < 0;
	}
	if (int by_member = member.compare(other.member)) {
		return by_member < 0;
	}
	// A null `indexed` counts as no children. The counts are compared before the index loop, which
	// relies on them being equal to read both columns' children at each position.
	size_t count = indexed ? indexed->ChildCount() : 0, other_count = other.indexed ? other.indexed->ChildCount() : 0;
	if (count != other_count) {
		return count < other_count;
	}
	if (own != other.own) {
		return own < other.own;
	}
	for (size_t idx = 0; idx < count; idx++) {
		if (int by_index = CompareTrees(indexed->Child(idx), other.indexed->Child(idx))) {
			return by_index < 0;
		}
	}
	return false;
}

namespace {

// Whether two sets of trees hold the same trees.
bool SameTrees(const std::set<const AstNode *, TreeOrder> &left, const std::set<const AstNode *, TreeOrder> &right) {
	// Both sets are sorted by TreeOrder, so comparing them position by position is enough, and the
	// order in which keys were written does not matter: per(a, b) matches a grouping by b, a.
	return left.size() == right.size() &&
	       std::equal(left.begin(), left.end(), right.begin(), [](const AstNode *a, const AstNode *b) {
		       return SameTree(*a, *b);
	       });
}

// The reads of `own` that join a member nothing in `joined` has joined yet, once each.
std::vector<MemberRead> FreshReads(const std::vector<MemberRead> &own, const std::set<MemberJoin> &joined) {
	// Repeats are tracked in a set of their own and `joined` is left alone: whether the fresh
	// members join the query's rows or go to rows of the aggregate's own is for the caller to
	// decide afterwards.
	std::vector<MemberRead> fresh;
	std::set<MemberJoin> seen;
	for (auto &read : own) {
		if (!joined.count(read.key) && seen.insert(read.key).second) {
			fresh.push_back(read);
		}
	}
	return fresh;
}

} // namespace

namespace {

// The parts of a query's top-level filters that join members to its rows, in written order, each handed to
// `read`: a presence test's operand (not a value bridge's, as the plan records its read: its presence is an
// existence test wherever it stands), each side of an equality the rows are joined on, and any other filter
// but a disjunction (whose arms are scoped apart). Conjuncts `skip` names are passed over.
void VisitJoiningFilters(const BoundPlan &plan, const std::vector<const AstNode *> &conjuncts,
                             const std::function<bool(const AstNode *)> &skip, const PresenceTests &presence,
                             const ReadOwner &owner, const std::function<void(const AstNode &)> &read) {
	for (auto *conjunct : conjuncts) {
		if (skip(conjunct)) {
			continue;
		}
		if (conjunct->Is(NodeCode::PRESENCE) && conjunct->ChildCount() == 1) {
			const AstNode &operand = conjunct->Child(0);
			// owner(r) is tested here for having an answer, not for the answer: a member of a
			// required variable gives `false` and is still owned.
			bool value_bridge = std::any_of(plan.member_reads.begin(), plan.member_reads.end(), [&](const MemberReadRecord &r) {
				return r.column == &operand && r.kind == MappingKind::JV && owner(r);
			});
			if (!value_bridge) {
				read(operand);
			}
		} else if (presence.joined_equalities.count(conjunct)) {
			// Handing over the sides rather than the whole equality makes PlaceOf start below it,
			// so a test recorded at the equality itself does not hide the reads that now join the
			// rows. The presence operand above is handed over in the same way.
			for (auto &child : conjunct->children) {
				read(*child);
			}
		} else if (!conjunct->Is(NodeCode::DISJUNCTION)) {
			// A disjunction falls through without a call: nothing it reads is joined to the
			// query's rows from here.
			read(*conjunct);
		}
	}
}

// What the rows of a query join where `node` is written, in the tree's order: each read of a multi-valued member
// standing outside every aggregate call (`aggregate` null), and each outermost aggregate call there (`node`
// itself when it is one), whose reads are its own to decide.
struct JoiningStep {
	// The position the plan gave the read or call on its walk. Reads and aggregate calls are
	// recorded in two lists but numbered on one scale, which lets JoiningSteps put them back in
	// written order.
	size_t order = 0;
	std::optional<MemberRead> read;
	const AstNode *aggregate = nullptr;
};

std::vector<JoiningStep> JoiningSteps(const BoundPlan &plan, const AstNode &node, const ReadOwner &owner) {
	std::vector<JoiningStep> steps;
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return steps;
	}
	for (auto &read : plan.member_reads) {
		std::optional<size_t> at = PlaceOf(node, read.column, read.path, read.test);
		// A read inside an aggregate is left to that aggregate's step, which decides later whether
		// its members join the query's rows or rows of its own.
		if (!at || UnderAggregate(read.path, read.aggregates, *at)) {
			continue;
		}
		if (std::optional<bool> optional = owner(read)) {
			steps.push_back(JoiningStep {read.order, ReadOf(read, *optional), nullptr});
		}
	}
	for (auto &call : plan.aggregate_calls) {
		std::optional<size_t> at = PlaceOf(node, call.call, call.path, call.test);
		// Calls nested in another call give no step; their reads are collected with the outer
		// call's by AggregateOwnReads.
		if (at && !UnderAggregate(call.path, call.aggregates, *at)) {
			steps.push_back(JoiningStep {call.order, std::nullopt, call.call});
		}
	}
	// The order decides the outcome: for p.knows + count(p.knows) the plain read comes first and
	// joins the member, so the count finds nothing new, while in the other order the count meets
	// the member unjoined.
	std::sort(steps.begin(), steps.end(), [](const JoiningStep &a, const JoiningStep &b) { return a.order < b.order; });
	return steps;
}

// The reads an aggregate call's rows join: those of its argument and filters (not of its own keys), those of the
// aggregates in them too.
std::vector<MemberRead> AggregateOwnReads(const BoundPlan &plan, const AstNode &aggregate, const ReadOwner &owner) {
	// Works like JoiningMemberReads started at the aggregate, less what stands directly under its
	// per() keys or its scalar mark: keys say which group a row belongs to and are read from the
	// rows the aggregate is taken over.
	std::vector<MemberRead> out;
	for (auto &read : plan.member_reads) {
		std::optional<size_t> at = PlaceOf(aggregate, read.column, read.path, read.test);
		if (!at) {
			continue;
		}
		// This is the aggregate's direct child on the way to the read, or the column itself when
		// nothing stands between. For a path ending {sum, FILTERS, =} it is FILTERS and the read
		// is kept; for {sum, GROUPING} it is dropped. The keys of an aggregate nested in the
		// argument come through that inner call and are kept.
		const AstNode *part = *at + 1 < read.path.size() ? read.path[*at + 1] : read.column;
		if (part->Is(NodeCode::GROUPING) || (part->Is(NodeCode::CONSTANT) && part->name == "sovra_scalar_agg")) {
			continue;
		}
		if (std::optional<bool> optional = owner(read)) {
			out.push_back(ReadOf(read, *optional));
		}
	}
	return out;
}

} // namespace

// Simulates which members the query's rows have joined by the time each total is written. The
// result depends on the order of the projections, and PresenceTests must be decided first: a
// presence test turned into an existence test joins nothing and must not count here.
std::set<const AstNode *> DecidePrivateTotals(const BoundPlan &plan, const AstNode &query,
                                              const std::vector<const AstNode *> &conjuncts,
                                              const std::set<const AstNode *> &consumed,
                                              const PresenceTests &presence, const std::set<const AstNode *> &scalar,
                                              const CompileOptions &options, const ReadOwner &owner) {
	std::set<const AstNode *> out;
	if (!PassEnabled(options, PRIVATE_TOTALS) || !TotalsBesideTotals(query, GroupingOfQuery(plan, query))) {
		return out;
	}
	// The members the query's rows join before its projections: the top-level filters' reads.
	std::set<MemberJoin> joined;
	// Take count(p) and count(p.knows). If a filter already joins p.knows, the second total has
	// nothing fresh and stays on the query's rows; without such a filter the member is fresh and
	// the total gets rows of its own.
	VisitJoiningFilters(
	    plan, conjuncts,
	    [&](const AstNode *conjunct) { return consumed.count(conjunct) || presence.as_exists.count(conjunct); },
	    presence, owner, [&](const AstNode &node) {
		    for (auto &read : JoiningMemberReads(plan, node, owner)) {
			    joined.insert(read.key);
		    }
	    });
	// Each total in turn: one whose members are all joined already leaves what it reads joined to the rows
	// the later ones see. A member of an optional variable is no different: a row whose variable is missing
	// joins none of its targets in the total's own rows, as it joins none in the query's.
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	for (auto &item : projections->children) {
		const AstNode *total = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item.get();
		// A scalar total is written over a sub-query, so it is neither made private nor allowed to
		// mark its members as joined for the totals after it.
		if (!IsAggregateCall(*total) || scalar.count(total)) {
			continue;
		}
		const AstNode *per = total->FindChild(NodeCode::GROUPING);
		std::vector<MemberRead> fresh = FreshReads(JoiningMemberReads(plan, *total, owner), joined);
		bool first_is_query = false;
		// Looks for the first child that is the aggregated value, past filters, keys, constants
		// and a string_join separator, and sees through distinct(...). An aggregate over an
		// embedded query ranges over that query's rows, so private rows of this query would not be
		// its rows.
		for (auto &child : total->children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) && !child->Is(NodeCode::CONSTANT) &&
			    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
				const AstNode *value = DistinctArgument(*child);
				const AstNode *arg = value ? value : child.get();
				first_is_query = arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION);
				break;
			}
		}
		// A private total leaves `joined` unchanged, so a later total reading the same member
		// finds it fresh too and becomes private as well. A total with per() keys, or over an
		// embedded query, stays, and the loop below records its members as joined for those that
		// follow.
		if (!fresh.empty() && !first_is_query && !(per && !per->children.empty())) {
			out.insert(total);
			continue;
		}
		for (auto &read : fresh) {
			joined.insert(read.key);
		}
	}
	return out;
}

// Replays the order in which the query's parts are written, keeping in `joined` the members its
// rows have so far, and decides at each aggregate whether its members go into those rows or into
// rows of its own. The visiting order below must follow the writing order: a part visited too
// early would make a member look joined where it is not yet. PresenceTests, the scalar and late
// parts and the private totals are inputs and must be decided before.
AggregateRows DecideAggregateRows(const BoundPlan &plan, const AstNode &query,
                                  const std::vector<const AstNode *> &conjuncts,
                                  const std::set<const AstNode *> &consumed, const PresenceTests &presence,
                                  const std::set<const AstNode *> &scalar, const std::set<const AstNode *> &late,
                                  const std::set<const AstNode *> &private_totals, const CompileOptions &options,
                                  const ReadOwner &owner, bool items_group,
                                  const std::vector<const AstNode *> &bound_values) {
	AggregateRows out;
	bool own_rows = PassEnabled(options, OWN_MEMBER_ROWS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	GroupingKind grouped = GroupingOfQuery(plan, query);
	bool rollup = grouped == GroupingKind::ROLLUP;
	std::set<const AstNode *, TreeOrder> group_trees;
	if (grouping) {
		for (auto &key : grouping->children) {
			// Constants under the grouping node are not keys, so `grouping` may exist while
			// group_trees is empty. The tests below tell the two situations apart.
			if (!key->Is(NodeCode::CONSTANT)) {
				group_trees.insert(key.get());
			}
		}
	}
	// The values of the groups: the items' aggregates and the sort keys'.
	std::set<const AstNode *> projected = ProjectedAggregates(query);
	for (auto *sorted : SortKeyAggregates(query)) {
		projected.insert(sorted);
	}
	// Whether the top-level filters are being read: an aggregate among them is a condition on the groups.
	bool in_conditions = false;
	// The members the query's rows join so far, in the order the parts of the query are written: its
	// grouping keys, its filters, its projections, its sort keys, then what reads a scalar aggregate.
	std::set<MemberJoin> joined;
	// Plain reads wait here until the next aggregate or the end of the part, and are then joined
	// together by join_reads.
	std::vector<MemberRead> reads;
	// The item being read, when it is written once the query's rows are known: a member it joins anew
	// joins rows the scalar aggregates do not range over.
	const AstNode *late_item = nullptr;
	auto join_reads = [&]() {
		for (auto &read : reads) {
			// A late item is recorded when it is the first to join the member. If the member was
			// joined before, the scalar aggregates already range over rows that have it and
			// nothing changes for them.
			if (joined.insert(read.key).second && late_item) {
				out.late_joins.insert(late_item);
			}
		}
		reads.clear();
	};
	auto at_aggregate = [&](const AstNode &aggregate) {
		// Reads written before this aggregate in the same part must be joined first, or the
		// aggregate would take as fresh a member that is already in the query's rows.
		join_reads();
		const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
		std::vector<MemberRead> fresh = FreshReads(AggregateOwnReads(plan, aggregate, owner), joined);
		// An aggregate's own rows are the query's rows joined to the members it reads: a row whose optional
		// variable is missing joins none, as one whose variable has none. Left in the query's rows, a member
		// of an optional variable would repeat the rows the aggregates beside it range over.
		bool members = own_rows && !fresh.empty();
		if (members) {
			// Recorded whenever the aggregate reads members not joined yet, even when it ends up
			// not apart below. own_members therefore says what the aggregate brings, not on its
			// own that it is written as a sub-query.
			out.own_members.insert(&aggregate);
		}
		bool per_keys = per && !per->children.empty();
		if (per_keys) {
			std::set<const AstNode *, TreeOrder> own_trees;
			for (auto &key : per->children) {
				own_trees.insert(key.get());
			}
			// The keys are compared as sets of trees. In a query grouped by p.dept, count(q) per
			// p.id is on other keys and count(q) per p.dept is not. Where the query has no
			// grouping keys there is nothing to differ from, and no aggregate is recorded.
			if (!SameTrees(own_trees, group_trees) && !group_trees.empty()) {
				out.other_keys.insert(&aggregate);
			}
		}
		// The members stay joined to the query's rows unless the aggregate takes rows of its own.
		bool apart = false;
		if (out.other_keys.count(&aggregate)) {
			// An aggregate on other keys that brings no new member does not count as apart here:
			// it has nothing to keep out of the query's rows.
			apart = members;
		} else if (members && !scalar.count(&aggregate) && (projected.count(&aggregate) || in_conditions)) {
			// A condition on the groups counts each group's rows as a projection does: joined to the query's
			// rows, the members would drop the rows that have none, and with them a group whose rows all lack
			// them.
			apart = !group_trees.empty() && !rollup && (per_keys || grouping);
			// Without per() keys, a condition in a query grouped by its items is over the groups of those, and
			// in a query of totals over all its rows.
			apart = apart || (in_conditions && !per_keys && group_trees.empty() && (items_group || TotalsOnly(query, grouped)));
			// So is a count of members among the items or sort keys there: a group whose rows reach none counts 0.
			apart = apart || (!in_conditions && !per_keys && group_trees.empty() && items_group && aggregate.name == "count");
			if (apart && in_conditions) {
				out.grouped_conditions.insert(&aggregate);
			}
		}
		// These two hold whatever the grouping is. Private totals were decided by
		// DecidePrivateTotals, and a scalar aggregate with fresh members is already written over
		// rows of its own, so its members must not enter the query's rows either.
		apart = apart || private_totals.count(&aggregate) || (scalar.count(&aggregate) && members);
		if (!apart) {
			for (auto &read : fresh) {
				// Once joined here, the member is no longer fresh for any aggregate after this
				// one, so the first aggregate to stay in the query's rows settles the matter for
				// the others that read the same member.
				joined.insert(read.key);
			}
			if (!fresh.empty() && late_item) {
				out.late_joins.insert(late_item);
			}
		}
	};
	auto visit = [&](const AstNode &node) {
		for (auto &step : JoiningSteps(plan, node, owner)) {
			if (step.aggregate) {
				at_aggregate(*step.aggregate);
			} else {
				reads.push_back(*step.read);
			}
		}
		// Reads after the last aggregate of the part are joined now; left waiting, they would be
		// flushed during the next part and charged to that part's late_item.
		join_reads();
	};
	auto visit_late = [&](const AstNode &item, const AstNode &node) {
		// late_item is set for the length of this one visit. It must be cleared again, or joins
		// made by the parts that follow would be recorded against this item.
		late_item = &item;
		visit(node);
		late_item = nullptr;
	};
	// A value bound to an aggregate means the aggregate where the variable is read: joined to the query's
	// rows, the members it reads would drop the rows that have none, and repeat those the other aggregates
	// count. Such an aggregate takes rows of its own as a condition on the groups does; one that takes none
	// here (the query does not group) is written where the binding stands, and joins nothing to the rows.
	in_conditions = true;
	for (auto *value : bound_values) {
		// The visit is a trial: it changes `out` and `joined` as if the value were a condition,
		// and both are put back together when the aggregate does not take rows of its own.
		// Restoring one without the other would leave members marked joined that nothing joins, or
		// the reverse.
		AggregateRows before = out;
		std::set<MemberJoin> joined_before = joined;
		visit(*value);
		bool own = out.own_members.size() > before.own_members.size();
		// Growth is read off the set sizes. An aggregate met a second time adds nothing, so the
		// trial is undone, and the restored state still holds the record made the first time.
		bool taken = out.grouped_conditions.size() > before.grouped_conditions.size() ||
		             (own && out.other_keys.size() > before.other_keys.size());
		if (!taken) {
			out = std::move(before);
			joined = std::move(joined_before);
		}
	}
	in_conditions = false;
	if (grouping) {
		for (auto &key : grouping->children) {
			if (!key->Is(NodeCode::CONSTANT)) {
				visit(*key);
			}
		}
	}
	in_conditions = true;
	// Four sorts of conjunct join nothing at this point: consumed ones belong to a binding or
	// another decision, as_exists ones are existence tests, late ones are visited at the end, and
	// plain disjunctions are passed over by VisitJoiningFilters.
	VisitJoiningFilters(
	    plan, conjuncts,
	    [&](const AstNode *conjunct) {
		    return consumed.count(conjunct) || presence.as_exists.count(conjunct) || late.count(conjunct);
	    },
	    presence, owner, visit);
	in_conditions = false;
	std::vector<const AstNode *> items = ProjectedItems(query);
	for (auto *item : items) {
		if (!late.count(item)) {
			visit(*item);
		}
	}
	std::vector<const AstNode *> sort_keys;
	if (const AstNode *query_options = query.FindChild(NodeCode::OPTIONS)) {
		for (auto &child : query_options->children) {
			// Other children of the options node are not sort keys. The wrapping call is kept,
			// since `late` is keyed by it, and its one child is the expression visited.
			if (child->Is(NodeCode::FUNCTION_CALL) && child->ChildCount() == 1 &&
			    (child->name == "sort_key_ASC" || child->name == "sort_key_DESC")) {
				sort_keys.push_back(child.get());
			}
		}
	}
	// A sort key reading a scalar aggregate makes every sort key late: they are written together.
	bool late_sort_keys = std::any_of(sort_keys.begin(), sort_keys.end(), [&](const AstNode *key) { return late.count(key) > 0; });
	for (auto *key : sort_keys) {
		if (!late.count(key)) {
			// A key that is not late itself is still written with the late ones, so a member it is
			// first to join is recorded in late_joins. Its visit stays at this place in the order,
			// ahead of the late projections and filters.
			late_item = late_sort_keys ? key : nullptr;
			visit(key->Child(0));
			late_item = nullptr;
		}
	}
	// The late parts come last, in the order projections, filters, sort keys. By now `joined`
	// holds what the other parts join, so a member recorded for them is one the scalar aggregates'
	// rows lack.
	for (auto *item : items) {
		if (late.count(item)) {
			visit_late(*item, *item);
		}
	}
	for (auto *conjunct : conjuncts) {
		if (late.count(conjunct)) {
			visit_late(*conjunct, *conjunct);
		}
	}
	for (auto *key : sort_keys) {
		if (late.count(key)) {
			visit_late(*key, key->Child(0));
		}
	}
	return out;
}

// Walks the tree rather than the sets: those are ordered by address and would print differently
// from run to run. One aggregate can give several lines, one for each record that names it.
std::string PrintAggregateRows(const AggregateRows &rows, const AstNode &query) {
	std::string out;
	std::vector<const AstNode *> pending = {&query};
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		if (rows.other_keys.count(node)) {
			out += "other keys " + DumpTree(*node) + "\n";
		}
		if (rows.own_members.count(node)) {
			out += "own members " + DumpTree(*node) + "\n";
		}
		auto taken = rows.member_rows.find(node);
		if (taken != rows.member_rows.end()) {
			// Indexed by the numeric value of the member_rows entry, so the texts must stay in the
			// order of that enumeration's members and grow with it.
			static const char *const kinds[] = {"per other keys", "per group", "total", "scalar"};
			out += std::string("member rows ") + kinds[static_cast<int>(taken->second)] + " " + DumpTree(*node) + "\n";
		}
		auto reads = rows.own_rows_reads.find(node);
		if (reads != rows.own_rows_reads.end()) {
			out += "query rows read";
			// One entry per variable with its columns, as in "query rows read p(dept,id) for ...";
			// a record without columns prints "nothing".
			for (auto &read : reads->second.columns) {
				std::string columns;
				for (auto &column : read.second) {
					columns += (columns.empty() ? "" : ",") + column;
				}
				out += " " + read.first + "(" + columns + ")";
			}
			out += reads->second.columns.empty() ? " nothing" : "";
			out += reads->second.presence_of_optional ? " with the presence of an optional variable for " : " for ";
			out += DumpTree(*node) + "\n";
		}
		if (rows.late_joins.count(node)) {
			out += "late joins " + DumpTree(*node) + "\n";
		}
		// Children are pushed last to first so that the stack gives them back in written order.
		for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) {
			// Embedded queries are not entered, as they have records of their own. The direct
			// children of the root are let through whatever they are.
			if (node == &query || !((*child)->Is(NodeCode::QUERY) || (*child)->Is(NodeCode::SET_OPERATION))) {
				pending.push_back(child->get());
			}
		}
	}
	return out;
}

// The form for a single condition with no join ends of its own, giving the alias alone.
std::optional<std::string> OptionalJoinOf(const AstNode &conjunct, const std::set<const AstNode *> &scalar,
                                          const std::set<const AstNode *> &defaults,
                                          const ConditionVariableOf &variable_of) {
	return OptionalJoinOfParts({&conjunct}, {}, scalar, defaults, variable_of);
}

namespace {

// Decides where a condition is written: in the ON of the outer join of the variable returned, or,
// for nullopt, in the WHERE. In the WHERE, a condition on an optional variable's columns would
// drop the rows where that variable is missing; in the ON it merely decides which of its rows
// match. `ends` adds aliases the condition touches without naming them in its parts.
std::optional<OptionalJoin> OptionalJoinTargetOfParts(const std::vector<const AstNode *> &parts,
                                                      const std::set<std::string> &ends,
                                                      const std::set<const AstNode *> &scalar,
                                                      const std::set<const AstNode *> &defaults,
                                                      const ConditionVariableOf &variable_of) {
	// What the condition reads outside its embedded queries; a scalar aggregate's argument is read too.
	std::set<const AstNode *> embedded;
	bool grouped = false, presence_of_optional = false;
	std::vector<const AstNode *> pending(parts.rbegin(), parts.rend());
	std::set<const AstNode *> roots(parts.begin(), parts.end());
	while (!pending.empty()) {
		const AstNode *node = pending.back();
		pending.pop_back();
		// A part that is itself a query is entered, since it is what the condition consists of. A
		// query met further down is set aside, and the aliases read in it do not count towards the
		// place.
		if (!roots.count(node) && (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION))) {
			embedded.insert(node);
			continue;
		}
		if (node->Is(NodeCode::FUNCTION_CALL) && !scalar.count(node) &&
		    (AggregateNames().count(node->name) || IsWindowName(node->name) || node->name == "grouping" ||
		     node->name == "grouping_id")) {
			// A condition on aggregates, windows or grouping() is about groups or finished rows,
			// which do not exist yet while the sources are joined, so it cannot stand in an ON. A
			// scalar aggregate is a single value by then and does not prevent it.
			grouped = true;
		}
		if (node->Is(NodeCode::PRESENCE) && node->ChildCount() == 1 && node->Child(0).Is(NodeCode::VARIABLE)) {
			auto variable = variable_of(node->Child(0).name, true);
			// Testing whether an optional variable is there has to happen after its outer join. In
			// the ON, the test would choose matches and could not remove a row. Nodes listed in
			// `defaults` are treated in the same way.
			presence_of_optional = presence_of_optional || (variable && variable->optional);
		}
		presence_of_optional = presence_of_optional || defaults.count(node) > 0;
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
	if (grouped || presence_of_optional) {
		return std::nullopt;
	}
	std::set<std::string> aliases = ends;
	for (auto *part : parts) {
		CollectAliasesOutside(*part, embedded, aliases);
	}
	std::optional<ConditionVariable> latest;
	std::string latest_alias;
	size_t last = 0;
	for (auto &alias : aliases) {
		if (auto variable = variable_of(alias, false)) {
			// Of the optional variables read, the one joined last is wanted: at its ON every
			// earlier variable can be named. Aliases variable_of does not know take no part.
			if (variable->optional && (!latest || variable->order > latest->order)) {
				latest = variable;
				latest_alias = alias;
			}
			last = std::max(last, variable->order);
		}
	}
	// With c at order 0 and o optional at order 1, a condition on both goes to o's join. If it
	// also reads a required x at order 2, `last` is 2 and exceeds 1: x is not in scope at o's ON,
	// so the condition goes to the WHERE. A condition reading no optional variable goes there too.
	if (latest && last <= latest->order) {
		// `joined`, when set, names the alias whose join brings the variable's rows, and the
		// condition is placed on that join instead.
		return OptionalJoin {latest->joined.empty() ? latest_alias : latest->joined, latest->own_join};
	}
	return std::nullopt;
}

// Drops own_join for callers that need the alias alone.
std::optional<std::string> VariableOf(const std::optional<OptionalJoin> &join) {
	return join ? std::optional<std::string>(join->variable) : std::nullopt;
}

} // namespace

std::optional<OptionalJoin> OptionalJoinTargetOf(const AstNode &conjunct, const std::set<const AstNode *> &scalar,
                                                 const std::set<const AstNode *> &defaults,
                                                 const ConditionVariableOf &variable_of) {
	return OptionalJoinTargetOfParts({&conjunct}, {}, scalar, defaults, variable_of);
}

std::optional<std::string> OptionalJoinOfParts(const std::vector<const AstNode *> &parts,
                                               const std::set<std::string> &ends,
                                               const std::set<const AstNode *> &scalar,
                                               const std::set<const AstNode *> &defaults,
                                               const ConditionVariableOf &variable_of) {
	return VariableOf(OptionalJoinTargetOfParts(parts, ends, scalar, defaults, variable_of));
}

// Each kind says which field must be filled: OWN_ROWS_KEY prints `alias` and does not touch
// `node`, the others dereference `node`, which must not be null for them. A new kind needs a case
// here, or it prints as an empty text.
std::string PrintWrittenCondition(const WrittenCondition &condition) {
	switch (condition.kind) {
	case WrittenCondition::For::BINDING_PRESENCE:
		return "presence of binding " + condition.node->name;
	case WrittenCondition::For::CALL:
		return "call " + DumpTree(*condition.node);
	case WrittenCondition::For::OWN_ROWS_KEY:
		return "own rows key " + condition.alias;
	case WrittenCondition::For::COUNTED_VALUE:
		return "presence of counted " + DumpTree(*condition.node);
	case WrittenCondition::For::LOCAL_PART:
		return "part " + DumpTree(*condition.node);
	case WrittenCondition::For::DIFFERS:
		return "difference " + DumpTree(*condition.node);
	case WrittenCondition::For::AGGREGATE_FILTER:
		return "aggregate filter " + DumpTree(*condition.node);
	}
	return std::string();
}

// Gives "join o holds ..." where the condition stands in o's ON and "where ..." where no join was
// decided, following the nullopt convention of OptionalJoinOfParts.
std::string PrintWrittenJoin(const WrittenCondition &condition, const std::optional<std::string> &join) {
	return (join ? "join " + *join + " holds " : std::string("where ")) + PrintWrittenCondition(condition);
}

// Picks the late filters, those waiting for a scalar aggregate, that also belong in an optional
// variable's ON. The scalar aggregates must be passed in `scalar`; otherwise each such filter
// would read as a condition on groups and none would be found.
std::set<const AstNode *> LateFiltersInOptionalJoins(const std::vector<const AstNode *> &conjuncts,
                                                     const std::set<const AstNode *> &late,
                                                     const std::set<const AstNode *> &scalar,
                                                     const ConditionVariableOf &variable_of) {
	std::set<const AstNode *> out;
	for (auto *conjunct : conjuncts) {
		if (late.count(conjunct) && OptionalJoinOf(*conjunct, scalar, {}, variable_of)) {
			out.insert(conjunct);
		}
	}
	return out;
}

// Follows the projections and unwraps a naming alias as DecidePrivateTotals does, so that it looks
// up the same node that was recorded, and prints in a stable order.
std::string PrintPrivateTotals(const std::set<const AstNode *> &totals, const AstNode &query) {
	std::string out;
	if (const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS)) {
		for (auto &item : projections->children) {
			const AstNode *total = item->Is(NodeCode::ALIAS) && item->ChildCount() == 1 ? &item->Child(0) : item.get();
			if (totals.count(total)) {
				out += "own rows " + DumpTree(*total) + "\n";
			}
		}
	}
	return out;
}

// Goes by `conjuncts` for a stable order. A conjunct in neither set prints nothing.
std::string PrintPresenceTests(const PresenceTests &tests, const std::vector<const AstNode *> &conjuncts) {
	std::string out;
	for (auto *conjunct : conjuncts) {
		if (tests.as_exists.count(conjunct)) {
			out += "exists " + DumpTree(*conjunct) + "\n";
		} else if (tests.joined_equalities.count(conjunct)) {
			out += "joined " + DumpTree(*conjunct) + "\n";
		}
	}
	return out;
}

namespace {

// Two constants compared equal that are the same text ([2,==,,[5,,1][5,,1]]): a filter that always holds.
bool ComparesEqualConstants(const AstNode &node) {
	if (!node.Is(NodeCode::BINARY) || (node.name != "=" && node.name != "==") || node.ChildCount() != 2) {
		return false;
	}
	const AstNode &a = node.Child(0);
	const AstNode &b = node.Child(1);
	// The texts are compared as written, so 1 == 1 qualifies and 1 == 01 does not; the latter is
	// simply written out as a filter. NULL is kept out because NULL = NULL is not true in SQL, and
	// constants with a name are marks rather than plain values.
	return a.Is(NodeCode::CONSTANT) && b.Is(NodeCode::CONSTANT) && a.name.empty() && b.name.empty() &&
	       a.value == b.value && a.value != "null" && a.value != "NULL";
}

// Two constants of one kind that are certainly different values.
bool DifferentConstants(const sql::Constant &a, const sql::Constant &b) {
	// Meant for two constants of the same kind, which the caller checks. Answering false means
	// "not known to differ", the answer that leaves the statement to be run.
	if (a.kind != sql::ConstantKind::INTEGER) {
		return a.sql != b.sql;
	}
	// A long long holds any number of 18 digits, so std::stoll cannot overflow below. Longer texts
	// are not compared and count as not known to differ.
	if (a.text.size() > 18 || b.text.size() > 18) {
		return false;
	}
	return std::stoll(a.text) != std::stoll(b.text);
}

// "007" and "7" are the same number.
std::string CanonicalDigits(const std::string &text) {
	// Works on the text, so numbers of any length can be compared. "-007" becomes "-7", "000"
	// becomes "0", and "-0" becomes "0" because the sign is dropped for zero; without that, 0 and
	// -0 would pass for different numbers.
	std::string digits = text;
	bool negative = !digits.empty() && digits[0] == '-';
	if (negative) {
		digits = digits.substr(1);
	}
	size_t nz = digits.find_first_not_of('0');
	digits = nz == std::string::npos ? "0" : digits.substr(nz);
	return (negative && digits != "0" ? "-" : "") + digits;
}

// A filter that holds for no row by itself: x in [], or two constants of one kind compared and found false.
bool NeverHolds(const AstNode &conjunct) {
	// Answers true only on certainty, since a true lets the caller skip the statement. Anything
	// not recognised gives false and is left to the database.
	const AstNode *node = &conjunct;
	while (node->Is(NodeCode::ALIAS) && node->ChildCount() == 1) {
		node = &node->Child(0);  // a name around a filter is not read
	}
	if (!node->Is(NodeCode::BINARY) || node->ChildCount() != 2) {
		return false;
	}
	const AstNode &left = node->Child(0);
	const AstNode &right = node->Child(1);
	if (node->name == "in") {
		return right.Is(NodeCode::LIST) && right.children.empty();
	}
	bool equality = node->name == "=" || node->name == "==";
	bool inequality = node->name == "!=" || node->name == "<>";
	// Comparisons with NULL are not judged here, nor are those with a named constant or with
	// anything that is not a constant.
	if ((!equality && !inequality) || IsNullConstant(left) || IsNullConstant(right) || !left.Is(NodeCode::CONSTANT) ||
	    !right.Is(NodeCode::CONSTANT) || !left.name.empty() || !right.name.empty()) {
		return false;
	}
	try {
		sql::Constant a = sql::ClassifyConstant(left.value);
		sql::Constant b = sql::ClassifyConstant(right.value);
		// Constants of different kinds are not judged, because the database may cast one to the
		// other and find them equal.
		bool comparable = a.kind == b.kind && (a.kind == sql::ConstantKind::INTEGER || a.kind == sql::ConstantKind::STRING ||
		                                       a.kind == sql::ConstantKind::BOOLEAN || a.kind == sql::ConstantKind::DATE);
		if (!comparable) {
			return false;
		}
		bool same = a.kind == sql::ConstantKind::INTEGER ? CanonicalDigits(a.text) == CanonicalDigits(b.text)
		                                                 : a.sql == b.sql;
		// 1 == 2 has different values under an equality and never holds; 1 != 1 has equal values
		// under an inequality and never holds either. 7 == 007 is the same number and so is not
		// taken as false.
		return equality ? !same : same;
	} catch (const std::invalid_argument &) {
		return false;  // reported when the filter is written
	}
}

} // namespace

// Looks for a single impossible filter and for pairs that pin one column to two values. Wrongly
// answering true would lose rows, so each test below gives up when in doubt.
bool DecideContradiction(const std::vector<const AstNode *> &conjuncts, const std::set<const AstNode *> &consumed,
                         const CompileOptions &options, const SingleValuedOf &single_valued) {
	if (!PassEnabled(options, CONTRADICTIONS)) {
		return false;
	}
	bool contradiction = false;
	// "x = a AND x = b" with different constants a and b of one kind.
	std::map<const AstNode *, sql::Constant, TreeOrder> pinned;
	for (const AstNode *conjunct : conjuncts) {
		if (consumed.count(conjunct) || ComparesEqualConstants(*conjunct)) {
			continue;
		}
		contradiction = contradiction || NeverHolds(*conjunct);
		if (!conjunct->Is(NodeCode::BINARY) || (conjunct->name != "=" && conjunct->name != "==") ||
		    conjunct->ChildCount() != 2) {
			continue;
		}
		const AstNode *column = &conjunct->Child(0);
		const AstNode *constant = &conjunct->Child(1);
		// Accepts 30 == p.age as well as p.age == 30. After the swap a pair of constants still
		// fails the column test below.
		if (column->Is(NodeCode::CONSTANT)) {
			std::swap(column, constant);
		}
		// The column must have one value per row: a multi-valued member may equal two constants
		// through two of its rows. Columns with index children and named constants are left out
		// too.
		if (!column->Is(NodeCode::COLUMN) || !column->children.empty() || !single_valued(*column) ||
		    !constant->Is(NodeCode::CONSTANT) || !constant->name.empty()) {
			continue;
		}
		try {
			sql::Constant value = sql::ClassifyConstant(constant->value);
			// Texts are left out: DuckDB may cast them to the column's type ('1' and '01').
			bool comparable = value.kind == sql::ConstantKind::INTEGER || value.kind == sql::ConstantKind::BOOLEAN ||
			                  value.kind == sql::ConstantKind::DATE;
			auto seen = pinned.find(column);
			// The first comparable value stays pinned and later ones are compared with it. For
			// p.age == 30, 30 and 31 the second agrees and the third differs, which is a
			// contradiction. A later value of another kind is not compared.
			if (comparable && seen != pinned.end() && seen->second.kind == value.kind &&
			    DifferentConstants(seen->second, value)) {
				contradiction = true;
			} else if (comparable && seen == pinned.end()) {
				pinned.emplace(column, value);
			}
		} catch (const std::exception &) {
			// reported when the conjunct compiles
		}
	}
	return contradiction;
}

// Uses the same test by which DecideContradiction skips a conjunct. OwnRowsFilters calls it too,
// so that an aggregate's own rows leave out the same filters; with the pass off the set is empty
// and such filters are written.
std::set<const AstNode *> DecideAlwaysHolding(const std::vector<const AstNode *> &conjuncts,
                                              const CompileOptions &options) {
	std::set<const AstNode *> always;
	if (!PassEnabled(options, CONTRADICTIONS)) {
		return always;
	}
	for (const AstNode *conjunct : conjuncts) {
		if (ComparesEqualConstants(*conjunct)) {
			always.insert(conjunct);
		}
	}
	return always;
}

// Recognises an equality that can be written as a foreign-key join. `join` is assigned only on
// success, so its contents mean nothing after a false.
bool EqualityJoinOf(const AstNode &conjunct, const CatalogSnapshot &catalog, const MemberOwnerOf &own_variable,
                    EqualityJoin &join) {
	if (!conjunct.Is(NodeCode::BINARY) || (conjunct.name != "=" && conjunct.name != "==") ||
	    conjunct.ChildCount() != 2) {
		return false;
	}
	// Both ways round are tried: o.customer == c matches on the first turn, c == o.customer on the
	// second, and both give source o and target c.
	for (int side = 0; side < 2; side++) {
		const AstNode &column = conjunct.Child(side);
		const AstNode &variable = conjunct.Child(1 - side);
		// A variable compared with its own member, such as e.manager == e, is no join between two
		// variables and is left as a comparison.
		if (!column.Is(NodeCode::COLUMN) || !column.children.empty() || OwnedByBridge(column) ||
		    !variable.Is(NodeCode::VARIABLE) || !variable.children.empty() || column.value == variable.name) {
			continue;
		}
		MemberOwner source = own_variable(column.value);
		MemberOwner target = own_variable(variable.name);
		// Both variables must be required: turning a filter on an optional one into an inner join
		// would change which rows survive. A property of the same name takes precedence over the
		// relationship, as in MemberRelationship.
		if (!source.concept_name || !target.concept_name || source.optional || target.optional ||
		    catalog.FindProperty(*source.concept_name, column.name)) {
			continue;
		}
		const RelationshipInfo *rel = catalog.FindRelationship(*source.concept_name, column.name);
		// The relationship must be a plain foreign key, and its target must be exactly the
		// variable's concept; a variable of any other concept keeps the comparison of key columns.
		if (!rel || rel->mapping.kind != MappingKind::FK || rel->target != *target.concept_name) {
			continue;
		}
		join = EqualityJoin {&column, column.value, variable.name};
		return true;
	}
	return false;
}

// Each conjunct is judged by itself, so the map may hold several joins for the same pair of
// variables. There is no consumed set among the arguments: conjuncts that must not become joins
// have to be left out of `conjuncts` by the caller.
std::map<const AstNode *, EqualityJoin> DecideEqualityJoins(const std::vector<const AstNode *> &conjuncts,
                                                            const CatalogSnapshot &catalog,
                                                            const CompileOptions &options,
                                                            const MemberOwnerOf &own_variable) {
	std::map<const AstNode *, EqualityJoin> joins;
	if (!PassEnabled(options, EQUALITY_JOINS)) {
		return joins;
	}
	for (const AstNode *conjunct : conjuncts) {
		EqualityJoin join;
		if (EqualityJoinOf(*conjunct, catalog, own_variable, join)) {
			joins[conjunct] = join;
		}
	}
	return joins;
}

// Prints in the order of the conjuncts, as the map is ordered by address. The line reads like the
// equivalent call, for example "join o.customer(c)" followed by the filter's tree.
std::string PrintEqualityJoins(const std::map<const AstNode *, EqualityJoin> &joins,
                               const std::vector<const AstNode *> &conjuncts) {
	std::string out;
	for (const AstNode *conjunct : conjuncts) {
		auto found = joins.find(conjunct);
		if (found != joins.end()) {
			out += "join " + found->second.source + "." + found->second.column->name + "(" + found->second.target +
			       ") " + DumpTree(*conjunct) + "\n";
		}
	}
	return out;
}

// Whether the constant is certain to be non-NULL. A parameter is excluded because its value is not
// known while compiling and may turn out to be NULL.
bool ConstantHasValue(const AstNode &constant) {
	if (!constant.Is(NodeCode::CONSTANT) || !constant.name.empty()) {
		return false;
	}
	try {
		sql::ConstantKind kind = sql::ClassifyConstant(constant.value).kind;
		return kind != sql::ConstantKind::NULL_VALUE && kind != sql::ConstantKind::PARAMETER;
	} catch (const std::invalid_argument &) {
		return false;  // reported when the constant is written
	}
}

namespace {

// The variables and member reads under `node`, outside the queries and set operations nested in it; false
// when it reads a bridge's columns or calls a relationship (rows of the query's own).
bool ReadsOf(const AstNode &node, std::vector<const AstNode *> &out) {
	// A false stops the walk at once and leaves `out` partly filled, so the result has to be
	// checked before the list is used. Nested queries add nothing and do not cause a false.
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	if (node.Is(NodeCode::VARIABLE)) {
		out.push_back(&node);
	} else if (node.Is(NodeCode::COLUMN)) {
		if (OwnedByBridge(node)) {
			return false;
		}
		out.push_back(&node);
	} else if (node.Is(NodeCode::RELATIONSHIP_CALL) || node.Is(NodeCode::WEIGHTED_CALL)) {
		return false;
	}
	for (auto &child : node.children) {
		if (!ReadsOf(*child, out)) {
			return false;
		}
	}
	return true;
}

// Finds the aggregates whose every read is of an enclosing variable, and collects those variables'
// aliases. The walk ends at the first aggregate on each path, so an aggregate nested in another is
// judged as part of the outer one.
void EnclosingOnlyAggregates(const AstNode &node, const std::function<bool(const AstNode &)> &enclosing,
                             std::set<std::string> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && AggregateNames().count(node.name)) {
		const AstNode *arg = AggregatedValue(node);
		if (arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION))) {
			return;  // over the embedded query's rows
		}
		std::vector<const AstNode *> reads;
		// The test for emptiness is needed because all_of holds on an empty list: an aggregate
		// that reads no variable at all would otherwise pass as one reading enclosing variables
		// alone.
		if (ReadsOf(node, reads) && !reads.empty() &&
		    std::all_of(reads.begin(), reads.end(), [&](const AstNode *read) { return enclosing(*read); })) {
			for (auto *read : reads) {
				// A variable node carries its alias in `name`, a column node in `value`.
				out.insert(read->Is(NodeCode::VARIABLE) ? read->name : read->value);
			}
		}
		return;
	}
	for (auto &child : node.children) {
		EnclosingOnlyAggregates(*child, enclosing, out);
	}
}

} // namespace

// Covers the projections and filters, not the sort keys. The result comes from a set, so each
// alias appears once, in alphabetical order.
std::vector<std::string> EnclosingReadsOfAggregates(const AstNode &query,
                                                    const std::function<bool(const AstNode &)> &enclosing) {
	std::set<std::string> out;
	for (NodeCode part : {NodeCode::PROJECTIONS, NodeCode::FILTERS}) {
		if (const AstNode *node = query.FindChild(part)) {
			EnclosingOnlyAggregates(*node, enclosing, out);
		}
	}
	return std::vector<std::string>(out.begin(), out.end());
}

// Returns the positions of the items that must be added to the grouping, in increasing order. With
// a key reading A and items reading A, B, nothing known, B, the first is covered by the key and
// the last by the second item, so the result is 1 and 2.
std::vector<size_t> DependentGroupKeys(const std::vector<std::optional<ValueRead>> &keys,
                                       const std::vector<std::optional<ValueRead>> &items) {
	std::vector<ValueRead> read;  // the values the grouping keys and the items so far read
	for (auto &key : keys) {
		if (key) {
			read.push_back(*key);
		}
	}
	std::vector<size_t> joining;
	for (size_t i = 0; i < items.size(); i++) {
		const std::optional<ValueRead> &item = items[i];
		// An item without a known read can never be shown to repeat another, so it is always
		// added.
		if (item && std::find(read.begin(), read.end(), *item) != read.end()) {
			continue;
		}
		joining.push_back(i);
		if (item) {
			read.push_back(*item);
		}
	}
	return joining;
}

// Visits the root and the queries nested in it at any depth, an outer query before those inside
// it. Siblings come last to first, so `visit` must not depend on their written order.
void ForEachQuery(AstNode &root, const std::function<void(AstNode &)> &visit) {
	std::vector<AstNode *> pending {&root};
	while (!pending.empty()) {
		AstNode *node = pending.back();
		pending.pop_back();
		if (node->Is(NodeCode::QUERY)) {
			// The visit comes before the children are pushed, so children it puts into this node
			// are walked too. The stack holds raw pointers: `visit` may change what is below the
			// node, but must not destroy the node itself or nodes elsewhere that are still
			// waiting.
			visit(*node);
		}
		for (auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
}

} // namespace plan
} // namespace sovra
