// The records a query compiler writes its rows from: variables and their kinds, the FROM items, the
// flags an expression is written under, local scopes, and the variables the plan decided.
#pragma once

#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "call_decision.hpp"
#include "catalog.hpp"
#include "condition_clause.hpp"
#include "expression_meanings.hpp"
#include "graph_call.hpp"
#include "join_conditions.hpp"
#include "member_reads.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "select_statement.hpp"
#include "tree_refusal.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

// The texts joined by `sep`, in order.
std::string Join(const std::vector<std::string> &parts, const std::string &sep);

// The keys an aggregate binding values of its own is correlated on when neither its per() nor the query
// groups: the query's items that are plain values of its rows (none when `keys` holds some already, or the
// query has a grouping).
void ProjectedKeys(const AstNode *root, const AstNode *grouping, std::vector<const AstNode *> &keys);

enum class VarKind { CONCEPT, PRIMITIVE, TABLE };

// The kind of variable a binding is written as: a concept's rows (of whatever source), a value, or a table's.
VarKind KindOf(plan::SourceKind source);

// Where an expression stands; decides OR vs COALESCE.
enum class Place { TOP_FILTER, FILTER, PROJECTION, VALUE };

using plan::StandIn;

// What stands for the key of a variable whose join the plan removed (plan::KeyJoinRemoval).
struct Removal {
	StandIn kind = StandIn::CHILD_COLUMN;
	std::string alias;   // CHILD_COLUMN: the variable whose column it is
	std::string column;
	const AstNode *call = nullptr;  // GRAPH_COLUMN: the graph call whose rows hold it
	plan::Bridge bridge;            // BRIDGE_COLUMN: the bridge whose column it is (see AddBridge)
};

// The column of a union's rows naming the concept each row is stored as (QueryCompiler::RenderVarRows).
inline constexpr const char *CONCEPT_TAG_COLUMN = "__sovra_concept";

// What one written query reads of a concept variable's rows (QueryCompiler::BoundRowsRead), by what is read:
// its key, the concept tag of a union's rows, the fields a computed key is made of, and its other columns.
struct RowsRead {
	bool key = false;
	bool tag = false;
	std::set<std::string> key_fields;
	std::set<std::string> columns;
	// Every column read: `key` stands for the key column, CONCEPT_TAG_COLUMN for the tag.
	std::set<std::string> All(const std::string &key_column) const;
};
// "query reads[ key][ tag][ fields <f>...][ columns <c>...]".
std::string PrintRowsRead(const RowsRead &read);

struct Var {
	std::string alias;
	std::string sql_alias;  // alias in the SQL text (re-aliased inside per-key sub-queries)
	// The kind of its binding in the plan (plan::Variable::source), as registration took it, and the kind of
	// variable that binding is written as (KindOf).
	plan::SourceKind source = plan::SourceKind::CONCEPT;
	VarKind kind = VarKind::CONCEPT;
	std::string concept_name;            // CONCEPT only
	const ConceptInfo *info = nullptr;   // CONCEPT only
	std::string key;                     // K(C); TABLE: empty
	std::vector<std::string> identity;   // CONCEPT: the fields identifying its rows (plan::Variable::identity)
	std::string source_sql;              // FROM text without the alias
	std::string table_name;              // plain table name when the source is one table ("" otherwise)
	bool schema_qualified = false;       // TABLE: table_name is schema.table, written part by part
	bool optional = false;
	bool synthetic = false;
	bool computed_key = false;  // its key is the identity text made from the key columns (no "id" column)
	// Descendant branches (concept, table); non-empty => the variable reads a UNION ALL.
	std::vector<std::pair<std::string, std::string>> branches;
	// Its binding in the plan; null for a source the plan does not bind.
	const plan::Variable *binding = nullptr;
	// The enclosing query's variable whose rows this one reads as rows of its own, keyed on the enclosing row
	// (QueryCompiler::ReadEnclosingThroughOwnRows); null for any other.
	const Var *rows_of_enclosing = nullptr;
	std::vector<JoinCondition> on_conditions;  // optional variables
	// The owners of the names the sub-queries of those conditions read, as they were written (SubqueryReads).
	std::set<std::string> on_subquery_reads;
	std::vector<size_t> nested_items;        // FROM items nested into this optional variable's join
	std::vector<size_t> member_items;        // joins of this optional variable's multi-valued members
	// A path through a member of an optional variable: left-joined to its owner (on_conditions hold that
	// join), as the owner's member values are, while conditions on it filter the rows as usual.
	bool joined_to_owner = false;
	// Primitive variables
	bool bound = false;
	// An equality's binding: the columns of the query's one table written without its alias
	// (Flags::unqualified) where the equality was written.
	const std::string *bound_unqualified = nullptr;
	// The plan removed the join to this variable (plan::EliminateJoinsByKeys), given at its registration.
	bool eliminated = false;
	Removal removal;
	const AstNode *path_node = nullptr;
	std::string walk;  // the path walk whose nodes it ranges over (plan::Variable::walk)
	bool path_traversal = false;  // a path traversal's walk (plan::Variable::path_traversal)
	bool step_written = false;    // its rows are fixed to the step they are read at (SourcesDecision::path_steps)
	int64_t written_step = -1;    // that step, as written
	// A walk's: the variables the conditions on its ends' or nodes' columns compare them to, as written
	// (BindTraversals).
	std::set<std::string> bound_to;
	bool qualified_walk = false;  // its nodes are named "<Concept>:<key>" (QualifiedEdges)
	// eager_aggregation: the groups FROM reads instead of the variable's rows.
	std::string grouped_rows;
};

