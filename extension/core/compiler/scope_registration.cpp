// The order a query's variables are registered in, planned before any is: its enclosing variables read anew, its
// sources, what the bindings register, then each part's first mentions as the part is reached and what its
// writing registers as it goes (PlanRegistrationOrder), and the print of what it decides.
#include "scope_registration.hpp"

#include "apart_aggregates.hpp"
#include "bound_primitives.hpp"
#include "bound_scopes.hpp"
#include "plan_passes.hpp"
#include "tree_refusal.hpp"

#include <algorithm>

namespace sovra {
namespace compile {

// The rank is the alias's index in decided.registration, found by a linear search: with the order
// u, p, q, asking for q gives 2. An order not yet planned and an alias missing from it both fail
// as internal errors, so a caller never gets a made-up rank.
size_t PlannedRank(const plan::ScopeDecision &decided, const std::string &alias) {
	if (!decided.registration_planned) {
		FailText("internal error: \"" + alias + "\" is ranked by a compile that planned no registration order");
	}
	const std::vector<std::string> &planned = decided.registration;
	auto found = std::find(planned.begin(), planned.end(), alias);
	if (found == planned.end()) {
		FailText("internal error: \"" + alias + "\" has no planned rank");
	}
	return static_cast<size_t>(found - planned.begin());
}

// One weighted call can bind several values, and each such binding holds the same conjunct. The
// search in out keeps the call once, at the place of its first binding, so callers that walk the
// result handle it a single time.
std::vector<const AstNode *> BindingCallsOf(const plan::ScopeDecision &decided) {
	std::vector<const AstNode *> out;
	for (auto &binding : decided.bindings) {
		if (binding.kind == plan::PrimitiveBindingKind::WEIGHTED_CALL && binding.conjunct &&
		    std::find(out.begin(), out.end(), binding.conjunct) == out.end()) {
			out.push_back(binding.conjunct);
		}
	}
	return out;
}

void MentionsIn(const RegistrationScope &registration, const plan::ScopeDecision &decided, const AstNode &written,
                bool variables, const std::function<bool(const std::string &)> &known, std::vector<const AstNode *> &out,
                const std::function<bool(const AstNode &)> *into, bool as_written) {
	// The writers' walk (WalkMentions), with the queries around these rows as those that hold what they enclose.
	ScopeContext around = registration.scope;
	// Set on a local copy, so the caller's registration.scope keeps its own enclosing lookup.
	around.enclosing = registration.held_around;
	OwnRowsOf own_rows;
	own_rows.aggregate = registration.own_rows_of;
	// The parts are worked out only when an aggregate has rows of its own. Otherwise own_rows
	// keeps a null aggregate.
	if (own_rows.aggregate) {
		own_rows.parts = OwnRowsParts(*own_rows.aggregate, decided);
	}
	WalkMentions(around, decided, own_rows, written, variables, known, out, into, as_written);
}

// Appends to out only names it lacks, so an alias keeps the position of its first mention. It runs
// after the part's own first mentions were added and its registered_before count was taken, so
// what is found here is ranked after that count.
void PlanWrittenMentions(const RegistrationScope &registration, const plan::ScopeDecision &decided,
                         const AstNode &part, const PlannedVars &vars, std::vector<std::string> &out) {
	// The first mentions inside the aggregates `part` writes into the query's rows, then what each negation or
	// arm it writes has beside its test (PlanBesideMentions), in the order they are written: the tree's, but an
	// aggregate's filters before its argument.
	auto known = [&out](const std::string &alias) { return std::find(out.begin(), out.end(), alias) != out.end(); };
	// A column is registered under the alias that owns it (value), any other node under its own
	// name.
	auto add_mentions = [&out](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			std::string alias = node->Is(NodeCode::COLUMN) ? node->value : node->name;
			if (std::find(out.begin(), out.end(), alias) == out.end()) {
				out.push_back(alias);
			}
		}
	};
	// (over rows of its own or not: own_member_rows registers what it mentions first as it is written)
	std::function<bool(const AstNode &)> into = [&](const AstNode &aggregate) {
		// An aggregate is entered when it is the one whose own rows are being compiled, or when no
		// call among its filters binds a value for it. An aggregate with such calls is left out
		// here, and the scopes walk below stops at it too.
		return &aggregate == registration.own_rows_of || PlannedOwnValueCalls(registration.scope, registration.own_rows_of, decided, aggregate, vars).empty();
	};
	std::vector<const AstNode *> inside;
	MentionsIn(registration, decided, part, true, known, inside, &into, true);
	add_mentions(inside);
	auto local_scope_at = [&decided](const AstNode &node) {
		// The scope being compiled is excluded. Otherwise a negation or arm planning its own body
		// would be taken for a nested one, and only its parts beside the test would be visited.
		return decided.scopes && &node != decided.own_scope && decided.scopes->locals.count(&node) > 0;
	};
	// Looks for nested negations and arms whose parts beside the test are written into these rows.
	// It stops at embedded queries, set operations, existence tests and aggregates that into
	// rejects, so nothing below those is registered from here.
	std::function<void(const AstNode &)> scopes = [&](const AstNode &node) {
		if (node.Is(NodeCode::QUERY) || node.Is(NodeCode::SET_OPERATION) ||
		    (decided.scopes && decided.scopes->exists.count(&node)) || (plan::IsAggregateCall(node) && !into(node))) {
			return;
		}
		if (local_scope_at(node)) {
			// Without a local_writes map the iterator is only value-initialised. The next
			// condition tests the pointer first, so that iterator is never compared or
			// dereferenced.
			auto write = registration.local_writes ? registration.local_writes->find(&node)
			                                       : std::map<const AstNode *, plan::LocalWrite>::const_iterator();
			if (registration.local_writes && write != registration.local_writes->end()) {
				// Each part's mentions are added before the next part is read, and known looks at
				// the growing out. A name shared by two parts therefore takes its place from the
				// earlier one. Scopes nested in a part follow that part's own mentions.
				for (auto *beside : write->second.beside) {
					std::vector<const AstNode *> first;
					MentionsIn(registration, decided, *beside, true, known, first);
					add_mentions(first);
					scopes(*beside);
				}
			}
			// The children of a negation or arm are not walked, whether or not a write was found
			// for it. Only its parts beside the test can add names here.
			return;
		}
		if (plan::IsAggregateCall(node)) {
			// Parts are taken in written order rather than child order, since an aggregate's
			// filters are written before its argument and ranks must follow the writing.
			for (auto *inner : plan::AggregatePartsAsWritten(node)) {
				scopes(*inner);
			}
			return;
		}
		for (auto &child : node.children) {
			scopes(*child);
		}
	};
	scopes(part);
}

// Adds the names in a fixed sequence: named variables, graph call arguments, the remaining value
// variables of the conjuncts, binding mentions, then the other bindings. A name met twice keeps
// its earlier place. Without filters nothing is added, not even the named variables. Both the
// query order and the existence order call this, so a change of sequence shifts ranks in both.
void PlanBindingRegistrations(const plan::ScopeDecision &decided, const AstNode *filters, std::vector<std::string> &out) {
	auto add = [&out](const std::string &alias) {
		if (std::find(out.begin(), out.end(), alias) == out.end()) {
			out.push_back(alias);
		}
	};
	if (!filters) {
		return;
	}
	std::vector<const AstNode *> conjuncts;
	for (auto &child : filters->children) {
		CollectConjuncts(*child, conjuncts);
	}
	for (auto *node : decided.named_variables) {
		add(node->name);
	}
	// The graph calls first, each binding its value arguments in the order of its columns.
	const std::vector<plan::PrimitiveBinding> &bindings = decided.bindings;
	// The outer loop runs over the conjuncts, so graph calls register in the order of the filters,
	// whatever order decided.bindings holds them in.
	for (auto *conjunct : conjuncts) {
		if (!IsGraphCall(*conjunct)) {
			continue;
		}
		std::vector<const plan::PrimitiveBinding *> arguments;
		for (auto &binding : bindings) {
			if (binding.kind == plan::PrimitiveBindingKind::GRAPH_CALL && binding.conjunct == conjunct) {
				arguments.push_back(&binding);
			}
		}
		// Bindings may be stored in another order than the call's columns: arguments recorded as
		// 2, 0, 1 are added as 0, 1, 2. The sort is stable, so two bindings of one argument keep
		// their recorded order.
		std::stable_sort(arguments.begin(), arguments.end(), [](const plan::PrimitiveBinding *a,
		                                                        const plan::PrimitiveBinding *b) {
			return a->argument < b->argument;
		});
		for (auto *argument : arguments) {
			add(argument->alias);
		}
	}
	for (auto *variable : plan::PrimitiveVariablesOf(conjuncts)) {
		add(variable->name);
	}
	for (auto *node : decided.binding_mentions) {
		add(node->Is(NodeCode::COLUMN) ? node->value : node->name);
	}
	// Graph call bindings were added above by alias and are skipped. The others are named through
	// their variable node, which is read without a null test, so each of them must carry one.
	for (auto &binding : bindings) {
		if (binding.kind != plan::PrimitiveBindingKind::GRAPH_CALL) {
			add(binding.variable->name);
		}
	}
}

// Fills scalar_rows and scalar_row_bridges and extends the order in out. Both containers are
// cleared first, so planning again does not pile up entries. It must run after the late parts'
// first mentions are in out, because those names count as known and are not listed again as
// mentions of an aggregate's rows.
void PlanScalarRows(const RegistrationScope &registration, const PlannedVars &vars, std::vector<std::string> &out,
                    plan::ScopeDecision &decided) {
	// In the late phase's order, each part's aggregates in the order of its tree; an aggregate's filters are
	// written before its argument and its separator. What the rows registered by then hold is known.
	decided.scalar_rows.clear();
	decided.scalar_row_bridges.clear();
	auto known = [&out](const std::string &alias) { return std::find(out.begin(), out.end(), alias) != out.end(); };
	std::function<void(const AstNode &)> walk = [&](const AstNode &node) {
		if (decided.written_apart.count(&node)) {
			return;
		}
		// Any other node is only passed through to its children. Once an aggregate that writes
		// scalar rows is reached the walk goes no deeper, so an aggregate nested inside it gets no
		// entry of its own.
		if (!plan::IsAggregateCall(node) || !registration.writes_scalar_rows(node)) {
			for (auto &child : node.children) {
				walk(*child);
			}
			return;
		}
		// Two passes over the children put the filter conditions first, wherever the FILTERS child
		// stands. The second pass leaves out the grouping and the sovra_scalar_agg marker
		// constant, which are not parts to write.
		std::vector<const AstNode *> parts, first;
		for (auto &child : node.children) {
			if (child->Is(NodeCode::FILTERS)) {
				for (auto &cond : child->children) {
					parts.push_back(cond.get());
				}
			}
		}
		for (auto &child : node.children) {
			if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING) &&
			    !(child->Is(NodeCode::CONSTANT) && child->name == "sovra_scalar_agg")) {
				parts.push_back(child.get());
			}
		}
		// Indexing the map creates the entry even when no bridge column is found, so each
		// aggregate handled here has a list, possibly empty.
		std::vector<plan::Bridge> &bridges = decided.scalar_row_bridges[&node];
		// Searches the whole subtree of a part and keeps each bridge once, compared by value, so
		// two columns read from the same bridge give one entry.
		std::function<void(const AstNode &)> bridge_columns = [&](const AstNode &at) {
			std::optional<plan::Bridge> bridge = plan::OwnedByBridge(at) ? plan::BridgeOfColumn(at) : std::nullopt;
			if (bridge && std::find(bridges.begin(), bridges.end(), *bridge) == bridges.end()) {
				bridges.push_back(*bridge);
			}
			for (auto &child : at.children) {
				bridge_columns(*child);
			}
		};
		for (auto *part : parts) {
			// The names go into out only after the last part was read, so known answers for the
			// rows as they stood before this aggregate, not for what its earlier parts mention.
			MentionsIn(registration, decided, *part, true, known, first);
			bridge_columns(*part);
		}
		for (auto *mention : first) {
			out.push_back(mention->Is(NodeCode::COLUMN) ? mention->value : mention->name);
		}
		// The move comes last because the loop above still reads first to register its names.
		decided.scalar_rows.emplace_back(&node, std::move(first));
	};
	// For each late part the scalar rows are planned before its other written mentions, so a name
	// met by both is ranked where the scalar rows mention it.
	for (auto &late : decided.late_mentions) {
		walk(*late.first);
		PlanWrittenMentions(registration, decided, *late.first, vars, out);
	}
}

