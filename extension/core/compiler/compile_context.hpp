// Internal state of one query compile: the variables in scope, the FROM items,
// the conjuncts and the flags that the final assembly reads.
#pragma once

#include "aggregate_roads.hpp"
#include "apart_nodes.hpp"
#include "ast.hpp"
#include "bound_plan.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "call_decision.hpp"
#include "catalog.hpp"
#include "compile_body.hpp"
#include "condition_clause.hpp"
#include "expression_meanings.hpp"
#include "graph_call.hpp"
#include "identity_reads.hpp"
#include "group_by_parts.hpp"
#include "member_reads.hpp"
#include "compile_vars.hpp"
#include "compiler.hpp"
#include "plan_passes.hpp"
#include "print_nodes.hpp"
#include "scalar_totals.hpp"
#include "scope_decision.hpp"
#include "scope_aggregates.hpp"
#include "scope_groups.hpp"
#include "scope_mentions.hpp"
#include "scope_registration.hpp"
#include "scope_writes.hpp"
#include "select_statement.hpp"
#include "rows_layout.hpp"
#include "sources_decision.hpp"
#include "sql_text.hpp"
#include "tree_refusal.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sovra {
namespace compile {

class QueryCompiler;

struct Shared {
	const CatalogSnapshot &catalog;
	const CompileOptions &options;
	// The outermost query's key joins, decided on the plan before its sources are registered: the rows each
	// of its variables is read from and the joins a key column stands for.
	plan::KeyJoins key_joins;
	bool contradiction = false;
	bool rests_on_asserted_key = false;
	// The bound plan of the tree being compiled (every compile has one); its rewrites decide which key
	// joins go before any SQL is written.
	const plan::BoundPlan &plan;
	// isolate_scalar_aggregates over the plan: the scalar aggregates of every query, by aggregate node, and
	// in their order.
	std::map<const AstNode *, plan::ScalarAggregate> scalar_aggregates;
	std::vector<plan::ScalarAggregate> scalar_records;
	// Rows the outermost query's tree names as common table expressions of no SQL (plan::NamedRows): each is
	// compiled as a query of its own where the statement's WITH is written.
	std::vector<plan::NamedRows> named_rows;
	// The statement the outermost query's compiler wrote last, with the places of its form that CompileResult
	// gives when the compile answers with that very statement (QueryCompiler::NoteStatementForm): where it reads
	// one graph call's whole answer row for row (graph_answer_call_at, graph_answer_tail) and where its plain
	// grouping keys start (group_by_at).
	std::string noted_sql;
	size_t graph_answer_call_at = 0;
	size_t graph_answer_tail = 0;
	size_t group_by_at = 0;
	// The local scopes of the queries the plan does not hold, bound when their compile takes them
	// (QueryCompiler::TakeLocalScopes), by query node.
	std::map<const AstNode *, plan::LocalScopes> unbound_scopes;
	// How each negation and arm with variables of its own is written (plan::LocalWrite), by its node: decided
	// by the compile of its query before any source is registered (DecideLocalWrites, scope_writes.hpp).
	std::map<const AstNode *, plan::LocalWrite> local_writes;
	// What each part a negation or an arm writes inside, or an aggregate over rows of its own, mentions first
	// (QueryCompiler::PlanLocalMentions), by the negation's, arm's or aggregate's node, the parts in the order
	// they are written: for plan::PrintLocalMentions.
	std::map<const AstNode *, std::vector<std::pair<const AstNode *, std::vector<const AstNode *>>>> local_mentions;
	// The same for the conditions written beside a negation's or an arm's existence test (plan::LocalWrite::
	// beside), which the compiler writing the negation or arm writes as its own (QueryCompiler::
	// PlanBesideMentions), by the negation's or arm's node.
	std::map<const AstNode *, std::vector<std::pair<const AstNode *, std::vector<const AstNode *>>>> beside_mentions;
	// Where the bridges of the calls binding a value for an aggregate's own rows are joined, as the compile of
	// those rows decides it (SourcesDecision::own_value_joins), by the aggregate's node: for
	// plan::PrintOwnValueJoins.
	std::map<const AstNode *, OwnValueJoins> own_value_joins;
	// Set by plan::PrintAggregateRowsMemberJoins alone: the landings of the member reads of each aggregate's
	// own rows per key, as the compile of those rows decides them (QueryCompiler::PrintMemberLandings), by
	// the aggregate's node.
	bool keep_aggregate_rows_joins = false;
	std::map<const AstNode *, std::string> aggregate_rows_joins;
	// Set by plan::PrintLocalRowsMemberJoins and plan::PrintLocalRowsBridges alone: what the compiler writing
	// the rows of each negation or arm binding variables of its own decides for them, by the negation's or arm's
	// node: the landings of its member reads (QueryCompiler::PrintMemberLandings), and the bridges of its calls
	// between two of its variables, one optional (QueryCompiler::PrintPairBridge), with the places of the member
	// joins its optional variables' joins read (QueryCompiler::PrintMemberPlaces).
	struct LocalRowsDecision {
		std::string member_joins;
		std::string bridges;
	};
	bool keep_local_rows = false;
	std::map<const AstNode *, LocalRowsDecision> local_rows;
	// The frames of the outermost query's negations and arms as the pass decide_scopes decides them
	// (compile::DecideLocalFrames), by node: the compiles of their rows take them.
	std::map<const AstNode *, LocalFrame> local_frames;
	// The outermost query's embedded queries as the pass decides them up to their filters
	// (compile::DecideEmbeddedScopes), by node: their compiles take them.
	std::map<const AstNode *, EmbeddedScope> embedded_scopes;
	// Set by plan::PrintBranchColumns alone: the columns each hierarchy variable's union selects
	// (PrintBranchColumns of QueryCompiler::DecideBranchColumns), by its alias in the statement.
	bool keep_branch_columns = false;
	std::map<std::string, std::string> branch_columns;
	// The sub-queries that read an enclosing query's variable through rows of their own
	// (QueryCompiler::ReadEnclosingThroughOwnRows), by that variable: their reads are their rows', and the
	// variable is read there by its key alone.
	std::map<const Var *, std::vector<const AstNode *>> read_through_own_rows;
	// The variables each path's joins read, by the path's source node: its owner's, as each compile
	// registering the path resolves it.
	std::map<const AstNode *, std::set<const Var *>> path_join_readers;
	// The order the compiler of a negation or an arm with variables of its own, or of an aggregate's own rows,
	// registers its variables in, planned before it registers any (SourcesDecision::registration), by the
	// negation's, arm's or aggregate's node: for plan::PrintLocalOrders.
	std::map<const AstNode *, std::vector<std::string>> local_orders;
	// The keys each window partitions by, as the compile writing it decides (SourcesDecision::window_partitions),
	// by the window's node: for plan::PrintWindowPartitions.
	std::map<const AstNode *, std::vector<const AstNode *>> window_partitions;
	// The queries of the rows of per() totals that nothing relates to their keys (PerKeyAggregate), kept while
	// the statement is compiled.
	std::vector<AstNodePtr> own_rows_totals;
	// The plans of those queries, each bound where its tree is made (QueryCompiler::OwnRowsTotal): the
	// binder's record of what they read of their variables (QueryCompiler::BoundRowsRead). None for a tree
	// the binder refuses; its compile meets the fault where it writes the SQL.
	std::vector<std::unique_ptr<plan::BoundPlan>> own_rows_plans;
	// The clause of each conjunct a negation or an arm writes inside (its compile's SourcesDecision::clauses),
	// by the negation's or arm's node, in the order they are written: for plan::PrintLocalClauses.
	std::map<const AstNode *, std::vector<std::pair<const AstNode *, ConditionClause>>> local_clauses;
	// Per query node, the aggregates it writes over rows of their own because each joins optional variables
	// that nothing else in the query names, beside another aggregate over the query's rows, with those
	// variables (QueryCompiler::DecideOptionalRowsApart): the query's rows and every other aggregate's rows
	// leave them out, as each aggregate asked alone would.
	std::map<const AstNode *, std::map<const AstNode *, std::set<std::string>>> optional_apart;
	// Every compile's SourcesDecision::written_joins, as each plans them, with the compile's depth: for
	// plan::PrintWrittenJoins.
	struct WrittenJoin {
		int depth = 0;
		plan::WrittenCondition condition;
		std::optional<std::string> join;
	};
	std::vector<WrittenJoin> written_joins;
	// Every FROM's parts and joins as each compile lays them out (QueryCompiler::LayOutFrom), printed: for
	// plan::PrintFromLayouts.
	std::vector<std::string> from_layouts;
	// The outermost query's rows as lay_out_rows plans them (plan::PrintRowsLayout), or "declined: <why>": for
	// plan::PrintRowsLayouts.
	std::vector<std::string> rows_layouts;
	// The owners of the names read inside the sub-queries of the condition being written (SubqueryReads), and how
	// many sub-query texts (SubqueryText) are open inside it.
	std::set<std::string> *condition_subquery_reads = nullptr;
	int open_subqueries = 0;
	// How many outer joins the writers of the statement have written so far (QueryCompiler::WroteOuterJoin):
	// a part written while the count grew holds one.
	int outer_joins_written = 0;
	// How each existence test, and each negation or arm binding variables of its own, is written
	// (QueryCompiler::ExistsOf), by its node: for plan::PrintExistenceForms.
	struct ExistenceForm {
		std::set<std::string> reads;  // the enclosing scopes' variables it reads, as its bound scope records them
		bool bound = false;           // a scope of the plan binds it
		bool joins_outer = false;
		bool counted = false;
	};
	std::map<const AstNode *, ExistenceForm> existence_forms;
	int next_query_id = 0;
	int expression_depth = 0;  // guards the recursion over hostile nesting
	int compilers_created = 0; // bounds the work of one compile (sub-queries compile parts again)
	// The scalar aggregates of the plan's queries isolated (plan::IsolateScalarAggregates) as it is taken.
	Shared(const CatalogSnapshot &c, const CompileOptions &o, const plan::BoundPlan &p);
};

// While one lives, the owners of the names read inside the sub-queries of the text written meanwhile go to
// `reads`: a condition's sub-query reads, recorded as the condition is written. One opened inside another
// (a sub-query's own condition) takes its own until it ends.
class SubqueryReads {
public:
	SubqueryReads(Shared &shared, std::set<std::string> &reads);
	~SubqueryReads();
	SubqueryReads(const SubqueryReads &) = delete;
	SubqueryReads &operator=(const SubqueryReads &) = delete;

private:
	Shared &shared_;
	std::set<std::string> *around_;
	int open_around_;
};

// A sub-query's text being written (a query of its own, an existence test a writer builds): the names it reads
// are the sub-query reads of the condition it stands in (SubqueryReads).
class SubqueryText {
public:
	explicit SubqueryText(Shared &shared);
	~SubqueryText();
	SubqueryText(const SubqueryText &) = delete;
	SubqueryText &operator=(const SubqueryText &) = delete;

private:
	Shared &shared_;
	std::set<std::string> *into_;
	std::optional<sql::QualifiedReads> reads_;
};

class QueryCompiler {
public:
	// `top_level_member`: a member of a set operation that stands at the top (top_level_member_).
	QueryCompiler(Shared &shared, QueryCompiler *outer, int depth, Body body = Body::QUERY,
	              bool top_level_member = false);
	// The rows of `aggregate` correlated on keys (Body::AGGREGATE_ROWS), a sub-query of `outer`.
	QueryCompiler(Shared &shared, QueryCompiler &outer, const AstNode &aggregate);

