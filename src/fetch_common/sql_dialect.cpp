/*
 * Implements the two dialects behind sql_dialect. The Oracle one passes names and table codes as
 * named binds and recases what it reads with apply_case. The MySQL one passes LIKE patterns as a
 * positional list and escapes literals through mysql_literals. sql_dialect_of picks one of the two
 * per connection. item_filter and point_filter, shared by both, escape each value through the
 * chosen dialect's literal_body, so quoting follows that session's rules, and then hand the bodies
 * to the sql_text builders.
 */
#include "fetch_common/sql_dialect.h"

#include <utility>

#include "fetch_common/frames.h"
#include "glue/interp.h"

namespace precuro::fetch_common {

namespace {

// Every result frame is recased to the module's case with apply_case, so later lookups by column
// name use that case.
class oracle_statements final : public sql_dialect {
 public:
  explicit oracle_statements(py::object conn) : sql_dialect(std::move(conn)) {}

  py::object names_containing(const fetch_module& module, sql::dictionary d, const py::object& name) override {
    // The bind's name depends on the dictionary, so the params key is taken from sql::name_bind(d)
    // rather than written here.
    const std::string_view bind = sql::name_bind(d);
    py::dict params;
    params[py::str(bind.data(), bind.size())] = name;
    py::object found = read_lookup(module, py::str(sql::oracle_name_search(d)), conn(), params);
    apply_case(found, module);
    return found;
  }

  std::vector<std::string> tables_carrying(const fetch_module& module, const table_codes& codes,
                                           const py::object& method_ids) override {
    // Only the codes that are present are bound, and the statement is built from that same list,
    // so statement and params always name the same placeholders. The method bind is always last.
    std::vector<std::pair<const char*, py::object>> bound;
    if (codes.base_type_id) bound.emplace_back(sql::kBaseTypeBind, glue::str_of(*codes.base_type_id));
    if (codes.rate_id) bound.emplace_back(sql::kSampleRateBind, glue::str_of(*codes.rate_id));
    std::vector<std::string_view> binds;
    for (const auto& code : bound) binds.push_back(code.first);
    binds.push_back(sql::kMethodBind);
    const py::str statement(sql::oracle_table_search(binds));
    // TABLE_NAME in the module's case, to match the columns apply_case leaves in each frame below.
    const std::string table_name = column_name(module, "TABLE_NAME");

    std::vector<std::string> tables;
    // The statement text is built once; only params change, rebuilt from bound for each method
    // code.
    for (py::handle methodid : method_ids) {
      py::dict params;
      for (const auto& [bind, value] : bound) params[bind] = value;
      params[sql::kMethodBind] = methodid;
      py::object found = read_lookup(module, statement, conn(), params);
      apply_case(found, module);
      for (std::string& name : column_text(found, table_name.c_str())) tables.push_back(std::move(name));
    }
    return tables;
  }

  std::string day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                        std::string_view filters) const override {
    return sql::oracle_day_query(tables, date_1, date_2, filters);
  }

  std::string series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                          std::optional<std::string_view> date_2, std::string_view filters) const override {
    return sql::oracle_series_days(tables, date_1, date_2, filters);
  }

  // Quotes doubled; anything but a str is the TypeError of joining it to
  // the quote.
  std::string literal_body(const py::handle& value) override {
    std::string text;
    // not_text raises, so oracle_escape only ever sees text that converted to UTF-8.
    if (!glue::utf8_of(value, text)) glue::not_text(value);
    return sql::oracle_escape(text);
  }
};

class mysql_statements final : public sql_dialect {
 public:
  // The base copies conn and literals_ then takes it by move. This works because base classes are
  // initialised before members, so both end up holding the connection.
  mysql_statements(py::object conn, mysql_escaping known) : sql_dialect(conn), literals_(std::move(conn), known) {}

  py::object names_containing(const fetch_module& module, sql::dictionary d, const py::object& name) override {
    // A sequence, as DB-API parameters are: PyMySQL deprecates a single
    // parameter of any other kind.
    py::list one;
    one.append(like_pattern(name));
    return read_lookup(module, py::str(sql::mysql_name_search(d)), conn(), one);
  }

  // The copy's searches are fixed: the database kind, the sampling and the
  // method, or the method alone.
  std::vector<std::string> tables_carrying(const fetch_module& module, const table_codes& codes,
                                           const py::object& method_ids) override {
    // For example, a base_type_id with no rate_id raises ValueError, and neither code gives the
    // method-only search.
    const bool with_kind = codes.base_type_id && codes.rate_id;
    if (!with_kind && (codes.base_type_id || codes.rate_id))
      throw py::value_error("the MySQL copy's tables are searched by database kind and sampling together");
    const py::str statement(with_kind ? sql::kMysqlTableSearch : sql::kMysqlMethodTableSearch);
    std::vector<std::string> tables;
    for (py::handle methodid : method_ids) {
      // The parameters are positional, so they are appended in the order kind, sampling, method,
      // the order in which the %s placeholders take them.
      py::list params;
      if (with_kind) {
        params.append(like_pattern(glue::str_of(*codes.base_type_id)));
        params.append(like_pattern(glue::str_of(*codes.rate_id)));
      }
      params.append(like_pattern(py::reinterpret_borrow<py::object>(methodid)));
      const py::object found = read_lookup(module, statement, conn(), params);
      // No apply_case here, so the column is read by the exact name "TABLE_NAME".
      for (std::string& name : column_text(found, "TABLE_NAME")) tables.push_back(std::move(name));
    }
    return tables;
  }

  std::string day_query(const std::vector<std::string>& tables, std::string_view date_1, std::string_view date_2,
                        std::string_view filters) const override {
    return sql::mysql_day_query(tables, date_1, date_2, filters);
  }

  std::string series_days(const std::vector<std::string>& tables, std::optional<std::string_view> date_1,
                          std::optional<std::string_view> date_2, std::string_view filters) const override {
    return sql::mysql_series_days(tables, date_1, date_2, filters);
  }

  std::string literal_body(const py::handle& value) override { return literals_.body(value); }
  // settle and escaping forward to literals_, which keeps what the session was found to do.
  void settle() override { literals_.settle(); }
  mysql_escaping escaping() const override { return literals_.escaping(); }

 private:
  // Holds the connection and how its session reads literals, which is read once and then reused.
  mysql_literals literals_;
};

}  // namespace

// Each id is made a Python str first, so literal_body escapes it exactly as it would a value from
// Python.
std::string sql_dialect::item_filter(const std::vector<std::string>& ids) {
  std::vector<std::string> bodies;
  for (const std::string& id : ids) bodies.push_back(literal_body(glue::str_of(id)));
  return sql::item_filter(bodies);
}

std::string sql_dialect::point_filter(const std::string& point) {
  return sql::point_filter(literal_body(glue::str_of(point)));
}

// Any kind other than oracle gets the MySQL statements. `known` is used only by those.
std::unique_ptr<sql_dialect> sql_dialect_of(dialect kind, const py::object& conn, mysql_escaping known) {
  if (kind == dialect::oracle) return std::make_unique<oracle_statements>(conn);
  return std::make_unique<mysql_statements>(conn, known);
}

}  // namespace precuro::fetch_common