struct FromItem {
	enum class Kind { VAR, EXTRA } kind = Kind::VAR;
	std::string var_alias;     // VAR
	std::string sql;           // EXTRA: full "<source> AS "x""
	std::string alias;         // EXTRA: its alias
	bool optional = false;     // EXTRA joined with LEFT JOIN
	std::vector<JoinCondition> on_conditions;
	bool nested = false;       // rendered inside an optional variable's item
	int scalar_only = -1;      // >= 0: joined only in the rows of that grand-total aggregate's sub-query
	std::string before_var;    // EXTRA: rendered just before that variable (whose ON reads it)
	// EXTRA joined with LEFT JOIN: the items written after it that its ON reads, rendered before it.
	std::vector<size_t> after_items;
};

// One part of a query's FROM and how it is joined, as QueryCompiler::LayOutFrom decides from the variables and
// items alone, before any of the FROM's text is written.
struct FromPart {
	enum class Source {
		ITEM,     // an extra item (FromItem::Kind::EXTRA)
		VAR,      // a variable's rows, with the items nested into its join and the member joins nested with it
		ONE_ROW,  // "(SELECT 1) AS "__sovra_one"": what a first part left-joined on purpose is joined to
		// "(SELECT "p"."name" AS "c0", ...) AS "__sovra_enclosing1"": the columns of an enclosing query's row that
		// the outer joins after it read (`columns`, see EnclosingRowOf), cross-joined before the first of them.
		ENCLOSING_ROW,
	};
	enum class Join {
		FIRST,    // nothing joins it: its conditions filter, in WHERE
		CROSS,    // a cross join: its conditions filter, in WHERE
		OUTER,    // LEFT JOIN ... ON its conditions
		LATERAL,  // a lateral join of the rows its conditions keep (they hold a sub-query reading earlier rows)
	};
	Source source = Source::ITEM;
	size_t item = 0;  // ITEM, VAR: its place in the query's items
	Join join = Join::CROSS;
	// ENCLOSING_ROW: the enclosing row's columns it carries, (owner, column); the i-th is its column "c<i>".
	std::vector<std::pair<std::string, std::string>> columns;
};

// Where a sub-query's outer joins read columns of an enclosing query's row (DuckDB 1.x plans no outer join whose
// condition reads the enclosing row, "Non-inner join on correlated columns not supported", but one whose left side
// does), one row of those columns is joined before the first such join and the joins read it instead:
//   "a" AS "A_3" CROSS JOIN (SELECT "B_1"."f1a_id" AS "c0") AS "__sovra_enclosing1"
//   LEFT JOIN "a" AS "A_4" ON "__sovra_enclosing1"."c0" = "A_4"."id"
// One row per row of the enclosing query, so the rows and their multiplicity are the same. `before`: the index of
// the first outer join reading one (none: `reads.size()`); `columns`: each column read once, in the order the joins
// read them.
struct EnclosingRow {
	size_t before = 0;
	std::vector<std::pair<std::string, std::string>> columns;
};
// The row for outer joins whose conditions read, join by join and in the order written, the columns `reads` holds
// (owner, column), of which those whose owner is one of `enclosing` are the enclosing row's.
EnclosingRow EnclosingRowOf(const std::vector<std::vector<std::pair<std::string, std::string>>> &reads,
                            const std::set<std::string> &enclosing);

