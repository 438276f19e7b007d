// Docstrings of the exported functions of the three modules, and of the
// modules themselves.
//
// Each function's docstring starts, at import, with its signature line
// "name(params)", "--" and an empty line, made from its declaration in
// signatures.h: help() and inspect.signature read that line. The text here
// is what follows it.
//
// Contracts
// - Texts only (constant UTF-8 strings): no function, no interpreter.
#pragma once

namespace precuro::docs {

// ---- precuro.cleaning -------------------------------------------------------

inline constexpr const char* kCleaningModule =
    R"(Turning stored observations into series: unpacking, joining, step removal.

split_lines expands the packed day rows the databases store (one text of
samples per day) into one row per sample; concat_df joins two frames under
a fresh numbering; remove_steps_v2 removes steps and one-sample spikes;
on_grid puts every series of a fetched frame on the regular grid of its
days, a day without a row becoming missing samples; gaps lists the runs of
grid times without a value.
)";

// The example traces the rules above: sample_by_seconds 60 counts positions in minutes, so the
// tokens of "1 2 NULL" fall at 00:00, 00:01 and 00:02, and NULL gives NaN. The "splitting data..."
// line is printed output, shown before the frame.
inline constexpr const char* kSplitLines = R"(Expand packed day rows into one row per sample.

Each row of `df` covers a period starting at its "startdate"; its
"obsvalue" text holds the period's samples separated by single spaces. The
result has one row per sample, indexed by "startdate" (the row's start plus
the sample's position, in nanoseconds whatever the unit of the column),
sorted by time (equal times keep their input order), with the other columns
repeated and "obsvalue" last, as float32.

Missing samples (NaN): the empty token (two spaces, or a space at either
end), any token holding "NULL" or "null", and the nines sentinel: at least
five nines, with an optional sign, leading zeros, a fraction of nines and
zeros, and white space around ("99999", "-999999", "099999", "99999.0",
"99999.99"). Readings that merely contain nines (199999.5) keep their value.
Other tokens must be numbers as float() reads them, else ValueError.

Parameters
----------
df : DataFrame with columns "startdate" (datetime64) and "obsvalue" (text),
    and unique row labels.
sample_by_seconds : the sampling interval: 1 counts positions in seconds,
    60 in minutes, 3600 in hours, any other value up to 3600 in minutes.
    Above 3600 (daily data, 86400) rows are not split: the caller's own
    frame is sorted, indexed by "startdate" and converted in place, and
    returned.

Example
-------
>>> rows = pd.DataFrame({"startdate": pd.to_datetime(["2020-01-01"]),
...                      "obsvalue": ["1 2 NULL"]})
>>> split_lines(rows, 60)
splitting data...
                     obsvalue
startdate
2020-01-01 00:00:00       1.0
2020-01-01 00:01:00       2.0
2020-01-01 00:02:00       NaN
)";

// In the example, two rows then one row number 1, 2, 3, so the fresh index starts from 1 rather
// than from pandas' default 0.
inline constexpr const char* kConcatDf = R"(Rows of `df_1` followed by rows of `df_2`, renumbered.

Returns a new frame with the union of the columns (NaN where a frame lacks
one) and a fresh index "new_index" numbering the rows 1 to N. The inputs are
not modified.

Example
-------
>>> concat_df(pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"a": [3]})).index.tolist()
[1, 2, 3]
)";

// The example traces the rule with T = 5. The changes are 1, 19, 1 and 1, and the jump of 19 is
// set to 0, so the running sum reads nan, 1, 1, 2, 3. That is x(i) - x(0) less 19 from the third
// row on.
inline constexpr const char* kRemoveSteps = R"(Remove steps and one-sample spikes from numeric series.

Every sample-to-sample change larger than a threshold T (in size, either
direction) is set to 0 and the changes are added up again. Returns that
running sum: its first row is NaN and row i holds x(i) - x(0) less the
changes removed so far. Rows of `df` holding a missing value are dropped
from the caller's frame in place. Prints "remove steps threshold : " and T.

