// row_aggregates (see plan_passes.cpp): "each order whose customer's total exceeds its own amount" is a query
// of rows with a condition that compares an aggregate with a value of each row. Grouped, the rows would be
// gone (the statement could not read the order's amount), so the aggregate is a value of each row instead:
// over its own variables, when nothing else in the query reads them (a correlated sub-query, as the embedded
// query `m.where(o2.customer == c).select(avg(o2.amount))` writes it), or over the query's rows sharing its
// per() keys (a window, as `sum_over(o.amount).per(c)` writes it).
//
// The decision reads the tree and the bound plan; the rewrite turns each such aggregate into the embedded
// query or the window function it means, in place, before anything else reads the tree.
#include "bound_scopes.hpp"
#include "held_values.hpp"
#include "many_target_filters.hpp"
#include "plan_passes.hpp"
#include "row_values.hpp"
#include "tree_refusal.hpp"
#include "walk_rows.hpp"
#include "rollup_levels.hpp"
#include "row_aggregates.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace sovra {
namespace plan {

namespace {

const AstNode *Unnamed(const AstNode &node) {
	return node.Is(NodeCode::ALIAS) && node.ChildCount() == 1 ? &node.Child(0) : &node;
}

bool ScalarMarker(const AstNode &node) {
	return node.Is(NodeCode::CONSTANT) && node.name == "sovra_scalar_agg";
}

// The aggregate calls under `node`, outside its embedded queries and set operations; false when one of them
// holds another (an aggregate of aggregates is no value of a row).
bool CollectAggregates(const AstNode &node, std::vector<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	if (IsAggregateCall(node)) {
		const AstNode *call = Unnamed(node);
		const AstNode *value = AggregatedValue(*call);
		if (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION))) {
			return true;  // over an embedded query: one value per row already
		}
		for (auto &child : call->children) {
			if (!child->Is(NodeCode::GROUPING) && HoldsAggregateCall(*child)) {
				return false;
			}
		}
		out.push_back(call);
		return true;
	}
	for (auto &child : node.children) {
		if (!CollectAggregates(*child, out)) {
			return false;
		}
	}
	return true;
}

// The column reads and variables under `node` that stand as values, outside the aggregates in `skip` and
// outside embedded queries: what a condition reads of each row.
void CollectRowValues(const AstNode &node, const std::set<const AstNode *> &skip, std::vector<const AstNode *> &out) {
	if (skip.count(&node) || node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	if (node.Is(NodeCode::COLUMN) || node.Is(NodeCode::VARIABLE)) {
		out.push_back(&node);
		return;
	}
	for (auto &child : node.children) {
		CollectRowValues(*child, skip, out);
	}
}

const AstNode *PerOf(const AstNode &aggregate) {
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	return per && !per->children.empty() ? per : nullptr;
}

// The counts of the existence tests (exists/not_exists, unmarked, of no per() keys) under `node`, outside its
// embedded queries and set operations.
void CollectRowTests(const AstNode &node, std::set<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return;
	}
	bool negated = false;
	if (const AstNode *count = ExistsCount(node, &negated)) {
		if (!PerOf(*count)) {
			out.insert(count);
		}
	}
	for (auto &child : node.children) {
		CollectRowTests(*child, out);
	}
}

// Whether the two lists hold the same trees, whatever their order and repetitions.
bool SameTrees(const std::vector<const AstNode *> &left, const std::vector<const AstNode *> &right) {
	auto covered = [](const std::vector<const AstNode *> &a, const std::vector<const AstNode *> &b) {
		return std::all_of(a.begin(), a.end(), [&](const AstNode *x) {
			return std::any_of(b.begin(), b.end(), [&](const AstNode *y) { return SameTree(*x, *y); });
		});
	};
	return covered(left, right) && covered(right, left);
}

const std::set<std::string> &WindowAggregates() {
	static const std::set<std::string> names = {"sum", "avg", "min", "max", "count"};
	return names;
}

std::string Shown(const AstNode &aggregate) {
	return aggregate.name + "(...)" + (PerOf(aggregate) ? ".per(...)" : "");
}

// The values the filters of the aggregate `call` bind (x in max(x).where(supplies(s, p, x))).
std::set<std::string> ValuesItsFiltersBind(const AstNode &call) {
	std::set<std::string> out;
	const AstNode *filters = call.FindChild(NodeCode::FILTERS);
	std::vector<const AstNode *> stack;
	if (filters) {
		stack.push_back(filters);
	}
	while (!stack.empty()) {
		const AstNode *node = stack.back();
		stack.pop_back();
		if (node->Is(NodeCode::QUERY) || node->Is(NodeCode::SET_OPERATION)) {
			continue;
		}
		if (node->Is(NodeCode::VARIABLE) && node->value == "Primitive") {
			out.insert(node->name);
		}
		for (auto &child : node->children) {
			stack.push_back(child.get());
		}
	}
	return out;
}