	// [9...] or [17...] to a SELECT statement.
	std::string CompileRoot(const AstNode &root);

	// eager_aggregation over the query root `root` as CompileSelect decides it before registering its sources
	// (its common table expressions named, not compiled).
	std::optional<plan::EagerGroups> EagerGroupsOf(const AstNode &root);
	// Everything DecideBeforeSources takes for that query root, one line per decision (plan::PrintSourcesDecision).
	std::string PrintSourcesDecisionOf(const AstNode &root);
	// Its part on the filters' graph calls and bindings, relationship and weighted calls and indexed members.
	std::string PrintFilterCallsOf(const AstNode &root);
	// The order DecideBeforeSources plans its variables' registration in, one line "order <alias> ..."
	// (plan::PrintRegistrationOrder).
	std::string PrintRegistrationOrderOf(const AstNode &root);
	// What its disjunctions and member comparisons mean, as DecideBeforeSources takes it
	// (plan::PrintExpressionMeanings).
	std::string PrintExpressionMeaningsOf(const AstNode &root);
	// The clause each of its top-level conditions is written in, as DecideBeforeSources takes it
	// (plan::PrintConditionClauses).
	std::string PrintConditionClausesOf(const AstNode &root);
	// Which of its projection items are values of its groups, as DecideBeforeSources takes it
	// (plan::PrintGroupedItems).
	std::string PrintGroupedItemsOf(const AstNode &root);
	// The keys its GROUP BY takes from the tree, as decided there (plan::PrintGroupKeys).
	std::string PrintGroupKeysOf(const AstNode &root);
	// The form of each of its comparisons and membership tests, as DecideBeforeSources takes it
	// (plan::PrintComparisonForms).
	std::string PrintComparisonFormsOf(const AstNode &root);
	// Where the joins of its member reads land, as DecideBeforeSources takes it (plan::PrintMemberJoins).
	std::string PrintMemberJoinsOf(const AstNode &root);
	// The aggregates it writes apart, as DecideBeforeSources takes them (plan::PrintApartAggregates).
	std::string PrintApartAggregatesOf(const AstNode &root);
	// The nodes under it that compiles of their own write, and the variables it puts off (plan::PrintWrittenApart).
	std::string PrintWrittenApartOf(const AstNode &root);
	// What the pass apart_aggregates reads of its aggregates, as decided there (plan::PrintApartQuery).
	std::string PrintApartQueryOf(const AstNode &root);
	// Those whose rows are their keys' own sources, as decided there (plan::PrintKeysOwnRows).
	std::string PrintKeysOwnRowsOf(const AstNode &root);
	// How its statement takes each aggregate it writes, as decided there (plan::PrintAggregateWritings).
	std::string PrintAggregateWritingsOf(const AstNode &root);

	// ---- used across files ----
	std::string CompileExpr(const AstNode &node, Place place, Flags &flags);

private:
	friend struct Helpers;
	QueryCompiler(Shared &shared, QueryCompiler *outer, int depth, Body body, bool top_level_member,
	              const AstNode *rows_of);
	Shared &shared_;
	QueryCompiler *outer_;
	// Set while a part whose first mentions were planned and registered is written (WritePlannedPart).
	bool mentions_planned_ = false;
	int depth_;
	int query_id_;
	const Body body_;
	// A member of a set operation that stands at the top (directly or through other set operations): a
	// query of its own, reading no enclosing query's variables.
	const bool top_level_member_;
	// A member of a set operation at the top of the compile's text, written there bare (not in parentheses):
	// its statement stands at the top as the outermost query's does (the pass anti_joins).
	bool bare_top_member_ = false;
	// Body::AGGREGATE_ROWS: the aggregate whose own rows it writes (PerKeyAggregate), and what it appends to
	// every alias it writes ("_per<query id>", apart from the enclosing query's).
	const AstNode *const own_rows_of_;
	const std::string alias_suffix_;
	// Body::AGGREGATE_ROWS over its keys' own sources alone (keys_own_rows): those aliases. These rows are
	// the keys' rows and the paths from them, without the query's filters.
	std::set<std::string> keys_own_;