Parameters
----------
df : DataFrame (or Series) of numbers; statistics are per column.
remove_peaks_steps : options mapping.
    {"std": k}: T = mean + k standard deviations of the changes;
    {"threshold": t}: T = t (a number, or one per column);
    neither key, False (the default) or None: T = mean + 30 standard
    deviations. "std" wins when both are given.

Example
-------
>>> remove_steps_v2(pd.DataFrame({"v": [10, 11, 30, 31, 32]}), {"threshold": 5})["v"].tolist()
remove steps threshold : 5
[nan, 1.0, 1.0, 2.0, 3.0]
)";

// The example's grid is hourly, so a day holds 24 grid times from 00:00. Samples exist at 00:00
// and 02:00 only, so 01:00 has no row and comes out NaN; head(3) shows just the first three grid
// times.
inline constexpr const char* kOnGrid = R"(Every series of a frame of samples on the regular grid of its days.

`df` is a frame as fetching_data gives it (or split_lines, in lower case):
indexed by time (naive datetime64), columns STATIONID, ITEMID and OBSVALUE
(float32, or float64). A series is one (STATIONID, ITEMID). The grid of a
day is 00:00 and every interval of `data_type` after it to the day's end;
the days run from df.attrs["precuro"]["startdate"] to ["enddate"] ("YYYYMMDD"
texts) when the frame carries them, else from the first to the last day
with a row, widened to every row's day. A grid time without a row, or with
a NaN row, is NaN: a day without rows is a day of missing samples.

Long form (wide=False): one row per grid time and series, ordered by time,
then by ITEMID and STATIONID (byte order of their UTF-8 text); the frame's
columns and dtypes, its index name; the other columns (STATIONNAME, POINT,
... categories stay categories) carried onto the new rows. Wide form
(wide=True): one column per series, of OBSVALUE's dtype, in that order,
labelled "STATIONID ITEMID" ("370082 3211"), or "STATIONNAME POINT
ITEMNAME" ("郯城 h 水位") when the frame has those three columns; indexed
by the grid times. The frame's attrs are carried over. A frame without
rows gives a long form without rows, a wide form without columns.

Raises ValueError for an unknown `data_type` (naming the labels), a sample
off the grid, two rows of one series and time with different values
(identical duplicates count once), a column other than the keys and values
that varies within a series, a missing key or time; TypeError for a frame
that is not indexed by naive times or whose OBSVALUE holds no floats;
MemoryError for a grid larger than the machine's memory.

Parameters
----------
df : DataFrame of samples (fetching_data's, or split_lines').
data_type : the sampling label: "秒钟值"/"秒值" 1 s, "分钟值"/"分值" 60 s,
    "小时值"/"整点值" 3600 s, "日均值"/"日值" 86400 s.
wide : one column per series instead of one row per sample.

Example
-------
>>> df = pd.DataFrame({"STATIONID": ["370082", "370082"], "ITEMID": ["3211", "3211"],
...                    "OBSVALUE": np.array([1.5, 2.5], dtype="float32")},
...                   index=pd.DatetimeIndex(["2020-01-01 00:00", "2020-01-01 02:00"], name="STARTDATE"))
>>> on_grid(df, "小时值").head(3)
                    STATIONID ITEMID  OBSVALUE
STARTDATE
2020-01-01 00:00:00    370082   3211       1.5
2020-01-01 01:00:00    370082   3211       NaN
2020-01-01 02:00:00    370082   3211       2.5
)";

// The example continues on_grid's: an hourly day of 24 grid times with samples at 00:00 and 02:00
// leaves two runs. These are 01:00 alone (1 sample) and 03:00 through 23:00 (21 samples).
inline constexpr const char* kGaps = R"(The gaps of every series of a frame of samples, one row per gap.

A gap is a maximal run of grid times of one series without a sample or
with a NaN sample, over the days and the grid on_grid uses (see on_grid
for the frame, the days and what raises). Columns:
  STATIONID, ITEMID: the series, of the frame's dtypes;
  FIRST, LAST: datetime64[ns], the first and the last missing time;
  SAMPLES: int64, the grid times missing.