// Each aggregate over rows of its own or a window (see DecideRowAggregates); `refused` set when one has neither.
// `walk_ends`: the path walks among the sources with the variables they bind; `kept`: what the query reads
// outside the aggregates, the walks' own bindings left out; `key_tests`: the calls comparing values of the row.
void Classify(RowAggregates &out, const std::set<std::string> &elsewhere, const std::set<std::string> &source_names,
              const std::map<std::string, std::set<std::string>> &walk_ends, const std::set<std::string> &kept,
              const std::set<const AstNode *> &key_tests) {
	// Its own variables: those it reads besides its keys that nothing outside the aggregates reads (the others
	// it reads from the row), when it has some and each is a source of the query or a value its own filters
	// bind (which its embedded query binds as they do). Several aggregates may read one such variable: each
	// ranges over all its rows under its own filters, as each did over the groups.
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		std::set<std::string> bound_values = ValuesItsFiltersBind(call);
		std::set<std::string> own_keys;
		if (const AstNode *per = PerOf(call)) {
			CollectAliases(*per, own_keys);
		}
		std::set<std::string> own;
		for (auto &child : call.children) {
			if (!child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, own);
			}
		}
		for (auto &key : own_keys) {
			own.erase(key);
		}
		std::set<std::string> reads = own;
		for (auto &alias : elsewhere) {
			own.erase(alias);  // read from the row
		}
		// An end of a walk that nothing outside the aggregates reads, the walk's other end kept by the rows:
		// the walk and that end are its own (count(b) > u.id: the ends reached from each u), as they are when
		// it reads the walk itself. The ends of a walk the rows keep (its keys read it: count(b) per
		// p.nodes(1)) are bound to each row by it.
		for (auto &walk : walk_ends) {
			const std::set<std::string> &ends = walk.second;
			if (elsewhere.count(walk.first) || own_keys.count(walk.first) || ends.size() != 2) {
				continue;
			}
			for (auto &end : ends) {
				const std::string &other = end == *ends.begin() ? *ends.rbegin() : *ends.begin();
				if (reads.count(end) && !own_keys.count(end) && !kept.count(end) &&
				    (own_keys.count(other) || kept.count(other))) {
					own.insert(end);
					own.insert(walk.first);
				}
			}
		}
		DropKeptWalkEnds(own, walk_ends, elsewhere, own_keys);
		bool apart = !own.empty() && std::all_of(own.begin(), own.end(), [&](const std::string &alias) {
			return source_names.count(alias) > 0 || bound_values.count(alias) > 0;
		});
		// What it aggregates is a value of its own rows: an argument reading none of them but a variable of the
		// query's row beside its keys (count(o) with o the row's, filtered through o.customer.score) would be
		// taken over that one row, whatever its keys.
		std::set<std::string> aggregated;
		for (auto &child : call.children) {
			if (!child->Is(NodeCode::GROUPING) && !child->Is(NodeCode::FILTERS)) {
				CollectAliases(*child, aggregated);
			}
		}
		bool of_the_row = std::none_of(aggregated.begin(), aggregated.end(), [&](const std::string &a) {
			return own.count(a) > 0;
		}) && std::any_of(aggregated.begin(), aggregated.end(), [&](const std::string &a) {
			return elsewhere.count(a) > 0 && own_keys.count(a) == 0;
		});
		apart = apart && !of_the_row;
		// A walk binding variables that the query's rows keep, each of them (its keys or read outside the
		// aggregates), joins them there: taken into the aggregate's own rows it would be correlated through
		// all of them, counting the walks between each pair, whatever the aggregate's keys.
		bool joins_kept = std::any_of(own.begin(), own.end(), [&](const std::string &alias) {
			auto walk = walk_ends.find(alias);
			auto stays = [&](const std::string &end) { return own_keys.count(end) > 0 || kept.count(end) > 0; };
			return walk != walk_ends.end() && std::all_of(walk->second.begin(), walk->second.end(), stays);
		});
		if (apart && !joins_kept) {
			aggregate.kind = RowAggregates::Kind::OWN_ROWS;
			aggregate.own = own;
			// A walk of its own takes along the end that the query's rows do not keep: left in the query, that
			// end would correlate the walk through both ends, counting the walks between each pair of a product.
			for (auto &alias : own) {
				auto walk = walk_ends.find(alias);
				if (walk == walk_ends.end()) {
					continue;
				}
				for (auto &end : walk->second) {
					if (!own_keys.count(end) && !kept.count(end) && source_names.count(end)) {
						aggregate.own.insert(end);
					}
				}
			}
		}
	}
	// A window ranges over the query's rows: the variables it reads stay there, and an aggregate over rows of
	// its own that would take one of them away is a window too.
	for (bool changed = true; changed;) {
		changed = false;
		std::set<std::string> kept;
		for (auto &aggregate : out.aggregates) {
			if (aggregate.kind == RowAggregates::Kind::WINDOW) {
				CollectAliases(*aggregate.call, kept);
			}
		}
		for (auto &aggregate : out.aggregates) {
			if (aggregate.kind == RowAggregates::Kind::OWN_ROWS &&
			    std::any_of(aggregate.own.begin(), aggregate.own.end(), [&](const std::string &a) { return kept.count(a); })) {
				aggregate.kind = RowAggregates::Kind::WINDOW;
				aggregate.own.clear();
				changed = true;
			}
		}
	}
	std::set<const AstNode *> calls;
	for (auto &aggregate : out.aggregates) {
		calls.insert(aggregate.call);
	}
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		if (aggregate.kind == RowAggregates::Kind::OWN_ROWS || aggregate.row_test) {
			continue;
		}
		// Filters that compare values of the row alone, of variables the query reads besides them, are the
		// window's FILTER clause: the group's rows that pass them ("the count of the customer's orders over 10").
		// A variable only they read would join the query's rows, and drop those without it.
		const AstNode *filters = call.FindChild(NodeCode::FILTERS);
		std::set<std::string> filtered_on;
		if (filters) {
			CollectAliasesOutside(*filters, FixedValueSets(*filters), filtered_on);
		}
		std::set<std::string> keys;
		if (const AstNode *per = PerOf(call)) {
			CollectAliases(*per, keys);
		}
		bool filtered = filters != nullptr &&
		                (!ValuesOfTheRow(*filters, key_tests) ||
		                 std::any_of(filtered_on.begin(), filtered_on.end(), [&](const std::string &alias) {
			                 return !elsewhere.count(alias) && !keys.count(alias);
		                 }));
		bool distinct = std::any_of(call.children.begin(), call.children.end(), [](const AstNodePtr &c) {
			return c->Is(NodeCode::FUNCTION_CALL) && c->name == "distinct";
		});
		if (!WindowAggregates().count(call.name) || filtered || distinct) {
			std::string why = filtered   ? "a window's where(...) filters compare values of its row alone (no "
			                               "traversal, relationship call or embedded query)"
			                  : distinct ? "a window takes no distinct values"
			                             : "there is no " + call.name + "_over window";
			// Compared with constants alone, the condition is one on the groups of its keys: the values of each
			// row are read beside it, in select() or another condition.
			std::vector<const AstNode *> compared;
			CollectRowValues(*aggregate.conjunct, calls, compared);
			std::string where = compared.empty()
			                        ? " is a condition on the groups of its keys, but the query reads values of each "
			                          "row beside it (in select() or another condition) that those groups do not hold"
			                        : " is compared with values of each row of the query";
			std::string example = call.name == "count" ? "count(o2)" : call.name + "(o2.amount)";
			out.refused = "where(): " + Shown(call) + where + ", so it is a value of each row: over the rows sharing "
			              "its keys it would be a window, and " + why + ". Write it over a reference of its own in an "
			              "embedded query, as in m.where(o2.customer == c, <its filters>).select(" + example +
			              "), or as a window over the rows sharing the keys: sum_over(...).per(...)" +
			              (compared.empty() ? ", or select only values of its keys beside it" : "");
			return;
		}
	}
}

// Which windows total each row's own targets first (RowAggregates::Aggregate::row_totals): those whose
// argument reads a multi-valued member of a variable of the query's rows, under no filter reading one, where
// nothing else in the query reads that member. An average of such targets has no window over the rows'
// totals: refused.
void DecideRowTotals(RowAggregates &out, const AstNode &query, const BoundPlan &plan, int scope) {
	std::set<const AstNode *> calls;
	std::set<std::string> leaving;  // the own variables of the aggregates over rows of their own
	for (auto &aggregate : out.aggregates) {
		calls.insert(aggregate.call);
		if (aggregate.kind == RowAggregates::Kind::OWN_ROWS) {
			leaving.insert(aggregate.own.begin(), aggregate.own.end());
		}
	}
	// The members the query reads outside these aggregates: its items, its conditions, its sort keys and the
	// paths of its sources (not of those leaving the query with their aggregate: the targets of c.friend.x in
	// sum(c.friend.x).per(c.tier) are that sum's own rows, joining nothing into the query's).
	ReadOwner own = VariablesOfScope(plan, scope);
	std::function<bool(const AstNode &)> outside_windows = [&](const AstNode &aggregate) {
		return !calls.count(&aggregate);
	};
	std::vector<MemberRead> elsewhere;
	auto read_elsewhere = [&](const AstNode &part) {
		std::vector<MemberRead> reads = JoiningMemberReads(plan, part, own, &outside_windows);
		elsewhere.insert(elsewhere.end(), reads.begin(), reads.end());
	};
	for (auto &part : query.children) {
		if (part->Is(NodeCode::SOURCES)) {
			for (auto &source : part->children) {
				if (leaving.count(source->name)) {
					continue;
				}
				for (auto &child : source->children) {
					read_elsewhere(*child);
				}
			}
		} else if (!part->Is(NodeCode::CTES) && !part->Is(NodeCode::GROUPING)) {
			read_elsewhere(*part);
		}
	}
	std::set<MemberJoin> joined;
	for (auto &read : elsewhere) {
		joined.insert(MemberJoin {read.key.alias, read.key.member, nullptr});
	}
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		if (aggregate.kind != RowAggregates::Kind::WINDOW) {
			continue;
		}
		if (aggregate.row_test) {
			// Over what the row alone reaches (exists(x.credits)): the row's own count, no window over the rows.
			aggregate.row_totals = true;
			aggregate.keys_hold_owners = true;
			continue;
		}
		std::vector<MemberRead> argument, filtered;
		for (auto &child : call.children) {
			if (!child->Is(NodeCode::GROUPING)) {
				std::vector<MemberRead> reads = JoiningMemberReads(plan, *child, own);
				std::vector<MemberRead> &into = child->Is(NodeCode::FILTERS) ? filtered : argument;
				into.insert(into.end(), reads.begin(), reads.end());
			}
		}
		if (argument.empty() || !filtered.empty() || std::any_of(argument.begin(), argument.end(), [&](const MemberRead &r) {
			    return joined.count(MemberJoin {r.key.alias, r.key.member, nullptr}) > 0;
		    })) {
			continue;
		}
		if (call.name == "avg") {
			out.refused = "where(): avg(...).per(...) over a member's targets compares each row with the average of "
			              "its group's targets, which no window over the rows gives. Write it as "
			              "sum(...).per(...) / count(...).per(...) over the same member, or as an embedded query "
			              "over a reference of its own, as in m.where(u2.tag == u.tag).select(avg(u2.member.value))";
			return;
		}
		aggregate.row_totals = true;
		// Keys holding every owner of the members (count(c.staff).per(c)): the rows of a group all read the
		// same targets, and each row's own total is the group's.
		if (const AstNode *per = PerOf(call)) {
			HeldValues held(&plan, scope);
			for (auto &key : per->children) {
				held.HoldKey(*key);
			}
			aggregate.keys_hold_owners = std::all_of(argument.begin(), argument.end(), [&](const MemberRead &r) {
				return held.Holds(*NewNode(NodeCode::VARIABLE, r.key.alias));
			});
		}
	}
}

