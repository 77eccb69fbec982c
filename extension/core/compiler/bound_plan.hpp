// The bound plan of a query: what each construct of the syntax tree means, decided once by the
// binder before any SQL is written.
//
// The binder reads the tree and a read-only catalog snapshot and names, per scope (the query, each
// embedded query, each existence test, negation and disjunction arm that binds variables of its own):
// the variables and where their rows come from, the joins between them (their kind and keys), the
// aggregates with the keys they group by, and which variables of enclosing scopes each scope reads
// (its correlation); which scope each variable lands in is the decision of the binder's local scopes
// (bound_scopes.hpp), the one the generator writes. It also records how each variable is read: by its
// key alone or by other columns, which is what the rewrites over the plan (see plan_passes.hpp) decide
// on.
//
// DuckDB-free; the plan holds pointers into the tree it was bound from.
#pragma once

#include "ast.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "catalog.hpp"
#include "graph_reading.hpp"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace plan {

enum class ScopeKind {
	QUERY,      // the query itself, or a member of a set operation
	EMBEDDED,   // a query standing inside an expression (a value, an aggregate's rows, isin)
	EXISTS,     // a count compared with zero: the variables only the count mentions
	NOT,        // a negation that binds variables of its own (also "l != r, or l is missing")
	ARM,        // an arm of a disjunction that binds variables of its own
	SET         // a set operation over its member queries
};

enum class SourceKind {
	CONCEPT,    // one concept table
	HIERARCHY,  // a concept with subtypes: the union of their tables
	VIEW,       // a concept defined by a view
	DERIVED,    // a concept whose rows a rule or a common table expression defines
	TABLE,      // a table or common table expression read by name
	TRAVERSAL,  // the rows of a path walk
	PRIMITIVE   // a value bound by an equality or a call
};

// Whether a binding of this kind reads its concept's stored rows, each an entity keyed by the concept's
// identity: its one table or the union of its hierarchy's. Only such rows may lack values that other tables
// of the identity hold for the same entity; a view's, a rule's or a walk's rows are rows of their own.
bool ReadsStoredRows(SourceKind source);

enum class JoinKind {
	INNER,  // both sides required
	LEFT,   // one side optional
	TEST    // an existence test that joins nothing (under a negation, in an arm, in a projection)
};

// How a join's keys are stored: a key column on the child side (FK), on the parent side (FKT), or a
// bridge table between the two (JT).
enum class JoinKeys { FK, FKT, BRIDGE };

// Where a join was stated.
enum class JoinOrigin {
	PATH,      // a source reached from another: [0,c,C,[1,member,o]]
	CALL,      // a relationship call among the filters: [14,member,s,[5,,t]]
	EQUALITY   // a key member equated with a variable: s.member == t
};

// A bridge: the rows of relationship `member` between two variables, one per stored pair of `source` and
// `target` (no target: each of the source's pairs, whatever its other end). This record is what a bridge
// stands for wherever it is read: the compiler keys its bridge joins by it, a variable whose key a bridge's
// column stands for names its bridge by it, and a column of the bridge's own rows reads as it.
struct Bridge {
	std::string source;
	std::string member;
	std::string target;
	bool operator<(const Bridge &other) const {
		if (source != other.source) {
			return source < other.source;
		}
		if (member != other.member) {
			return member < other.member;
		}
		return target < other.target;
	}
	bool operator==(const Bridge &other) const {
		return source == other.source && member == other.member && target == other.target;
	}
};

// A column of a bridge's own rows (a friendship's date) is [1,<column>,<target>] that the reader gave the
// bridge's source and relationship (AstNode::bridge). Whether a column reads a bridge's own rows, and the
// bridge it reads (none when it does not). Its value names the bridge's target, not the column's owner:
// whatever looks the owner of a column up by its value asks here first.
bool OwnedByBridge(const AstNode &column);
std::optional<Bridge> BridgeOfColumn(const AstNode &column);

// The name of the options node of a regular path query's walk, [16,__sovra_rpq__,<pattern>,...]: the options
// of any other walk ([0,<alias>,<stub>[16,<relationship>,...]]) are a path traversal's.
inline constexpr const char *RPQ_MARKER = "__sovra_rpq__";

