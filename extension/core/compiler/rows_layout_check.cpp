// The outermost query's rows as the pass lay_out_rows plans them, taken by its compile, and the FROM it lays out
// read back as the same kind of layout, for the check under compile::ShadowsRowsLayout.
#include "compile_context.hpp"
#include "lay_out_rows.hpp"

namespace sovra {
namespace compile {
namespace {

// A member join's item as a layout names it, from its alias and its join.
std::string MemberItemName(const std::string &alias, const plan::MemberJoin &join) {
	plan::RowsItem item;
	item.kind = plan::RowsItem::Kind::MEMBER;
	item.stem = alias.substr(0, alias.find_first_of("0123456789"));
	item.member = join;
	return plan::RowsItemName(item);
}

} // namespace

plan::RowsLayout QueryCompiler::LaidOutRows(const std::vector<FromPart> &layout) const {
	// Names of the items the conditions read: a variable by its alias, a bridge by its record; a graph call's
	// rows by its call.
	std::map<std::string, std::string> names;
	auto bridge_item = [](const plan::Bridge &bridge) {
		plan::RowsItem item;
		item.kind = plan::RowsItem::Kind::BRIDGE;
		item.stem = "jt";
		item.bridge = bridge;
		return item;
	};
	for (auto &entry : vars_) {
		names[entry.second.sql_alias] = entry.first;
	}
	for (auto &entry : bridge_aliases_) {
		names[entry.second] = plan::RowsItemName(bridge_item(entry.first));
	}
	std::map<size_t, plan::Bridge> bridges;
	for (auto &entry : bridge_items_) {
		bridges.emplace(entry.second, entry.first);
		names[items_[entry.second].alias] = plan::RowsItemName(bridge_item(entry.first));
	}
	for (auto &entry : pair_items_) {
		bridges.emplace(entry.first, entry.second);
		names[items_[entry.first].alias] = plan::RowsItemName(bridge_item(entry.second));
	}
	std::map<size_t, plan::MemberJoin> members;
	std::set<size_t> with_owner = NestedMemberItems();
	for (auto &entry : member_items_) {
		members.emplace(entry.second, entry.first);
		names[items_[entry.second].alias] = MemberItemName(items_[entry.second].alias, entry.first);
	}
	std::map<size_t, const GraphCall *> graph_calls;
	for (auto &call : graph_calls_) {
		graph_calls.emplace(call.item, &call);
	}
	auto item_of = [&](size_t idx, plan::RowsItem::Join join) {
		const FromItem &from = items_[idx];
		plan::RowsItem item;
		auto bridge = bridges.find(idx);
		auto member = members.find(idx);
		auto graph_call = graph_calls.find(idx);
		if (graph_call != graph_calls.end()) {
			item.kind = plan::RowsItem::Kind::GRAPH_CALL;
			item.stem = "g";
			item.call = graph_call->second->node;
			item.algorithm = graph_call->second->algorithm;
		} else if (bridge != bridges.end()) {
			item = bridge_item(bridge->second);
			item.stem = from.alias.compare(0, 2, "jv") == 0 ? "jv" : "jt";
			item.before = pair_items_.count(idx) && vars_.count(from.before_var) ? from.before_var : std::string();
		} else if (member != members.end()) {
			item.kind = plan::RowsItem::Kind::MEMBER;
			item.stem = from.alias.substr(0, from.alias.find_first_of("0123456789"));
			item.member = member->second;
			item.before = vars_.count(from.before_var) ? from.before_var : std::string();
			std::set<std::string> after;
			for (auto idx_after : from.after_items) {
				auto name = names.find(items_[idx_after].alias);
				after.insert(name == names.end() ? items_[idx_after].alias : name->second);
			}
			item.after.assign(after.begin(), after.end());
		} else {
			item.kind = plan::RowsItem::Kind::OTHER;
			item.stem = from.alias;
		}
		item.join = join;
		std::set<std::string> on;
		for (auto &cond : from.on_conditions) {
			for (auto &read : cond.Reads()) {
				auto name = names.find(read.first);
				if (read.first != from.alias) {
					on.insert(name == names.end() ? read.first : name->second);
				}
			}
		}
		item.on.assign(on.begin(), on.end());
		item.scalar_only = from.scalar_only;
		return item;
	};
	static const plan::RowsItem::Join JOINS[] = {plan::RowsItem::Join::FIRST, plan::RowsItem::Join::INNER,
	                                             plan::RowsItem::Join::LEFT, plan::RowsItem::Join::LATERAL};
	plan::RowsLayout rows;
	for (auto &part : layout) {
		plan::RowsItem::Join join = JOINS[static_cast<int>(part.join)];
		if (part.source == FromPart::Source::ONE_ROW || part.source == FromPart::Source::ENCLOSING_ROW) {
			plan::RowsItem item;
			item.kind = part.source == FromPart::Source::ONE_ROW ? plan::RowsItem::Kind::ONE_ROW
			                                                      : plan::RowsItem::Kind::ENCLOSING_ROW;
			item.join = join;
			rows.items.push_back(item);
			continue;
		}
		if (part.source == FromPart::Source::ITEM) {
			rows.items.push_back(item_of(part.item, join));
			continue;
		}
		const Var &var = vars_.at(items_[part.item].var_alias);
		plan::RowsItem item;
		item.kind = plan::RowsItem::Kind::VARIABLE;
		item.stem = var.alias;
		item.join = join;
		item.reads.assign(var.bound_to.begin(), var.bound_to.end());
		item.step = var.step_written ? var.written_step : -1;
		item.grouped = !var.grouped_rows.empty();
		rows.items.push_back(item);
		for (auto idx : var.nested_items) {
			plan::RowsItem nested = item_of(idx, plan::RowsItem::Join::NESTED);
			nested.nested_under = var.alias;
			rows.items.push_back(nested);
		}
		for (auto idx : var.member_items) {
			if (!with_owner.count(idx)) {
				continue;  // joined beside it
			}
			plan::RowsItem member = item_of(idx, plan::RowsItem::Join::NESTED);
			member.nested_under = var.alias;
			rows.items.push_back(member);
		}
	}
	return rows;
}

void QueryCompiler::JoinMemberAsPlanned(const MemberLanding &landing, const plan::MemberJoin &key,
                                       FromItem &item) const {
	// An enclosing query's optional variable is bound in this query's rows: an inner join.
	bool optional = landing.optional;
	std::string before = MemberPlace(landing, key);
	const plan::RowsItem *planned =
	    writer_joined_scalar_rows_ || landing.own_rows || !rows_layout_ ? nullptr : rows_layout_->MemberItem(key);
	if (planned) {
		bool planned_optional = planned->join != plan::RowsItem::Join::INNER;
		if (ShadowsRowsLayout(shared_.options) && (planned_optional != optional || planned->before != before)) {
			FailText("internal error: the pass lay_out_rows planned the join of the member \"" + key.alias + "." +
			         key.member + "\" otherwise than its read writes it");
		}
		optional = planned_optional;
		before = planned->before;
	}
	item.optional = optional;
	item.before_var = before;
}

std::vector<size_t> QueryCompiler::AfterItemsAsPlanned(const plan::MemberJoin &key,
                                                      const std::vector<size_t> &written) const {
	const plan::RowsItem *planned = writer_joined_scalar_rows_ || !rows_layout_ ? nullptr : rows_layout_->MemberItem(key);
	if (!planned) {
		return written;
	}
	std::vector<size_t> after;
	for (auto &entry : member_items_) {
		const std::string name = MemberItemName(items_[entry.second].alias, entry.first);
		if (std::find(planned->after.begin(), planned->after.end(), name) != planned->after.end()) {
			after.push_back(entry.second);
		}
	}
	if (!ShadowsRowsLayout(shared_.options)) {
		return after;
	}
	// Under the check the writer's own places stand, and the FROM laid out is compared whole with the plan.
	for (auto idx : written) {
		if (std::find(after.begin(), after.end(), idx) == after.end()) {
			FailText("internal error: the pass lay_out_rows placed the join of the member \"" + key.alias + "." +
			         key.member + "\" before an item the condition narrowing it reads");
		}
	}
	return written;
}

void QueryCompiler::CheckRowsLayout(const std::vector<FromPart> &layout, bool first_from_one_row) {
	if (!rows_layout_ || first_from_one_row || !ShadowsRowsLayout(shared_.options)) {
		return;
	}
	// The rows an eager aggregation groups are laid out first as they are, then again reading the groups.
	plan::RowsLayout expected = *rows_layout_;
	bool grouped = false;
	for (auto &entry : vars_) {
		grouped = grouped || !entry.second.grouped_rows.empty();
	}
	for (auto &item : expected.items) {
		item.grouped = item.grouped && grouped;
	}
	std::string planned = plan::PrintRowsLayout(expected);
	// Whether a left join is written lateral is decided from the text its condition's sub-queries read, as the
	// FROM is laid out: the plan holds the left join it is.
	plan::RowsLayout rows = LaidOutRows(layout);
	for (auto &item : rows.items) {
		if (item.join == plan::RowsItem::Join::LATERAL) {
			item.join = plan::RowsItem::Join::LEFT;
		}
	}
	std::string laid_out = plan::PrintRowsLayout(rows);
	if (planned != laid_out) {
		FailText("internal error: the pass lay_out_rows planned the outermost query's rows otherwise than its "
		         "compile laid them out:\n-- lay_out_rows\n" + planned + "-- the compile\n" + laid_out);
	}
}

} // namespace compile

namespace plan {

std::string PrintRowsLayouts(const AstNode &root, const CatalogSnapshot &catalog, const CompileOptions &options) {
	std::string out;
	CompileWatch watch;
	watch.written = [&out](const compile::Shared &shared, const AstNode &) {
		for (auto &layout : shared.rows_layouts) {
			out += layout;
		}
	};
	PrintCompiled(root, catalog, options, std::move(watch));
	return out;
}

} // namespace plan
} // namespace sovra
