// The column schema of a recursive view read from its text.
#include "fivm.hpp"
#include "fivm_body.hpp"

#include <cctype>

namespace sovra {
namespace fivm {

// Splits a schema text such as "id" INTEGER, price DECIMAL(10,2) into columns in one pass, each
// with its name, its trimmed type text and the kind KindOfType gives that type. A name is either
// quoted, with a doubled quote standing for one quote, or a run of letters, digits and
// underscores. Bad input leaves through fail, which throws, so the lines after a call to it do not
// run.
std::vector<Column> ParseSchema(const std::string &schema, const std::string &function_name) {
	std::vector<Column> columns;
	size_t i = 0, n = schema.size();
	auto fail = [&](const std::string &what) {
		throw FivmError(function_name + ": cannot read the column schema '" + schema + "' (" + what +
		                "); write it as \"name\" TYPE, \"name\" TYPE.");
	};
	while (i < n) {
		while (i < n && std::isspace(static_cast<unsigned char>(schema[i]))) {
			i++;
		}
		Column column;
		if (i < n && schema[i] == '"') {
			i++;
			while (true) {
				if (i >= n) {
					fail("unterminated quoted name");
				}
				if (schema[i] == '"') {
					if (i + 1 < n && schema[i + 1] == '"') {
						column.name += '"';
						i += 2;
						continue;
					}
					i++;
					break;
				}
				column.name += schema[i++];
			}
		} else {
			while (i < n && (std::isalnum(static_cast<unsigned char>(schema[i])) || schema[i] == '_')) {
				column.name += schema[i++];
			}
		}
		if (column.name.empty()) {
			fail("a column has no name");
		}
		int depth = 0;
		std::string type;
		// Only a comma at depth 0 ends the type: the one in DECIMAL(10,2) sits at depth 1 and
		// stays in.
		while (i < n && !(schema[i] == ',' && depth == 0)) {
			if (schema[i] == '(') {
				depth++;
			} else if (schema[i] == ')') {
				depth--;
			}
			type += schema[i++];
		}
		column.sql_type = Trim(type);
		if (column.sql_type.empty()) {
			fail("column '" + column.name + "' has no type");
		}
		column.kind = KindOfType(column.sql_type);
		columns.push_back(column);
		if (i < n) {
			i++; // the comma
		}
	}
	if (columns.empty()) {
		fail("no columns");
	}
	return columns;
}

} // namespace fivm
} // namespace sovra