// A projection the host appends to read back the keys of its own ranking or top-k, [7,__sort_key_<i>,...] or
// [7,__group_key_<j>,...]: no value the query asked for. The tree names these by their aliases alone; they
// are read here, once.
bool IsHostKey(const AstNode &item);

// How a query groups its rows: not at all, by its keys, by rollup(...) keys (each prefix of them a level of its
// groups, the grand total the last), or by a grouping of another name, which the generator refuses.
enum class GroupingKind { NONE, KEYS, ROLLUP, OTHER };

// How the tree's query node `query` groups its rows, read from its grouping node: what the binder records as
// Scope::grouping. A decision on a query its plan binds asks the plan (GroupingOfQuery); this reading is for a
// tree no plan is bound for (a rewrite before binding, the tree as read).
GroupingKind GroupingOf(const AstNode &query);

struct Scope {
	int id = 0;
	ScopeKind kind = ScopeKind::QUERY;
	int parent = -1;
	const AstNode *node = nullptr;  // the query, the count, the negation or the arm
	std::vector<std::string> variables;     // aliases bound here, in source order (a target several
	                                        // negations read is bound in each of them)
	std::set<std::string> correlation;      // aliases of enclosing scopes this scope reads
	std::set<std::string> ctes;             // QUERY, EMBEDDED: the common table expressions it declares
	// QUERY, EMBEDDED: the aliases its query names outside its sources and the aggregates over its rows
	// (those of this scope and of its counts, negations and arms, in no other aggregate): its items, filters,
	// keys and options, the queries they embed and their aggregates too.
	std::set<std::string> named_outside_aggregates;
	// The same, by the part of the query that names them (its PROJECTIONS, FILTERS, GROUPING, OPTIONS, ...).
	std::map<NodeCode, std::set<std::string>> named_outside_aggregates_in;
	// QUERY, EMBEDDED: how its query groups its rows.
	GroupingKind grouping = GroupingKind::NONE;
};

struct Variable {
	std::string alias;
	int scope = 0;
	SourceKind source = SourceKind::CONCEPT;
	std::string concept_name;               // CONCEPT, HIERARCHY, VIEW, DERIVED, TRAVERSAL
	std::vector<std::string> tables;        // the tables read (several for a hierarchy)
	std::string key;                        // the entity key column; empty without one
	// The fields that identify its rows, from the catalog's record of its concept (CONCEPT, HIERARCHY, VIEW,
	// DERIVED, TRAVERSAL): one, or several read together as `key` (a computed "id"); empty for any other
	// source. Every decision on a variable's identity reads it here.
	std::vector<std::string> identity;
	bool optional = false;
	// Made optional for the arms of a case chain, which alone read it ("[5,optional,arms]"): where it joins
	// nothing the arms reading it give no value, a default over it as over an optional traversal.
	bool for_arms = false;
	const AstNode *node = nullptr;          // its source node
	// How the query reads it: by its key alone, or also by these other columns (or in a way only its
	// rows can answer, written "*").
	std::set<std::string> columns_read;
	// The same reads kept by the place of its query they are made at: inside an aggregate call, that call;
	// outside any, the part of the query (its items, filters, grouping keys, ...), the source node of a path
	// for the joins of that path, or null for its sources' other joins. Each with whether it reads the key.
	// `qualified`: its key read as "<concept>:<key>" (a bridge end holding such texts); `counted`: it is the
	// argument of the count that is the place (read as that count's writer decides).
	struct PlaceRead {
		bool key = false;
		std::set<const AstNode *> key_at;  // the nodes reading the key
		bool qualified = false;
		bool counted = false;
		std::set<std::string> columns;
	};
	std::map<const AstNode *, PlaceRead> reads_at;
	// The top-level filters of its query that mention this variable alone and write one condition on its
	// own rows (its own filters), and whether it is read beyond its key anywhere else (a graph call's
	// node set reads it by its rows, but not beyond its own filters).
	std::vector<const AstNode *> own_filters;
	bool read_beyond_own_filters = false;
	// A concept variable over the nodes of a path walk of its scope (each of its rows a node of a walk): the
	// walk's alias.
	std::string walk;
	// TRAVERSAL: the rows of a path traversal's walk over one repeated relationship, not a regular path query's.
	bool path_traversal = false;
	// A path traversal's walk: the two variables it joins, its start and its end (empty where its options name
	// no such pair).
	std::vector<std::string> ends;
	// The members read on it that are key columns of its own rows (FK): each reaches one target at most.
	std::set<std::string> key_column_members;
	// Its source as the tree writes it: the alias its path steps from where the source is that path alone
	// ([0,x,C,[1,member,o]]: o; an optional mark beside it), empty for any other source; and for a source of
	// other rows (a walk, a path beside its options), the aliases its parts name.
	std::optional<std::string> path_from;
	std::set<std::string> source_names;
	bool KeyOnly() const {
		return columns_read.empty();
	}
	// Whether `field` is one of its identity fields; whether its rows are identified by `field` alone.
	bool IdentifiedBy(const std::string &field) const;
	bool IdentifiedByAlone(const std::string &field) const {
		return identity.size() == 1 && identity[0] == field;
	}
};