// Which aggregates over rows of their own are correlated through a variable of the query's rows that their
// keys do not hold as a whole (sum(u.works_with.level).per(u.tag): the targets reached from each u): the
// embedded query is that row's own total, and the window over the rows sharing the keys totals those
// (RowAggregates::Aggregate::row_totals). Only counts, sums, minima and maxima are totals of totals.
void DecideOwnRowTotals(RowAggregates &out, const AstNode &sources, const BoundPlan &plan, int scope,
                        const CatalogSnapshot &catalog) {
	for (auto &aggregate : out.aggregates) {
		const AstNode &call = *aggregate.call;
		const AstNode *per = PerOf(call);
		if (aggregate.kind != RowAggregates::Kind::OWN_ROWS || !per) {
			continue;
		}
		std::set<std::string> through;
		for (auto &source : sources.children) {
			if (aggregate.own.count(source->name)) {
				for (auto &child : source->children) {
					CollectAliases(*child, through);
				}
			}
		}
		for (auto &child : call.children) {
			if (!child->Is(NodeCode::GROUPING)) {
				CollectAliases(*child, through);
			}
		}
		HeldValues held(&plan, scope);
		for (auto &key : per->children) {
			held.HoldKey(*key);
		}
		bool per_row = std::any_of(through.begin(), through.end(), [&](const std::string &alias) {
			if (aggregate.own.count(alias)) {
				return false;
			}
			return !held.Holds(*NewNode(NodeCode::VARIABLE, alias));
		});
		if (!per_row) {
			continue;
		}
		bool distinct = std::any_of(call.children.begin(), call.children.end(),
		                            [](const AstNodePtr &c) { return DistinctArgument(*c) != nullptr; });
		if (distinct || (call.name != "count" && call.name != "sum" && call.name != "min" && call.name != "max")) {
			out.refused = "where(): " + Shown(call) + " over what each row reaches compares each row with the " +
			              call.name + " of its group's reached values, which no total of the rows' own gives. "
			              "Write it as an embedded query over a reference of its own, as in "
			              "m.where(u2.tag == u.tag).select(" + call.name + "(u2.member.value))" +
			              (call.name == "avg" ? ", or as sum(...).per(...) / count(...).per(...)" : "");
			return;
		}
		aggregate.row_totals = true;
	}
}

// The aggregates of the query's conditions on aggregates, each with its conjunct, their per() keys, the calls
// (`skip`) and the conjuncts holding them; false where no window over the query's rows can answer them.
bool CollectConditionAggregates(const AstNode &query, const std::vector<const AstNode *> &conjuncts,
                                TreePlan &tree, const CatalogSnapshot &catalog, RowAggregates &out,
                                std::vector<const AstNode *> &keys, std::set<const AstNode *> &skip,
                                std::vector<const AstNode *> &held) {
	// The query's local scopes, when a count compared with zero first asks whether it is an existence test of its
	// own: those of the tree's plan, which the compile reads after the pass where it rewrites nothing (bound now
	// if no decision bound it before). Bound apart only where the binder refuses the tree (the compile reports
	// the fault) or its plan does not hold the query.
	const LocalScopes *scopes = nullptr;
	std::optional<LocalScopes> apart;
	auto tested = [&](const AstNode *conjunct) {
		if (!scopes) {
			try {
				scopes = tree.Bound().LocalScopesOf(query);
			} catch (const CompileError &) {
				scopes = nullptr;
			}
			if (!scopes) {
				scopes = &apart.emplace(BindLocalScopes(query, &catalog));
			}
		}
		return scopes->exists.count(conjunct) > 0;
	};
	for (auto *conjunct : conjuncts) {
		// A count compared with zero over per() keys is a count over each row's group like any other: every
		// group has rows, so `== 0` holds of none of them and `!= 0` of all. Under filters of its own, per keys
		// that are variables as a whole, it is the existence test of each row's own rows (BindExists) where it
		// counts variables nothing else reads; beside `h.age`, `count(h).where(c.head(h)).per(c) == 0` is the
		// window over the rows, as `< 1` is.
		bool negated = false;
		const AstNode *count = ExistsCount(*conjunct, &negated);
		if ((count && (!PerOf(*Unnamed(*count)) ||
		               (Unnamed(*count)->FindChild(NodeCode::FILTERS) && CountsPerWholeVariables(*Unnamed(*count)) &&
		                tested(conjunct)))) ||
		    (ComparedCount(*conjunct, &negated) && tested(conjunct))) {
			continue;
		}
		if (!HoldsAggregateCall(*conjunct)) {
			// A ranking condition (top(), rank() <= k) ranks the rows before any other condition on them:
			// beside it a window would be taken over other rows than the user's.
			if (ReadsGroupedRows(*conjunct)) {
				return false;
			}
			continue;
		}
		std::vector<const AstNode *> calls;
		if (!CollectAggregates(*conjunct, calls)) {
			return false;
		}
		if (calls.empty()) {
			continue;
		}
		held.push_back(conjunct);
		std::set<const AstNode *> row_tests;
		CollectRowTests(*conjunct, row_tests);
		for (auto *call : calls) {
			// A total isolated over the query's rows already (isolate_scalar_aggregates) is written there, the
			// same value in every row: beside aggregates per keys it is none of theirs (count(q) > 100 beside
			// count(q).per(q.g) > 3), and alone it leaves the query as it stands.
			if (std::any_of(call->children.begin(), call->children.end(),
			                [](const AstNodePtr &child) { return ScalarMarker(*child); })) {
				skip.insert(call);
				continue;
			}
			RowAggregates::Aggregate found;
			found.call = call;
			found.conjunct = conjunct;
			found.row_test = row_tests.count(call) > 0;
			out.aggregates.push_back(found);
			skip.insert(call);
			if (const AstNode *per = PerOf(*call)) {
				for (auto &key : per->children) {
					keys.push_back(key.get());
				}
			}
		}
	}
	return true;
}

