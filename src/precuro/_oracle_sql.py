"""The Oracle subset the local archive answers, written anew for SQLite.

``Translation`` parses one statement of the subset the package sends (SELECT lists with
column aliases, one table per SELECT, WHERE with AND/OR, =, <>, <, >, <=, >=, LIKE, IN,
GROUP BY columns, UNION ALL; named binds; ``VUDIVO.<table>`` and ``ALL_TABLES``;
``SUBSTR``, ``TO_DATE``, ``TRUNC``, ``SYSDATE`` and days added to dates; the group
functions ``MIN``, ``MAX`` and ``COUNT``, with ``DISTINCT``) and writes it for SQLite, with Oracle's implicit
conversion of text compared with a number and its NULL for the empty string.  The
SQLite text calls two functions that the connection registers: ``ORA_NUM`` (``to_number``)
and ``ORA_LIKE`` (``like``).  Anything outside the subset raises ``ArchiveError``
naming the construct and the statement, as a database would refuse it.

Nothing here opens a file: ``precuro.archive`` builds and reads the archive.
"""

from __future__ import annotations

import datetime as dt
import functools
import re
from typing import Any, Dict, List, Mapping, NamedTuple, NoReturn, Optional, Set, Tuple

__all__ = ["ArchiveError", "DATE_FORMAT", "Translation", "like", "to_number"]

DATE_FORMAT = "%Y-%m-%d %H:%M:%S"  # stored DATE text: sorts and compares as time


class ArchiveError(Exception):
    """A statement the archive refuses, as Oracle would or as outside its subset."""


# Public as precuro.archive.ArchiveError: tracebacks and pickles name it there.
ArchiveError.__module__ = "precuro.archive"


# ------------------------------------------------------------------------ translating

_TOKEN = re.compile(
    r"""
    (?P<space>\s+)
  | (?P<string>'(?:[^']|'')*')
  | (?P<number>\d+(?:\.\d+)?)
  | (?P<bind>:[A-Za-z][A-Za-z0-9_]*)
  | (?P<name>[A-Za-z][A-Za-z0-9_$\#]*(?:\.[A-Za-z][A-Za-z0-9_$\#]*)?)
  | (?P<op>\|\||<>|!=|>=|<=|[=<>(),*+-])
""",
    re.X,
)
_ALL_TABLES = "(SELECT 'VUDIVO' AS OWNER, name AS TABLE_NAME FROM sqlite_master WHERE type = 'table') AS ALL_TABLES"
_COMPARISONS = ("=", "<>", "!=", "<", ">", "<=", ">=")


class _Token(NamedTuple):
    kind: str  # string number bind name op
    text: str  # names upper case, as Oracle folds unquoted identifiers


class _Expr(NamedTuple):
    sql: str
    kind: str  # TEXT NUMBER DATE CLOB BLOB NULL
    date: Optional[dt.datetime] = None  # value of a date constant, for TRUNC and +/- days
    group: bool = False  # holds a group function
    constant: bool = False  # the same in every row: a literal or a bound value
    column: Optional[str] = None  # the column it is, when it is one alone


def _tokens(sql: str) -> List[_Token]:
    out, pos = [], 0
    while pos < len(sql):
        m = _TOKEN.match(sql, pos)
        if m is None or m.lastgroup is None:  # every alternative of _TOKEN is a named group
            raise ArchiveError(f"unsupported character {sql[pos]!r} at position {pos} in statement: {sql}")
        if m.lastgroup != "space":
            text = m.group().upper() if m.lastgroup == "name" else m.group()
            out.append(_Token(m.lastgroup, text))
        pos = m.end()
    return out