struct Join {
	int scope = 0;
	JoinKind kind = JoinKind::INNER;
	JoinKeys keys = JoinKeys::FK;
	JoinOrigin origin = JoinOrigin::PATH;
	std::string member;        // the relationship
	std::string child;         // FK: the side holding the key column; BRIDGE: the relationship's source
	std::string child_column;  // FK/FKT: the key column; BRIDGE: the bridge's source column
	std::string parent;        // FK: the side whose key the column holds; BRIDGE: the target
	std::string parent_key;    // FK: the parent's key; BRIDGE: the bridge's target column
	std::string bridge;        // BRIDGE: the bridge table
	bool qualified = false;    // a bridge end holding "<concept>:<key>" texts
	const AstNode *node = nullptr;
	// BRIDGE: the bridge it joins.
	Bridge Bridged() const {
		return Bridge {child, member, parent};
	}
	// PATH: the variable the path reaches (the side whose key the column holds on the other side), and the one
	// it steps from.
	const std::string &Reached() const {
		return keys == JoinKeys::FKT ? child : parent;
	}
	const std::string &SteppedFrom() const {
		return keys == JoinKeys::FKT ? parent : child;
	}
};

struct Aggregate {
	int scope = 0;
	std::string function;
	bool scalar = false;                 // one value over all the query's rows
	std::vector<const AstNode *> per;    // its own grouping keys; empty: the query's
	const AstNode *node = nullptr;
	const AstNode *within = nullptr;     // the aggregate call it stands in (count(x).where(sum(...) > 1)), or null
	std::set<std::string> names;         // the aliases the call names, its filters, keys and embedded queries too
	// Where it stands in its query: the part of the query (its projections, filters, grouping or options node)
	// and the child of that part it is written under (an item, a filter, a key, an option).
	const AstNode *clause = nullptr;
	const AstNode *part = nullptr;
};

// A graph algorithm call among the filters: the variables it binds to its result columns.
struct GraphCall {
	int scope = 0;
	std::string algorithm;
	std::vector<std::string> arguments;
	std::vector<std::string> node_columns;  // per argument: the node column it binds, or empty (a value column)
	std::string node_concept;
	std::string first_set;                  // the node set of the first node column (of, from_, between)
	std::string second_set;                 // of the second (to, between)
	bool top_level = false;                 // a top-level filter of its query
	const AstNode *node = nullptr;
	// What the call says and where its graph is stored, or its refusal: what the generator prints it from.
	GraphReading reading;
};