	// A sub-query's compile: its text is a sub-query of whatever condition it stands in.
	std::optional<SubqueryText> subquery_text_;
	std::map<std::string, Var> vars_;
	std::vector<std::string> var_order_;
	std::vector<FromItem> items_;
	std::vector<SqlPart> where_;
	// The existence test this compiler wrote last (ExistenceOver), where it is one over one table read by its
	// name, with its text and the node whose whole text it is (`of`: set by its writer, moved up by each
	// compile of an enclosing node that returns the text as it is, PassedUp, and cleared where one wraps it at
	// the same node); and its negations of such tests (Negated), each by the node whose whole text the
	// negation is: the pass anti_joins writes a top-level condition written from one of those nodes as an anti
	// join.
	struct WrittenExistence {
		NegatedExistence test;
		std::string sql;
		const AstNode *of = nullptr;
	};
	std::optional<WrittenExistence> last_existence_;
	std::map<const AstNode *, NegatedExistence> negations_written_;
	std::vector<SqlPart> having_;
	std::vector<std::string> qualify_;
	std::set<std::string> cte_names_;
	std::map<plan::Bridge, size_t> bridge_items_;  // the bridges joined -> their item index
	// The bridge columns of each call's pairs written as SourcesDecision::pair_bridges decided
	// (AddBridgeToOptionalEnds), by call: its source end's and its target end's, which the ends of later pairs
	// equal (PairBridge::Key::PAIRS).
	std::map<const AstNode *, std::pair<std::string, std::string>> pair_columns_;
	std::map<size_t, plan::Bridge> pair_items_;  // those bridges' item indexes -> the bridge each joins
	// The joins of multi-valued members read in the query's rows (bridge and reverse-key rows), by their
	// identity: one item per variable, member and index trees.
	std::map<plan::MemberJoin, size_t> member_items_;
	// The joins a scalar aggregate's own rows make as they are written (WriteScalarRows), the one road of a
	// total's rows the plan does not lay out yet: while those rows are written, the aggregate, the member joins
	// landing there (MemberLanding::own_rows) and the bridges joined there alone (AddBridge). MemberJoinsAt:
	// the joins a read's landing shares.
	struct WriterJoinedScalarRows {
		const AstNode *aggregate = nullptr;
		std::map<plan::MemberJoin, size_t> members;
		std::map<plan::Bridge, size_t> bridges;
	};
	std::optional<WriterJoinedScalarRows> writer_joined_scalar_rows_;
	std::deque<MappingText> read_mappings_;  // ReadMapping's mappings of unions that name an end by concept
	std::map<plan::MemberJoin, size_t> &MemberJoinsAt(const MemberLanding &at, const plan::MemberJoin &key, const AstNode &read);
	std::string WriteScalarRows(const AstNode &aggregate, Flags &flags);  // over SourcesDecision::scalar_rows
	// The aggregates written as sub-queries of their own (PerKeyAggregate, ScalarAggregate) -> the name each
	// has whichever rows it is written over (ApartName, plan::TreeItemName; empty when it has none). An unnamed
	// item the tree gives no name before the sources (SourcesDecision::item_names) that holds them is named from
	// its tree with their names at their nodes (NamedItem): not after the sub-queries' texts, which hold the
	// aliases of their own rows.
	std::map<const AstNode *, std::string> apart_;
	std::string ApartName(const AstNode &aggregate);
	// plan::TreeItemName of `node` over the variables in scope, each node of `names` (null: none) by its name
	// there; with `ask`, a call of a shape of its own as the database names its text.
	std::string NameInScope(const AstNode &node, const std::map<const AstNode *, std::string> *names, bool ask);
	// Aliases of graph calls and bridges taken before their item is written: a removed variable's key read
	// earlier names the column that stands for it.
	std::map<const AstNode *, std::string> graph_aliases_;
	std::map<plan::Bridge, std::string> bridge_aliases_;
	// Per variable, the conditions its graph call's node set holds (SourcesDecision::held_filters) as written
	// on its rows.
	std::map<std::string, std::vector<std::string>> set_conditions_;
	// The SQL of the column standing for a removed variable's key, its graph call's or bridge's alias taken
	// now if its item is not written yet.
	std::string StandInSql(Var &var, const std::string *unqualified = nullptr);
	JoinCondition NotedStandIn(Var &var, const std::string *unqualified = nullptr);
	std::string GraphAlias(const AstNode &call);
	std::string BridgeAlias(const plan::Bridge &bridge, const std::string &stem);
	// A held filter, compiled on its variable's rows into set_conditions_, not into the query.
	void CompileHeldFilter(const AstNode &conjunct, Var &var);
	int extra_counter_ = 0;
	// A top-level filter holding one, and its place among the other filters as they were written.
	struct LateConjunct {
		const AstNode *conjunct;
		size_t where, having, qualify;
	};
	// A projection holding one, and its place in the select list.
	struct LateItem {
		const AstNode *item;
		size_t select_index;
	};
	// The late phase: the holders of the scalar aggregates, once the query's rows are known (the sort keys'
	// options too when one holds one).
	void WriteLateItems(const std::vector<LateItem> &late_items, const std::vector<LateConjunct> &late_conjuncts,
	                    std::vector<std::string> &select, const AstNode *options, std::string *order_by,
	                    std::string *limit_sql);
	// A top-level filter compiled to WHERE, HAVING or QUALIFY; its SQL.
	std::string CompileConjunct(const AstNode &conjunct, Flags &flags);
	// What the plan decided for this compile before any of its sources was registered (sources_decision.hpp).
	SourcesDecision decided_;
	using CallEndOf = std::function<std::optional<CallEnd>(const std::string &alias)>;
	// The roads of the relationship and weighted calls among `conjuncts` (the conditions this query writes as
	// its own), their own ends given by `own_end`, into decided_.calls; `binds_of`: the value and index variables
	// a weighted call or an indexed member's equality binds (none: it compares them), the latter into
	// decided_.index_binds.
	void DecideCalls(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end,
	                 const std::function<std::set<const AstNode *>(const AstNode &call)> &binds_of);
	// The database's types of the identity fields that the lookups among `conjuncts` (c.id == '<text>' over
	// an own variable identified by several fields, its own ends given by `own_end`) compare one by one, into
	// decided_.identity_types: read before the sources are registered, so the writing asks nothing.
	void ReadIdentityTypes(const std::vector<const AstNode *> &conjuncts, const CallEndOf &own_end);
	// Own ends read from the variables as planned.
	static CallEndOf PlannedEnds(const PlannedVars &vars);
	// The bridges of the calls among `written` (this compile's own conditions, in the order it writes them)
	// whose stored pair is required between two of its own variables, one of them or both optional, their ends
	// as `ends` gives them, ranked as planned: into decided_.pair_bridges.
	void DecidePairBridges(const std::vector<const AstNode *> &written, const CallEndOf &ends);
	// The weighted calls the bindings write, in the order BindPrimitives writes them (each by its first binding).
	std::vector<const AstNode *> BindingCalls() const;
	// Body::AGGREGATE_ROWS: the conditions its rows write, in that order: the bindings' calls and the filters
	// (`filters`: the query's filters are written there), and the calls binding the aggregate's own values,
	// where the filter holding the aggregate writes them, else before the aggregate's other parts.
	std::vector<const AstNode *> OwnRowsCalls(bool filters) const;
	// The line of the decision on `call`'s bridge (none: not among SourcesDecision::pair_bridges).
	std::string PrintPairBridge(const AstNode &call) const;
	// A weighted call's or an indexed member's equality's variables its bindings name (decided_.bindings).
	std::set<const AstNode *> BoundByBindings(const AstNode &call) const;
	// Body::AGGREGATE_ROWS: the weighted calls among its aggregate's filters that bind a value for the
	// aggregate's own rows (OwnValueCalls), the query's variables as planned (`planned`; none without filters),
	// and where their bridges are joined (SourcesDecision::own_value_joins).
	void DecideOwnValueCalls(const PlannedVars &planned);
	// Every other relationship and weighted call of `tree` that this compiler writes, into decided_.calls as a
	// test of the pair (its value as WeightedValueOf takes it): after the decisions on its own conditions.
	void DecideOtherCalls(const AstNode &tree);
	// Whether `node` is one of the outermost nodes under the part this compile writes that compiles of their own
	// write (a query inside, a negation or an arm binding variables of its own, an existence test), as decided
	// once the local scopes are taken (SourcesDecision::written_apart): for the walks over that part, which stop
	// there and ask of no node below.
	bool WrittenByAnother(const AstNode &node) const;
	// The decision on a call, as decided (DecideCalls, DecideOtherCalls); an internal error for one undecided.
	const CallDecision &CallDecisionOf(const AstNode &call) const;
	// How a weighted call `call` that binds `binds` stands to its value (CallDecision::value).
	CallDecision::Value WeightedValueOf(const AstNode &call, const std::set<const AstNode *> &binds) const;
	// The bindings of value variables among the top-level filters of `root` (plan::BindPrimitiveVariables), the
	// variables as planned (`vars`, PlannedSources): decided once, before the grouped variables and the
	// aggregates, which read them.
	std::vector<plan::PrimitiveBinding> PlannedBindings(const AstNode &root, const PlannedVars &vars);
	// The aggregate decisions of `root` into decided_ (for the rows of one aggregate, Body::AGGREGATE_ROWS:
	// only the filters' rows; no total of its own is decided there), its filters' `bindings` as planned; then
	// the steps its walks are read at (PlanPathSteps), which follow the aggregates' roads. Returns the variables
	// as planned with the value variables the filters bind.
	PlannedVars DecideAggregates(const AstNode &root, PlannedVars vars, std::vector<plan::PrimitiveBinding> bindings);
	// The same after the filters are planned (DecideFilters): `at_filters`, the variables with the value variables
	// the filters bind. The outermost query's are the pass decide_scopes' (DecideOutermostAggregates): its compile
	// takes this road under shadow alone.
	PlannedVars DecideAggregatesAtFilters(const AstNode &root, PlannedVars at_filters);
	// compile::DecideAtFilters over this compile (the outermost query's are the pass decide_scopes'), the windows'
	// partitions kept for the statement too.
	void DecideAtFilters(const AstNode &root, const PlannedVars &at_filters);
	// Fails when independent_scalar_aggregates refused the query.
	void RefuseIndependentAggregates(const AstNode &root);
	// The generator's join of a member read in an aggregate's argument: shared per variable and member,
	// optional with the variable's own rows (an enclosing query's variable is bound in this query's rows); the
	// variables as registered, or as planned (`planned`).
	plan::MemberOwnerOf MemberOwners(const PlannedVars *planned = nullptr);
	std::set<const AstNode *> ScalarAggregateNodes() const;
	// Whether eager_aggregation decides on this query.
	bool DecidesEagerAggregation() const;
	// Whether `query` (this compile's root, or null for a compile without one) groups its rows by rollup(...)
	// keys, as its plan records it (plan::GroupingOfQuery).
	bool GroupsByRollup(const AstNode *query) const;
	// eager_aggregation as the generator prints it (WriteEagerPlan), its decision kept in decided_.eager: the
	// groups' node (its aggregates' texts written before the filters, its conditions taken as DecideStatement
	// prints it), and each planned aggregate with its two texts, the column of the groups that holds it and
	// itself (printed inside the groups: plan::EagerGroups::read_inside).
	struct EagerPlan {
		EagerGroupRows rows;
		struct Printed {
			std::string own, column;
		};
		std::map<const AstNode *, Printed> aggregates;
	};
	// A planned aggregate as this place prints it; nothing for any other node.
	std::optional<std::string> PrintPlannedAggregate(const AstNode &node, Flags &flags);
	std::optional<EagerPlan> eager_plan_;
	// The decided aggregates written, as the filters are about to be (their texts read what the query's
	// passes over the filters and grouping keys decided).
	void WriteEagerPlan();
	// The variables that registration gives this query before its filters bind value variables: the enclosing
	// variables read through rows of its own (`own_rows`), then its sources in their join order, as the plan and its key
	// joins give them; whether a key is computed is asked of the data here, in that order, as registration
	// would ask it (and takes it as given).
	PlannedVars PlannedSources(const AstNode &root, const std::vector<std::string> &own_rows);
	// aggregate_writings.cpp: the road of an aggregate call of this query where it stands (`projection`: in an
	// item), as planned where it is (SourcesDecision::writings), else as compile::DecideWriting takes it over the
	// compile as it stands.
	AggregateWriting WritingOf(const AstNode &aggregate, bool projection);
	// Whether writing `node` (a part of this query; `projection`: a projection or a sort key) writes an
	// aggregate: one over the rows (each handed to `over_rows`), one in rows of its own, or a grouping test. Embedded queries and existence tests are written by compilers of their own.
	bool WritesAggregate(const AstNode &node, bool projection, const std::function<void(const AstNode &)> &over_rows);
	// What DecideStatement reads of the query's aggregates (compile::AggregateFacts).
	AggregateFacts AggregateFactsOf(const AstNode &root);
	// What writing `node` (a part of this query's conditions) reads after the rows: an aggregate written over
	// the query's rows or its groups, a grouping test, a window, a value variable bound to one of them (its
	// value, of this compile or an enclosing one, read where it stands). Embedded queries, local scopes,
	// existence tests and the aggregates grouped by keys of their own are written by compilers of their own.
	void GroupedReadsOf(const AstNode &node, bool &aggregate, bool &window, bool projection = false);
	// SourcesDecision::nested_aggregates over `tree` (the query, the existence test's count, the negation or the
	// arm this compile writes).
	void DecideNestedAggregates(const AstNode &tree);
	// What the decisions on this compile's groups and clauses read besides its decision (compile::GroupScope).
	GroupScope Groups() const;
	// Those the decisions on this compile's aggregates read (compile::DecideRowsOfAggregates ... DecideWritings) and
	// its walks' steps and index places (compile::DecidePathSteps): an enclosing variable is found in the compiles
	// around this one, as their writers find it, and a walk of theirs is read into the decision of the compile that
	// walks it.
	GroupScope AggregatesScope() const;
	// On the compile's road, over its variables at its filters: its groups, keys and eager aggregation, its
	// registration order (the conditions written of their own into `written`), then its clauses, the values its
	// groups take and its nested aggregates. `layout` (null: none) takes the outermost query's rows as
	// compile::LayOutRows lays them out once the order is planned (PrintLaidOutRows). Nested queries decide so;
	// the outermost query's are the pass decide_scopes', and this road is taken again under shadow.
	void DecideGroupsAndOrder(const AstNode &root, const PlannedVars &at_filters, PlannedWrittenJoins &written,
	                          std::string *layout);
	// SourcesDecision::clauses of one condition, from what `reading` (the condition, or a binding's value) reads.
	void DecideClause(const AstNode &condition, const AstNode &reading);
	// Whether `sql`, written for `what`, is its joins alone (SourcesDecision::clauses; disagreeing: an error).
	bool WrittenAsItsJoins(const std::string &sql, const plan::WrittenCondition &what) const;
	// SourcesDecision::clauses over the top-level filters, the bindings' values and the calls binding
	// variables, the query's and those of an aggregate's own rows (DecideBeforeSources).
	void DecideConditionClauses(const AstNode &root);
	// The clause the plan gives a top-level condition (SourcesDecision::clauses), or an internal error.
	ConditionClause ClauseOf(const AstNode &condition) const;
	// Whether a condition of this compile is written on its groups or its ranked rows (HAVING, QUALIFY).
	bool ConditionsReadGroups() const;
	// ValueReadOf over the variables as planned, none of them bound to a value yet: a removed variable's key is
	// the column standing for it, named by the rows that hold it (a graph call's, a bridge's) without taking
	// their alias.
	std::optional<plan::ValueRead> PlannedValueRead(const AstNode &node, const PlannedVars &vars);
	// Whether the query is a plain one of one table read by name, decided from the tree and the variables as
	// registered before anything is written (see Unqualified).
	Unqualified UnqualifiedSource(const AstNode &root);
	// The one FROM item such a query reads: a variable, or the bridge of the relationship `bridged` whose ends
	// stand for the keys of every variable.
	struct OneSource {
		Var *var = nullptr;
		std::optional<plan::Bridge> bridge;
		const RelationshipInfo *bridged = nullptr;
	};
	bool FindOneSource(OneSource &one);
	// Whether its conditions and projections read only that item (the named ones written unqualified).
	bool ReadsOneSource(const AstNode &root, const OneSource &one);
	// Whether the source's rows are read as they stand, no other table of its identity holding a column the
	// statement may read (RenderVarSource).
	bool ReadsItsOwnRows(const AstNode &root, const Var &source);
	// Fails when the statement written is not the one UnqualifiedSource decided on.
	void CheckUnqualified(const Unqualified &unqualified, const std::string &from, bool plain_statement);
	// A column of `var`, or of the FROM item `alias`, as the query writes it: qualified by the alias, but
	// for the item `unqualified` names (Flags::unqualified) in the part being written.
	std::string ColumnText(const Var &var, const std::string &column, const std::string *unqualified = nullptr);
	std::string ItemColumn(const std::string &alias, const std::string &column,
	                       const std::string *unqualified = nullptr) const;
	// The same, with the column it reads noted (a condition of a join, JoinCondition).
	JoinCondition NotedColumnText(const Var &var, const std::string &column, const std::string *unqualified = nullptr);
	JoinCondition NotedItemColumn(const std::string &alias, const std::string &column,
	                              const std::string *unqualified = nullptr) const;
	std::vector<SqlPart> group_keys_;
	std::vector<const AstNode *> group_key_nodes_;  // the nodes group_keys_ were written from
	// The value `node` (a grouping key, or a projection item perhaps named) reads as it stands: one column of
	// this query's rows, a removed variable's key read as the column standing for it.
	std::optional<plan::ValueRead> ValueReadOf(const AstNode &node, int depth = 0);
	// Whether the compile's decisions bind the value variable `alias` (the bindings of its filters, the calls'
	// and indexed members' bound variables), and to which value (`value`: an equality's other side; null
	// for a call's or a member join's column).
	bool PlannedValueBinding(const std::string &alias, const AstNode *&value) const;
	// equality_joins over `conjuncts`, the query's own variables as planned (`vars`).
	std::map<const AstNode *, plan::EqualityJoin> EqualityJoinsOf(const std::vector<const AstNode *> &conjuncts,
	                                                              const PlannedVars &vars);
	// A key an aggregate written apart is correlated on that the GROUP BY takes
	// (SourcesDecision::GroupKeys::correlated_joining), written as the first aggregate correlated on it reads it
	// (SourcesDecision::GroupKeys::correlated_by).
	std::string CorrelatedKeySql(const AstNode &key);
	// A variable over a hierarchy whose keys name entities apart, standing as a key of groups (per(u),
	// group_by(u)), is one entity by its key and its concept tag: the tag column it reads (empty for any
	// other key), and those of the query's keys of groups, the GROUP BY taking them beside its keys.
	std::string EntityTagOf(const AstNode &key);
	// The key as '<Concept>:<key>' where EntityTagOf names a tag (empty for any other key).
	std::string EntityNameOf(const AstNode &key);
	std::vector<std::string> EntityTagsOf(const AstNode &root);
	const AstNode *root_ = nullptr;  // the query root being compiled
	std::vector<LocalScope> local_scopes_;  // innermost last; see LocalScope
	// own_member_rows and the aggregates' own keys as `aggregate` reads them (SourcesDecision::reading_totals).
	const plan::AggregateRows &AggregateRowsOf(const AstNode &aggregate) const;
	// The aggregates `node` holds that this compile writes (not those of the compiles of its own that its
	// embedded queries, local scopes and existence tests have), into `out`.
	void AggregatesWrittenIn(const AstNode &node, std::set<const AstNode *> &out) const;
	// Whether `alias` is a variable of Shared::optional_apart that this compile's rows leave out: the query's,
	// or the rows of an aggregate other than the one naming it.
	bool OptionalApart(const std::string &alias) const;
	// Body::AGGREGATE_ROWS over an aggregate of Shared::optional_apart: whether `alias` is one of the variables
	// it took apart.
	bool AggregatesOwnVariable(const std::string &alias) const;
	// Body::AGGREGATE_ROWS: whether the filter `conjunct` holds an aggregate of Shared::optional_apart other than
	// the one these rows are for; such a condition on groups is none of these rows' (written by the query).
	bool HoldsOtherApart(const AstNode &conjunct) const;
	// Body::AGGREGATE_ROWS: whether `aggregate` is another total of a condition on the query's groups than the
	// one these rows are for (nor a copy of it): the query writes it over rows of its own, and nothing it reads
	// joins these rows (a second total over a member's targets would repeat them once per target).
	bool OtherTotalOfGroupConditions(const AstNode &aggregate) const;
	// The step conditions of the walks that `aggregate` (over members of its own, written as a sub-query over
	// the query's rows) reads first where its filters and argument stand: conditions of the query's rows.
	void WriteStepsOfOwnRows(const AstNode &aggregate);
	// The negation or disjunction arm `node` binding variables of its own, as the binder's scopes hold it
	// (null: none, or the one this compiler writes).
	const LocalVariables *LocalScopeAt(const AstNode &node) const;
	// Whether a scope of the query binds `alias` (plan::LocalScopes::deferred), which its compiler
	// registers: not the query's own compile.
	bool Deferred(const std::string &alias) const;
	// Every variable Deferred holds, as the compile stands (plan::KeysOwnQuery::deferred).
	std::set<std::string> DeferredVariables() const;