// The late phase of one query (QueryCompiler::WriteLateItems): the parts holding its scalar aggregates
// (plan::ScalarIsolation) written once its rows are known. Each aggregate is a sub-query over those rows, FROM
// and WHERE as they stood when the phase began, joined with what its own rows join (FromItem::scalar_only), as
// the phase's totals laid out before it was written (ScalarTotals); each variable's rows there read what that
// aggregate and the query's conditions read (QueryCompiler::ScalarAggregate).
struct ScalarTotals;
struct LateRows {
	const plan::ScalarIsolation &isolation;
	std::vector<std::string> where;
	const ScalarTotals &totals;
};

// What a part written and the parts under it read; and what the writing of the part gives the parts under it
// (Given): while the late phase writes a holder, its rows, which the holder's scalar aggregates total; while a
// condition that eager_aggregation moves into its groups is written, that its planned aggregates are read there
// (as themselves, not as the groups' columns).
struct Flags {
	LateRows *late = nullptr;
	// A plain query of one table read by name (QueryCompiler::UnqualifiedSource): the FROM item whose columns
	// this part writes without the alias (null: every column qualified).
	const std::string *unqualified = nullptr;
	// The top-level filter being written (CompileFilters; null: any other part).
	const AstNode *filter = nullptr;
	// A fresh record for a part written under this one: what is given, nothing gathered.
	Flags Given() const {
		Flags given;
		given.late = late;
		given.unqualified = unqualified;
		given.filter = filter;
		given.rewrite = rewrite;
		return given;
	}
	// Not null: the part is written again, at this node (MemberReadAt::rewrite), besides where it stands.
	const AstNode *rewrite = nullptr;
};

// Joins of multi-valued members (bridge rows, FKT rows) read where the member is not a top-level
// conjunct: under NOT, in an arm of a disjunction, in a presence test that is not a top-level filter.
// They range inside an EXISTS around that operand and never multiply or remove the outer rows.
struct LocalScope {
	// The node the scope is opened for, as the plan names it (SourcesDecision::member_scopes).
	const AstNode *node = nullptr;
	std::vector<std::string> from;               // "<source> AS "x""
	std::vector<std::string> where;              // their join conditions
	// Member joins by their identity (the variable, the member and its index trees) -> value column,
	// shared inside the scope: the binder's member reads of an operand tell which of them a scope shares
	// before the operand is compiled.
	std::map<plan::MemberJoin, std::string> members;
};

// The rows of an aggregate whose filters bind a value for them (QueryCompiler::OwnValueCalls), as the compile
// of those rows decides before its sources are registered: the calls binding the value, each joining its
// bridge to the rows, and which writing of the aggregate writes those joins. The aggregate stands in a top-level
// filter of its query (`filter`), which these rows write too (into a HAVING they never print): that writing joins
// the bridges, and the aggregate's own writing reads the values they bound; none: the aggregate's own writing
// joins them.
struct OwnValueJoins {
	std::vector<const AstNode *> calls;
	const AstNode *filter = nullptr;
};

// Variables that only one negation or one arm of a disjunction mentions: bound inside it (the binder's
// local scopes, bound_scopes.hpp).
using plan::LocalKind;
using plan::LocalVariables;

using plan::IsGraphCall;

// A part of a query (a WHERE or HAVING condition, a grouping key) as eager_aggregation reads it before any of
// them is written: its node (null for a join its sources state), the variables it names beside the node's,
// and the two columns it compares when it is a join by key. What the part reads (plan::WrittenPart) is
// worked out from it (QueryCompiler::PartOf).
struct PartRecord {
	const AstNode *node = nullptr;
	std::set<std::string> aliases;
	std::optional<std::pair<plan::ColumnRead, plan::ColumnRead>> equality;
};

// Whether a concept keeps its entities by the variable's identity (see hierarchy_rows.cpp).
bool SameIdentity(const ConceptInfo *info, const Var &var);
// The same for a variable of the concept `own` whose key is `key`.
bool SameIdentity(const ConceptInfo *info, const ConceptInfo *own, const std::string &key);
// The concept `concept_name` where its table is one the rows of a variable of `own` (keyed by `key`) may take
// values from: a stored table of the same identity, no view, that exists (CompileOptions::table_exists); else
// null.
const ConceptInfo *ReadableTableOfIdentity(const CatalogSnapshot &catalog, const CompileOptions &options,
                                           const std::string &concept_name, const ConceptInfo *own,
                                           const std::string &key);