// Builds the order as a list without repeats, then uses it for the condition joins, pair bridges
// and member places. registered_before holds how many names stand before a part is written, its
// own first mentions included. With own row u, sources p and q, no bindings, and a first condition
// that newly mentions x, out is u, p, q, x and the condition's count is 4. The steps follow
// CompileSelect, so moving one here without the other makes ranks disagree with the writing.
void PlanRegistrationOrder(const RegistrationScope &registration, const AstNode &root, const PlannedVars &vars,
                           plan::ScopeDecision &decided, PlannedWrittenJoins &written_joins) {
	// In CompileSelect's order: the enclosing variables read anew, the sources, what BindPrimitives registers,
	// then each part's first mentions as the part is reached, and what its writing registers.
	const ScopeContext &scope = registration.scope;
	std::vector<std::string> &out = decided.registration;
	out.clear();
	decided.registered_before.clear();
	auto add = [&out](const std::string &alias) {
		if (std::find(out.begin(), out.end(), alias) == out.end()) {
			out.push_back(alias);
		}
	};
	auto add_mentions = [&add](const std::vector<const AstNode *> &mentions) {
		for (auto *node : mentions) {
			add(node->Is(NodeCode::COLUMN) ? node->value : node->name);
		}
	};
	// A null part is accepted and adds nothing, which lets the caller pass the result of a
	// FindChild that found none. The count is taken between the part's first mentions and what its
	// writing registers, so the latter is not included.
	auto add_part = [&](const AstNode *part) {
		auto found = part ? decided.part_mentions.find(part) : decided.part_mentions.end();
		if (found != decided.part_mentions.end()) {
			add_mentions(found->second);
		}
		if (part) {
			decided.registered_before[part] = out.size();
			PlanWrittenMentions(registration, decided, *part, vars, out);
		}
	};
	for (auto &alias : decided.own_rows) {
		add(alias);
	}
	if (const AstNode *sources = root.FindChild(NodeCode::SOURCES)) {
		for (auto *source : plan::JoinOrder(*sources)) {
			// A deferred source takes no place here. It enters the order only if a later step adds
			// its name.
			if (!scope.Deferred(source->name)) {
				add(source->name);
			}
		}
	}
	PlanBindingRegistrations(decided, root.FindChild(NodeCode::FILTERS), out);
	// The count is taken after all binding registrations, so every binding value sees the same
	// number, including the names that the bindings themselves add.
	for (auto *value : BindingValues(decided)) {
		decided.registered_before[value] = out.size();
	}
	add_mentions(decided.grouping_mentions);
	if (const AstNode *grouping = root.FindChild(NodeCode::GROUPING)) {
		decided.registered_before[grouping] = out.size();
	}
	// Conjuncts found to hold always are left out of both lists below, so they register nothing
	// and get no join.
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(plan::FilterConjuncts(root), scope.options);
	std::vector<const AstNode *> conditions, late_conditions;
	for (auto *conjunct : plan::FilterConjuncts(root)) {
		// A conjunct that is consumed, always holding or held elsewhere is dropped. Of the rest,
		// one held by the scalar isolation goes to late_conditions without being registered here,
		// and the others are registered at once in filter order.
		if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		    !decided.held_filters.count(conjunct) && !decided.scalar_isolation.Holds(conjunct)) {
			add_part(conjunct);
			conditions.push_back(conjunct);
		} else if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct) &&
		           !decided.held_filters.count(conjunct)) {
			late_conditions.push_back(conjunct);  // written once the query's rows are known
		}
	}
	// Projected variables are added before any projected item is planned, so they rank ahead of
	// names that only the items mention.
	for (auto *node : decided.projected_variables) {
		add(node->name);
	}
	for (auto *item : plan::ProjectedItems(root)) {
		if (!decided.scalar_isolation.Holds(item)) {
			add_part(item);
		}
	}
	if (!decided.scalar_isolation.sort_keys) {
		add_part(root.FindChild(NodeCode::OPTIONS));
	}
	// Two loops are needed, since each late part must see the mentions of all of them. With 5
	// names so far and two late parts adding one each, both get 7. A single loop would give 6 and
	// 7.
	for (auto &late : decided.late_mentions) {
		add_mentions(late.second);
	}
	for (auto &late : decided.late_mentions) {
		decided.registered_before[late.first] = out.size();  // all registered when the late phase begins
	}
	// Runs after the counts above, so names that the scalar rows add are not part of any late
	// part's count.
	PlanScalarRows(registration, vars, out, decided);
	// From here PlannedRank answers instead of failing. The steps above have added all the names,
	// and the planning below works on the finished order.
	decided.registration_planned = true;
	// Late conditions go last, matching when they are written, and the joins and bridges below
	// take the conditions in this order.
	conditions.insert(conditions.end(), late_conditions.begin(), late_conditions.end());
	PlanConditionJoins(registration, conditions, vars, nullptr, decided, written_joins);
	// The bridges of the calls, in the order they are written: those the bindings write first.
	std::vector<const AstNode *> written = BindingCallsOf(decided);
	written.insert(written.end(), conditions.begin(), conditions.end());
	DecidePairBridges(scope.catalog, written, PlannedCallEnds(vars), decided);
	DecideMemberPlaces(decided);
}