// One read of a multi-valued member of a concept variable ([1,member,alias] of a bridge, a value bridge or a
// reverse key: each reaches many targets), as the binder finds it in the tree. The readers of the plan ask which
// of these join the rows where a part of the query is written (JoiningMemberReads, plan_passes.hpp) instead of
// walking the part with the catalog again.
struct MemberReadRecord {
	const AstNode *column = nullptr;
	int scope = 0;             // the scope it stands in
	int variable = -1;         // its variable (an index into BoundPlan::variables): what its alias resolves to there
	// -1 above: an alias no scope binds, of a concept variable node the filters of its query (or of one around
	// it) name (the compiler registers those where the filters name them): that node. Null otherwise.
	const AstNode *named = nullptr;
	MappingKind kind = MappingKind::JT;
	const AstNode *query = nullptr;  // the query (or set operation) it stands in, no query embedded in that one
	const AstNode *part = nullptr;   // the child of `query` holding it: its filters, items, keys, options, sources
	bool in_condition = false;       // it stands in a condition (the query's filters, an aggregate's, a test's)
	// The nodes from `query` (first) down to the column's parent, and the aggregate calls among them, outermost
	// first.
	std::vector<const AstNode *> path;
	std::vector<const AstNode *> aggregates;
	// The innermost node of `path` that writes the read as an existence test, not a join of the rows: a
	// negation, a Boolean disjunction, a presence test, a relationship or weighted call, or a value bridge's
	// equality holding it; null for none.
	const AstNode *test = nullptr;
	// Its place in the order the binder's walk reaches the tree's nodes (shared with AggregateCallRecord::order).
	size_t order = 0;
};

// One aggregate call ([6,<function>,...]) as the walk recording the member reads finds it, placed as a read is:
// the decisions on the rows an aggregate takes ask which calls stand where a part of the query is written, and
// which reads stand beside them or in them, in the tree's order.
struct AggregateCallRecord {
	const AstNode *call = nullptr;
	const AstNode *query = nullptr;  // the query (or set operation) it stands in
	// The nodes from `query` (first) down to the call's parent, the aggregate calls among them (outermost first)
	// and the innermost of them writing the call inside an existence test (see MemberReadRecord::test).
	std::vector<const AstNode *> path;
	std::vector<const AstNode *> aggregates;
	const AstNode *test = nullptr;
	size_t order = 0;
};

// One node of the tree's queries, besides the member reads and aggregate calls, that a decision on a part of a
// query asks about, placed as an aggregate call is: a window call ([6,<window>,...]), a query standing inside
// an expression of another, or a read of a value variable ([0,v,Primitive] without children). A decision on
// which part of a query holds one asks these instead of walking the part again.
struct PlacedNodeRecord {
	const AstNode *node = nullptr;
	const AstNode *query = nullptr;  // the query (or set operation) it stands in: an embedded query's enclosing one
	// The nodes from `query` (first) down to the node's parent.
	std::vector<const AstNode *> path;
	size_t order = 0;
};

// A node that mentions a relation of the catalog: a source or reference naming a concept ([0,x,C]: C's rows),
// a member read on a variable ([1,member,x]) or a relationship called on one ([14,member,x,...],
// [27,member,x,...]). Whoever reads or rewrites the relations a query reads (the rule engine switches each
// mention of a relation to that relation's new rows between rounds) reads them here, in the tree's order.
// What a member read on a concept variable reaches for each of the variable's rows.
enum class MemberReach {
	KEY,       // a field of the variable's key (x.id)
	PROPERTY,  // a stored value of its concept
	ONE,       // a relationship through a key column of the variable's own rows (FK): one target at most
	MANY,      // a relationship through the target's key column, a bridge or a value bridge: many targets
	OTHER      // nothing its concept records (a column of a table's or a common table expression's rows, an
	           // unknown member)
};

enum class MentionKind {
	ROWS,   // the rows of `concept_name`
	MEMBER, // the member `member` of the variable `alias`
	CALL    // a call of the relationship `member` from the variable `alias`
};

struct Mention {
	MentionKind kind = MentionKind::ROWS;
	const AstNode *node = nullptr;
	// ROWS: the concept the node names; MEMBER, CALL: the concept of the variable, as its source names it.
	std::string concept_name;
	std::string alias;  // MEMBER, CALL: the variable, as the binder's scopes resolve it
	std::string member; // MEMBER, CALL
	// MEMBER: the member is a field of the variable's key (x.id), which Variable::columns_read leaves out.
	bool key_field = false;
	// MEMBER: a relationship stored in a bridge table compared with a variable (c.staff == p), which no join
	// of the plan names.
	bool compared_over_bridge = false;
	// Under a negation (not, not in, count(...) == 0); under a total or a window.
	bool negated = false;
	bool aggregated = false;
	// Under the projections of the query bound (the root's own items), not its sources, filters or keys.
	bool projected = false;
	// MEMBER: what the member reaches for each row of the variable.
	MemberReach reach = MemberReach::OTHER;
	// The query (or set operation) the node stands in, no query embedded in that one (null for a node beside the
	// tree, outside any query of it), and the outermost aggregate call of that query holding the node (null for
	// none): a read standing in a total over that query's rows is that total's.
	const AstNode *query = nullptr;
	const AstNode *total = nullptr;
};