	// An embedded query's aggregates that read only the enclosing queries' variables (plan::
	// EnclosingReadsOfAggregates) read them through rows of the query's own, one per outer row: each such
	// variable registered again here under a fresh SQL alias, joined on its key to the outer row's.
	void ReadEnclosingThroughOwnRows();
	// The enclosing variables it reads so (decided before the sources are registered, SourcesDecision::own_rows).
	std::vector<std::string> EnclosingThroughOwnRows(const AstNode &root);
	std::vector<std::unique_ptr<AstNode>> own_row_nodes_;  // the variable nodes registered by it
	// compile_sources.cpp
	void RegisterSources(const AstNode &sources);
	// The variable of a node, as its binding in the plan states it: its kind, concept, key, rows, optional flag
	// and walk; the node itself gives what the binding points at (its path, its walk's options).
	Var &RegisterVariable(const AstNode &var_node);
	// A common table expression or a schema.table whose columns the query reads, registered as a table variable
	// under its name.
	Var &RegisterTableOwner(const std::string &alias);
	// The meaning of a variable node registered without a binding of its own (see compile_sources.cpp).
	plan::Variable UnboundSource(const AstNode &node);
	void SetupConceptVar(Var &var, const plan::Variable &bound);
	// `unqualified`: as Flags::unqualified, for the join conditions it writes.
	void CompilePathChild(Var &var, const AstNode &child, const std::string *unqualified = nullptr);
	// compile_paths.cpp: traversal variables read the walk's rows; their endpoints bind by joins.
	void SetupTraversalVar(Var &var, const AstNode &options);
	// SourcesDecision::traversal_binds of `root`, its sources registered after the enclosing variables it
	// reads through rows of its own (`own_rows`); and their conditions, written once the sources are.
	std::vector<TraversalBind> PlannedTraversalBinds(const AstNode &root, const std::vector<std::string> &own_rows);
	void BindTraversals();
	// [1,node_id,<traversal>,[5,,<step>]]: the node at one step, as decided (SourcesDecision::path_steps); the
	// first reading written fixes the walk's rows to that step, unless the walk is late (the late phase does).
	std::string PathNodeAt(Var &walk, QueryCompiler *owner, const AstNode &node);
	// The condition fixing `walk`'s rows to the step `decided` (of `owner`, whose walk it is), written once.
	void WriteStepCondition(Var &walk, QueryCompiler &owner, const SourcesDecision::PathStep &decided);
	// SourcesDecision::absent_keys and counted_by over the variables `vars` plans and those this compile registers at their
	// first mention (SourcesDecision::part_mentions and the bindings' and grouping keys' mentions), then
	// counted_arguments of the counts in `tree` (its embedded queries left to their own compiles).
	void DecideAbsentKeys(const PlannedVars &vars, const AstNode &tree);
	// The query's own parts as CompileSelect (or, for the rows of one aggregate, PerKeyAggregate) writes them:
	// the bindings' values, the grouping keys, the filters, the projections and sort keys, then those written
	// last (ScalarIsolation::holders); their reading totals, the aggregates apart, then the walks' steps and index
	// places over them (compile::DecideWalkSteps).
	void PlanPathSteps(const AstNode &root, const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings);
	// The value a bound value variable of this compile or an enclosing one stands for, as its
	// SourcesDecision::bound_values says, printed by the compile that binds it.
	std::string BoundValueText(const Var &var);
	// The same, with the column it reads noted where it is a join's column (JoinCondition; a value the
	// equality compiled is that expression's text).
	JoinCondition NotedBoundValue(const Var &var);
	// The joins that hold a bound value's column, by the call or indexed member written as the join
	// (plan::BoundValue::at): the alias each is written with, taken as it is written, and the mapping of the
	// relationship whose rows it reads.
	std::map<const AstNode *, std::pair<std::string, const MappingText *>> bound_joins_;
	// Whether `node` reads a value variable of this compile that an indexed member's join outside `node` binds,
	// that join not written yet (a member of a later filter, or any filter's, written after the grouping keys).
	bool ReadsUnwrittenIndexBinding(const AstNode &node);
	// Whether `node` reads nothing that joins rows of its own: value variables, constants, and operators and
	// functions of them (a part that may be written after the others without moving a join).
	static bool ReadsValuesAlone(const AstNode &node);
	// FROM text of one bridge's rows under an alias: the table, or its distinct rows where it may hold a row
	// twice (CompileOptions::rows_may_repeat).
	std::string BridgeRows(const MappingText &m, const std::string &alias);
	// "SELECT src, dst[, third]" over a relationship's stored edges: keys as text, or in their own type when
	// `key_types` (the regular path walk gives its ends and nodes the keys' type where it is an integer).
	// `qualified`: every end as "<Concept>:<key>" (QualifiedEdges), bare ends with the concept they belong to.
	std::string EdgeRows(const std::string &source_concept, const std::string &member, const std::string &third_sql,
	                     bool field, const AstNode &at, bool key_types = false, bool qualified = false);
	// The registered relationship a path walks.
	const RelationshipInfo &EdgeRelationship(const std::string &source_concept, const std::string &member,
	                                         const AstNode &at);
	// Whether a bridge the edges are read from keeps an end as "<Concept>:<key>": two concepts of the
	// hierarchy may then hold one key for two entities, and the walk names its nodes so.
	bool QualifiedEdges(const std::string &source_concept, const std::string &member, const AstNode &at);
	// The regular path walk over edges whose nodes are "<Concept>:<key>" texts, its starts named so.
	std::string QualifiedRpqCall(const AstNode &options, const std::string &edges,
	                             const std::vector<std::string> &values);
	// SELECT of the keys (as text, or as "<Concept>:<key>" names when `qualified`) of a concept's entities,
	// the rows of its table and of its subtypes' tables, as a read of the concept ranges over them.
	std::string ConceptNodes(const std::string &concept_name, bool qualified);
	// Readable (concept, table) pairs of a concept with descendants; empty when its own table is all.
	std::vector<std::pair<std::string, std::string>> ConceptBranches(const std::string &concept_name);
	// FROM text of a target concept's rows (key and one column) over its hierarchy, under an alias.
	std::string TargetRows(const ConceptInfo &target, const std::string &target_name, const std::string &column,
	                       const std::string &alias);
	Var *FindVar(const std::string &alias);
	Var *FindVarInScope(const std::string &alias, QueryCompiler **owner);
	// The column writers; `unqualified` as Flags::unqualified (ColumnText).
	std::string ColumnRef(Var &var, const std::string &column, const std::string *unqualified = nullptr);
	std::string KeyRef(Var &var, const std::string *unqualified = nullptr);
	std::string QualifiedKeyRef(Var &var, const std::string *unqualified = nullptr);
	std::string EndKey(Var &var, bool qualified, const std::string *unqualified = nullptr);
	// The same, with the columns they read noted where the writer knows them (JoinCondition; a bound value's
	// text is a compiled expression's).
	JoinCondition NotedColumnRef(Var &var, const std::string &column, const std::string *unqualified = nullptr);
	JoinCondition NotedKeyRef(Var &var, const std::string *unqualified = nullptr);
	JoinCondition NotedQualifiedKeyRef(Var &var, const std::string *unqualified = nullptr);
	JoinCondition NotedEndKey(Var &var, bool qualified, const std::string *unqualified = nullptr);
	// The FROM text of the query's items, the conditions of the parts it cross-joins added to WHERE.
	// `first_from_one_row`: the scope left-joins its first items on purpose (LocalWrite::left_joined), so the
	// first is joined to one row rather than filtering.
	std::string RenderFrom(bool first_from_one_row = false);
	// The rows the sub-query of `total` reads: the query's items and, with `joins_own`, the items of its own
	// rows (FromItem::scalar_only), its variables' rows reading what it and the query's conditions read; the
	// conditions of the parts it cross-joins are the rows' own, not added to WHERE.
	SubqueryRows RowsOfTotal(const ScalarTotal &total, bool joins_own);
	// `layout` printed: its FROM and the conditions of the parts it cross-joins; `total` (null: none) the
	// scalar total whose rows these are.
	SubqueryRows PrintRows(const std::vector<FromPart> &layout, const ScalarTotal *total);
	// The parts RenderFrom joins, in their order, and how each is joined: what it decides, from the query's
	// variables and items, before it writes any text.
	std::vector<FromPart> LayOutFrom(int scalar_rows, bool first_from_one_row);
	// `layout` of the rows of the query (or of the scalar total `scalar_rows`), printed into
	// Shared::from_layouts.
	void NoteLayout(const std::vector<FromPart> &layout, int scalar_rows);
	// The outermost query's rows as the pass lay_out_rows plans them (compile::LayOutRows, taken by the pass
	// decide_scopes once its registration order is planned); none where the pass leaves them to the writers, and
	// for every other query. AddBridge joins a planned bridge as planned, MemberValue a planned member join.
	std::optional<plan::RowsLayout> rows_layout_;
	// The rows of the FROM `layout` as a plan::RowsLayout, and the check of it against rows_layout_ (under
	// compile::ShadowsRowsLayout).
	plan::RowsLayout LaidOutRows(const std::vector<FromPart> &layout) const;
	void CheckRowsLayout(const std::vector<FromPart> &layout, bool first_from_one_row);
	// How the join of `key` a read of the query's rows writes (`item`) is joined: as rows_layout_ plans it, else
	// as its landing and place say (checked against them under compile::ShadowsRowsLayout).
	void JoinMemberAsPlanned(const MemberLanding &landing, const plan::MemberJoin &key, FromItem &item) const;
	// The items the ON of the member join `key` waits for (FromItem::after_items): as rows_layout_ plans them, else
	// `written`, what its conditions' writer found (kept under compile::ShadowsRowsLayout, whose check of the FROM
	// compares them with the plan).
	std::vector<size_t> AfterItemsAsPlanned(const plan::MemberJoin &key, const std::vector<size_t> &written) const;
	// The aliases of enclosing queries' variables and row sources that are none of this query's.
	std::set<std::string> EnclosingAliases() const;
	// `EXISTS (<body>)`, or `NOT EXISTS`, of `SELECT 1` over the `rows` this compile wrote for the existence test,
	// negation or arm `node`. One that joins outer and reads no enclosing scope's variable is a count of its first
	// row, `(SELECT count(*) FROM (<body> LIMIT 1)) > 0`: DuckDB 2.0 answers such an EXISTS over a LEFT JOIN
	// whose right side a filter of its own proves empty as false (it drops the LIMIT 1 it plans the test with, as
	// `SELECT a.x FROM a LEFT JOIN b ON b.y = 'p' LIMIT 1` gives every row of a, and takes the test to hold where
	// the count of the rows kept is 1). A count above 0 holds whether or not the LIMIT is kept, and the statement
	// runs once either way. What it reads is its bound scope's correlation (plan::BoundPlan::LocalScopeOf; a
	// scope no plan binds is taken to read nothing: the count holds either way); whether it joins outer, whether
	// the writers wrote an outer join since `outer_joins_before` (Shared::outer_joins_written): some of those rest
	// on the data (the rows of one identity merged) or on where the writers place a join, which no plan shows.
	std::string ExistsOf(const AstNode &node, SubqueryRows rows, bool negated, int outer_joins_before) const;
	// An outer join written: noted for the decision on the statement's sums (NoteOuterJoin) and counted
	// (Shared::outer_joins_written).
	void WroteOuterJoin();
	// The FROM item of the enclosing row the layout placed (FromPart::Source::ENCLOSING_ROW), under an alias of
	// its own; `outer_joins` (the conditions of the outer joins after it) read its columns where they read the
	// enclosing query's.
	std::string EnclosingRowText(const FromPart &row, const std::vector<std::vector<JoinCondition> *> &outer_joins);
	// eager_aggregation as planned (eager_plan_): the aggregates' rows grouped per key column before the joins,
	// FROM and the filters rewritten. False (nothing changed) when nothing was planned.
	bool EagerAggregate(std::string &from);
	// How a concept variable's rows are read when other tables of its identity hold some of the columns read
	// of it (compile::DecideIdentityReads over this compile's catalog, options and common table expressions).
	using IdentityReads = compile::IdentityReads;
	IdentityReads DecideIdentityReads(const Var &var, const std::set<std::string> &columns);
	// The same, the columns asked for only once the variable's identity is known to keep them in other tables
	// too (most have no other table: a statement's columns are then not worked out).
	IdentityReads DecideIdentityReads(const Var &var, const std::function<const std::set<std::string> &()> &columns);
	IdentityReads DecideIdentityReads(const ConceptRows &rows, const std::function<const std::set<std::string> &()> &columns);
	// FROM's item for the variable: its rows (RenderVarRows) with the columns read from elsewhere
	// (DecideIdentityReads of the columns it reads), under its alias.
	// `total` (null: none): the scalar total whose rows are being printed (LateRowsPlaces).
	std::string RenderVarSource(Var &var, const ScalarTotal *total = nullptr);
	// The columns each table of the union of `var` (a hierarchy's variable) selects, given what the query
	// writing it reads of it (`read`).
	BranchColumns DecideBranchColumns(const Var &var, const RowsRead &read);
	// What the binder records this query reads of the variable's rows (plan::Variable::reads_at), as this
	// compile's decisions say each place is read: a count's argument as its writer counts it, a key as its
	// fields where the key is computed, a walk's end by its key. The union's columns and the columns read from
	// the identity's other tables follow it.
	RowsRead BoundRowsRead(const Var &var, const ScalarTotal *total) const;
	// The aggregate calls of this compile's query that rows of their own hold, as planned where each stands (in
	// an item or a condition): a sub-query over the query's rows with members of its own (ApartAggregate's
	// MEMBER_ROWS road) or one over rows of its own per group (AggregateWriting::PER_GROUP). (An isolated
	// scalar's rows are written into the query's: the query reads them.) By every node within them: the outermost such call, the compile that planned it, how it is
	// written, and whether by members of its own.
	struct HeldApart {
		const AstNode *aggregate = nullptr;
		const QueryCompiler *compile = nullptr;
		AggregateWriting writing = AggregateWriting::ROWS;
		bool member_rows = false;
	};
	std::map<const AstNode *, HeldApart> AggregatesHeldApart() const;
	// What a key an aggregate is correlated on reads of `var` (its key, or the column a member of its own
	// reads), into `read`; a key of any other shape reads nothing here.
	void ReadKeyValue(const Var &var, const AstNode &key, RowsRead &read) const;
	// What one place of the binder's record reads of `var` past its key reads (BoundRowsRead's part per place).
	void ReadPlaceRecord(const Var &var, const AstNode *at, const plan::Variable::PlaceRead &place,
	                     const plan::BoundPlan &owner, bool bound, RowsRead &read) const;
	// The places of the query that the rows of the aggregate this compile writes (own_rows_of_) hold; empty
	// for any other compile.
	std::set<const AstNode *> OwnRowsPlaces() const;
	// The places of the query that the rows of the scalar total `total` read (its own and those of the
	// query's conditions and options); empty without one.
	std::set<const AstNode *> LateRowsPlaces(const ScalarTotal *total) const;
	// The variable's rows: its table, or the union of its tables with the columns `read` decides; `total` (null:
	// none) the scalar total whose rows these are.
	std::string RenderVarRows(const Var &var, const RowsRead &read, const ScalarTotal *total);
	// Whether an enclosing query's FROM already holds a row source of this alias.
	bool NamedByAnEnclosingQuery(const std::string &alias) const;
	std::string ExtraAlias(const std::string &stem);
	const RelationshipInfo &LookupRelationship(Var &source, const std::string &member, const AstNode &at);
	// Adds the join of a relationship between two bound variables. top_level: inner join conditions;
	// optional: conditions go into the optional side's ON.
	void AddRelationshipJoin(Var &source, const RelationshipInfo &rel, Var &target, bool optional,
	                         const AstNode &at, const std::string *unqualified = nullptr);
	size_t AddBridge(Var &source, const RelationshipInfo &rel, Var *target, bool optional, const AstNode &at,
	                 const std::string *unqualified = nullptr);
	// The bridge of `call`, whose stored pair is required between two variables of this compile, one of them or
	// both optional, joined as its plan says (SourcesDecision::pair_bridges). Returns its item.
	size_t AddBridgeToOptionalEnds(const AstNode &call, Var &source, const RelationshipInfo &rel, Var &target,
	                               const std::string *unqualified = nullptr);
	// The optional end the pairs of `call` (joining `bridge`) are joined just before: as lay_out_rows planned it
	// where it did, else as `decided`.
	std::string PairsPlacedAsPlanned(const AstNode &call, const plan::Bridge &bridge, const std::string &decided) const;
	// Where the plan placed the top-level filter `filter` (SourcesDecision::condition_joins); true: into WHERE.
	bool AddCondition(const std::string &sql, const AstNode *filter, const std::set<std::string> &subquery_reads = {});
	// Where the plan placed the condition written for `what` (SourcesDecision::written_joins); true: into WHERE.
	bool AddCondition(const std::string &sql, const plan::WrittenCondition &what,
	                  const std::set<std::string> &subquery_reads = {});
	// Into the ON of `written_into`'s join, or WHERE (with the filter it was written from); true: into WHERE.
	bool WriteCondition(const std::string &sql, const std::optional<std::string> &written_into, const AstNode *filter,
	                    const std::set<std::string> &subquery_reads);
	// Whether a sub-query in the outer join conditions of `var` reads a column of other rows of this query (or of an
	// enclosing query's row, EnclosingRowOf): its conditions' sub-query reads, recorded as they were
	// written (Var::on_subquery_reads, SubqueryReads).
	bool OnReadsEarlierRowsInSubquery(const Var &var);
	void AddJoinCondition(Var *optional_side, const JoinCondition &condition);
	// FROM text of a relationship's bridge under an alias; a union of the hierarchy's bridges when the
	// source variable ranges over descendants that keep their own.
	// The bridges that hold a relationship's facts for the variable's entities (its own first).
	std::vector<const MappingText *> BridgeMappings(const Var &source, const RelationshipInfo &rel);
	// The bridges that may hold a relationship's facts for a concept's entities: its own and its
	// descendants' first, then from `outside` on the other concepts' of its identity, which hold other
	// entities' facts too.
	std::vector<const MappingText *> ConceptBridges(const std::string &concept_name, const RelationshipInfo &rel,
	                                                size_t &outside);
	void AddBridgeOf(std::vector<const MappingText *> &bridges, const RelationshipInfo *own, bool check_table);
	void AddIdentityBridges(std::vector<const MappingText *> &bridges, const std::string &concept_name,
	                        const std::string &member, const std::function<bool(const ConceptInfo &)> &same_identity);
	// `tested`: the rows are only tested for existence (EXISTS), where a row held twice is held all the same;
	// one bridge is then read by its table's name whether or not it may repeat a row.
	std::string BridgeFrom(const Var &source, const RelationshipInfo &rel, const std::string &alias,
	                       bool tested = false);
	std::string BridgesFrom(const std::vector<const MappingText *> &bridges, const RelationshipInfo &rel,
	                        const std::string &alias, bool tested = false);
	// The mapping the rows BridgesFrom reads are joined under: the relationship's own, each end named by concept
	// where some bridge of the union names it so (then a copy kept in read_mappings_).
	const MappingText &ReadMapping(const std::vector<const MappingText *> &bridges, const RelationshipInfo &rel);
	const MappingText &ReadMapping(const Var &source, const RelationshipInfo &rel);
	// Whether `member` reads a bridge's targets where the bridges read name them "<Concept>:<key>".
	bool ReadsEndByConcept(const AstNode &member);
	// An operand of a comparison with `other`: an entity variable compared with a member read that names its
	// targets by concept is its name "<Concept>:<key>" (ReadsEndByConcept), any other operand its value.
	std::string CompileComparedOperand(const AstNode &side, const AstNode &other, Flags &flags);
	// The variables the indexed member `member` binds (decided_.index_binds, its equality's or its index places');
	// nullptr for a member the compile did not decide.
	const std::set<const AstNode *> *IndexBindsOf(const AstNode &member) const;
	// An equality with an indexed member that binds its value variables (PrimitiveBindingKind::INDEXED_MEMBER).
	std::string CompileIndexedMemberEquality(const AstNode &conjunct, Flags &flags);
	std::string MemberValue(Var &var, const std::string &member, const AstNode &at, Flags &flags,
	                        const AstNode *index_parent);
	// Compiles a Boolean operand in a fresh LocalScope: "EXISTS (SELECT 1 FROM <members> WHERE <joins>
	// AND <operand>)" when it read a multi-valued member, the operand itself otherwise.
	// `scope`: the node the plan names the scope by (DecideMemberJoins).
	std::string WithLocalScope(const AstNode &scope, const std::function<std::string()> &compile);
	// A Boolean operand (under NOT, an arm of a disjunction) in a local scope: the conjuncts that read
	// multi-valued members range inside one EXISTS, the others stand beside it, so a missing value is
	// unknown whether or not a member is involved: "EXISTS (… AND <member conditions>) AND <others>".
	std::string ScopedConjunction(const AstNode &operand, Flags &flags);
	std::string ScopedConjuncts(const std::vector<const AstNode *> &conjuncts, Flags &flags);
	// Whether `conjunct`, compiled in a local scope of its own inside the current ones, joins a
	// multi-valued member into that scope (a read the enclosing scopes do not share already), as planned
	// (SourcesDecision::own_member_conjuncts).
	bool JoinsLocalMember(const AstNode &conjunct) const;
	// Where the joins of the multi-valued members `parts` read land (SourcesDecision::member_joins), each part
	// written as a top-level filter (`top_filters`) or as a value, the query's variables as planned (`vars`).
	// Also the conditions written beside the negations and arms that bind variables of their own. `in_place`:
	// a part of `parts` written where it stands even where a copy of it is written before (the aggregate over
	// rows of its own that a binding's value is, written again after the binding wrote it).
	void DecideMemberJoins(const std::vector<const AstNode *> &parts, bool top_filters, const PlannedVars &vars,
	                       bool append = false, const AstNode *in_place = nullptr);
	// The values the bindings equate their variables with, in the order BindPrimitives writes them.
	std::vector<const AstNode *> BindingValues() const;
	// What BindPrimitives writes, in its order: each binding's value, and each indexed member's equality
	// (written whole by its first binding). The member reads there are written before the filters'.
	std::vector<const AstNode *> BindingWrites() const;
	// Where the joins of the members of the query's rows that the conditions written into optional variables'
	// joins read are written (SourcesDecision::member_places), once the registration order and those
	// conditions' places are planned.
	void DecideMemberPlaces();
	// The variable whose join the plan writes the join `key` just before (SourcesDecision::member_places), a read
	// landing in the query's rows writing it; empty: where it is joined.
	std::string MemberPlace(const MemberLanding &landing, const plan::MemberJoin &key) const;
	// The items of the joins of SourcesDecision::nested_members written so far, each inside its variable's join.
	std::set<size_t> NestedMemberItems() const;
	// A line per SourcesDecision::member_places and nested_members (PrintSourcesDecision).
	std::string PrintMemberPlaces() const;
	// SourcesDecision::aggregate_copies of the rows of the aggregate this compiler writes over rows of its own
	// (own_rows_of_), whose filters are written, before the landings of its member reads are decided.
	void DecideAggregateCopies();
	// Where the reads of `part` land again, written before the aggregate over rows of its own that it holds
	// (SourcesDecision::aggregate_copies; null: where it stands).
	const AstNode *AggregateCopyAt(const AstNode &part) const {
		auto found = decided_.aggregate_copies.find(&part);
		return found == decided_.aggregate_copies.end() ? nullptr : found->second;
	}
	// The member landings decided (SourcesDecision::member_joins) of the query `root`, as PrintMemberJoinsOf
	// prints them.
	std::string PrintMemberLandings(const AstNode &root) const;
	// The landing decided for the read `column` of a multi-valued member, written where it stands or again at
	// `rewrite` (Flags::rewrite); an internal error for one undecided.
	const MemberLanding &MemberLandingOf(const AstNode &column, const AstNode *rewrite) const;
	// The local scope a read's join lands in (null: the query's rows), open where the read is written: the
	// innermost one, or for a join read from an enclosing scope that one (an internal error otherwise).
	LocalScope *LandingScope(const MemberLanding &landing, const AstNode &column);
	// The value of a read whose join lands in `scope`: `write` writes the join there at the read that writes it
	// (MemberLanding::writes), the others read its value.
	std::string ScopedMemberValue(LocalScope &scope, const MemberLanding &landing, const plan::MemberJoin &key,
	                              const AstNode &column, const std::function<std::string()> &write);
	// Presence of a bare JT or FKT member away from the top-level filters (SourcesDecision::member_presence):
	// "EXISTS (SELECT 1 FROM "T" WHERE "T"."src" = <key>)".
	std::string MemberPresence(const AstNode &column, Flags &flags);
	// EXISTS (SELECT 1 FROM <from> WHERE <condition(table)>), the whole text of `of`, noted as a test over
	// `table` alone when `from` reads the table by its name.
	std::string ExistenceOver(const AstNode &of, const std::string &table, const std::string &from,
	                          std::function<std::string(const std::string &qualifier)> condition);
	// `sql`, the text of `from` returned as it is for `to`: the test ExistenceOver wrote last, where it is
	// the whole text of `from`, is the whole text of `to`.
	std::string PassedUp(const AstNode &from, const AstNode &to, std::string sql);
	// NOT(<operand>), the whole text of `negation`, `operand` that of `operand_node`: noted as a negated
	// existence test over one table when the operand is the test ExistenceOver wrote last, whole.
	std::string Negated(const AstNode &negation, const AstNode &operand_node, const std::string &operand);
	// A column of a bridge's own rows ([1,<column>,<bridge>], plan::BridgeOfColumn).
	std::string BridgeColumn(const AstNode &node, Flags &flags);