// The counterpart of PlanRegistrationOrder for an existence test. Here the counted value is
// planned before the bindings, the sources come from the caller in their final order with no check
// for deferred ones, and there is no late phase. The registration and counts already in decided
// are replaced.
void PlanExistenceOrder(const RegistrationScope &registration, const AstNode &count,
                        const std::vector<const AstNode *> &sources, const PlannedVars &vars,
                        plan::ScopeDecision &decided, PlannedWrittenJoins &written_joins) {
	// In CompileExists' order: its sources, what the counted value mentions first, what BindPrimitives
	// registers, then what each filter mentions first; each with what its writing registers.
	std::vector<std::string> &out = decided.registration;
	out.clear();
	decided.registered_before.clear();
	auto add_part = [&](const AstNode &part) {
		auto found = decided.part_mentions.find(&part);
		if (found != decided.part_mentions.end()) {
			for (auto *node : found->second) {
				std::string alias = node->Is(NodeCode::COLUMN) ? node->value : node->name;
				if (std::find(out.begin(), out.end(), alias) == out.end()) {
					out.push_back(alias);
				}
			}
		}
		decided.registered_before[&part] = out.size();
		PlanWrittenMentions(registration, decided, part, vars, out);
	};
	for (auto *source : sources) {
		if (std::find(out.begin(), out.end(), source->name) == out.end()) {
			out.push_back(source->name);
		}
	}
	for (auto &child : count.children) {
		// Filters are skipped because they are split into conjuncts and planned after the
		// bindings. The grouping adds nothing to this order.
		if (!child->Is(NodeCode::FILTERS) && !child->Is(NodeCode::GROUPING)) {
			add_part(*child);
		}
	}
	const AstNode *filters = count.FindChild(NodeCode::FILTERS);
	PlanBindingRegistrations(decided, filters, out);
	for (auto *value : BindingValues(decided)) {
		decided.registered_before[value] = out.size();
	}
	std::vector<const AstNode *> conjuncts;
	if (filters) {
		for (auto &condition : filters->children) {
			CollectConjuncts(*condition, conjuncts);
		}
	}
	std::set<const AstNode *> always_holding = plan::DecideAlwaysHolding(conjuncts, registration.scope.options);
	std::vector<const AstNode *> conditions;
	for (auto *conjunct : conjuncts) {
		// Only consumed and always holding conjuncts are dropped. Held filters and the scalar
		// isolation are not consulted, unlike in the query's order.
		if (!decided.consumed.count(conjunct) && !always_holding.count(conjunct)) {
			add_part(*conjunct);
			conditions.push_back(conjunct);
		}
	}
	decided.registration_planned = true;
	PlanConditionJoins(registration, conditions, vars, &count, decided, written_joins);
	std::vector<const AstNode *> written = BindingCallsOf(decided);
	written.insert(written.end(), conditions.begin(), conditions.end());
	DecidePairBridges(registration.scope.catalog, written, PlannedCallEnds(vars), decided);
	DecideMemberPlaces(decided);
}

