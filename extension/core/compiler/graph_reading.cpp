// A graph algorithm call's reading (graph_reading.hpp):
//
//   [14,<algo>,<arg 0>,[5,,<arg 1>]…[16,<algo>,,[5,,<column>]…<graph options>[5,param_<key>,<value>]…]]
//
// checked against the algorithm's result columns, the ten graph options in their order and the
// parameters, then read against the catalog's mappings of the graph's node and edge concepts.
#include "graph_reading.hpp"

#include "bound_primitives.hpp"
#include "graph_algorithms.hpp"
#include "sql_text.hpp"
#include "tree_refusal.hpp"

namespace sovra {
namespace plan {

namespace {

using compile::Fail;

// Turns a graph call's tree and the catalog's mappings into one GraphReading, and prints that
// record as text. ReadShape comes first, because it sets the algorithm's info and fills the option
// and parameter maps that the later steps index without checking that an entry exists. ReadData
// then resolves tables, keys, edge ends and weight, ReadSettings joins the settings text, and
// ReadNodeSets picks out the aliases. A refusal in one step ends the reading, and ReadGraphCall
// keeps its text in the record.
const char *const GRAPH_OPTIONS[] = {"node_concept", "edge_concept", "src_concept", "dst_concept", "src_rel",
                                     "dst_rel",      "weight_rel",   "directed",    "weighted",    "aggregator"};

// Only these exact texts pass: an empty value or "true" is no flag.
bool IsFlag(const std::string &value) {
	return value == "0" || value == "1";
}

// The call's tree, checked: its algorithm, the arguments, the options node, the ten graph options and the
// parameters, into `graph_options` and `params`.
void ReadShape(const AstNode &node, GraphReading &r, std::map<std::string, std::string> &graph_options,
               std::map<std::string, std::string> &params) {
	const std::string &algo = node.name;
	const graph::AlgorithmInfo *info = graph::FindAlgorithm(algo);
	r.info = info;
	// A reference into the record, so the assignment in the loop below also sets r.options for the
	// later steps.
	const AstNode *&options = r.options;
	if (!info) {
		std::string names;
		for (auto &known : graph::Algorithms()) {
			names += (names.empty() ? "" : ", ") + std::string(known.name);
		}
		Fail(node, "there is no graph algorithm named \"" + algo + "\"; the algorithms are " + names);
	}
	// Arguments and the options node.
	for (auto &child : node.children) {
		// An argument is accepted only while no options node has been seen, so the arguments have
		// to come first. An unnamed constant after the options node is refused, as is one with an
		// empty value.
		if (child->Is(NodeCode::OPTIONS)) {
			if (options) {
				Fail(*child, "a graph call holds one options node");
			}
			options = child.get();
		} else if (!(child->Is(NodeCode::CONSTANT) && child->name.empty() && !options && !child->value.empty())) {
			Fail(*child, "a graph call holds its arguments as [5,,<alias>] and then one options node [16,…]");
		}
	}
	r.arguments = GraphCallArguments(node);
	if (r.arguments.size() != info->columns.size()) {
		Fail(node, "the graph algorithm \"" + algo + "\" has " + std::to_string(info->columns.size()) +
		               " result column(s), so its call takes " + std::to_string(info->columns.size()) +
		               " argument(s), not " + std::to_string(r.arguments.size()));
	}
	if (options->name != algo) {
		Fail(*options, "the options node of the graph call \"" + algo + "\" is named \"" + options->name + "\"");
	}
	// Result columns, then the ten graph options in their order, then the parameters.
	size_t at = 0;
	for (auto &column : info->columns) {
		// A result column is an unnamed constant with the column's name as its value, while a
		// graph option has its key as the name. The message counts positions from 1.
		if (at >= options->ChildCount() || !options->Child(at).Is(NodeCode::CONSTANT) ||
		    !options->Child(at).name.empty() || options->Child(at).value != column.first) {
			Fail(*options, "the graph algorithm \"" + algo + "\" expects the result column \"" + column.first +
			                   "\" at position " + std::to_string(at + 1) + " of its options");
		}
		at++;
	}
	for (const char *name : GRAPH_OPTIONS) {
		// The option is looked for at this position only, so one that stands out of order is
		// reported as missing: with src_rel written before dst_concept, the refusal names
		// dst_concept.
		if (at >= options->ChildCount() || !options->Child(at).Is(NodeCode::CONSTANT) ||
		    options->Child(at).name != name) {
			Fail(*options, "the graph call \"" + algo + "\" is missing its option \"" + name + "\" (the options are, in "
			               "order: node_concept, edge_concept, src_concept, dst_concept, src_rel, dst_rel, weight_rel, "
			               "directed, weighted, aggregator)");
		}
		graph_options[name] = options->Child(at).value;
		at++;
	}
	for (; at < options->ChildCount(); at++) {
		const AstNode &param = options->Child(at);
		// The prefix "param_" is six characters long, and a name of exactly that length has no
		// key. "param_full" is stored under "full"; if a key is repeated, the last value stays.
		if (!param.Is(NodeCode::CONSTANT) || param.name.compare(0, 6, "param_") != 0 || param.name.size() == 6) {
			Fail(param, "a graph call's options end with parameters [5,param_<key>,<value>]");
		}
		params[param.name.substr(6)] = param.value;
	}
	// Both flags are required, so an empty value is refused here. ReadData can then take anything
	// but "1" to mean an unweighted graph.
	for (const char *flag : {"directed", "weighted"}) {
		if (!IsFlag(graph_options[flag])) {
			Fail(*options, std::string("the graph option \"") + flag + "\" is \"" + graph_options[flag] +
			                   "\"; write 1 or 0");
		}
	}
	// The result is dropped: the call is made for its error, which is raised again as a refusal on
	// the options node so that ReadGraphCall records it like the others.
	try {
		graph::ReadAggregator(graph_options["aggregator"]);
	} catch (const graph::GraphError &error) {
		Fail(*options, error.what());
	}
	// These flags may be left out, and are checked only when the call gives them.
	for (const char *flag : {"full", "use_cache", "diagnostic_info"}) {
		auto found = params.find(flag);
		if (found != params.end() && !IsFlag(found->second)) {
			Fail(*options, "the graph call \"" + algo + "\" has " + flag + "=\"" + found->second +
			                   "\"; a flag is 1 or 0 (True or False)");
		}
	}
}

// Where the graph's nodes and edges are stored, from the catalog's mappings of its node and edge concepts.
void ReadData(GraphReading &r, std::map<std::string, std::string> &graph_options, const CatalogSnapshot &catalog) {
	const AstNode *options = r.options;
	r.node_concept = graph_options["node_concept"];
	r.edge_concept = graph_options["edge_concept"];
	const std::string &node_concept = r.node_concept;
	const std::string &edge_concept = r.edge_concept;
	const ConceptInfo *nodes = catalog.FindConcept(node_concept);
	const ConceptInfo *edges = catalog.FindConcept(edge_concept);
	if (!nodes) {
		Fail(*options, "the graph's node concept \"" + node_concept + "\" is not registered");
	}
	if (!edges) {
		Fail(*options, "the graph's edge concept \"" + edge_concept + "\" is not registered");
	}
	// Both concepts are tested before any table or key is copied into the record, since a
	// synthetic concept or a view has no table to read the graph from.
	if (nodes->synthetic || catalog.FindView(node_concept) || edges->synthetic || catalog.FindView(edge_concept)) {
		Fail(*options, "a graph is read from the tables of its node and edge concepts; \"" + node_concept + "\" or \"" +
		                   edge_concept + "\" has no table of its own");
	}
	r.node_table = nodes->table;
	r.node_key = EntityKeyColumn(nodes->key_columns);
	r.edge_table = edges->table;
	r.edge_key = EntityKeyColumn(edges->key_columns);
	// Fills one end of the edges from the relationship that the option names. Each end is resolved
	// on its own, so the source may be a key column of the edge table while the target goes
	// through a bridge.
	auto end_of = [&](const char *option, GraphEnd &end) {
		const std::string &member = graph_options[option];
		if (member.empty()) {
			Fail(*options, "the graph has no " + std::string(option) + "; pass the edge concept's relationship to its " +
			                   (std::string(option) == "src_rel" ? "source" : "destination") + " node");
		}
		const RelationshipInfo *rel = catalog.FindRelationship(edge_concept, member);
		if (!rel) {
			Fail(*options, "the edge concept \"" + edge_concept + "\" has no relationship \"" + member + "\"");
		}
		const MappingText &mapping = rel->mapping;
		if (mapping.kind == MappingKind::FK) {
			end.column = mapping.column;
			return;
		}
		// A bridge is accepted only if neither of its sides is qualified; other mappings fall
		// through to the refusal below. The relationship is copied whole, because its mapping
		// holds the bridge's table and both columns.
		if (mapping.kind == MappingKind::JT && !mapping.source_qualified && !mapping.target_qualified) {
			end.bridge = true;
			end.relationship = *rel;
			return;
		}
		Fail(*options, "the edge relationship \"" + member + "\" is stored as \"" + rel->mapping_text +
		                   "\"; a graph reads its ends from a key column of the edge table or from a bridge");
	};
	end_of("src_rel", r.source);
	end_of("dst_rel", r.target);
	// For an unweighted graph the weight keeps its kind NONE, and a weight_rel is not looked at
	// even if it is given.
	if (graph_options["weighted"] == "1") {
		const std::string &member = graph_options["weight_rel"];
		// An empty member looks up nothing and so ends in the refusal. When a property and a
		// relationship share the name, the property is taken.
		const PropertyInfo *prop = member.empty() ? nullptr : catalog.FindProperty(edge_concept, member);
		const RelationshipInfo *rel = member.empty() ? nullptr : catalog.FindRelationship(edge_concept, member);
		if (prop) {
			r.weight.kind = GraphWeight::Kind::PROPERTY;
			r.weight.column = prop->column;
		} else if (rel && rel->mapping.kind == MappingKind::JV && rel->mapping.index_columns.empty()) {
			r.weight.kind = GraphWeight::Kind::VALUE_BRIDGE;
			r.weight.mapping = rel->mapping;
		} else {
			Fail(*options, "the weighted graph's weight \"" + member + "\" is not a property of the edge concept \"" +
			                   edge_concept + "\"");
		}
	}
}

// The settings text the algorithm reads: the graph's flags and the numeric tuning parameters, checked.
void ReadSettings(GraphReading &r, const AstNode &node, std::map<std::string, std::string> &graph_options,
                  std::map<std::string, std::string> &params) {
	const std::string &algo = node.name;
	std::string &settings = r.settings;
	// A call without "full" gets full=0, so the text begins, for example, "directed=1;weighted=0;"
	// and, before the tuning parameters, ends "full=0;keys=any".
	settings = "directed=" + graph_options["directed"] + ";weighted=" + graph_options["weighted"] +
	           ";aggregator=" + graph_options["aggregator"] +
	           ";full=" + (params.count("full") ? params["full"] : std::string("0")) + ";keys=any";
	// Numeric tuning parameters the algorithms read travel in the settings, checked as numbers here.
	for (const char *key : graph::NumericParameters()) {
		auto found = params.find(key);
		if (found == params.end()) {
			continue;
		}
		// Stays false both when the text classifies as something other than a number and when
		// classifying it throws, so the two cases share one refusal.
		bool number = false;
		try {
			sql::Constant constant = sql::ClassifyConstant(found->second);
			number = constant.kind == sql::ConstantKind::INTEGER || constant.kind == sql::ConstantKind::NUMBER;
		} catch (const std::exception &) {
		}
		if (!number) {
			Fail(*r.options, "the graph call \"" + algo + "\" has " + key + "=\"" + found->second + "\"; pass a number");
		}
		// The value goes in as it was written, not reformatted: 0.50 stays 0.50.
		settings += ";" + std::string(key) + "=" + found->second;
	}
}

// The node sets the parameters name: the first node column's (of, from_, between) and the second's (to,
// between).
void ReadNodeSets(GraphReading &r, const std::map<std::string, std::string> &params) {
	// "between" is listed twice because one alias serves as the set of both node columns:
	// between=x gives two entries, (between, 0, x) and (between, 1, x). An algorithm of neither
	// shape leaves the list empty and gets no node sets.
	std::vector<std::pair<std::string, int>> keys;
	if (r.info->node_sets == graph::NodeSetShape::OF) {
		keys = {{"of", 0}};
	} else if (r.info->node_sets == graph::NodeSetShape::PAIR) {
		keys = {{"from_", 0}, {"to", 1}, {"between", 0}, {"between", 1}};
	}
	for (auto &key : keys) {
		auto found = params.find(key.first);
		if (found != params.end()) {
			r.node_sets.push_back({key.first, key.second, found->second});
		}
	}
}

} // namespace

GraphReading ReadGraphCall(const AstNode &call, const CatalogSnapshot &catalog) {
	GraphReading reading;
	std::map<std::string, std::string> graph_options, params;
	// What was read before a refusal stays in the record, so a caller must test refusal before it
	// uses the other fields. Only a CompileError is turned into a refusal; an error of another
	// type passes through.
	try {
		ReadShape(call, reading, graph_options, params);
		ReadData(reading, graph_options, catalog);
		ReadSettings(reading, call, graph_options, params);
		ReadNodeSets(reading, params);
	} catch (const CompileError &error) {
		reading.refusal = error.what();
	}
	return reading;
}

std::string PrintGraphReading(const GraphReading &reading) {
	// A refused reading may be half filled, so nothing but its refusal is printed.
	if (!reading.refusal.empty()) {
		return "refused: " + reading.refusal + "\n";
	}
	auto end = [](const GraphEnd &end) {
		return end.bridge ? "bridge " + end.relationship.mapping.table + "(" + end.relationship.mapping.source_column +
		                        "," + end.relationship.mapping.target_column + ")"
		                  : "column " + end.column;
	};
	std::string out = "nodes " + reading.node_table + "." + reading.node_key + "\n";
	out += "edges " + reading.edge_table + "." + reading.edge_key + " from " + end(reading.source) + " to " +
	       end(reading.target) + "\n";
	switch (reading.weight.kind) {
	case GraphWeight::Kind::NONE:
		out += "weight none\n";
		break;
	case GraphWeight::Kind::PROPERTY:
		out += "weight column " + reading.weight.column + "\n";
		break;
	case GraphWeight::Kind::VALUE_BRIDGE:
		out += "weight bridge " + reading.weight.mapping.table + "(" + reading.weight.mapping.source_column + "," +
		       reading.weight.mapping.target_column + ")\n";
		break;
	}
	out += "settings " + reading.settings + "\n";
	// A "between" parameter takes two lines here, such as "set between 0 x" and "set between 1 x".
	for (auto &set : reading.node_sets) {
		out += "set " + set.key + " " + std::to_string(set.column) + " " + set.alias + "\n";
	}
	return out;
}

} // namespace plan
} // namespace sovra
