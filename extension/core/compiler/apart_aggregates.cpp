// apart_aggregates (see apart_aggregates.hpp): decided once per query compile, then read alike by the steps of
// the path walks (the keys whose readings are the aggregate's), the landing of the member joins (the keys are
// written again at the aggregate, its own parts by the compile of its rows) and the writing (WriteAggregate,
// OwnValueAggregate).
#include "apart_aggregates.hpp"

#include "compile_context.hpp"
#include "compile_vars.hpp"

#include <algorithm>
#include <functional>

namespace sovra {
namespace plan {

namespace {

// The argument an aggregate is written over, as WriteAggregate takes it: its first child besides its filters,
// its per() keys, its scalar mark and its separator, inside distinct(...).
const AstNode *WrittenArgument(const AstNode &aggregate) {
	const AstNode *arg = nullptr;
	for (auto &child : aggregate.children) {
		if (!arg && !child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
		    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg") &&
		    !(child->Is(NodeCode::FUNCTION_CALL) && child->name == "string_join_sep")) {
			arg = child.get();
		}
	}
	if (arg && arg->Is(NodeCode::FUNCTION_CALL) && arg->name == "distinct" && arg->ChildCount() == 1) {
		arg = &arg->Child(0);
	}
	return arg;
}

const char *RoadName(ApartAggregate::Road road) {
	using Road = ApartAggregate::Road;
	switch (road) {
	case Road::OWN_VALUES:
		return "its own values";
	case Road::MEMBER_ROWS:
		return "members of its own";
	case Road::OTHER_KEYS:
		return "other keys";
	}
	return "";
}

void KeysOf(const AstNode *keys, std::vector<const AstNode *> &out) {
	for (size_t i = 0; keys && i < keys->ChildCount(); i++) {
		out.push_back(&keys->Child(i));
	}
}

// The decision on one aggregate, the pass on.
std::optional<ApartAggregate> Decide(const AstNode &aggregate, const ApartQuery &query) {
	const AstNode *own_rows_of = query.own_rows_of;
	if (own_rows_of && (&aggregate == own_rows_of || SameTree(aggregate, *own_rows_of))) {
		// This compile writes its rows; a copy of it (count(c.friend) == count(c.friend)) is the same total over
		// the same rows, written here as it is, not rows of its own again inside them.
		return std::nullopt;
	}
	using Road = ApartAggregate::Road;
	ApartAggregate apart;
	const AstNode *per = aggregate.FindChild(NodeCode::GROUPING);
	const AstNode *grouping = query.root ? query.root->FindChild(NodeCode::GROUPING) : nullptr;
	const AstNode *group = per && !per->children.empty() ? per : grouping;
	const AggregateRows &rows = query.RowsOf(aggregate);
	bool scalar = query.scalar_aggregates && query.scalar_aggregates->count(&aggregate) > 0;
	bool rollup = query.rollup;
	if (query.own_values.count(&aggregate)) {
		// Its filters bind a value for its own rows: per its own keys when they are other than the query's, over
		// all the query's rows as a total beside other totals, else per the query's groups.
		apart.road = Road::OWN_VALUES;
		if (rows.other_keys.count(&aggregate)) {
			KeysOf(per, apart.keys);
		} else if (!query.private_totals || !query.private_totals->count(&aggregate)) {
			apart.per_group = true;
			KeysOf(group, apart.keys);
			compile::ProjectedKeys(query.root, grouping, apart.keys);
		}
		if (!apart.per_group || !(scalar || rollup)) {
			apart.path_keys = apart.keys;  // refused per group without groups of its own (OwnValueAggregate)
		}
		return apart;
	}
	const AstNode *arg = WrittenArgument(aggregate);
	bool over_query = arg && (arg->Is(NodeCode::QUERY) || arg->Is(NodeCode::SET_OPERATION));
	if (aggregate.name.empty() || over_query) {
		return std::nullopt;  // a carrier of filters, or over the rows of an embedded query
	}
	using MemberRows = AggregateRows::MemberRows;
	bool here = !query.aggregate_rows;
	auto taken = rows.member_rows.find(&aggregate);
	if (taken != rows.member_rows.end() && taken->second != MemberRows::SCALAR) {
		// Over members of its own: per its own keys, per the query's groups (those of its items holding no
		// aggregate where the query groups by no key of its own), or a total beside other totals.
		apart.road = Road::MEMBER_ROWS;
		if (taken->second == MemberRows::PER_OTHER_KEYS) {
			KeysOf(per, apart.keys);
		} else if (taken->second == MemberRows::PER_GROUP) {
			apart.per_group = true;
			if ((!per || per->children.empty()) && !query.grouped_by_keys && !query.implicit_keys.empty()) {
				apart.keys = query.implicit_keys;
			} else {
				KeysOf(group, apart.keys);
			}
		}
		// Its keys' readings of a walk are its own where they are its other keys, or the query's grouping keys
		// an item or a sort key is correlated on; the query's grouping keys and items that a condition, or an
		// item per the items' groups, is correlated on are read where the query writes them; its own per() keys,
		// which the query does not write, are read at it, the walk's steps among them.
		bool grouped_keys = grouping && std::any_of(grouping->children.begin(), grouping->children.end(),
		                                            [](const AstNodePtr &key) { return !key->Is(NodeCode::CONSTANT); });
		if (here && rows.other_keys.count(&aggregate)) {
			KeysOf(per, apart.path_keys);
		} else if (here && rows.own_members.count(&aggregate) && !scalar && query.group_values &&
		           query.group_values->count(&aggregate) && grouped_keys && !rollup) {
			KeysOf(group, apart.path_keys);
		} else if (here && per && group == per) {
			for (auto *key : apart.keys) {
				if (key->Is(NodeCode::COLUMN) && key->name == "node_id" && !key->children.empty()) {
					apart.path_keys.push_back(key);
				}
			}
		}
		return apart;
	}
	if (rows.other_keys.count(&aggregate) && here) {
		// Grouped by other keys than the query's, its filters and argument written over the query's rows too.
		apart.road = Road::OTHER_KEYS;
		KeysOf(per, apart.keys);
		apart.path_keys = apart.keys;
		return apart;
	}
	return std::nullopt;
}

} // namespace

const AggregateRows &ApartQuery::RowsOf(const AstNode &aggregate) const {
	return reading_totals.count(&aggregate) ? *rows : *filter_rows;
}

std::vector<const AstNode *> ApartCalls(const AstNode &root, const std::set<const AstNode *> *written_apart) {
	std::vector<const AstNode *> calls;
	std::function<void(const AstNode &)> visit = [&](const AstNode &node) {
		if (&node != &root && written_apart && written_apart->count(&node)) {
			return;
		}
		if (node.Is(NodeCode::FUNCTION_CALL) && (node.name.empty() || AggregateNames().count(node.name))) {
			calls.push_back(&node);
		}
		for (auto &child : node.children) {
			visit(*child);
		}
	};
	visit(root);
	return calls;
}

std::string PrintApartQuery(const ApartQuery &query, const AstNode &root) {
	std::string out;
	for (auto *call : ApartCalls(root, query.written_apart)) {
		bool group_value = query.group_values && query.group_values->count(call);
		bool own_values = query.own_values.count(call) > 0;
		bool totals = query.reading_totals.count(call) > 0;
		out += DumpTree(*call) + (group_value ? " a value of the groups" : " no value of the groups") +
		       (own_values ? ", binds values of its own" : ", binds none") + ", reads the rows decided " +
		       (totals ? "with the totals" : "before the totals") + "\n";
	}
	return out;
}

const std::optional<ApartAggregate> *ApartAggregates::Find(const AstNode &call) const {
	auto found = calls.find(&call);
	return found == calls.end() ? nullptr : &found->second;
}

std::optional<ApartAggregate> DecideApartAggregate(const AstNode &aggregate, const ApartQuery &query,
                                                   const CompileOptions &options) {
	std::optional<ApartAggregate> apart = Decide(aggregate, query);
	if (apart && !PassEnabled(options, APART_AGGREGATES)) {
		compile::Fail(aggregate, "the aggregate " + aggregate.name +
		                             "(...) takes rows of its own beside the query's, which the pass " +
		                             APART_AGGREGATES + " writes, and it is turned off; leave " + APART_AGGREGATES +
		                             " out of passes_off");
	}
	return apart;
}

ApartAggregates DecideApartAggregates(const AstNode &root, const ApartQuery &query, const CompileOptions &options) {
	ApartAggregates decided;
	for (auto *call : ApartCalls(root, query.written_apart)) {
		decided.calls[call] = DecideApartAggregate(*call, query, options);
	}
	return decided;
}

std::set<const AstNode *> WrittenApart(const AstNode &root, const LocalScopes *scopes, const AstNode *own_scope,
                                       const std::map<const AstNode *, LocalWrite> *writes) {
	std::set<const AstNode *> written;
	std::function<void(const AstNode &)> take = [&](const AstNode &at) {
		bool local = scopes && &at != own_scope && scopes->locals.count(&at);
		if (!at.Is(NodeCode::QUERY) && !at.Is(NodeCode::SET_OPERATION) && !local && !(scopes && scopes->exists.count(&at))) {
			for (auto &child : at.children) {
				take(*child);
			}
			return;
		}
		written.insert(&at);
		// The conditions beside a negation's or an arm's existence test are written where the negation is.
		auto write = local && writes ? writes->find(&at) : std::map<const AstNode *, LocalWrite>::const_iterator();
		if (local && writes && write != writes->end()) {
			for (auto *beside : write->second.beside) {
				take(*beside);
			}
		}
	};
	for (auto &child : root.children) {
		take(*child);
	}
	return written;
}

std::string PrintWrittenApart(const std::set<const AstNode *> &written, const AstNode &root) {
	return PrintInTreeOrder(root, [&](const AstNode &node) {
		return written.count(&node) ? DumpTree(node) + " written by a compile of its own\n" : std::string();
	});
}

std::string PrintInTreeOrder(const AstNode &root, const std::function<std::string(const AstNode &)> &line) {
	std::string out;
	std::function<void(const AstNode &)> print = [&](const AstNode &node) {
		out += line(node);
		for (auto &child : node.children) {
			print(*child);
		}
	};
	print(root);
	return out;
}

std::string PrintApartAggregates(const ApartAggregates &decided, const AstNode &root) {
	return PrintInTreeOrder(root, [&](const AstNode &node) {
		const std::optional<ApartAggregate> *found = decided.Find(node);
		if (!found || !*found) {
			return std::string();
		}
		const ApartAggregate &apart = **found;
		auto keys = [](const std::vector<const AstNode *> &nodes) {
			std::string text;
			for (auto *key : nodes) {
				text += " " + DumpTree(*key);
			}
			return text.empty() ? std::string(" nothing") : text;
		};
		return DumpTree(node) + " apart by " + RoadName(apart.road) + (apart.per_group ? " per group" : "") +
		       ", correlated on" + keys(apart.keys) + ", its walks read on" + keys(apart.path_keys) + "\n";
	});
}

} // namespace plan

namespace compile {

plan::ApartQuery QueryCompiler::ApartQueryOf(const std::vector<const AstNode *> &calls) {
	return compile::ApartQueryOf(Groups(), decided_, calls);
}

std::optional<ApartAggregate> QueryCompiler::ApartAggregateOf(const AstNode &aggregate) {
	// As planned for the query's compile; in the other compiles (and for an aggregate no part of the query
	// holds) as the compile stands when it reaches it.
	if (decided_.apart_aggregates) {
		if (const std::optional<ApartAggregate> *found = decided_.apart_aggregates->Find(aggregate)) {
			return *found;
		}
	}
	return plan::DecideApartAggregate(aggregate, ApartQueryOf({&aggregate}), shared_.options);
}

std::string QueryCompiler::PrintApartQueryOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.apart_query) {
		return std::string();
	}
	return plan::PrintApartQuery(*decided_.apart_query, root);
}

std::string QueryCompiler::PrintWrittenApartOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.apart_aggregates) {
		return std::string();
	}
	std::string deferred;
	for (auto &alias : DeferredVariables()) {
		deferred += " " + alias;
	}
	return plan::PrintWrittenApart(decided_.written_apart, root) + (deferred.empty() ? "" : "put off:" + deferred + "\n");
}

std::string QueryCompiler::PrintApartAggregatesOf(const AstNode &root) {
	EagerGroupsOf(root);
	if (!root.Is(NodeCode::QUERY) || !decided_.apart_aggregates) {
		return std::string();
	}
	return plan::PrintApartAggregates(*decided_.apart_aggregates, root);
}

} // namespace compile
} // namespace sovra
