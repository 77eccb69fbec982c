/*
 * Turns the compact text of a relationship mapping into a MappingText and back. The reader settles
 * the kind from the prefix, then for bridge texts peels the optional parts off the right end until
 * four ':'-separated fields remain. Names pass one shared check, and whatever does not fit ends in
 * a CatalogError that quotes the whole text. The writer puts the parts back in the order the
 * reader expects. No state is kept between calls.
 */
#include "mapping.hpp"

namespace sovra {

namespace {

// These are the separators of the mapping syntax. A name holding one could not be told from
// structure when the text is read again, so a new separator must be added here too.
const char *const kReservedNameCharacters = ":,!#@";

// Being [[noreturn]], it lets callers go on after a refusal without a return or an else branch.
[[noreturn]] void Refuse(const std::string &function_name, const std::string &text, const std::string &reason) {
	throw CatalogError(function_name + ": mapping text '" + text + "' " + reason);
}

// `what` names the part in the message, so one check serves columns, tables and indexes. It
// reports the first reserved character found.
void CheckName(const std::string &function_name, const std::string &text, const char *what,
               const std::string &name) {
	if (name.empty()) {
		Refuse(function_name, text, std::string("has an empty ") + what + "; write a non-empty name.");
	}
	size_t pos = name.find_first_of(kReservedNameCharacters);
	if (pos != std::string::npos) {
		Refuse(function_name, text,
		       std::string("has the ") + what + " '" + name + "' containing '" + name[pos] +
		           "'; names in mapping texts must not contain ':', ',', '!', '#' or '@'.");
	}
}

// Empty parts are kept: "a,,b" gives three parts and "" gives one empty part. Callers rely on this
// to refuse a missing name instead of skipping it.
std::vector<std::string> SplitAll(const std::string &text, char separator) {
	std::vector<std::string> parts;
	size_t start = 0;
	while (true) {
		size_t pos = text.find(separator, start);
		if (pos == std::string::npos) {
			parts.push_back(text.substr(start));
			return parts;
		}
		parts.push_back(text.substr(start, pos - start));
		start = pos + 1;
	}
}

} // namespace

// The target concept is only checked against the kind, never stored in the result, and the two
// foreign-key forms do not look at it.
MappingText ReadMappingText(const std::string &text, const std::string &target_concept,
                            const std::string &function_name) {
	MappingText mapping;
	// Foreign-key forms: prefix plus one column name.
	for (auto prefix : {std::string("FKT:"), std::string("FK:")}) {
		// Each prefix includes its ':', so "FKT:x" cannot match "FK:" and the order of the two is
		// free. The rest is a single name, which is why "FK:x@q-" is refused for its '@'.
		if (text.compare(0, prefix.size(), prefix) == 0) {
			mapping.kind = prefix == "FK:" ? MappingKind::FK : MappingKind::FKT;
			mapping.column = text.substr(prefix.size());
			CheckName(function_name, text, "key column", mapping.column);
			return mapping;
		}
	}
	bool is_jt = text.compare(0, 3, "JT:") == 0;
	bool is_jv = text.compare(0, 3, "JV:") == 0;
	if (!is_jt && !is_jv) {
		Refuse(function_name, text,
		       "has an unknown form; write 'FK:<column>', 'FKT:<column>', 'JT:<table>:<src>:<tgt>' or "
		       "'JV:<table>:<src>:<value column>'.");
	}
	mapping.kind = is_jt ? MappingKind::JT : MappingKind::JV;

	std::string rest = text;
	// 1. Flags: everything from the first '@' to the end.
	size_t at = rest.find('@');
	// Parts are cut from the right, so their order in the text is fixed as '!', '#', '@'. In
	// "JT:t:a:b#v!i" the value column becomes "v!i" and is refused for its '!'.
	if (at != std::string::npos) {
		std::string flags = rest.substr(at + 1);
		rest = rest.substr(0, at);
		bool keyed = flags.size() == 3 && flags[2] == 'k' && is_jt;
		// The length is tested first, so indexing the two flags stays in bounds. A 'k' counts only
		// in third place of a JT text: "q-k" passes, "qk" does not.
		if ((flags.size() != 2 && !keyed) || (flags[0] != 'q' && flags[0] != '-') ||
		    (flags[1] != 'q' && flags[1] != '-')) {
			Refuse(function_name, text,
			       "has the flags '" + flags +
			           "'; write two flags after '@', each 'q' (qualified end) or '-' (bare end), and for a 'JT:' "
			           "text optionally 'k' (a table made with a primary key over its source, target and index "
			           "columns).");
		}
		mapping.source_qualified = flags[0] == 'q';
		mapping.target_qualified = flags[1] == 'q';
		mapping.keyed = keyed;
	}
	// 2. Value column after '#'.
	size_t hash = rest.find('#');
	if (hash != std::string::npos) {
		mapping.value_column = rest.substr(hash + 1);
		rest = rest.substr(0, hash);
		// Tested before the name check, so a JV text gets this explanation even when nothing
		// follows the '#'.
		if (is_jv) {
			Refuse(function_name, text,
			       "is a value bridge with a '#' value column; a JV text names its value column third, "
			       "so drop the '#' part.");
		}
		CheckName(function_name, text, "value column", mapping.value_column);
	}
	// 3. Index columns after '!'.
	size_t bang = rest.find('!');
	if (bang != std::string::npos) {
		std::string list = rest.substr(bang + 1);
		rest = rest.substr(0, bang);
		// A '!' with nothing after it still yields one empty part, so "JT:t:a:b!" is refused, not
		// read as having no index columns.
		for (auto &index_column : SplitAll(list, ',')) {
			CheckName(function_name, text, "index column", index_column);
			mapping.index_columns.push_back(index_column);
		}
	}
	// 4. Head: kind, table, source column, target column.
	auto head = SplitAll(rest, ':');
	// The kind prefix is the first field, so "JT:t:a" has three and fails, as does a name with a
	// ':' in it, which makes five.
	if (head.size() != 4) {
		Refuse(function_name, text,
		       "does not have four ':'-separated fields before its optional parts; write '" +
		           std::string(is_jt ? "JT" : "JV") + ":<table>:<source column>:<" +
		           (is_jt ? "target column" : "value column") + ">'.");
	}
	mapping.table = head[1];
	mapping.source_column = head[2];
	mapping.target_column = head[3];
	// With the other separators already cut away, only an empty field or a ',' can still fail
	// here.
	CheckName(function_name, text, "table name", mapping.table);
	CheckName(function_name, text, "source column", mapping.source_column);
	CheckName(function_name, text, is_jt ? "target column" : "value column", mapping.target_column);

	if (is_jt && target_concept.empty()) {
		Refuse(function_name, text,
		       "is a bridge between two concepts but the target concept is empty; name the target concept, "
		       "or use a 'JV:' text for a relationship to values.");
	}
	if (is_jv && !target_concept.empty()) {
		Refuse(function_name, text,
		       "is a value bridge but the target concept is '" + target_concept +
		           "'; pass '' as the target concept of a 'JV:' text, or use a 'JT:' text.");
	}
	return mapping;
}

// Checks nothing: the result reads back only if the names and the combination of parts already
// obey the reader's rules.
std::string WriteMappingText(const MappingText &mapping) {
	switch (mapping.kind) {
	case MappingKind::FK:
		return "FK:" + mapping.column;
	case MappingKind::FKT:
		return "FKT:" + mapping.column;
	default:
		break;
	}
	std::string text = mapping.kind == MappingKind::JT ? "JT:" : "JV:";
	text += mapping.table + ":" + mapping.source_column + ":" + mapping.target_column;
	if (!mapping.index_columns.empty()) {
		text += "!";
		for (size_t idx = 0; idx < mapping.index_columns.size(); idx++) {
			text += (idx ? "," : "") + mapping.index_columns[idx];
		}
	}
	if (!mapping.value_column.empty()) {
		text += "#" + mapping.value_column;
	}
	// Flags that are all off are left out, so "JT:t:a:b@--" comes back as "JT:t:a:b", which reads
	// to the same mapping. When only `keyed` is set, both dashes are still written, giving "@--k",
	// because the reader finds 'k' by position.
	if (mapping.source_qualified || mapping.target_qualified || mapping.keyed) {
		text += "@";
		text += mapping.source_qualified ? 'q' : '-';
		text += mapping.target_qualified ? 'q' : '-';
		if (mapping.keyed) {
			text += 'k';
		}
	}
	return text;
}

} // namespace sovra