// A query of totals refuses a condition that compares each row with a window over its rows.
void RefuseWindowsBesideTotals(RowAggregates &out) {
	// Over rows of its own the total is the embedded query over them, read before the rows are totalled (and
	// so is an existence test's count over what the row alone reaches);
	// over the query's rows it would be a window, and the totals in select() would be taken after it.
	for (auto &aggregate : out.aggregates) {
		if (aggregate.kind == RowAggregates::Kind::WINDOW && !aggregate.row_test && out.refused.empty()) {
			const AstNode &call = *aggregate.call;
			out.refused = "where(): " + Shown(call) + " is compared with values of each row beside totals in "
			              "select(): over the query's own rows it is a window, and no total is taken over the "
			              "rows a window picks. Write the condition's total over a reference of its own, as in "
			              "m.where(o.amount > avg(o2.amount)).select(count(o)) with o2 = Order.ref(), or "
			              "state the rows in a rule of their own (where(...).define(...)) and total what the "
			              "rule defines";
		}
	}
}

// Whether the query is one of totals: an aggregate among its items or its sort keys.
bool OfTotals(const AstNode &projections, const AstNode *options_node) {
	bool of_totals = std::any_of(projections.children.begin(), projections.children.end(),
	                             [](const AstNodePtr &item) { return ReadsGroupedRows(*item); });
	return of_totals || (options_node && HoldsAggregateCall(*options_node));
}

// The scope of `query` in the plan of its tree (-1: the plan binds none of it).
int ScopeIdOfQuery(const BoundPlan &plan, const AstNode &query) {
	const Scope *scope = ScopeOfQuery(plan, query);
	return scope ? scope->id : -1;
}

// The plan of the tree as the query's decision reads it: the tree's binding (bound when a decision of the tree
// first needs it), and the scope of the query in it once this decision has asked for it.
struct QueryPlan {
	const AstNode &query;
	TreePlan &tree;
	bool asked = false;
	int scope = -1;
	const BoundPlan &Bound() {
		const BoundPlan &bound = tree.Bound();
		if (!asked) {
			asked = true;
			scope = ScopeIdOfQuery(bound, query);
		}
		return bound;
	}
	// The plan where this decision has asked for it already, else null.
	const BoundPlan *Asked() {
		return asked ? &tree.Bound() : nullptr;
	}
};

// Whether the conditions `held` (their aggregates `skip`) or the items read a value of each row that the
// groups of the `keys` do not hold: those of the keys' variables. A query that reads nothing else is a query
// of those groups, and its conditions are conditions on them. Without keys an aggregate is a total over all
// the rows, and a condition reading any value of a row compares that row with it.
bool ReadsValuesOfRows(const AstNode &projections, const std::vector<const AstNode *> &keys,
                       const std::vector<const AstNode *> &held, const std::set<const AstNode *> &skip, QueryPlan &plan) {
	std::vector<const AstNode *> values;
	for (auto *conjunct : held) {
		CollectRowValues(*conjunct, skip, values);
	}
	if (keys.empty()) {
		return !values.empty();
	}
	std::set<std::string> key_aliases, read;
	for (auto *key : keys) {
		CollectAliases(*key, key_aliases);
	}
	for (auto *value : values) {
		CollectAliases(*value, read);
	}
	for (auto &item : projections.children) {
		CollectAliases(*item, read);
	}
	if (std::any_of(read.begin(), read.end(), [&](const std::string &a) { return !key_aliases.count(a); })) {
		return true;
	}
	// Each value read is of the keys' variables; a key that is one value of a variable (per(o.prio)) holds no
	// other value of it (o.oid).
	for (auto &item : projections.children) {
		CollectRowValues(*item, {}, values);
	}
	if (std::any_of(keys.begin(), keys.end(), [](const AstNode *key) { return key->Is(NodeCode::COLUMN); })) {
		plan.Bound();  // which column is a variable's identity
	}
	HeldValues groups(plan.Asked(), plan.scope);
	for (auto *key : keys) {
		groups.HoldKey(*key);
	}
	return std::any_of(values.begin(), values.end(), [&](const AstNode *v) { return !groups.Holds(*v); });
}

// Whether some source of the query is a variable its `keys` hold as a whole, so each row of the query is one
// group of theirs.
bool OneRowPerGroup(const AstNode &sources, const std::vector<const AstNode *> &keys, QueryPlan &plan) {
	const BoundPlan &bound = plan.Bound();
	HeldValues held(&bound, plan.scope);
	for (auto *key : keys) {
		held.HoldKey(*key);
	}
	return std::any_of(sources.children.begin(), sources.children.end(), [&](const AstNodePtr &s) {
		return s->Is(NodeCode::VARIABLE) && s->children.empty() && held.Holds(*s);
	});
}

// What the query reads outside its conditions' aggregates (`skip`).
struct OutsideReads {
	std::set<std::string> source_names;  // its sources bound in its scope
	std::set<std::string> elsewhere;     // the variables read outside the aggregates
	std::set<std::string> kept;          // those, the walks' own bindings left out
	std::map<std::string, std::set<std::string>> walk_ends;  // the path walks among the sources, to their ends
};

OutsideReads ReadsOutsideAggregates(const AstNode &query, const AstNode &sources, const std::set<const AstNode *> &skip,
                                    const BoundPlan &plan, int scope) {
	OutsideReads out;
	if (scope < 0) {
		return out;
	}
	for (auto &alias : plan.scopes[scope].variables) {
		out.source_names.insert(alias);
	}
	// What its items, options and filters name outside their aggregates, and what the aggregates there that are
	// not among `skip` name.
	const std::map<NodeCode, std::set<std::string>> &named = plan.scopes[scope].named_outside_aggregates_in;
	for (NodeCode clause : {NodeCode::PROJECTIONS, NodeCode::OPTIONS, NodeCode::FILTERS}) {
		auto found = named.find(clause);
		if (found != named.end()) {
			out.elsewhere.insert(found->second.begin(), found->second.end());
		}
	}
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		const AstNode *clause = aggregate->clause;
		bool read = clause && (clause->Is(NodeCode::PROJECTIONS) || clause->Is(NodeCode::OPTIONS) ||
		                       clause->Is(NodeCode::FILTERS));
		if (read && !skip.count(aggregate->node)) {
			out.elsewhere.insert(aggregate->names.begin(), aggregate->names.end());
		}
	}
	out.kept = out.elsewhere;
	for (auto &source : sources.children) {
		const Variable *bound = source->Is(NodeCode::VARIABLE) ? plan.OfSource(*source) : nullptr;
		if (!bound) {
			continue;
		}
		if (!bound->ends.empty()) {
			out.walk_ends[source->name] = {bound->ends.begin(), bound->ends.end()};
		}
		// A source reached from another reads that one.
		std::set<std::string> reached = bound->source_names;
		if (bound->path_from) {
			reached.insert(*bound->path_from);
		}
		out.elsewhere.insert(reached.begin(), reached.end());
		if (!out.walk_ends.count(source->name)) {
			out.kept.insert(reached.begin(), reached.end());
		}
	}
	return out;
}

// Whether each source other than the variables the `keys` hold as a whole is one reached from those variables
// that the aggregates alone read (an independent variable of theirs, or a walk, is read over rows of its own on
// the groups already).
bool OthersReachedFromGroups(const AstNode &sources, const std::vector<const AstNode *> &keys, const OutsideReads &reads,
                             const BoundPlan &plan, int scope, const CatalogSnapshot &catalog) {
	HeldValues held(&plan, scope);
	for (auto *key : keys) {
		held.HoldKey(*key);
	}
	return std::all_of(sources.children.begin(), sources.children.end(), [&](const AstNodePtr &source) {
		bool whole = source->Is(NodeCode::VARIABLE) && source->children.empty() && held.Holds(*source);
		bool reached = !source->children.empty() && !reads.walk_ends.count(source->name);
		return whole || (!reads.elsewhere.count(source->name) && reached);
	});
}