	// compile_expr.cpp
	std::string CompileColumn(const AstNode &node, Place place, Flags &flags);
	std::string CompileVariableValue(const AstNode &node, Flags &flags);
	// `operand`: something around it binds at least as tight as its operator (an operand of another
	// operator or call), so it is written in parentheses; false where it stands alone.
	std::string CompileBinary(const AstNode &node, Place place, Flags &flags, bool operand = true);
	// A value standing alone (a projection item, one of the conditions joined by AND): written without the
	// parentheses it needs as an operand ("x" = 1 rather than ("x" = 1)).
	std::string CompileStandalone(const AstNode &node, Place place, Flags &flags);
	std::string CompileConstant(const AstNode &node);
	std::string CompileList(const AstNode &node, Flags &flags);
	std::string CompileFunction(const AstNode &node, Place place, Flags &flags);
	std::string CompileAggregate(const AstNode &node, Flags &flags);
	// The aggregate call as it reads, the aggregates eager_aggregation planned too (CompileAggregate prints those
	// as the groups give them).
	// The aggregate's call as SQL: its function over the argument (or the rows), its FILTER clause.
	std::string AggregateCallText(const AstNode &node, bool count_rows, bool distinct, const std::string &arg_sql,
	                              const AstNode *separator, const std::string &filter_sql, Flags &flags);
	std::string WriteAggregate(const AstNode &node, Flags &flags);
	std::string WriteAggregateFilters(const AstNode &filters, Flags &flags);
	// The weighted calls among the aggregate's filters that bind its value variable for the aggregate's own
	// rows (plan::BindAggregateValues), less those whose variable this query or an enclosing one bound; in the
	// aggregate's own rows, those they decided (SourcesDecision::own_value_joins).
	std::vector<const AstNode *> OwnValueCalls(const AstNode &aggregate, const PlannedVars *planned = nullptr);
	// The calls of one aggregate as decided (SourcesDecision::value_calls; none when it has none), or where
	// nothing decided them, as the variables are registered.
	std::vector<const AstNode *> ValueCallsOf(const AstNode &aggregate);
	// Such an aggregate, over rows of its own per group (or per keys of its own): a correlated sub-query on the
	// keys decided for it.
	std::string OwnValueAggregate(const AstNode &node, const ApartAggregate &apart, bool scalar, Flags &flags);
	// apart_aggregates.cpp: what the pass apart_aggregates reads of this compile as it stands, for `calls`
	// (plan::ApartQuery; SourcesDecision::apart_query and apart_aggregates are compile::DecideApartAggregates');
	// and the decision on one, as planned where it is, else the pass over it as the compile stands.
	plan::ApartQuery ApartQueryOf(const std::vector<const AstNode *> &calls);
	std::optional<ApartAggregate> ApartAggregateOf(const AstNode &aggregate);
	std::string CompileWindow(const AstNode &node, Flags &flags);
	std::string AggregateOverQuery(const AstNode &node, const AstNode &query, bool distinct,
	                               const std::string &filter_sql);
	// SourcesDecision::window_partitions of the windows `tree` holds that this compile writes; and the keys
	// decided for one.
	void DecideWindowPartitions(const AstNode &tree, const PlannedVars &vars);
	const std::vector<const AstNode *> &WindowPartitionOf(const AstNode &window) const;
	std::string CompileRelationshipCall(const AstNode &node, Flags &flags);
	std::string CompileWeightedCall(const AstNode &node, Flags &flags);
	// A member read [1,r,s<idx>] of a value relationship (ExpressionMeanings::value_tests) compared with `value`
	// (a null constant: it has no value), or present (`value` null): an existence test over the bridge.
	std::string CompileValueRelationshipTest(const AstNode &column, const RelationshipInfo &relationship,
	                                         const AstNode *value, Flags &flags, const std::string &op = "=");
	std::string CompileEntityEquality(const AstNode &var_node, const AstNode &creation, Flags &flags,
	                                  bool operand = true);
	std::string CompileSubquery(const AstNode &node);
	// The query of an aggregate's total over rows of its own, a tree this compile builds (`own`): kept while the
	// statement is compiled, bound there (Shared::own_rows_plans) and written as a sub-query.
	std::string OwnRowsTotal(AstNodePtr own);
	// A condition on the groups (HAVING) that compares its totals with a value stored on the rows of a variable
	// the statement does not group by, and that no key of the groups (`group_by`) holds (count(q) > q.v beside
	// the groups of q.g), has no one value of it in a group: refused, naming where().
	void RefuseValuesOfRowsInConditions(const AstNode &root, const WrittenSelect &written,
	                                    const plan::GroupBy &group_by);
	// Refuses a grouping key holding a window (an item beside aggregates mixing a window with values of the
	// rows): the window is taken after the grouping.
	void RefuseWindowInKey(const AstNode &key);
	// Whether `member` of the concept is one value stored on each entity's row: a property, or a link whose
	// target's key is a column of that row.
	bool StoredOnTheRow(const std::string &concept_name, const std::string &member) const;
	// Refuses a query of several columns standing for a value.
	void RefuseColumnsOfAValue(const AstNode &node);
	// What a disjunction of the query means (ExpressionMeanings::disjunctions), and the value relationship a
	// test of a member is written over (ExpressionMeanings::value_tests; null: none), as decided.
	ExpressionMeanings::Disjunction DisjunctionOf(const AstNode &node) const;
	const RelationshipInfo *ValueTestOf(const AstNode &node) const;