// Builds the scope from the frame with lookups over the decision. The lookups capture decided by
// reference and optional_apart by pointer, and the result keeps the address of root and the
// local_writes pointer, so all of these must outlive the returned object. Either pointer may be
// null.
RegistrationScope OutermostRegistration(const ScopeContext &frame, const AstNode &root,
                                        const plan::ScopeDecision &decided,
                                        const std::map<const AstNode *, std::set<std::string>> *optional_apart,
                                        const std::map<const AstNode *, plan::LocalWrite> *local_writes,
                                        const std::function<bool(const AstNode &)> &writes_scalar_rows) {
	ScopeContext scope {frame.plan, frame.catalog, frame.options, frame.cte_names, frame.key_joins,
	                    frame.scalar_aggregates, decided.written_apart, {}, {}, {}, {}, {}};
	scope.apart = [optional_apart](const std::string &alias) {
		// A null pointer gives an empty map and so the answer false. The range-for keeps the
		// temporary alive for the whole loop.
		for (auto &taken : optional_apart ? *optional_apart : std::map<const AstNode *, std::set<std::string>>()) {
			if (taken.second.count(alias)) {
				return true;  // left out of the query's rows
			}
		}
		return false;
	};
	// True for every alias that apart accepts, and also for those the scopes defer when no own
	// scope is being compiled. Inside an own scope only the aliases taken apart count.
	scope.deferred = [&decided, optional_apart](const std::string &alias) {
		if (decided.scopes && !decided.own_scope && decided.scopes->deferred.count(alias)) {
			return true;
		}
		for (auto &taken : optional_apart ? *optional_apart : std::map<const AstNode *, std::set<std::string>>()) {
			if (taken.second.count(alias)) {
				return true;
			}
		}
		return false;
	};
	return RegistrationScope {scope, Body::QUERY, &root, nullptr, local_writes, {}, writes_scalar_rows};
}

