#pragma once
// GetQueryResults pages as Athena sends them, shared by the Athena
// benchmarks: `rows` rows of `columns` columns of ids, texts, numbers with
// fractions, dates and flags with a NULL now and then, the column metadata,
// and the token "page-{number + 1}" unless the page is the last of `pages`.
// With `header`, page 0 starts with the row of column labels, as a SELECT's
// first page does (the rows then still number `rows`, the header included).
#include <string>

namespace bench {

inline std::string athena_result_page(int number, int pages, int rows, int columns, bool header = false) {
  static const char* kTypes[] = {"bigint", "varchar", "double", "date", "boolean"};
  std::string body = "{\"ResultSet\":{\"Rows\":[";
  for (int r = 0; r < rows; ++r) {
    if (r) body += ',';
    body += "{\"Data\":[";
    for (int c = 0; c < columns; ++c) {
      if (c) body += ',';
      if (header && number == 0 && r == 0) {
        body += "{\"VarCharValue\":\"col_" + std::to_string(c) + "\"}";
        continue;
      }
      if ((r + c) % 17 == 0) {
        body += "{}";
        continue;
      }
      body += "{\"VarCharValue\":\"";
      switch (c % 5) {
        case 0:
          body += std::to_string(1000000 + (number * rows + r) * columns + c);
          break;
        case 1:
          body += "customer " + std::to_string(r) + " of region eu";
          break;
        case 2:
          body += std::to_string(r) + ".125";
          break;
        case 3:
          body += "2024-05-" + std::to_string(10 + r % 19);
          break;
        default:
          body += (r % 2) ? "true" : "false";
      }
      body += "\"}";
    }
    body += "]}";
  }
  body += "],\"ResultSetMetadata\":{\"ColumnInfo\":[";
  for (int c = 0; c < columns; ++c) {
    if (c) body += ',';
    body += "{\"CatalogName\":\"hive\",\"SchemaName\":\"\",\"TableName\":\"\",\"Name\":\"col_" + std::to_string(c) +
            "\",\"Label\":\"col_" + std::to_string(c) + "\",\"Type\":\"" + kTypes[c % 5] +
            "\",\"Precision\":19,\"Scale\":0,\"Nullable\":\"UNKNOWN\",\"CaseSensitive\":false}";
  }
  body += "]}}";
  if (number + 1 < pages) body += ",\"NextToken\":\"page-" + std::to_string(number + 1) + "\"";
  body += "}";
  return body;
}

}  // namespace bench