// Whether the conditions' aggregates are per keys of different groups (count(q).per(q.g) beside
// count(q).per(q.pid), in one condition or in two; keys naming the same groups, per(o) and per(o.oid), are
// one grouping). The grouping of all their keys together is the grouping of none of them: each is a total
// over groups of its own, a value of each row.
bool PerDifferentKeys(const RowAggregates &out, QueryPlan &plan) {
	if (out.aggregates.size() < 2) {
		return false;
	}
	const BoundPlan &bound = plan.Bound();
	auto holds = [&](const AstNode *holder, const AstNode *held) {
		HeldValues groups(&bound, plan.scope);
		if (const AstNode *per = PerOf(*holder)) {
			for (auto &key : per->children) {
				groups.HoldKey(*key);
			}
		}
		const AstNode *keys = PerOf(*held);
		return !keys || std::all_of(keys->children.begin(), keys->children.end(),
		                            [&](const AstNodePtr &key) { return groups.Holds(*key); });
	};
	for (size_t i = 1; i < out.aggregates.size(); i++) {
		const AstNode *first = out.aggregates[0].call, *other = out.aggregates[i].call;
		if (!holds(first, other) || !holds(other, first)) {
			return true;
		}
	}
	return false;
}

// Whether the groups of the keys `left` are those of the keys `right`: each list holds the other's values.
bool SameGroups(const std::vector<const AstNode *> &left, const std::vector<const AstNode *> &right, QueryPlan &plan) {
	const BoundPlan &bound = plan.Bound();
	auto holds = [&](const std::vector<const AstNode *> &holder, const std::vector<const AstNode *> &held) {
		HeldValues groups(&bound, plan.scope);
		for (auto *key : holder) {
			groups.HoldKey(*key);
		}
		return std::all_of(held.begin(), held.end(), [&](const AstNode *key) { return groups.Holds(*key); });
	};
	return holds(left, right) && holds(right, left);
}

// Per aggregate: its own variables (those it reads besides its keys) that nothing else reads, each a source of
// the query, make it a sub-query over them; else a window over the query's rows, with the pairs its filters
// test and whether it totals each row's own targets first.
void DecideKinds(RowAggregates &out, const AstNode &query, const AstNode &sources, const OutsideReads &reads,
                 const BoundPlan &plan, int scope, const CatalogSnapshot &catalog) {
	Classify(out, reads.elsewhere, reads.source_names, reads.walk_ends, reads.kept, RowTests(plan, scope));
	for (auto &aggregate : out.aggregates) {
		if (aggregate.kind == RowAggregates::Kind::WINDOW) {
			aggregate.pair_tests = PairComparisons(*aggregate.call, plan, scope);
		}
	}
	if (out.refused.empty()) {
		DecideRowTotals(out, query, plan, scope);
	}
	if (out.refused.empty()) {
		DecideOwnRowTotals(out, sources, plan, scope, catalog);
	}
}

} // namespace

std::optional<RowAggregates> DecideRowAggregates(const AstNode &root, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options) {
	return DecideRowAggregates(root, root, catalog, options);
}

std::optional<RowAggregates> DecideRowAggregates(const AstNode &query, const AstNode &root,
                                                 const CatalogSnapshot &catalog, const CompileOptions &options) {
	TreePlan tree(root, catalog);
	return DecideRowAggregates(query, tree, catalog, options);
}

std::optional<RowAggregates> DecideRowAggregates(const AstNode &query, TreePlan &tree, const CatalogSnapshot &catalog,
                                                 const CompileOptions &options) {
	if (!PassEnabled(options, ROW_AGGREGATES) || !query.Is(NodeCode::QUERY)) {
		return std::nullopt;
	}
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!projections || !sources || (grouping && !grouping->name.empty())) {
		return std::nullopt;
	}
	// A query of rows: no aggregate or window among its items or its sort keys. A query of totals (aggregates
	// among its items, no per() keys anywhere) is looked at too, only to refuse what it cannot answer: a
	// condition comparing each row with a total over the same rows.
	bool of_totals = OfTotals(*projections, query.FindChild(NodeCode::OPTIONS));
	// Grouped totals are looked at only for existence tests among their conditions (below).
	bool grouped_totals = of_totals && grouping && !grouping->children.empty();
	// The conditions on aggregates (an existence test is none: it is written apart from any grouping).
	RowAggregates out;
	std::vector<const AstNode *> keys;
	std::set<const AstNode *> skip;
	std::vector<const AstNode *> held;
	if (!CollectConditionAggregates(query, FilterConjuncts(query), tree, catalog, out, keys, skip, held) ||
	    out.aggregates.empty()) {
		return std::nullopt;
	}
	bool all_row_tests = std::all_of(out.aggregates.begin(), out.aggregates.end(),
	                                 [](const RowAggregates::Aggregate &a) { return a.row_test; });
	if (grouped_totals) {
		// Existence tests (exists(a) | b, exists(a) | exists(b)) beside totals grouped by keys or by the items
		// test each row, as one such test alone does: the rows that pass are grouped, and the totals are over
		// them. Counted over the groups instead, a test of no keys would be one total over all the rows.
		if (!keys.empty() || !all_row_tests) {
			return std::nullopt;
		}
		QueryPlan plan {query, tree};
		const BoundPlan &bound = plan.Bound();
		OutsideReads reads = ReadsOutsideAggregates(query, *sources, skip, bound, plan.scope);
		DecideKinds(out, query, *sources, reads, bound, plan.scope, catalog);
		RefuseWindowsBesideTotals(out);
		out.keeps_grouping = true;
		return out;
	}
	// The query's grouping is the one its conditions' per() keys make, and nothing else.
	std::vector<const AstNode *> grouped;
	if (grouping) {
		for (auto &key : grouping->children) {
			grouped.push_back(key.get());
		}
	}
	// (Keys naming a variable's identity fields name the variable: per(v.ar) beside per(v.an) groups by v.)
	QueryPlan plan {query, tree};
	bool per_different_keys = PerDifferentKeys(out, plan);
	if (!SameTrees(grouped, keys) && !(per_different_keys && SameGroups(grouped, keys, plan))) {
		return std::nullopt;
	}
	bool of_rows = per_different_keys || ReadsValuesOfRows(*projections, keys, held, skip, plan);
	// Conditions whose aggregates are all existence tests (exists(a) | exists(b), not_(...) of them) test each
	// row, as one such test alone does, whatever else they read: grouped by the items, the rows that repeat
	// an item would be one row. The query keeps rows when it reads a variable outside them.
	bool row_tests = !of_rows && keys.empty() && all_row_tests;
	if (row_tests) {
		const BoundPlan &bound = plan.Bound();
		of_rows = !ReadsOutsideAggregates(query, *sources, skip, bound, plan.scope).elsewhere.empty();
	}
	// A query of the keys' groups whose rows are each one group (its sources the variables its keys hold as a
	// whole) keeps its rows when its aggregates range over what the rows alone reach: a member's targets
	// (count(c.friend).per(c) < 1) or values of them (sum(c.friend.level).per(c)). Grouped over the joined targets, a key
	// with none would have no group, where its count is 0.
	bool one_row_per_group = !of_rows && !keys.empty() && OneRowPerGroup(*sources, keys, plan);
	if (!of_rows && !one_row_per_group) {
		return std::nullopt;
	}
	// (The tree's plan as it stands: the rewrite this decides changes the tree, which the compile then binds as
	// it is.)
	const BoundPlan &bound = plan.Bound();
	OutsideReads reads = ReadsOutsideAggregates(query, *sources, skip, bound, plan.scope);
	if (one_row_per_group && !OthersReachedFromGroups(*sources, keys, reads, bound, plan.scope, catalog)) {
		return std::nullopt;
	}
	DecideKinds(out, query, *sources, reads, bound, plan.scope, catalog);
	if (one_row_per_group) {
		// Each aggregate a value of the row it groups alone, or the query stays one of groups.
		bool each = std::all_of(out.aggregates.begin(), out.aggregates.end(), [](const RowAggregates::Aggregate &a) {
			return a.kind == RowAggregates::Kind::OWN_ROWS || a.row_totals;
		});
		if (!out.refused.empty() || !each) {
			return std::nullopt;
		}
	}
	if (of_totals) {
		RefuseWindowsBesideTotals(out);
	}
	return out;
}