	// compile_graph.cpp
	std::vector<GraphCall> graph_calls_;
	void CompileGraphCall(const AstNode &node, const std::vector<plan::PrimitiveBinding> &bindings);
	// The query of a call's node set: the keys of the variable `alias` with the conditions the plan gives the
	// set (plan::NodeSetFilters), written on its rows; empty for the whole graph.
	std::string NodeSetSql(const GraphCall &call, const std::string &alias);
	void FinishGraphCalls();
	// Whether `statement`, whose items are the projections `items` of this query, reads the whole answer of
	// its one graph call row for row: nothing else read, joined, filtered, grouped, ordered or limited, and
	// each item a variable the call binds to one of its columns (a value it gives, or a node whose join the
	// plan removed for the column).
	bool ReadsWholeGraphAnswer(const std::vector<const AstNode *> &items, const SelectStatement &statement);
	// Notes on the shared state the form of `sql`, the outermost query's statement written from `statement`
	// (CompileResult::graph_answer_call_at, group_by_at); `whole_items`: whether `items` are its items as
	// written, none of them written late.
	void NoteStatementForm(const std::vector<const AstNode *> &items, bool whole_items,
	                       const SelectStatement &statement, const std::string &sql);

	// compile_exists.cpp
	// The binder's local scopes of this query root, as its plan keeps them (BoundPlan::LocalScopesOf).
	void TakeLocalScopes(const AstNode &root);
	// The existence test a top-level conjunct is (plan::LocalScopes::exists), or null.
	const plan::ExistenceTest *ExistenceTestOf(const AstNode &conjunct) const;
	// The variables the tree `written` names where this query writes it (not inside an embedded query, a local
	// scope or an existence test, whose compilers register their own) that neither `known`, a local scope nor
	// an enclosing query holds, appended to `out` unless there already, first named first: the concept
	// variables, and with `values` the value variables too. What CompileVariableValue and
	// CompileEntityEquality would otherwise register as they write them.
	void VariablesNamedBy(const AstNode &written, bool values, const std::function<bool(const std::string &)> &known,
	                      std::vector<const AstNode *> &out) const;
	// An existence test's own query (CompileExists), planned before it registers anything as every query is:
	// its variables (the binder's deferred `sources`, then those its counted value and its filters name), the
	// bindings of its filters and their presence tests, its equality joins, what each part mentions first and
	// the steps of the walks its parts read. Returns its variables as planned.
	PlannedVars PlanExistenceTest(const AstNode &count, const std::vector<const AstNode *> &sources);
	// A variable node as its registration takes it (RegisterVariable, SetupConceptVar), into `vars`: its meaning
	// from the plan's binding of it (UnboundSource for a node the plan binds none for), its path from the node.
	// The first naming wins: null when it is planned already.
	PlannedVar *PlanVariableNode(PlannedVars &vars, const AstNode &node);
	// SourcesDecision::defaults_over_optional over the tree `written` (not the queries it embeds), the
	// compile's own variables as planned.
	void DecideDefaults(const AstNode &written, const PlannedVars &vars);
	// SourcesDecision::member_presence over the tree `written` (not the queries it embeds), `top` its
	// conditions written at the top level, the compile's own variables as planned and the enclosing
	// compiles' as registered.
	void DecideMemberPresence(const AstNode &written, const std::vector<const AstNode *> &top, const PlannedVars &vars);
	// "NOT(EXISTS (SELECT 1 FROM <local variables> WHERE <their joins> AND <operand>))" (an arm: EXISTS).
	std::string CompileLocalVariables(const AstNode &node, Flags &flags);
	// The frame of the rows of the negation or arm `node` (`local`, written as `write`) that `inner` compiles
	// (compile::LocalFrame): the pass's for the outermost query's and those inside them (compared with this
	// road's under the shadow check), this road's for any other. Returns its sources as planned.
	PlannedVars DecideLocalFrame(QueryCompiler &inner, const AstNode &node, const LocalVariables &local,
	                             const plan::LocalWrite &write);
	// Whether this compile takes the frames of the negations and arms it writes from the pass (Shared::
	// local_frames): the outermost query's, and the compile of a negation's or an arm's rows whose frame it took.
	bool TakesPassFrames() const;
	// The compiler of the negation, arm or aggregate's own rows `scope`, before it registers any of its
	// variables (`planned`, and `registered`: what it registers before the first of `parts`, as planned): what
	// each of `parts` (the parts it writes inside, in their order) mentions first, into decided_.part_mentions
	// and Shared::local_mentions; and, `steps`, the steps the walks they read are read at (DecidePathSteps).
	void PlanLocalMentions(const AstNode &scope, const std::vector<const AstNode *> &parts, const PlannedVars &planned,
	                       const std::vector<std::string> &registered, bool steps = true);
	// SourcesDecision::registration of the compiler of the negation or arm `scope` (CompileLocalVariables), and
	// what the `parts` it writes inside mention first, before any of its variables is registered (`vars` as
	// planned): its `sources`, then per part what it mentions first and what its writing registers; and, `steps`,
	// the steps its walks are read at.
	void PlanLocalOrder(const AstNode &scope, const std::vector<const AstNode *> &sources,
	                    const std::vector<const AstNode *> &parts, const PlannedVars &vars, bool steps);
	// The landings of the member reads of the rows of the negation or arm `node` that `inner` compiles, the steps
	// its walks are read at, its order and its calls' bridges (its `sources`, `parts` written inside, `differs`: a
	// non-strict negation's two sides, `planned` its variables): the pass's for the outermost query's where it
	// decided them (compile::DecideLocalSteps, compared with this road's under the shadow check; the order is
	// always this road's), this road's for any other.
	void OrderLocalScope(QueryCompiler &inner, const AstNode &node, const std::vector<const AstNode *> &sources,
	                     const std::vector<const AstNode *> &parts, bool differs, const PlannedVars &planned);
	// Body::AGGREGATE_ROWS: the parts of its aggregate in the order WriteAggregate writes them over these rows
	// (the calls binding its own values, SourcesDecision::own_value_joins, its other conditions, its arguments).
	std::vector<const AstNode *> OwnRowsParts() const;
	// Body::AGGREGATE_ROWS: the query's top-level filters these rows write (CompileFilters), in their order.
	std::vector<const AstNode *> OwnRowsFilters() const;
	// SourcesDecision::registration of the compiler of the rows of `aggregate` (PerKeyAggregate), and what the
	// parts it writes mention first, before any of its variables is registered: its sources, what BindPrimitives
	// and each filter it writes register (the aggregate's own parts too, where a filter holds it), then what
	// the aggregate's `own_parts` and its `keys` mention first.
	void PlanAggregateRowsOrder(const AstNode &aggregate, const std::vector<const AstNode *> &own_parts,
	                            const std::vector<const AstNode *> &keys, const PlannedVars &vars);
	// Appended to SourcesDecision::registration, which it marks planned: per part of `parts` (in the order they
	// are written) its first mentions as planned, then what its writing registers (PlanWrittenMentions).
	void PlanPartsOrder(const std::vector<const AstNode *> &parts, const PlannedVars &vars);
	// SourcesDecision::written_joins of a negation's or an arm's compile, its registration order planned
	// (PlanLocalOrder), before any of its variables is registered: where each of `parts` (its conjuncts written
	// inside, or the difference of a "not (l == r)", `differs`) goes, read from `vars` (its sources as planned),
	// the mentions of the parts and SourcesDecision::registration (compile::PlanLocalConditions over this compile's
	// context; under shadow again over the enclosing variables as registered, any difference an internal error).
	void PlanLocalConditions(const PlannedVars &vars, const std::vector<const AstNode *> &parts,
	                         const AstNode *differs, const plan::LocalWrite &write);
	// The compiler writing the negation or arm `scope`: what each condition it writes beside the scope's
	// existence test (`beside`, in their order) mentions first, into Shared::beside_mentions, and what the
	// indexed members among them bind (DecideIndexPlaces), before the scope is written (what the scope writes
	// inside registers and binds nothing here).
	void PlanBesideMentions(const AstNode &scope, const std::vector<const AstNode *> &beside);
	// What each of `parts` (in the order they are written) mentions first (MentionsOf), as the writers find it:
	// nothing registered here or in an enclosing compile gives it, and no part before mentions it. The parts
	// that mention nothing first are left out.
	using PartMentions = std::vector<std::pair<const AstNode *, std::vector<const AstNode *>>>;
	// `registered`: what is registered before the first part, as planned (null: as registered now).
	PartMentions FirstMentionsOfParts(const std::vector<const AstNode *> &parts,
	                                  const std::vector<std::string> *registered = nullptr);
	// Writes `part` as `write` does, its first mentions registered as planned before; unless it holds an
	// aggregate (refused there), a writer that would register anything at its first mention fails.
	std::string WritePlannedPart(const AstNode &part, const std::function<std::string()> &write);
	// Writes `parts` as `write` does, their first mentions registered before, guarded as WritePlannedPart.
	std::string WritePlannedParts(const std::vector<const AstNode *> &parts, const std::function<std::string()> &write);
	// Writes as `write` does; `planned`: what it mentions first was registered before, and a writer that would
	// register anything at its first mention fails (RefuseUnplannedMention).
	std::string WriteGuarded(bool planned, const std::function<std::string()> &write);
	// Fails when the part being written was planned (mentions_planned_): `node` would be registered at its
	// first mention, which the plan missed.
	void RefuseUnplannedMention(const AstNode &node, const std::string &alias) const;
	std::string CompileExists(const AstNode &conjunct, const plan::ExistenceTest &test);