Rows are ordered by ITEMID, STATIONID (byte order of their UTF-8 text) and
FIRST, on a RangeIndex; the same columns when there is no gap. A frame in
lower case (split_lines') gives the names in lower case.

Example
-------
>>> gaps(df, "小时值")
  STATIONID ITEMID               FIRST                LAST  SAMPLES
0    370082   3211 2020-01-01 01:00:00 2020-01-01 01:00:00        1
1    370082   3211 2020-01-01 03:00:00 2020-01-01 23:00:00       21
)";

// ---- precuro.fetching, and what precuro.dualsource shares with it -----------

inline constexpr const char* kFetchingModule = R"(Observations and event logs from the network's Oracle database.

conn_to_Oracle opens the database named in default.conf; fetching_data reads
the observations of a request (method, station, item, sampling, database
kind, dates) as a DataFrame; fetching_dialog reads event-log records;
timeseries_info the catalogue; the load_Oracle_data_* functions are
standing requests. precuro.dualsource asks the same of the MySQL copy.
)";

// This shared text is pasted into kFetchingData and kFetchingDataDual by adjacent string-literal
// concatenation between their raw literals. Each line carries an explicit \n because the
// backslash-continued macro lines hold no newline of their own. It is undefined after its last
// use, so it stays local to this header.
#define PRECURO_VOCABULARY                                                                \
  "Request vocabulary\n"                                                                  \
  "------------------\n"                                                                  \
  "methodname : \"形变\" deformation, \"电磁\" electromagnetism, \"流体\" fluid,\n"       \
  "    \"全部\" all methods, or any part of a method name (\"水位\" water level,\n"       \
  "    \"直流单装置地电阻率\" DC geoelectric resistivity).\n"                             \
  "data_type : \"秒钟值\"/\"秒值\" second, \"分钟值\"/\"分值\" minute,\n"                 \
  "    \"小时值\"/\"整点值\" hourly, \"日均值\"/\"日值\" daily values.\n"                 \
  "base_type : \"原始库\" raw, \"预处理库\" preprocessed, \"产品库\" product database.\n" \
  "stationname, itemname : a part of a station or item name, or \"全部\" for all.\n"

// Under this text the outcome is either the connection or None after a printed reason, so callers
// test the result for None instead of catching an exception. When both config files set a key, the
// one in the home directory wins.
inline constexpr const char* kConnToOracle = R"(Open the Oracle database of section `db` of default.conf.

Reads "default.conf" in the working directory, then ~/.precu/default.conf
(the second file's keys win), takes HOST, PORT, USERNAME, PASSWORD and
TNSNAME (the SID; or SERVICE_NAME, when set, the service name) from section
`db`, and logs on through SQLAlchemy: with cx_Oracle where it is installed,
else with python-oracledb, in thick mode when the Oracle Client libraries
are found (or named by ORACLE_CLIENT_LIB in the section), thin otherwise.
Prints "<HOST> connected..." once the log-on succeeded.

Returns the DB-API connection (close it when done), or None after printing
why: a missing file or section, or any error while connecting (with
python-oracledb also the mode it tried and how to change it).

Example
-------
>>> conn = conn_to_Oracle("oracle")
10.0.0.5 connected...
)";

// The listed columns are exactly those named by read_catalogue's three SELECTs, in the same order,
// and the tuple keeps the order stations, points, items.
inline constexpr const char* kTimeseriesInfo = R"(The catalogue: (stations, points, items) as three DataFrames.

stations: STATIONID, STATIONNAME; points: STATIONID, POINTID, POINTNAME;
items: ITEMID, ITEMNAME, UNIT. Every row of each dictionary table, as read.

Example
-------
>>> stations, points, items = timeseries_info(conn)
)";

// The text spells out the call this standing request amounts to: the range starts `period` days
// before today and covers all stations. A float period such as 1.5 reaches back a day and a half.
inline constexpr const char* kLoadDaily = R"(The last `period` days up to today, all stations: fetching_data(conn,
today - period days, today, item, "全部", datatype, is_preprocessed,
gzip_flag=gzip_flag).