// Prints the order first, then the decisions tied to a node in the order of the tree, then the
// written joins, member places and nested members in the order of their containers. An order u, p,
// q prints as "order u p q". The line says so when no order was planned, which tells that case
// from an empty order.
std::string PrintRegistration(const AstNode &root, const plan::ScopeDecision &decided) {
	std::string out = "order";
	for (auto &alias : decided.registration) {
		out += " " + alias;
	}
	out += decided.registration_planned ? "\n" : " (not planned)\n";
	auto member = [](const plan::MemberJoin &join) {
		return join.alias + "." + join.member + (join.indexed ? " " + DumpTree(*join.indexed) : "");
	};
	auto names = [](const std::vector<const AstNode *> &nodes) {
		std::string line;
		for (auto *node : nodes) {
			line += " " + (node->Is(NodeCode::COLUMN) ? "table " + node->value : node->name);
		}
		return line;
	};
	out += plan::PrintInTreeOrder(root, [&](const AstNode &node) {
		std::string line;
		auto before = decided.registered_before.find(&node);
		if (before != decided.registered_before.end()) {
			line += "before " + std::to_string(before->second) + " " + DumpTree(node) + "\n";
		}
		auto condition = decided.condition_joins.find(&node);
		// An empty entry means the condition was decided to stay out of the joins, and it prints
		// as "where". A condition with no entry prints no line.
		if (condition != decided.condition_joins.end()) {
			line += (condition->second ? "join " + *condition->second + " holds " : std::string("where ")) +
			        DumpTree(node) + "\n";
		}
		auto own = decided.own_join_conditions.find(&node);
		if (own != decided.own_join_conditions.end()) {
			line += "own join " + member(own->second) + " holds " + DumpTree(node) + "\n";
		}
		auto bridge = decided.pair_bridges.find(&node);
		if (bridge != decided.pair_bridges.end()) {
			// The FILTERS case leaves the switch and meets the final return, so every path returns
			// a string. An end of kind PAIRS must have its pairs node set, as it is dereferenced
			// here.
			auto end = [](const PairBridge::End &how) {
				switch (how.key) {
				case PairBridge::Key::JOINS:
					return std::string("joins");
				case PairBridge::Key::PAIRS:
					return std::string(how.pairs_source ? "source" : "target") + " of " + DumpTree(*how.pairs);
				case PairBridge::Key::FILTERS:
					break;
				}
				return std::string("filters");
			};
			line += "bridge " + DumpTree(node) + " before " + bridge->second.before + ": " +
			        end(bridge->second.source) + ", " + end(bridge->second.target) + "\n";
		}
		// scalar_rows is a sequence in written order, so it is searched for each node. The lines
		// come out in tree order, which can differ from the order the rows are planned in.
		for (auto &rows : decided.scalar_rows) {
			if (rows.first == &node) {
				line += "scalar rows " + DumpTree(node) + " mention" + names(rows.second) + "\n";
			}
		}
		auto bridges = decided.scalar_row_bridges.find(&node);
		if (bridges != decided.scalar_row_bridges.end()) {
			for (auto &read : bridges->second) {
				line += "scalar rows " + DumpTree(node) + " read the bridge " + read.source + "." + read.member + " " + read.target + "\n";
			}
		}
		return line;
	});
	for (auto &written : decided.written_joins) {
		out += plan::PrintWrittenJoin(written.first, written.second) + "\n";
	}
	for (auto &place : decided.member_places) {
		out += "member " + member(place.first) + " joined before " + place.second + "\n";
	}
	for (auto &join : decided.nested_members) {
		out += "member " + member(join) + " joined inside " + join.alias + "\n";
	}
	return out;
}

} // namespace compile
} // namespace sovra