struct BoundPlan {
	std::vector<Scope> scopes;
	std::vector<Variable> variables;
	// The aliases a query names that none of its sources binds (the generator registers them where its filters
	// name them), by the query's scope: their reads alone (Variable::reads_at), a member read by its name.
	std::map<std::pair<int, std::string>, std::map<const AstNode *, Variable::PlaceRead>> unbound_reads;
	std::vector<Join> joins;
	std::vector<Aggregate> aggregates;
	std::vector<GraphCall> graph_calls;
	// How often the tree names each value variable ([0,v,Primitive]): one named once is read nowhere but
	// where it stands.
	std::map<std::string, int> value_mentions;
	// The weighted calls of aggregate filters that bind their value variable for the aggregate's own rows
	// (BindAggregateValues), by aggregate.
	AggregateValueCalls aggregate_values;
	// The local scopes of each query the plan binds (the query node, an embedded query's or a set operation
	// member's too -> BindLocalScopes of it), as the binder took them: the generator writes these and binds
	// none of its own.
	std::map<const AstNode *, LocalScopes> local_scopes;
	// Every read of a multi-valued member of a concept variable in the tree, in the tree's order.
	std::vector<MemberReadRecord> member_reads;
	// Every aggregate call of the tree's queries, in the tree's order.
	std::vector<AggregateCallRecord> aggregate_calls;
	// Every window call of the tree's queries, every query embedded in an expression of another and every
	// read of a value variable, each in the tree's order.
	std::vector<PlacedNodeRecord> window_calls;
	std::vector<PlacedNodeRecord> embedded_queries;
	std::vector<PlacedNodeRecord> value_reads;
	// Every node of the tree that mentions a relation (see Mention), in the tree's order.
	std::vector<Mention> mentions;

	// The variable bound in this scope under this alias, or null.
	const Variable *Find(int scope, const std::string &alias) const;
	// The local scopes of the query `query` (a query node of the tree the plan was bound from), or null for
	// a query it does not hold.
	const LocalScopes *LocalScopesOf(const AstNode &query) const;
	// The first variable bound from this source node (a source bound in several scopes is the same in each),
	// or null.
	const Variable *OfSource(const AstNode &source) const;
	// The scope of an existence test (by its conjunct), or of a negation or an arm binding variables of its own
	// (by its node), or null where none binds it.
	const Scope *LocalScopeOf(const AstNode &node) const;
	// A compact text form, one line per item, for golden tests and debugging.
	std::string Print() const;
};

// How `query` groups its rows: the record of its scope (Scope::grouping) where `plan` binds it; a query the plan
// does not hold (the query a compile builds over an aggregate's own rows) is read from its tree (GroupingOf).
GroupingKind GroupingOfQuery(const BoundPlan &plan, const AstNode &query);

// The mentions of relations under `node` (a node of the tree `plan` was bound from, or an expression beside it
// that reads its variables, such as a rule's head value), its variables resolved from the scope `scope` of
// `plan` outward (the queries and local scopes of the tree the plan binds are entered as the walk reaches
// them). An alias no scope around `scope` binds names the first variable of that alias the plan binds: a
// variable its query reads only inside a test, a negation or an arm is bound in that scope, and a value
// beside the tree reads it all the same. `negated`, `aggregated`: whether `node` itself stands under a
// negation or a total.
std::vector<Mention> MentionsUnder(const BoundPlan &plan, const AstNode &node, int scope,
                                   const CatalogSnapshot &catalog, bool negated = false, bool aggregated = false);

// The conditions a graph call's node set writes on the rows of its variable `set`: that variable's own
// filters in the call's scope (Variable::own_filters), in the query's order; nothing for a call or a
// variable the plan does not hold.
std::vector<const AstNode *> NodeSetFilters(const BoundPlan &plan, const AstNode &call, const std::string &set);
// The reading of a graph call the plan holds (GraphCall::reading), or null.
const GraphReading *GraphReadingOf(const BoundPlan &plan, const AstNode &call);