void RewriteRowAggregates(AstNode &root, const RowAggregates &decision) {
	AstNode *sources = nullptr;
	for (auto &child : root.children) {
		if (child->Is(NodeCode::SOURCES)) {
			sources = child.get();
		}
	}
	std::set<std::string> moved;
	for (auto &aggregate : decision.aggregates) {
		WriteAsCalls(aggregate.pair_tests);
		AstNode &call = const_cast<AstNode &>(*aggregate.call);
		std::vector<AstNodePtr> children;
		for (auto &child : call.children) {
			if (!ScalarMarker(*child)) {
				children.push_back(std::move(child));
			}
		}
		call.children.clear();
		if (aggregate.kind == RowAggregates::Kind::WINDOW && !aggregate.row_totals) {
			call.name += "_over";
			call.children = std::move(children);
			continue;
		}
		if (aggregate.kind == RowAggregates::Kind::WINDOW) {
			// Each row's own total of its targets, read from the row: the window's value, over the rows sharing
			// the keys (a count is the sum of the rows' counts). The filters over the row's values are the
			// total's: a row they drop totals nothing.
			auto total = NewNode(NodeCode::QUERY);
			auto projections = NewNode(NodeCode::PROJECTIONS);
			auto filters = NewNode(NodeCode::FILTERS);
			auto value = NewNode(NodeCode::FUNCTION_CALL, call.name);
			value->value = call.value;
			AstNodePtr per;
			for (auto &child : children) {
				if (child->Is(NodeCode::FILTERS)) {
					for (auto &filter : child->children) {
						filters->children.push_back(std::move(filter));
					}
				} else if (child->Is(NodeCode::GROUPING)) {
					per = std::move(child);
				} else {
					value->children.push_back(std::move(child));
				}
			}
			projections->children.push_back(std::move(value));
			total->children.push_back(std::move(projections));
			total->children.push_back(std::move(filters));
			total->children.push_back(NewNode(NodeCode::GROUPING));
			total->children.push_back(NewNode(NodeCode::SOURCES));
			total->children.push_back(NewNode(NodeCode::CTES));
			if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
				total->children.back() = CopyTree(*ctes);
			}
			if (aggregate.keys_hold_owners) {
				call.code = NodeCode::QUERY;
				call.name.clear();
				call.value.clear();
				call.children = std::move(total->children);
				continue;
			}
			call.name = (call.name == "count" ? std::string("sum") : call.name) + "_over";
			call.value.clear();
			call.children.push_back(std::move(total));
			if (per) {
				call.children.push_back(std::move(per));
			}
			continue;
		}
		// The embedded query of the aggregate over its own rows: its argument, its filters and the sources of
		// its own variables (those of the enclosing query are read from its row).
		auto query = NewNode(NodeCode::QUERY);
		auto projections = NewNode(NodeCode::PROJECTIONS);
		auto filters = NewNode(NodeCode::FILTERS);
		auto value = NewNode(NodeCode::FUNCTION_CALL, call.name);
		value->value = call.value;
		for (auto &child : children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &filter : child->children) {
					filters->children.push_back(std::move(filter));
				}
			} else if (!child->Is(NodeCode::GROUPING)) {
				value->children.push_back(std::move(child));
			}
		}
		projections->children.push_back(std::move(value));
		auto own_sources = NewNode(NodeCode::SOURCES);
		for (auto &source : sources->children) {
			if (aggregate.own.count(source->name)) {
				own_sources->children.push_back(CopyTree(*source));
			}
		}
		moved.insert(aggregate.own.begin(), aggregate.own.end());
		query->children.push_back(std::move(projections));
		query->children.push_back(std::move(filters));
		query->children.push_back(NewNode(NodeCode::GROUPING));
		query->children.push_back(std::move(own_sources));
		query->children.push_back(NewNode(NodeCode::CTES));
		if (const AstNode *ctes = root.FindChild(NodeCode::CTES)) {
			query->children.back() = CopyTree(*ctes);
		}
		if (aggregate.row_totals) {
			// Each row's own total, then the window over the rows sharing the keys (see DecideOwnRowTotals).
			AstNodePtr per;
			for (auto &child : children) {
				if (child && child->Is(NodeCode::GROUPING)) {
					per = std::move(child);
				}
			}
			call.name = (call.name == "count" ? std::string("sum") : call.name) + "_over";
			call.value.clear();
			call.children.clear();
			call.children.push_back(std::move(query));
			if (per) {
				call.children.push_back(std::move(per));
			}
			continue;
		}
		call.code = NodeCode::QUERY;
		call.name.clear();
		call.value.clear();
		call.children = std::move(query->children);
	}
	// The variables of the aggregates' own rows leave the query; its grouping was theirs.
	auto &list = sources->children;
	list.erase(std::remove_if(list.begin(), list.end(), [&](const AstNodePtr &s) { return moved.count(s->name) > 0; }),
	           list.end());
	for (auto &child : root.children) {
		if (child->Is(NodeCode::GROUPING) && !decision.keeps_grouping) {
			child->children.clear();
		}
	}
}

namespace {

bool HoldsQuery(const AstNode &node) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(), [](const AstNodePtr &c) { return HoldsQuery(*c); });
}

// Whether every read of the variable `alias` under `node` is of a whole walk's column (its id or length).
bool WholeWalkReads(const AstNode &node, const std::string &alias) {
	if (node.Is(NodeCode::COLUMN) && !OwnedByBridge(node) && node.value == alias &&
	    (!node.children.empty() || (node.name != "path_id" && node.name != "length"))) {
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(),
	                   [&](const AstNodePtr &c) { return WholeWalkReads(*c, alias); });
}

} // namespace