Parameters
----------
period : days (a float counts fractions of a day).
is_preprocessed : a database-kind label, e.g. "预处理库".
item : a method or discipline name, e.g. "水位".
datatype : a sampling label, e.g. "分钟值".

Example
-------
>>> df = load_Oracle_data_daily(conn, 7, "预处理库", "水位", "分钟值")
)";

// kLoadResistivityDual repeats this masking rule with a fixed start in place of `date_0`, so the
// two texts must change together.
inline constexpr const char* kLoadResistivity =
    R"(Hourly DC geoelectric resistivity of all stations from `date_0` to today,
with the readings below 8 of items 3211 and 3212 at 370082 set to NaN.

Example
-------
>>> df = load_Oracle_data_resistivity_year(conn, "20200101")
)";

// Under backward fill a missing day takes the value of the next day that has data, so missing days
// after the last day with data have nothing to take and stay missing.
inline constexpr const char* kLoadWater = R"(Daily mean water level at 郯城 from 2009-01-01 to today, one row per day:
missing days are filled from the next day with data (backward fill), and
"37005h" in text cells becomes "37005H".

Example
-------
>>> df = load_Oracle_data_water_year(conn)
)";

// The docstring is built from three literals joined at compile time. This text ends in an empty
// line, the shared vocabulary follows, and then the itemname, gzip_flag and pointid lines, so the
// three read as one parameter list. The example shows the three progress lines in the order they
// are printed.
inline constexpr const char* kFetchingData = R"(Observations of whole days `startdate` to `enddate` (both included).

Finds the data tables of the method(s), sampling and database kind, reads
them in one query and returns a DataFrame: by default one row per sample,
indexed by STARTDATE, columns STATIONID (station and point id joined),
ITEMID, OBSVALUE (float32, NaN for missing samples). With
my_split_lines=False the packed day rows are returned unsplit (columns
STARTDATE, STATIONID, ITEMID, OBSVALUE). Returns None when no table matches.

)" PRECURO_VOCABULARY R"(itemname : a list of exact item names is also accepted.
gzip_flag : second and minute values are stored gzip-compressed.
pointid : one observation point id; "" means all points.

An unknown data_type or base_type prints "no database type selected!" and a
line naming the argument, the value and the accepted labels, then raises
SystemExit(1). A station or item name that matches nothing raises
precuro.UnknownName (a LookupError) naming the closest known names, before
the data is read; a date given as a number raises TypeError.

Example
-------
>>> df = fetching_data(conn, "20200101", "20200107", "水位", "郯城", "分钟值", "预处理库")
fetching data...
splitting data...
data fetched...
)";

// Two failures are told apart here. No matching table prints a message and raises SystemExit(1),
// while an unmatched station or item raises precuro.UnknownName, so a caller catching LookupError
// sees only the latter.
inline constexpr const char* kFetchingDialog =
    R"(Event-log records of one event type for whole days `startdate` to `enddate`.

Reads the event-log tables ("DLG") of the methods named, narrowed to the
stations and items named, where EVTID equals `log_type`, and returns their
rows with lower-case column names. The date defaults are taken once, when
the module is imported. No matching table: prints "no table name
selected!" (and the closest method names, when methodname matches no
method) and raises SystemExit(1). A station or item name that matches
nothing raises precuro.UnknownName.

Example
-------
>>> log = fetching_dialog(conn, "20200101", "20200110", stationname="郯城")
)";

// A one-line text: by its own words the function reads nothing and returns None, so it has no
// parameter or example section.
inline constexpr const char* kFetchingDialogZq =
    R"(Reserved for the duty log of unit ZQ; reads nothing and returns None.
)";

// ---- precuro.dualsource -----------------------------------------------------

inline constexpr const char* kDualsourceModule =
    R"(Observations from the MySQL copy of the database, event logs over direct Oracle.

conn_to_MySQL opens the copy, and fetching_data, timeseries_info and the
load_Oracle_data_* functions read it as precuro.fetching reads Oracle;
conn_to_Oracle opens Oracle through the module's driver `orcl` for
fetching_dialog, the event-log records.
)";

