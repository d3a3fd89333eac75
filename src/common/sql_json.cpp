#include "common/sql_json.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "common/utf8.hpp"

namespace vpos {
namespace {

// "$" followed by digits only.
bool is_numbered(const char* name) {
  if (!name || name[0] != '$' || !name[1]) return false;
  for (const char* p = name + 1; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

int bind_one(sqlite3_stmt* stmt, int idx, const json& v, OversizedIntegers oversized) {
  switch (v.type()) {
    case json::value_t::null: return sqlite3_bind_null(stmt, idx);
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case json::value_t::boolean: return sqlite3_bind_int64(stmt, idx, v.get<bool>() ? 1 : 0);
    case json::value_t::number_integer: return sqlite3_bind_int64(stmt, idx, v.get<int64_t>());
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > uint64_t(std::numeric_limits<int64_t>::max()) && oversized == OversizedIntegers::bind_as_double)
        return sqlite3_bind_double(stmt, idx, double(u));
      return sqlite3_bind_int64(stmt, idx, int64_t(u));  // range checked by the caller
    }
    case json::value_t::number_float: return sqlite3_bind_double(stmt, idx, v.get<double>());
    default: {
      std::string s = v.dump();
      return sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

}  // namespace

size_t skip_sql_blank(std::string_view s, size_t i) {
  for (;;) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (s.substr(i, 2) == "--") {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      return i;
    }
  }
}

Result<SqliteStmtPtr> prepare_single_statement(sqlite3* db, std::string_view sql) {
  const char* tail = nullptr;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &raw, &tail) != SQLITE_OK) return fail(sqlite3_errmsg(db));
  SqliteStmtPtr stmt(raw);
  if (!raw) return fail("the query holds no SQL statement");
  if (skip_sql_blank(sql, size_t(tail - sql.data())) < sql.size())
    return fail("only one SQL statement is allowed per call");
  return stmt;
}

Result<> bind_json_values(sqlite3_stmt* stmt, const json& values, OversizedIntegers oversized) {
  if (!values.is_array()) return fail("Transaction values must be an array");
  for (size_t i = 0; i < values.size(); ++i) {
    const json& v = values[i];
    if (oversized == OversizedIntegers::refuse && v.is_number_unsigned() &&
        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
      return fail("Transaction value " + std::to_string(i + 1) + " is outside the 64-bit integer range");
    std::string name = "$" + std::to_string(i + 1);
    int idx = sqlite3_bind_parameter_index(stmt, name.c_str());
    if (idx == 0) {
      // No "$N" for this value: it goes by position ("?", "?N", ":name"),
      // unless that position is another "$M", which takes its own value.
      int pos = int(i + 1);
      if (pos > sqlite3_bind_parameter_count(stmt) || is_numbered(sqlite3_bind_parameter_name(stmt, pos))) continue;
      idx = pos;
    }
    if (int rc = bind_one(stmt, idx, v, oversized); rc != SQLITE_OK)
      return fail(std::string("Bind transaction value: ") + sqlite3_errstr(rc));
  }
  return {};
}

Result<json> row_to_json(sqlite3_stmt* stmt) {
  json row = json::object();
  int n = sqlite3_column_count(stmt);
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    if (!name) return fail("Read transaction result: out of memory");
    json value;
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_NULL: value = nullptr; break;
      case SQLITE_INTEGER: value = int64_t(sqlite3_column_int64(stmt, c)); break;
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(stmt, c);
        if (!std::isfinite(d)) return fail("Transaction result contained a non-finite number");
        value = d;
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
        int len = sqlite3_column_bytes(stmt, c);
        if (!p && len > 0) return fail("Decode transaction blob: out of memory");
        value = json::array();
        for (int i = 0; i < len; ++i) value.push_back(int(p[i]));
        break;
      }
      default: {
        const unsigned char* p = sqlite3_column_text(stmt, c);
        int len = sqlite3_column_bytes(stmt, c);
        if (!p && len > 0) return fail("Decode transaction text: out of memory");
        if (!valid_utf8(std::string_view(reinterpret_cast<const char*>(p), size_t(len))))
          return fail("Decode transaction text: invalid UTF-8");
        value = std::string(reinterpret_cast<const char*>(p), size_t(len));
      }
    }
    row[name] = std::move(value);
  }
  return row;
}

CollectedRows collect_rows(sqlite3* db, sqlite3_stmt* stmt) {
  CollectedRows out;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      out.step_error = Error{sqlite3_errmsg(db)};
      break;
    }
    if (out.conversion_error) continue;
    auto row = row_to_json(stmt);
    if (!row) out.conversion_error = row.error();
    else out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace vpos