class Translation:
    """One Oracle statement of the subset, parsed and written for SQLite.

    After construction: ``sql`` (SQLite text, binds as ``:name``) and ``columns``
    (heading and kind of each result column).
    """

    def __init__(self, sql: str, binds: Mapping[str, Any], catalog: Mapping[str, Dict[str, str]], now: dt.datetime):
        self.source, self.binds, self.catalog, self.now = sql, binds, catalog, now
        self.toks, self.i = _tokens(sql), 0
        self.used: Set[str] = set()
        self.grouping = False  # inside a select list, where group functions may stand
        if not self.toks or self.toks[0].text != "SELECT":
            first = self.toks[0].text if self.toks else ""
            raise ArchiveError(f"only SELECT statements are accepted, not {first!r} in statement: {sql}")
        selects = [self.select()]
        while self.accept("UNION"):
            self.expect("ALL")
            selects.append(self.select())
        if self.i < len(self.toks):
            self.fail(f"unsupported {self.toks[self.i].text!r}")
        self.columns = selects[0][1]
        for _, columns in selects[1:]:
            if len(columns) != len(self.columns):
                self.fail("ORA-01789: query block has incorrect number of result columns")
            if [k for _, k in columns] != [k for _, k in self.columns]:
                self.fail("ORA-01790: expression must have same datatype as corresponding expression")
        unused = set(binds) - self.used
        if unused:
            self.fail(f"ORA-01036: illegal variable name/number {sorted(unused)}")
        self.sql = " UNION ALL ".join(s for s, _ in selects)

    # -- token helpers
    def fail(self, message: str) -> NoReturn:
        raise ArchiveError(f"{message} in statement: {self.source}")

    def peek(self, ahead: int = 0) -> Optional[_Token]:
        j = self.i + ahead
        return self.toks[j] if j < len(self.toks) else None

    def at(self, *texts: str) -> bool:
        tok = self.peek()
        return tok is not None and tok.kind in ("name", "op") and tok.text in texts

    def accept(self, text: str) -> bool:
        if self.at(text):
            self.i += 1
            return True
        return False

    def expect(self, text: str) -> None:
        if not self.accept(text):
            tok = self.peek()
            self.fail(f"expected {text} but found {tok.text if tok else 'the end'!r}")

    def take(self, kind: str, what: str) -> _Token:
        tok = self.peek()
        if tok is None or tok.kind != kind:
            self.fail(f"expected {what} but found {tok.text if tok else 'the end'!r}")
        self.i += 1
        return tok

    # -- statement structure
    def select(self) -> Tuple[str, List[Tuple[str, str]]]:
        """SELECT list FROM table [WHERE condition]; the table is read first."""
        self.expect("SELECT")
        start, depth, j = self.i, 0, self.i
        while j < len(self.toks) and not (depth == 0 and self.toks[j].kind == "name" and self.toks[j].text == "FROM"):
            depth += {"(": 1, ")": -1}.get(self.toks[j].text, 0)
            j += 1
        if j == len(self.toks):
            self.fail("expected FROM")
        self.i = j + 1
        columns, source = self.table()
        after_table, self.i = self.i, start
        if self.accept("*"):
            items = [(c, _Expr(f'"{c}"', "NUMBER" if k == "INTEGER" else k, column=c)) for c, k in columns.items()]
        else:
            self.grouping = True
            items = [self.select_item(columns)]
            while self.accept(","):
                items.append(self.select_item(columns))
            self.grouping = False
        if self.i != j:
            self.fail(f"unsupported {self.toks[self.i].text!r} in the select list")
        self.i = after_table
        sql = "SELECT " + ", ".join(e.sql for _, e in items) + " FROM " + source
        if self.accept("WHERE"):
            sql += " WHERE " + self.condition(columns)
        grouped_by = []
        if self.accept("GROUP"):
            self.expect("BY")
            grouped_by = [self.group_column(columns)]
            while self.accept(","):
                grouped_by.append(self.group_column(columns))
            sql += " GROUP BY " + ", ".join(f'"{c}"' for c in grouped_by)
        if grouped_by or any(e.group for _, e in items):
            for _, e in items:
                if not (e.group or e.constant or e.date is not None) and e.column not in grouped_by:
                    self.fail(
                        "ORA-00979: not a GROUP BY expression"
                        if grouped_by
                        else "ORA-00937: not a single-group group function"
                    )
        return sql, [(h, e.kind) for h, e in items]

    def group_column(self, columns) -> str:
        tok = self.take("name", "a column to group by")
        if tok.text not in columns:
            self.fail(f"ORA-00904: {tok.text}: invalid identifier or unsupported keyword")
        return tok.text

    def table(self) -> Tuple[Dict[str, str], str]:
        name = self.take("name", "a table name").text
        if name == "ALL_TABLES":
            return {"OWNER": "TEXT", "TABLE_NAME": "TEXT"}, _ALL_TABLES
        schema, _, table = name.partition(".")
        if schema != "VUDIVO" or table not in self.catalog:
            self.fail(f"ORA-00942: table or view does not exist: {name}")
        return self.catalog[table], f'"{table}"'

    def select_item(self, columns: Dict[str, str]) -> Tuple[str, _Expr]:
        start = self.i
        expr = self.expr(columns)
        if expr.kind == "NULL":
            self.fail("unsupported NULL in the select list")
        heading = "".join(t.text for t in self.toks[start : self.i])  # as Oracle names it
        alias = self.accept("AS")
        tok = self.peek()
        if tok is not None and tok.kind == "name" and tok.text != "FROM":
            heading = tok.text
            self.i += 1
        elif alias:
            self.fail(f"expected an alias but found {tok.text if tok else 'the end'!r}")
        return heading, expr

    # -- conditions
    def condition(self, columns) -> str:
        parts = [self.conjunction(columns)]
        while self.accept("OR"):
            parts.append(self.conjunction(columns))
        return parts[0] if len(parts) == 1 else "(" + " OR ".join(parts) + ")"

    def conjunction(self, columns) -> str:
        parts = [self.predicate(columns)]
        while self.accept("AND"):
            parts.append(self.predicate(columns))
        return parts[0] if len(parts) == 1 else "(" + " AND ".join(parts) + ")"

    def predicate(self, columns) -> str:
        if self.accept("("):
            inner = self.condition(columns)
            self.expect(")")
            return "(" + inner + ")"
        left = self.expr(columns)
        if self.accept("LIKE"):
            right = self.expr(columns)
            for side in (left, right):
                if side.kind not in ("TEXT", "NULL"):
                    self.fail(f"unsupported LIKE on a {side.kind} value")
            return f"ORA_LIKE({left.sql}, {right.sql})"
        if self.accept("IN"):
            self.expect("(")
            values = [self.expr(columns)]
            while self.accept(","):
                values.append(self.expr(columns))
            self.expect(")")
            return "(" + " OR ".join(self.compare(left, "=", v) for v in values) + ")"
        tok = self.peek()
        if tok is None or not self.at(*_COMPARISONS):
            self.fail(f"unsupported {tok.text if tok else 'end'!r} where a comparison was expected")
        self.i += 1
        return self.compare(left, "<>" if tok.text == "!=" else tok.text, self.expr(columns))

    def compare(self, left: _Expr, op: str, right: _Expr) -> str:
        """Oracle's implicit conversion: text meeting a number becomes a number."""
        kinds = {left.kind, right.kind} - {"NULL"}
        if kinds & {"CLOB", "BLOB"}:
            self.fail("ORA-00932: inconsistent datatypes: large objects cannot be compared")
        a, b = left.sql, right.sql
        if kinds == {"TEXT", "NUMBER"}:
            a, b = (f"ORA_NUM({a})", b) if left.kind == "TEXT" else (a, f"ORA_NUM({b})")
        elif len(kinds) > 1:
            self.fail(f"ORA-00932: inconsistent datatypes: {left.kind} compared with {right.kind}")
        return f"{a} {op} {b}"

    # -- expressions
    def expr(self, columns) -> _Expr:
        """A term or a concatenation, in which NULL counts as '' as in Oracle."""
        parts = [self.term(columns)]
        while self.accept("||"):
            parts.append(self.term(columns))
        if len(parts) == 1:
            return parts[0]
        if any(p.kind not in ("TEXT", "NUMBER", "NULL") for p in parts):
            self.fail("unsupported || on a date or large object")
        joined = " || ".join(f"COALESCE({p.sql}, '')" for p in parts)
        return _Expr(f"NULLIF({joined}, '')", "TEXT")

    def term(self, columns) -> _Expr:
        tok = self.peek()
        if tok is None:
            self.fail("unexpected end")
        self.i += 1
        if tok.kind == "string":
            return _Expr("NULL", "NULL", constant=True) if tok.text == "''" else _Expr(tok.text, "TEXT", constant=True)
        if tok.kind == "number":
            return _Expr(tok.text, "NUMBER", constant=True)
        if tok.kind == "bind":
            name = tok.text[1:]
            if name not in self.binds:
                self.fail(f"ORA-01008: not all variables bound ({tok.text})")
            self.used.add(name)
            value = self.binds[name]
            kind = "NULL" if value is None else "TEXT" if isinstance(value, str) else "NUMBER"
            return _Expr(tok.text, kind, constant=True)
        if tok.kind == "name" and self.at("(") and tok.text in ("SUBSTR", "TO_DATE", "TRUNC"):
            self.i += 1
            return getattr(self, "call_" + tok.text.lower())(columns)
        if tok.kind == "name" and self.at("(") and tok.text in ("MIN", "MAX", "COUNT"):
            self.i += 1
            return self.group_function(tok.text, columns)
        if tok.kind == "name" and tok.text == "SYSDATE":
            return self.date_constant(self.now)
        if tok.kind == "name" and tok.text in columns and not self.at("("):
            kind = columns[tok.text]
            return _Expr(f'"{tok.text}"', "NUMBER" if kind == "INTEGER" else kind, column=tok.text)
        if tok.kind == "name" and self.at("("):
            self.fail(f"unsupported function {tok.text}")
        if tok.kind == "name":
            self.fail(f"ORA-00904: {tok.text}: invalid identifier or unsupported keyword")
        self.fail(f"unsupported {tok.text!r}")

    def call_substr(self, columns) -> _Expr:
        arg = self.expr(columns)
        self.expect(",")
        positions = [self.take("number", "a position").text]
        if self.accept(","):
            positions.append(self.take("number", "a length").text)
        self.expect(")")
        if arg.kind not in ("TEXT", "NULL") or not all(p.isdigit() and int(p) > 0 for p in positions):
            self.fail("unsupported SUBSTR: only text with positive whole positions")
        return _Expr(f"substr({arg.sql}, {', '.join(positions)})", "TEXT")

    def call_to_date(self, columns) -> _Expr:
        text = self.take("string", "a date text").text[1:-1]
        self.expect(",")
        form = self.take("string", "a date format").text[1:-1]
        self.expect(")")
        if form.lower() != "yyyymmdd":
            self.fail(f"unsupported date format {form!r} (only 'yyyymmdd')")
        try:
            if not re.fullmatch(r"\d{8}", text):
                raise ValueError(text)
            value = dt.datetime.strptime(text, "%Y%m%d")
        except ValueError:
            self.fail(f"ORA-01861: literal {text!r} does not match format string {form!r}")
        return self.date_constant(value)

    def call_trunc(self, columns) -> _Expr:
        arg = self.expr(columns)
        self.expect(")")
        if arg.kind == "DATE" and arg.date is None:  # a stored date: its day, as stored dates are written
            return _Expr(f"substr({arg.sql}, 1, 10) || ' 00:00:00'", "DATE", group=arg.group)
        if arg.date is None:
            self.fail("unsupported TRUNC: only of dates")
        return self.date_constant(arg.date.replace(hour=0, minute=0, second=0))

    def group_function(self, name: str, columns) -> _Expr:
        """MIN, MAX or COUNT over the rows of a group; in a select list only."""
        if not self.grouping:
            self.fail("ORA-00934: group function is not allowed here")
        distinct = self.accept("DISTINCT")
        if name == "COUNT" and not distinct and self.accept("*"):
            self.expect(")")
            return _Expr("COUNT(*)", "NUMBER", group=True)
        self.grouping = False  # no group function inside another
        arg = self.expr(columns)
        self.grouping = True
        self.expect(")")
        if arg.kind in ("CLOB", "BLOB"):
            self.fail(f"ORA-00932: inconsistent datatypes: {name} of a large object")
        inner = ("DISTINCT " if distinct else "") + arg.sql
        return _Expr(f"{name}({inner})", "NUMBER" if name == "COUNT" else arg.kind, group=True)

    def date_constant(self, value: dt.datetime) -> _Expr:
        """A date known while translating, with any following + n / - n days applied."""
        while self.at("+", "-"):
            days = self.peek(1)
            if days is None or days.kind != "number":
                break
            sign = 1 if self.toks[self.i].text == "+" else -1
            value += sign * dt.timedelta(days=float(days.text))
            self.i += 2
        value = value.replace(microsecond=0)
        return _Expr(f"'{value.strftime(DATE_FORMAT)}'", "DATE", value)