// Unlike kConnToOracle, this text has errors propagate and reads only ./default.conf. Its parser
// interpolates, so a password holding "%" must be written as "%%" in the file.
inline constexpr const char* kConnToOracleDirect =
    R"(A connection of the module's driver `orcl` to section `basetype` of ./default.conf.

`orcl` is cx_Oracle where it is installed, else python-oracledb, which runs
in thick mode when the Oracle Client libraries are found (or named by
ORACLE_CLIENT_LIB in the section), thin otherwise. Reads only "default.conf"
in the working directory (interpolating parser: write a literal "%" as
"%%"), builds the DSN from HOST, PORT and TNSNAME (the SID; or SERVICE_NAME,
when set, the service name) and logs on with USERNAME and PASSWORD; prints
"<HOST> connected...". Errors (missing file, section or key; log-on)
propagate; a python-oracledb log-on error carries a note of the mode it
tried and how to change it.
)";

// Unlike the direct Oracle reader, this file is read literally, so a "%" stays a single "%".
// TNSNAME names the database here, not an Oracle SID.
inline constexpr const char* kConnToMySQL = R"(A PyMySQL connection to section `basetype` of ./default.conf.

Reads only "default.conf" in the working directory, literally (a "%" is a
"%"): HOST, PORT (an integer), TNSNAME (the database), USERNAME, PASSWORD.
Errors propagate; nothing is printed.
)";

// Because the names are kept as reported, their case can differ from the upper-case names listed
// in kTimeseriesInfo.
inline constexpr const char* kTimeseriesInfoDual =
    R"(The catalogue: (stations, points, items) as three DataFrames, with the
column names as the database reports them. Works on either connection.
)";

inline constexpr const char* kLoadResistivityDual =
    R"(Hourly DC geoelectric resistivity of all stations since 2009-01-01 from the
MySQL copy, with the readings below 8 of items 3211 and 3212 at 370082 set
to NaN.
)";

// The vocabulary is followed here by a raw literal that opens with a newline, which leaves an
// empty line before the Example heading. Unlike kFetchingData, no extra parameter lines follow it.
inline constexpr const char* kFetchingDataDual =
    R"(Observations of whole days `startdate` to `enddate` from the MySQL copy
(a connection of conn_to_MySQL). Same request and result as
precuro.fetching.fetching_data, except: gzip_flag has no effect, and an
unknown label or no matching table prints its message and raises
SystemExit(1). Names that match nothing and dates given as numbers are
refused as there.

)" PRECURO_VOCABULARY R"(
Example
-------
>>> df = fetching_data(conn, "20200101", "20200107", "水位", "郯城", "分钟值", "预处理库")
)";

// This text differs from kFetchingDialog in two stated points only, column-name case and the
// "_DEV_" tables, so keep both texts in step when the shared behaviour changes.
inline constexpr const char* kFetchingDialogDual =
    R"(Event-log records over a direct Oracle connection (conn_to_Oracle of this
module). As precuro.fetching.fetching_dialog, except that column names are
kept as the database reports them and tables named with "_DEV_" are read
too.
)";

// ---- both fetch modules, private ------------------------------------------

inline constexpr const char* kPlan = R"(The request of fetching_data with these arguments, planned once: the
dictionary lookups and the table search done, nothing of the data read.

Checks every argument as fetching_data does and raises what it raises for
it. A request fetching_data refuses with printed lines raises
precuro._messages.Refusal carrying those lines instead; nothing is printed.
The plan pickles, compares with ==, and tells its `startdate`, `enddate`,
`stations` (the STATIONIDs the name found, None for all) and `tables`.
)";

// The result matches fetching_data's frame but prints nothing. In the arrow batch STARTDATE is the
// last column, whereas in the frame it is the index.
inline constexpr const char* kRead = R"(The frame fetching_data gives for the plan's request over the whole days
`startdate` to `enddate` (checked as fetching_data checks them), from one
data statement; for one station of the plan (a STATIONID) when `station` is
given. Prints nothing. With `arrow`, the same rows as a pyarrow.RecordBatch
(STATIONID, ITEMID and the name columns dictionary-encoded, OBSVALUE
float32, STARTDATE timestamp[ns] as the last column); pyarrow is imported
only then.
)";