// The source a variable node [0,<alias>,<concept>,...] stands for, as the binder binds it: its kind, concept,
// key, tables and optional flag (its scope, reads and filters are the binder's to fill). `ctes`: the common
// table expressions whose names it may read; `alias_bound`: its alias is bound already where it stands (a
// second source of an alias reads the first's rows by name). A node without an alias, or of a concept that is
// not registered and no table or common table expression of that name, is refused with a CompileError.
Variable SourceOf(const AstNode &node, const CatalogSnapshot &catalog, const std::set<std::string> &ctes,
                  bool alias_bound = false);

// Binds a query root ([9,...] or [17,...]). A source it cannot bind (a variable without an alias, a concept
// that is not registered and no table or common table expression of that name) is refused with a
// CompileError naming the node, as is any fault inside the binder: no query is written without its plan.
// What else it cannot resolve (an unknown member, a call of an undeclared variable) it leaves out, and the
// generator reports the fault when it writes the SQL.
BoundPlan Bind(const AstNode &root, const CatalogSnapshot &catalog);

// The plan of one tree, bound when a decision on the tree first asks for it and kept for the decisions after
// it: a decision that needs a plan only past a shape the tree's own text shows (a top()/bottom() limit) binds
// none for any other tree. The tree is not changed while it is kept.
struct TotalsApart;  // totals_apart.hpp

class TreePlan {
public:
	TreePlan(const AstNode &root, const CatalogSnapshot &catalog) : root_(root), catalog_(catalog) {
	}
	const AstNode &Root() const {
		return root_;
	}
	const BoundPlan &Bound() {
		if (!plan_) {
			plan_ = Bind(root_, catalog_);
		}
		return *plan_;
	}
	// The pass totals_apart's record of the tree (totals_apart.hpp, DecideTotalsApart), once decided: null where
	// its totals do not stand apart.
	std::optional<std::shared_ptr<const TotalsApart>> totals_apart;

private:
	const AstNode &root_;
	const CatalogSnapshot &catalog_;
	std::optional<BoundPlan> plan_;
};

// A query whose rows are one concept table's rows as they stand, each projection a stored member of the
// row read as it is: no filter, join, aggregate, grouping, common table expression or path; the concept
// has no subtype, view or rule of its own. Its rows are the rows of any other such query of the same
// concept, and a projection's values are the same in each.
struct TableProjection {
	std::string concept_name;
	std::string alias;
	std::vector<std::string> members; // per projection, in order: the property read, or "" for the entity
};

// The table projection `root` (bound as `plan`) is, or nothing for a query of any other shape.
std::optional<TableProjection> PlainTableProjection(const BoundPlan &plan, const AstNode &root,
                                                    const CatalogSnapshot &catalog);

// A column of one of a query's variables, as the generator writes it ("alias"."column").
struct ColumnRead {
	std::string alias;
	std::string column;
	bool operator==(const ColumnRead &other) const {
		return alias == other.alias && column == other.column;
	}
};

// One part of a query as it will be written (a condition of its WHERE or HAVING, a grouping key, a
// projection), read from the tree and the plan for the passes that decide on the query's parts: the query's
// own variables it reads outside the aggregates over the query's rows it holds, whether it reads a
// variable of an enclosing query (a correlated piece), and what it is when it is one column read as it is,
// or two such columns compared equal (a join equality, "a"."x" = "b"."y"). A part of one variable alone is
// a filter on that variable's rows.
struct WrittenPart {
	std::set<std::string> reads;
	bool correlated = false;
	std::optional<ColumnRead> column;
	std::optional<std::pair<ColumnRead, ColumnRead>> equality;
};

// The top-level conjuncts of a query's filters, in order.
std::vector<const AstNode *> FilterConjuncts(const AstNode &query);
// The nodes `conjuncts` stand for at the top level: each, and what it names through the aliases it stands under
// (a name given to a condition is the condition, written where the query's own conditions are).
std::set<const AstNode *> ThroughNames(const std::vector<const AstNode *> &conjuncts);

const char *ScopeKindName(ScopeKind kind);
const char *SourceKindName(SourceKind kind);

} // namespace plan
} // namespace sovra
