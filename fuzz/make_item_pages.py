#!/usr/bin/env python3
"""Writes the whole-page seeds of the items fuzz target: Emby /Items answers
of 500 items each, shaped as a server answers the listing's query (its
Fields, plus the members Emby always sends). Deterministic; run from the
repository's root:  python3 fuzz/make_item_pages.py"""
import json
import random

OUT = "fuzz/corpus/items/"
SERVER_ID = "7d2f4c1a9b3e4f6a8c0d1e2f3a4b5c6d"
WORDS = ["Night", "City", "Le", "Dernier", "Métro", "Sommer", "Über", "Straße", "Blue", "Road",
         "夏の", "庭", "Ночь", "Amélie", "Roma", "Ghost", "in", "the", "Shell", "and", "of",
         "Return", "Jedi", "O'Brien", "AC/DC", "Part II", "2:22", "100%", "Tom & Jerry", "Zoë"]


def title(rng):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5)))


def tag(rng):
    return "%032x" % rng.getrandbits(128)


def guid(rng):
    h = "%032x" % rng.getrandbits(128)
    return "-".join([h[:8], h[8:12], h[12:16], h[16:20], h[20:]])


def user_data(rng):
    return {"PlaybackPositionTicks": 0, "PlayCount": rng.randint(0, 3),
            "IsFavorite": rng.random() < 0.1, "Played": rng.random() < 0.4}


def movie(rng, i):
    year = rng.randint(1920, 2024)
    item = {"Name": title(rng), "ServerId": SERVER_ID, "Id": str(100000 + i),
            "Container": rng.choice(["mkv", "mp4", "avi", "mkv", "ts"]),
            "CommunityRating": round(rng.uniform(3, 9.5), 1),
            "RunTimeTicks": rng.randint(50, 200) * 600000000, "ProductionYear": year,
            "IsFolder": False, "ParentId": "11", "Type": "Movie",
            "UserData": user_data(rng),
            "PrimaryImageAspectRatio": 0.6667, "ImageTags": {"Primary": tag(rng)},
            "MediaType": "Video",
            "ProviderIds": {"Imdb": "tt%07d" % rng.randint(1, 9999999),
                            "Tmdb": str(rng.randint(1, 999999))},
            "Size": rng.randint(700, 60000) * 1048576}
    if rng.random() < 0.2:
        item["BackdropImageTags"] = [tag(rng)]
    if rng.random() < 0.3:
        item["OfficialRating"] = rng.choice(["PG", "PG-13", "R", "FSK-12", "TV-MA"])
    if rng.random() < 0.05:
        del item["ProductionYear"]
    if rng.random() < 0.05:
        del item["Size"]
    return item


def episode(rng, i, series):
    season, number = 1 + i // 24, 1 + i % 24
    return {"Name": title(rng), "ServerId": SERVER_ID, "Id": str(300000 + i),
            "Container": "mkv", "RunTimeTicks": rng.randint(20, 60) * 600000000,
            "ProductionYear": 2005 + season, "IndexNumber": number,
            "ParentIndexNumber": season, "IsFolder": False, "ParentId": str(5600 + season),
            "Type": "Episode", "SeriesName": series, "SeasonName": "Season %d" % season,
            "UserData": user_data(rng),
            "ImageTags": {"Primary": tag(rng)}, "MediaType": "Video",
            "ProviderIds": {"Tvdb": str(rng.randint(1, 9999999))},
            "Size": rng.randint(150, 4000) * 1048576}


def mixed(rng, i):
    kind = rng.choice(["Folder", "BoxSet", "Series", "Season", "Audio", "MusicAlbum", "Video"])
    item = {"Name": title(rng), "ServerId": SERVER_ID,
            "Id": guid(rng) if i % 3 == 0 else str(200000 + i), "Type": kind,
            "ParentId": str(rng.choice([11, 12, 13])), "UserData": user_data(rng),
            "ImageTags": {"Primary": tag(rng)}}
    if kind in ("Folder", "BoxSet", "Series", "Season", "MusicAlbum"):
        item.update({"IsFolder": True, "ChildCount": rng.randint(0, 40)})
    else:
        item.update({"IsFolder": False,
                     "MediaType": "Audio" if kind == "Audio" else "Video",
                     "Container": rng.choice(["flac", "mp3", "m4a"]) if kind == "Audio" else "mp4",
                     "Size": rng.randint(3, 900) * 1048576,
                     "ProductionYear": rng.randint(1960, 2024)})
        if kind == "Audio":
            item["ProviderIds"] = {"MusicBrainzTrack": guid(rng)}
    return item


def write(name, items, total):
    page = {"Items": items, "TotalRecordCount": total}
    with open(OUT + name, "w", encoding="utf-8") as f:
        f.write(json.dumps(page, ensure_ascii=False, separators=(",", ":")))


def main():
    rng = random.Random(20240501)
    write("movies_500.json", [movie(rng, i) for i in range(500)], 1834)
    write("episodes_500.json", [episode(rng, i, "Night City") for i in range(500)], 500)
    items = [mixed(rng, i) for i in range(500)]
    for k in range(0, 500, 97):  # a few ids repeated, as pages that shift under the listing do
        items[k + 1]["Id"] = items[k]["Id"]
    write("mixed_500.json", items, 1200)


main()