// Whether the table of `concept_name` holds `column` as a table of its identity does: a property's, or the key
// column of an entity-valued relationship stored in the concept's own row (whatever the target's identity).
bool TableOfIdentityHolds(const CatalogSnapshot &catalog, const std::string &concept_name, const std::string &column);
// Whether a key in `concept_name`'s hierarchy can name two entities (see hierarchy_rows.cpp).
bool KeysNameEntitiesApart(const CatalogSnapshot &catalog, const std::string &concept_name);

// The columns each table of a hierarchy variable's union selects (QueryCompiler::DecideBranchColumns), from
// what the query that writes the union reads of the variable (Var::reads).
struct BranchColumns {
	struct Branch {
		std::string concept_name;
		std::string table;
		std::string key;              // the column read as the variable's key
		bool keeps_root_key = false;  // read through the root's identity column: one of the root's entities
		std::vector<bool> holds;      // for each of `names`: whether its table holds it (else it reads NULL)
	};
	bool read_key = false;  // each table selects its key as the variable's
	bool read_tag = false;  // each table selects its concept's name as the concept tag
	// The tables keeping the root's key read as one row per entity, matched on `identity_fields` where they
	// all keep them, else on the key (one entity may be stored in its concept's table and a subtype's).
	bool merge = false;
	std::vector<std::string> identity_fields;
	std::vector<std::string> names;  // the other columns read, in the order of their names
	std::vector<Branch> branches;    // in the union's order
};
// "<alias> reads [key] [tag] <names>[, one row per entity[ matched on <fields>]]", then the query's record it
// was decided from (PrintRowsRead), then per table "branch <concept> <table>[ key <column>] <name or
// "no <name>">...[ merged]".
std::string PrintBranchColumns(const std::string &alias, const RowsRead &read, const BranchColumns &decided);

// The rows of a concept variable as the reads of its identity's other tables take them: its concept, its key
// and the (concept, table) branches of its union (none: its concept's one table).
struct ConceptRows {
	const std::string &concept_name;
	const ConceptInfo *info;
	const std::string &key;
	const std::vector<std::pair<std::string, std::string>> &branches;
	const std::vector<std::string> &identity;  // the variable's identity fields (plan::Variable::identity)
};

// A variable of a query as its registration will take it, read from the bound plan and the key joins before
// any source is registered (RegisterVariable is given the same rows and removal): what eager_aggregation
// decides on.
struct PlannedVar {
	std::string alias;
	VarKind kind = VarKind::CONCEPT;
	bool optional = false;
	bool for_arms = false;                          // plan::Variable::for_arms
	plan::VariableRows rows;
	const plan::KeyJoinRemoval *removal = nullptr;  // the plan removed its join
	const ConceptInfo *info = nullptr;              // a concept variable's concept
	std::string concept_name;                       // a concept variable's concept, as its binding names it
	std::string key;                                // its entity key column
	std::vector<std::string> identity;              // the fields identifying its rows (plan::Variable::identity)
	bool computed_key = false;                      // as SetupConceptVar decides it
	bool bound_value = false;                       // a value variable the top-level filters bind
	const AstNode *path = nullptr;                  // the relationship path of its source, if any
	bool walk = false;                              // a variable over the nodes of a path walk
	bool path_traversal = false;                    // a path traversal's walk (plan::Variable::path_traversal)
	// Required rows of one concept table read by name, its join kept, no other table of its identity holding a
	// column the query may read of it.
	bool plain = false;
	// A concept variable's concept (`info`, null for none) and the identity fields its binding records.
	void TakeConcept(const ConceptInfo *concept_info, const plan::Variable &bound) {
		info = concept_info;
		identity = concept_info ? bound.identity : std::vector<std::string>();
	}
};

// Whether `field` is one of the identity fields `identity` (a variable's, Var::identity).
inline bool IdentityField(const std::vector<std::string> &identity, const std::string &field) {
	return std::find(identity.begin(), identity.end(), field) != identity.end();
}

// The variables of one query as planned, by alias.
struct PlannedVars {
	std::map<std::string, PlannedVar> vars;
	// The variables the top-level filters name that no source, enclosing query or local scope binds (a concept
	// variable compared as a whole, "[2,==,,[0,q,Person][0,p,Person]]"), in the order they are named: planned
	// after the sources, and registered before the filters bind anything (QueryCompiler::VariablesNamedBy).
	std::vector<const AstNode *> named;
	const PlannedVar *Find(const std::string &alias) const;
};

} // namespace compile
} // namespace sovra
