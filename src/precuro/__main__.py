"""A first look: ``python -m precuro``.

Builds the sample network into the cache folder on first use, then asks it, in
the network's own words, for a week of minute water level at 郯城 and a month
of hourly DC resistivity, and shows what came back.
"""

import inspect

import pandas as pd

from precuro import archive, fetching

REQUESTS = [
    # title, days asked for, fetching_data arguments after the dates
    ("water level at 郯城, minute values", 7, ("水位", "郯城", "分钟值", "预处理库", "水位")),
    ("DC resistivity, all stations, hourly values", 31, ("直流单装置地电阻率", "全部", "小时值", "预处理库")),
]


def describe(df):
    """One line per series (rows, time span, missing samples), then the first rows."""
    for (station, item), series in df.groupby(["STATIONID", "ITEMID"])["OBSVALUE"]:
        missing = int(series.isna().sum())
        print(f"  {station} {item}: {len(series)} rows, {series.index.min():%Y-%m-%d %H:%M} .. "
              f"{series.index.max():%Y-%m-%d %H:%M}, {missing} missing ({missing / len(series):.1%})")
    print("\n".join("  " + line for line in df.head().to_string().splitlines()))


def main():
    path = archive.default_archive()
    first = pd.Timestamp(inspect.signature(archive.sample_network).parameters["start"].default)
    print(f"sample archive: {path}")
    with archive.connect(path) as conn:
        for title, days, request in REQUESTS:
            last = first + pd.Timedelta(days=days - 1)
            print(f"\n{title}, {first:%Y-%m-%d} .. {last:%Y-%m-%d}")
            df = fetching.fetching_data(conn, f"{first:%Y%m%d}", f"{last:%Y%m%d}", *request)
            describe(df)


if __name__ == "__main__":
    main()