# ---------------------------------------------------------------------- SQL functions

_NUMBER = re.compile(r"\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*\Z")


def to_number(value: Any):
    """Oracle TO_NUMBER of a stored or bound value; ValueError for text that is no number."""
    if value is None or isinstance(value, (int, float)):
        return value
    text = str(value)
    if not _NUMBER.match(text):
        raise ValueError(text)
    return int(text) if re.fullmatch(r"\s*[+-]?\d+\s*", text) else float(text)


@functools.lru_cache(maxsize=256)
def _like_pieces(pattern: str) -> list[tuple[re.Pattern[str], int]]:
    """The pieces of a LIKE pattern between its runs of '%', each of fixed length."""
    return [
        (re.compile("".join("." if c == "_" else re.escape(c) for c in piece), re.S), len(piece))
        for piece in re.split("%+", pattern)
    ]


def like(value, pattern):
    """Oracle LIKE: case-sensitive, '%' and '_' wildcards, NULL gives NULL.

    Matched piece by piece, each fixed-length piece at the first place it fits
    after the previous one, the last one at the end: no backtracking, so a
    pattern of many '%' costs no more than one.
    """
    if value is None or pattern is None:
        return None
    text = str(value)
    (first, first_len), *rest = _like_pieces(str(pattern))
    if not rest:
        return first.fullmatch(text) is not None
    if first.match(text) is None:
        return False
    at = first_len
    *middle, (last, last_len) = rest
    for piece, _ in middle:
        found = piece.search(text, at)
        if found is None:
            return False
        at = found.end()
    return len(text) - last_len >= at and last.fullmatch(text, len(text) - last_len) is not None