// "the walks from each item, counted": m.select(u.id, count(p.path_id).per(u)) with p a walk from u that only
// the aggregates name. The walk (and an end that nothing else names) is the aggregates' own, as the other
// variable of a relationship named only inside an aggregate is: each key counts its walks, 0 when it has none.
// Joined into the query's rows instead, a key without walks would have no row. Each aggregate becomes the
// embedded query over the walk, correlated through the end the query reads, when the query's items are those
// aggregates and values of its keys, its sources are the keys' variables and its filters read the keys alone.
// `tree`: the plan of the tree the query stands in, bound (as it stands) when the items are aggregates.
std::optional<RowAggregates> DecideWalkAggregates(const AstNode &query, TreePlan &tree) {
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *filters = query.FindChild(NodeCode::FILTERS);
	std::vector<const AstNode *> items = ProjectedItems(query);  // a distinct(...)'s items in its place
	if (!projections || !sources || (grouping && !grouping->name.empty()) ||
	    std::none_of(items.begin(), items.end(), [](const AstNode *item) { return IsAggregateCall(*item); })) {
		return std::nullopt;
	}
	// The query's aggregates, their keys and the walks among its sources, as the plan of the tree binds them.
	const BoundPlan &plan = tree.Bound();
	if (!QueryAggregatesIn(plan, query, NodeCode::OPTIONS).empty()) {
		return std::nullopt;
	}
	std::map<const AstNode *, const Aggregate *> bound;
	for (const Aggregate *aggregate : QueryAggregates(plan, query)) {
		bound[aggregate->node] = aggregate;
	}
	// The items: aggregates per the same variables, each over no embedded query and holding no other, beside
	// values of those variables.
	RowAggregates out;
	std::set<std::string> keys;
	std::vector<std::string> key_list;
	std::set<const AstNode *> calls;
	for (auto *item : items) {
		if (!IsAggregateCall(*item)) {
			if (HoldsAggregateCall(*item) || HoldsQuery(*item) || ReadsGroupedRows(*item)) {
				return std::nullopt;
			}
			continue;
		}
		const AstNode *call = Unnamed(*item);
		auto aggregate = bound.find(call);
		const AstNode *value = AggregatedValue(*call);
		if (aggregate == bound.end() || aggregate->second->per.empty() ||
		    (value && (value->Is(NodeCode::QUERY) || value->Is(NodeCode::SET_OPERATION)))) {
			return std::nullopt;
		}
		std::vector<std::string> these;
		for (const AstNode *key : aggregate->second->per) {
			if (!key->Is(NodeCode::VARIABLE) || !key->children.empty()) {
				return std::nullopt;
			}
			these.push_back(key->name);
		}
		if (!calls.empty() && these != key_list) {
			return std::nullopt;
		}
		key_list = these;
		for (auto &child : call->children) {
			if (ScalarMarker(*child) || (!child->Is(NodeCode::GROUPING) && (HoldsAggregateCall(*child) || HoldsQuery(*child)))) {
				return std::nullopt;
			}
		}
		calls.insert(call);
		RowAggregates::Aggregate found;
		found.call = call;
		found.kind = RowAggregates::Kind::OWN_ROWS;
		out.aggregates.push_back(found);
	}
	const Scope *scope = ScopeOfQuery(plan, query);
	if (calls.empty() || !scope) {
		return std::nullopt;
	}
	keys.insert(key_list.begin(), key_list.end());
	// What the query names outside its aggregates and its sources, as its scope records it: its items beside the
	// aggregates, its filters.
	static const std::set<std::string> none;
	auto named = [&](NodeCode part) -> const std::set<std::string> & {
		auto found = scope->named_outside_aggregates_in.find(part);
		return found == scope->named_outside_aggregates_in.end() ? none : found->second;
	};
	std::set<std::string> outside = named(NodeCode::PROJECTIONS);
	// A filter of the query's own reads the keys alone (one that reads the walk makes it the query's).
	if (filters) {
		const std::set<std::string> &filtered = named(NodeCode::FILTERS);
		if (ReadsGroupedRows(*filters) ||
		    std::any_of(filtered.begin(), filtered.end(), [&](const std::string &alias) { return !keys.count(alias); })) {
			return std::nullopt;
		}
	}
	// What the sources other than walks read: the aliases their paths step from, as the plan binds them (the
	// parts of a source it binds none of, read from the tree).
	for (auto &source : sources->children) {
		const Variable *bound = source->Is(NodeCode::VARIABLE) ? plan.OfSource(*source) : nullptr;
		if (bound && bound->path_traversal && bound->ends.size() == 2) {
			continue;
		}
		if (!bound) {
			for (auto &child : source->children) {
				CollectAliases(*child, outside);
			}
			continue;
		}
		outside.insert(bound->source_names.begin(), bound->source_names.end());
		if (bound->path_from) {
			outside.insert(*bound->path_from);
		}
	}
	// The walks among the sources: each takes along the end the query's rows do not keep.
	std::set<std::string> own;
	std::vector<std::set<std::string>> walk_rows;  // each walk with the end it takes along
	std::set<std::string> walks;
	const std::set<std::string> source_names(scope->variables.begin(), scope->variables.end());
	for (auto &source : sources->children) {
		if (!source->Is(NodeCode::VARIABLE)) {
			return std::nullopt;
		}
		const Variable *walk = plan.OfSource(*source);
		if (!walk || !walk->path_traversal || walk->ends.size() != 2) {
			continue;
		}
		const std::string &start = walk->ends[0];
		const std::string &end = walk->ends[1];
		bool start_kept = keys.count(start) || outside.count(start);
		bool end_kept = keys.count(end) || outside.count(end);
		if (start_kept == end_kept) {
			return std::nullopt;  // no end to count from, or both ends the query's: the walk joins them
		}
		const std::string &taken = start_kept ? end : start;
		if (own.count(taken)) {
			return std::nullopt;  // an end two walks share joins them
		}
		own.insert(source->name);
		own.insert(taken);
		walks.insert(source->name);
		walk_rows.push_back({source->name, taken});
	}
	if (own.empty()) {
		return std::nullopt;
	}
	// Nothing but the aggregates reads the walk and the end it takes along; the sources left are the keys.
	for (auto &alias : own) {
		if (outside.count(alias) || keys.count(alias) || !source_names.count(alias)) {
			return std::nullopt;
		}
	}
	for (auto &alias : source_names) {
		if (!own.count(alias) && !keys.count(alias)) {
			return std::nullopt;
		}
	}
	for (auto &aggregate : out.aggregates) {
		// The end it takes along is read as any variable of its rows is (count(b.tag)); a node at a step is
		// not: the query's rows are then the walks at that step.
		for (auto &alias : walks) {
			if (!WholeWalkReads(*aggregate.call, alias)) {
				return std::nullopt;
			}
		}
		// What it names (its keys too, none of them a walk or an end it takes along).
		const std::set<std::string> &read = bound.at(aggregate.call)->names;
		// Its own rows: those of the walks it reads, each with its end.
		for (auto &rows : walk_rows) {
			if (std::any_of(rows.begin(), rows.end(), [&](const std::string &alias) { return read.count(alias) > 0; })) {
				aggregate.own.insert(rows.begin(), rows.end());
			}
		}
		if (aggregate.own.empty()) {
			return std::nullopt;  // an aggregate over the keys' rows alone stays grouped with the others
		}
	}
	return out;
}

namespace {

// The window calls of `node` outside its embedded queries; false when it reads the grouped rows otherwise than
// through them (a grouping test).
bool WindowsOf(const AstNode &node, std::set<const AstNode *> &out) {
	if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION)) {
		return true;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && IsWindowName(node.name)) {
		out.insert(&node);
		return true;
	}
	if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || AggregateNames().count(node.name) ||
	                                         node.name == "grouping" || node.name == "grouping_id")) {
		return false;
	}
	return std::all_of(node.children.begin(), node.children.end(), [&](const AstNodePtr &c) { return WindowsOf(*c, out); });
}

} // namespace