// A table whose name carries several sampling or kind codes gives one row per matching pair, so
// TABLE_NAME can repeat across rows. The fixed column list keeps the dtypes even when no row is
// found.
inline constexpr const char* kInventory = R"(What the network holds, in its own words, without reading a day text.

One row per station, point, item, sampling and database kind that has a data
table of the methods of `methodname` (a discipline label, "全部", or a part
of a method name, looked up as fetching_data looks it up) at the stations of
`stationname` ("全部", or a part of a station name). A table is listed under
every sampling and kind whose codes its name carries, as fetching_data finds
it; tables named with "_DEV_" are left out. With `startdate` and/or
`enddate` (any date pandas reads) only the days in that range count.
Refusals, hints and the connection check are fetching_data's.

Columns, in this order, with these dtypes also when there is no row:
  STATIONID, STATIONNAME, POINTID, POINTNAME, ITEMID, ITEMNAME, UNIT,
  METHODID (the item's first three characters), METHODNAME,
  DATA_TYPE (the sampling label, as "分钟值"): object (str, None where a
    dictionary has no name);
  SAMPLING_RATE: int64, seconds between samples;
  BASE_TYPE (the database-kind label, as "预处理库"), TABLE_NAME: object;
  FIRSTDAY, LASTDAY: datetime64[ns], the first and last day with a row;
  DAYS: int64, the number of days with a row.
Rows are ordered by STATIONID, POINTID, ITEMID, sampling, kind and table.
)";

// EXPECTED is the 86400 seconds of a day divided by the interval: 1 s gives 86400, 60 s gives
// 1440, 3600 s gives 24, and daily gives 1. For example, a minute day whose text holds 1000
// tokens, none of them null markers, counts PRESENT 1000, and its trailing 440 missing samples
// make LONGEST_GAP at least 440.
inline constexpr const char* kAvailability = R"(How complete the series of a fetching_data request are, day by day.

Takes fetching_data's request words (no my_split_lines) with its lookups,
refusals and outcomes, and counts, from the day texts and without building
the samples, for every series (STATIONID with the point run together as in
fetched frames, ITEMID) that has at least one row in the range, and every
day from `startdate` to `enddate`:
  STATIONID, ITEMID: object (str);
  STARTDATE: datetime64[ns], the day;
  EXPECTED: int64, the samples a day of the sampling holds (86400, 1440,
    24 or 1);
  PRESENT: int64, the samples that are no null marker (the empty token, a
    token holding NULL or null, the nines sentinel), as split_lines reads
    them; no number is parsed;
  LONGEST_GAP: int64, the longest run of missing samples in the day;
  HAS_ROW: bool, whether the day has a row at all.
A day without a row, or stored as "NULLALL", counts 0 present and a gap of
the whole day; a text shorter than its day leaves the rest of the day
missing. Compressed values are read by what they hold. Rows are ordered
by ITEMID, then STATIONID, then day.
)";

// The batch uses the same encoding as _read's arrow batch, so a frame split earlier and rows read
// with arrow=True give batches of one layout. None and an empty frame give an empty batch, not an
// error.
inline constexpr const char* kBatchOfFrame =
    R"(A frame of fetching_data's split rows (with the name columns when `names`)
as the pyarrow.RecordBatch _read(..., arrow=True) gives for the same rows:
the texts dictionary-encoded, OBSVALUE float32, STARTDATE timestamp[ns]. A
batch without rows for None or a frame without rows.
)";

// This stands to kAvailability as kRead stands to kFetchingData. The plan has already fixed the
// lookups and tables, so only the day range and the optional station change per call.
inline constexpr const char* kAvailabilityRead =
    R"(availability of a plan made by _plan over the whole days `startdate` to
`enddate` (checked as fetching_data checks them), from one data statement;
for one station of the plan (a STATIONID) when `station` is given. Prints
nothing.
)";

#undef PRECURO_VOCABULARY

}  // namespace precuro::docs