	// compiler.cpp
	std::string CompileSelect(const AstNode &root);
	// The variables only the projections of `root` name (SourcesDecision::projected_variables), into `vars`
	// (the variables as planned) too.
	void PlanProjectedVariables(const AstNode &root, PlannedVars &vars);
	// `sql` (the text of the unnamed `item`) as a select list writes it: under its decided name when the text
	// would name its column otherwise; else, when it reads aggregates from elsewhere (written apart, a column of
	// eager_aggregation's groups), under the name its tree has with theirs at their nodes.
	std::string NamedItem(const std::string &sql, const AstNode &item);
	// `item` (written as `sql`) under `name`, said only where its text is not that name.
	std::string NamedAs(const std::string &sql, const AstNode &item, const std::string &name);
	// Into `names`, each aggregate `node` holds that is read from elsewhere (apart_, or a column of the groups
	// eager_aggregation wrote; none inside another) by its name over any rows; false when one has none.
	bool NamesReadElsewhere(const AstNode &node, std::map<const AstNode *, std::string> &names);
	// The first mentions in `written` (SourcesDecision::binding_mentions) of what neither `known` nor an
	// enclosing query holds, appended to `out` unless there already, first named first: the tables read by
	// name whose columns it reads, and with `variables` the variable nodes too (as VariablesNamedBy with values).
	// `into`, when given: the aggregate calls written by this compiler into the query's rows, whose filters and
	// argument it reads as well.
	void MentionsOf(const AstNode &written, bool variables, const std::function<bool(const std::string &)> &known,
	                std::vector<const AstNode *> &out,
	                const std::function<bool(const AstNode &)> *into = nullptr) const;
	// The aggregate whose own rows this compile writes and their parts, as the walks read them.
	OwnRowsOf OwnRows() const;
	// Registers mentions as planned (a table read by name as RegisterTableOwner does); `unqualified`: as
	// Flags::unqualified, for the joins of a variable's path.
	void RegisterMentions(const std::vector<const AstNode *> &mentions, const std::string *unqualified = nullptr);
	// What writing `part` registers as it goes, appended to `out` (the order as planned so far): the first
	// mentions inside the aggregates it writes into the query's rows and beside its negations and arms.
	void PlanWrittenMentions(const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out);
	bool WritesScalarRows(const AstNode &aggregate);  // written by WriteAggregate over MemberRows::SCALAR rows
	// SourcesDecision::registration of an existence test's own query, once it is planned (PlanExistenceTest,
	// its calls decided; `vars` its variables as planned): the count's `sources`, then its counted value's,
	// its bindings' and its filters' registrations.
	void PlanExistenceOrder(const AstNode &count, const std::vector<const AstNode *> &sources, const PlannedVars &vars);
	// The registrations BindPrimitives makes over `filters`, in its order, appended to `out` (each once).
	void PlanBindingRegistrations(const AstNode *filters, std::vector<std::string> &out) const;
	// SourcesDecision::condition_joins of `conjuncts`, `vars` the variables as planned, once the registration
	// order is.
	// With them SourcesDecision::written_joins: of its bindings, of its own rows' keys and (`count`, in an
	// existence test) of its counted values.
	void PlanConditionJoins(const std::vector<const AstNode *> &conjuncts, const PlannedVars &vars,
	                        const AstNode *count = nullptr);
	// The context of the registration order's decisions (scope_registration.hpp) as this compile gives it: the
	// enclosing compile's variables as registered, with their ranks.
	RegistrationScope Registration() const;
	// The conditions this compile writes of its own, as planned, into Shared::written_joins at its depth.
	void RecordWrittenJoins(const PlannedWrittenJoins &written);
	// Fails unless the variable `alias` being registered now takes the rank the plan gave it.
	void CheckPlannedRank(const AstNode &node, const std::string &alias) const;
	// The rank `alias` (a variable of this compile) is registered at, as planned (SourcesDecision::registration);
	// an internal error where the compile planned no order.
	size_t RankOf(const std::string &alias) const;
	// RankOf in the compile (this one or an enclosing one) that holds the variable `alias`.
	size_t RankInScope(const std::string &alias);
	// What is decided on the plan before the query's sources are registered: the outermost query's key joins,
	// the isolation of its scalar aggregates, the local scopes, the variables the grouping keys group and
	// eager_aggregation.
	void DecideBeforeSources(const AstNode &root);
	// The SQL of one common table expression [5,<name>,<SQL>] of the query, or of rows it names
	// (Shared::named_rows).
	std::string CompileCte(const AstNode &cte);
	// The statement of the parts written: its grouping keys, the aggregates eager_aggregation computes in
	// groups, whether FROM and WHERE are left out (every total has rows of its own), a ranking filter beside
	// aggregates refused, and the distinct limited rows; the checks that what UnqualifiedSource decided holds.
	SelectStatement DecideStatement(const AstNode &root, WrittenSelect &written);
	// The grouping keys decided (SourcesDecision::group_keys) into group_keys_.
	void CompileGroupingKeys(const std::string *unqualified = nullptr);
	// The grouping keys CompileGroupingKeys left for after the filters: each reads a value variable that an
	// indexed member among the filters binds, written in its place among the keys.
	void CompileLateGroupingKeys(const std::string *unqualified = nullptr);
	std::vector<size_t> late_group_keys_;
	std::string CompileSetOperation(const AstNode &root);
	// `unqualified`: as Flags::unqualified, for the values the filters bind.
	void BindPrimitives(const AstNode *filters, const std::string *unqualified = nullptr);
	// The value variables the top-level filters `conjuncts` bind (plan::BindPrimitiveVariables), the variables
	// as registered now (or, given `planned`, as planned, none bound yet).
	std::vector<plan::PrimitiveBinding> PrimitiveBindingsOf(const std::vector<const AstNode *> &conjuncts,
	                                                        const PlannedVars *planned = nullptr);
	// The filters written but those holding a scalar aggregate of the query, which are returned with their
	// places.
	std::vector<LateConjunct> CompileFilters(const AstNode *filters, const std::string *unqualified = nullptr);
	// Fails unless the top-level filters `filters` (their `conjuncts`) are the ones planned: the writing reads
	// presence_tests over them as decided (decided_.presence); every filters node written is planned
	// (DecideFilters, PlanExistenceTest).
	void TakePresenceTests(const AstNode *filters, const std::vector<const AstNode *> &conjuncts);
	plan::PresenceTests PresenceTestsOf(const std::vector<const AstNode *> &conjuncts);
	// Builds with SOVRA_CHECK_PLANNED_FILTERS (and debug builds): fails when what the plan decided for the
	// filters differs from what the variables as registered now give.
	void CheckPlannedBindings(const std::vector<const AstNode *> &conjuncts);
	void CheckPlannedPresence(const std::vector<const AstNode *> &conjuncts);
	// `late`: written in the late phase, whose rows the sort keys' scalar aggregates total.
	std::string CompileQueryOptions(const AstNode *options, std::string *limit_sql, LateRows *late = nullptr);
	void WriteEqualityJoin(const plan::EqualityJoin &join, Flags &flags);
	std::string IdentityPart(Var &var, const std::string &column, const std::string *unqualified);
	// How c.id == '<text>' compares a composite key: the text's parts, the type of each field and whether it
	// is compared (its type reads the text back), and whether the key is compared too.
	struct KeyLookup {
		std::vector<std::string> parts;
		std::vector<std::string> types;
		std::vector<bool> compared;
		bool key = false;
	};
	KeyLookup DecideKeyLookup(const Var &var, const std::string &text) const;
	// c.id == '<text>' as the key fields compared one by one (plus the key): ComparisonForm::KEY_FIELDS.
	std::string CompositeKeyLookup(const AstNode &column, const AstNode &constant, Flags &flags,
	                               bool operand = true);
	// c == d over one composite identity as the key fields compared pairwise: ComparisonForm::KEY_FIELDS_PAIRED.
	std::string CompositeKeyJoin(const AstNode &left, const AstNode &right, Flags &flags, bool operand = true);
	// The forms of the comparisons and membership tests of the tree `written` (not the queries it embeds; the
	// compile of a local scope or an existence test within it decides those it writes again) into
	// decided_.comparisons, `top` its top-level conditions, its variables as planned (`vars`): once its member
	// presence tests, its equality joins, its presence tests and its value tests are decided.
	void DecideComparisons(const AstNode &written, const std::vector<const AstNode *> &top, const PlannedVars &vars);
	// The form decided for a comparison or membership test this compile writes.
	const ComparisonForm &ComparisonOf(const AstNode &node) const;
	// isolate_scalar_aggregates over this query (plan::DecideScalarIsolation).
	plan::ScalarIsolation ScalarIsolationOf(const AstNode &root);
	// What the decisions on this compile's scope read of it (scope_decision.hpp): its common table expressions,
	// the outermost query's key joins, the scopes inside and the enclosing variables.
	ScopeContext Scope() const;
	// The same, an enclosing variable read as this compile finds it (of the compile around it, FindVarInScope).
	ScopeContext PlainScope() const;
	// The compile of the nearest query around this one: the rows of one aggregate (PerKeyAggregate) register the
	// query's variables anew, so the queries around that query enclose them. Null: no query encloses this one.
	QueryCompiler *QueryEnclosingCompile() const;
	// The frame of the query's scope (scope_decision.hpp) decided on this compile's road: its key joins (the
	// outermost query), scalar isolation, local scopes, the nodes written apart, the optional variables its
	// aggregates take apart, the walks' binds, the names of its columns, the meanings of its expressions, the
	// bindings of its filters (into `bindings`), its defaults over optional traversals and member presence
	// tests; returns its variables as planned.
	PlannedVars DecideScopeFrame(const AstNode &root, std::vector<plan::PrimitiveBinding> &bindings);
	// The same for the outermost query, taken from the pass decide_scopes with all it decides before its sources
	// (its groups, registration order and rows layout among them; compared with this compile's own road when
	// ShadowsScopeDecision); returns its variables at the filters (DecideFilters).
	PlannedVars TakeOutermostScope(const AstNode &root, std::vector<plan::PrimitiveBinding> &bindings);
	// An embedded query of the outermost query's, its decisions up to its filters taken from the pass (compared with
	// its own road when ShadowsScopeDecision); returns its variables at its filters, none where the pass decided
	// nothing for it.
	std::optional<PlannedVars> TakeEmbeddedScope(const AstNode &root);
	// What follows the frame (scope_writes.hpp) on this compile's road: its negations' and arms' writes (into
	// Shared::local_writes), the nodes written apart, its counts and absent keys, its grouped variables.
	void DecideScopeWrites(const AstNode &root, const PlannedVars &vars, const std::vector<plan::PrimitiveBinding> &bindings);
	// Where a count of a variable this compile does not plan finds it: registered here or by an enclosing compile.
	CountsElsewhere CountsOutside();
	// A scalar aggregate's value: "(SELECT <aggregate> FROM <the query's rows> WHERE <their filters>)", over its
	// total as the late phase laid it out (LateRows::totals), the conditions `own_where` of its own rows with
	// them. Its rows' variables read only what `aggregate` and the query's conditions read (LateRowsPlaces).
	std::string ScalarAggregate(const AstNode &aggregate, const std::string &agg_sql,
	                            const std::vector<std::string> &own_where, LateRows &rows);
	// `flags`: the part the aggregate is written in (its keys are read in this query's rows as that part reads).
	// Printed from its node (PerKeySubquery): its rows' texts, and per key the key as each side reads it.
	std::string PerKeyAggregate(const AstNode &aggregate, const AstNode &per, const Flags &flags);
	std::string PerKeyAggregate(const AstNode &aggregate, const std::vector<const AstNode *> &keys, const Flags &flags);
	// keys_own_rows.cpp: what the pass keys_own_rows reads of this compile as it stands (plan::KeysOwnQuery;
	// SourcesDecision::keys_own_rows is compile::DecideApartAggregates'); and the sources the rows of one take, as
	// planned where it is, else the pass over it as the compile stands.
	plan::KeysOwnQuery KeysOwnQueryOf() const;
	std::set<std::string> KeysOwnRowsOf(const AstNode &aggregate, const std::vector<const AstNode *> &keys);
};

// An aggregate function call, perhaps named ([7,n,,[6,count,,…]]).
using plan::IsAggregateCall;

// Whether `node` calls a window function where its query writes it: outside its embedded queries.
bool HoldsWindowCall(const AstNode &node);

// CompileTree over a tree that names `named_rows` among its common table expressions; `plan`: the tree's bound
// plan where the caller holds it (else it is bound here).
CompileResult CompileStatement(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                               const std::vector<plan::NamedRows> &named_rows, const plan::BoundPlan *plan = nullptr);
// The statement of the per() groups decided on `root` (plan::DecidePerKeyGroups): each group's rows a query of
// its own, or the refusal the decision names.
CompileResult WritePerKeyGroupsOf(const AstNode &root, const plan::PerKeyGroups &groups, const CatalogSnapshot &catalog,
                                  const CompileOptions &options);

} // namespace compile

namespace plan {

// A copy of `root` as a compile takes it: the tree's rewrites made (tree_rewrites.hpp). Every printer of a
// decision opens on it, so that what it prints is the tree that is compiled. Into `plan`, the tree's plan as
// the compile holds it: the one the rewrites handed on, else one bound when first asked.
AstNodePtr CompiledTree(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                        std::optional<TreePlan> &plan);

// `root` compiled as a query's compile does it, on its road: its rewrites made, then the limited aggregates, the
// per-key groups and the totals apart it is sent to first; `watch` sees each statement it writes (CompileWatch).
// The opening every printer of a decision the compile records in `shared` shares.
void PrintCompiled(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
                   CompileWatch watch);

// PrintCompiled, then `print(shared, node, out)` at each node of each statement written, top down.
std::string PrintEachNodeCompiled(
    const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options,
    const std::function<void(const compile::Shared &, const AstNode &, std::string &)> &print);

} // namespace plan
} // namespace sovra