// "each pair of colleagues, with how many colleagues the first has": m.where(u.works_with(b)).select(u.id, b.id,
// count(b).per(u)). The query's grouping is its aggregates' per() keys, and an item beside them reads a value
// that the groups of those keys do not hold (b.id: u has many colleagues). Grouped by the keys alone the item
// would have no value. The items beside the aggregates are the query's groups, as they are beside a total, and
// each aggregate per other keys than those groups ranges over the query's rows sharing its own keys (a sub-query
// correlated on them, per AggregateRows::other_keys). The trees returned are those that join the grouping: the
// items reading a value the keys do not hold, after the keys themselves where the query states no grouping (a
// rule's body, whose items group it). A value of a variable that the keys reach by key joins (c.name
// beside per(o.customer) where o.customer == c) is held, as the compiler's grouping holds it.
std::vector<const AstNode *> DecideRowGroups(const AstNode &query, TreePlan &tree) {
	std::vector<const AstNode *> out;
	const AstNode *projections = query.FindChild(NodeCode::PROJECTIONS);
	const AstNode *grouping = query.FindChild(NodeCode::GROUPING);
	const AstNode *sources = query.FindChild(NodeCode::SOURCES);
	if (!projections || !sources || !grouping || !grouping->name.empty()) {
		return out;
	}
	std::vector<const AstNode *> keys;
	std::vector<const AstNode *> plain;
	auto take = [&](const AstNode &node) {
		std::vector<const AstNode *> calls;
		if (!CollectAggregates(node, calls)) {
			return false;
		}
		for (auto *call : calls) {
			const AstNode *per = PerOf(*call);
			if (std::any_of(call->children.begin(), call->children.end(),
			                [](const AstNodePtr &child) { return ScalarMarker(*child); })) {
				continue;  // a total over all the query's rows (isolate_scalar_aggregates), whatever its groups
			}
			if (!per) {
				// Over the query's groups, whatever they prove to be (max(c.tag) beside per(c.tag)): its
				// keys are those groups', which the items beside it join.
				continue;
			}
			for (auto &key : per->children) {
				keys.push_back(key.get());
			}
		}
		return true;
	};
	for (auto *item : ProjectedItems(query)) {
		const AstNode *value = Unnamed(*item);
		if (HoldsQueryBesideFixedSets(*value)) {
			return out;
		}
		if (HoldsAggregateCall(*value)) {
			if (!take(*value)) {
				return out;
			}
		} else if (ReadsGroupedRows(*value)) {
			// A window is taken over the groups, whatever they are, and is no key of them; the values the item
			// reads beside its windows are values of the rows (rank(desc(c.cname)) + p.age).
			std::set<const AstNode *> windows;
			if (!WindowsOf(*value, windows)) {
				return out;  // a grouping test
			}
			CollectRowValues(*value, windows, plain);
		} else if (!value->Is(NodeCode::CONSTANT)) {
			plain.push_back(value);
		}
	}
	for (auto *conjunct : FilterConjuncts(query)) {
		if (HoldsAggregateCall(*conjunct) ? !take(*conjunct) : ReadsGroupedRows(*conjunct)) {
			return out;
		}
	}
	std::vector<const AstNode *> grouped;
	for (auto &key : grouping->children) {
		if (!key->Is(NodeCode::CONSTANT)) {
			grouped.push_back(key.get());
		}
	}
	// A rule's body leaves its grouping to the aggregates' keys (its items beside them group it otherwise).
	bool ungrouped = grouped.empty();
	if (plain.empty() || keys.empty() || (!ungrouped && !SameTrees(grouped, keys))) {
		return out;
	}
	// Items reading only variables that keys stand for as a whole (c.name beside per(c)) are held: the plan
	// need not be bound for them.
	std::set<std::string> whole;
	for (auto *key : keys) {
		if (key->Is(NodeCode::VARIABLE) && key->children.empty()) {
			whole.insert(key->name);
		}
	}
	bool held_whole = std::all_of(plain.begin(), plain.end(), [&](const AstNode *item) {
		std::vector<const AstNode *> values;
		CollectRowValues(*item, {}, values);
		return std::all_of(values.begin(), values.end(), [&](const AstNode *value) {
			return value->Is(NodeCode::VARIABLE) ? whole.count(value->name) > 0
			                                     : value->children.empty() && whole.count(value->value) > 0;
		});
	});
	if (held_whole) {
		return out;
	}
	const BoundPlan &plan = tree.Bound();
	int scope = ScopeIdOfQuery(plan, query);
	if (scope < 0) {
		return out;
	}
	HeldValues held(&plan, scope);
	std::set<std::string> key_aliases;
	for (auto *key : keys) {
		held.HoldKey(*key);
		CollectAliases(*key, key_aliases);
	}
	// What the keys reach by key joins has one value per key: from a variable a key holds as a whole, or from
	// the key column a join reads (per(o.customer), o.customer == c).
	std::set<std::string> reached;
	for (auto &alias : key_aliases) {
		if (held.Holds(*NewNode(NodeCode::VARIABLE, alias))) {
			reached.insert(alias);
		}
	}
	for (auto *key : keys) {
		for (auto &join : plan.joins) {
			if (key->Is(NodeCode::COLUMN) && key->children.empty() && !OwnedByBridge(*key) && join.scope == scope &&
			    join.kind != JoinKind::TEST && join.keys == JoinKeys::FK && join.child == key->value &&
			    join.member == key->name) {
				reached.insert(join.parent);
			}
		}
	}
	// Two joins of one key column (o.customer == c beside the traversal o.customer.name) reach one entity. A
	// call tested where it joins nothing (c.head(h) in an aggregate's own filters) reaches nothing.
	for (bool grew = true; grew;) {
		grew = false;
		for (auto &join : plan.joins) {
			if (join.scope != scope || join.keys != JoinKeys::FK || join.kind == JoinKind::TEST) {
				continue;
			}
			bool same_key = std::any_of(plan.joins.begin(), plan.joins.end(), [&](const Join &other) {
				return other.scope == scope && other.keys == JoinKeys::FK && other.kind != JoinKind::TEST &&
				       other.child == join.child &&
				       other.member == join.member && reached.count(other.parent);
			});
			if ((reached.count(join.child) || same_key) && reached.insert(join.parent).second) {
				grew = true;
			}
		}
	}
	// A value variable the query's own call binds (likes(y, v), a weighted call's value, an indexed member's) is
	// a column of that call's join: one of the values its rows hold, not one per group of the keys. One a
	// top-level equality binds (v == y.v) is the value it is equated with.
	std::set<std::string> joined_values;
	std::map<std::string, const AstNode *> equated_values;
	for (auto *conjunct : FilterConjuncts(query)) {
		for (auto *variable : conjunct->Is(NodeCode::WEIGHTED_CALL) ? WeightedVariables(*conjunct)
		                                                            : MemberEqualityVariables(*conjunct)) {
			joined_values.insert(variable->name);
		}
		if (conjunct->Is(NodeCode::BINARY) && (conjunct->name == "=" || conjunct->name == "==") &&
		    conjunct->ChildCount() == 2 && conjunct->value.empty()) {
			for (int side = 0; side < 2; side++) {
				const AstNode &bound = conjunct->Child(side);
				if (bound.Is(NodeCode::VARIABLE) && bound.value == "Primitive" && bound.children.empty()) {
					equated_values.emplace(bound.name, &conjunct->Child(1 - side));
				}
			}
		}
	}
	// A member of many values a variable of the keys reaches (y.v of likes) is one of them on each row.
	auto many_values = [&](const AstNode &value) {
		return value.Is(NodeCode::COLUMN) && std::any_of(plan.mentions.begin(), plan.mentions.end(), [&](const Mention &m) {
			       return m.node == &value && m.kind == MentionKind::MEMBER && m.reach == MemberReach::MANY;
		       });
	};
	std::function<bool(const AstNode &, int)> reads_rows = [&](const AstNode &item, int depth) {
		std::vector<const AstNode *> values;
		CollectRowValues(item, {}, values);
		return std::any_of(values.begin(), values.end(), [&](const AstNode *value) {
			const std::string &alias = value->Is(NodeCode::VARIABLE) ? value->name : value->value;
			if (key_aliases.count(alias)) {
				return !held.Holds(*value);
			}
			if (value->Is(NodeCode::VARIABLE) && value->value == "Primitive") {
				auto equated = equated_values.find(alias);
				return joined_values.count(alias) > 0 ||
				       (equated != equated_values.end() &&
				        (many_values(*equated->second) || (depth < 8 && reads_rows(*equated->second, depth + 1))));
			}
			return !reached.count(alias) && plan.Find(scope, alias) != nullptr;
		});
	};
	for (auto *item : plain) {
		bool of_rows = reads_rows(*item, 0);
		if (of_rows) {
			out.push_back(item);
		}
	}
	if (ungrouped && !out.empty()) {
		std::vector<const AstNode *> distinct;
		for (auto *key : keys) {
			if (std::none_of(distinct.begin(), distinct.end(), [&](const AstNode *k) { return SameTree(*k, *key); })) {
				distinct.push_back(key);
			}
		}
		out.insert(out.begin(), distinct.begin(), distinct.end());
	}
	return out;
}

} // namespace plan
} // namespace sovra
