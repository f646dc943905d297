// host_output.cpp - readable forms of the validation document, the item
// list and the stream document.
#include "host_output.h"

#include <utf8proc.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "host_secrets.h"

namespace {

// The widest each server text of the table may be; longer ones are cut
// with an ellipsis, so that no text a server sends sizes the table (every
// row is padded to the widest cell of its column). Emby's types run to 21
// columns ("ManualPlaylistsFolder") and its ids to 32; the other columns
// are the host's own and bounded by their kind (a year, a size).
const size_t kNameColumns = 50;
const size_t kTypeColumns = 24;
const size_t kIdColumns = 40;

// Parses `text`, which stays as it is (yyjson reads a copy of its own).
struct doc {
  yyjson_doc *d = nullptr;
  explicit doc(std::string_view text) {
    d = yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG);
  }
  ~doc() { yyjson_doc_free(d); }
  doc(const doc &) = delete;
  doc &operator=(const doc &) = delete;
  yyjson_val *root() const { return d ? yyjson_doc_get_root(d) : nullptr; }
};

std::string str(yyjson_val *o, const char *key, const char *dflt = "") {
  yyjson_val *v = yyjson_obj_get(o, key);
  if (yyjson_is_str(v)) return std::string(yyjson_get_str(v), yyjson_get_len(v));
  return dflt;
}

long long num(yyjson_val *o, const char *key, long long dflt) {
  yyjson_val *v = yyjson_obj_get(o, key);
  return yyjson_is_int(v) ? yyjson_get_sint(v) : dflt;
}

// --- terminal text ---------------------------------------------------------

bool plain_ascii(const std::string &s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// Code points that must not reach a terminal as they are: C0 and C1
// controls, DEL, the bidirectional controls (which reorder what follows
// them) and the line and paragraph separators.
bool shown_escaped(utf8proc_int32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 ||
         cp == 0x2029;
}

// Calls `f(begin, end, width)` for each grapheme cluster of the UTF-8 text
// `s`, a cluster being as wide as the widest of its code points (utf8proc's
// widths: 2 for wide East Asian letters and emoji, 0 for combining marks and
// zero-width characters).
template <typename F>
void each_cluster(const std::string &s, F f) {
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t i = 0, begin = 0;
  utf8proc_int32_t prev = -1, state = 0;
  int width = 0;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {  // not after printable(); counted as one column
      cp = 0xFFFD;
      len = 1;
    }
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      f(static_cast<size_t>(begin), static_cast<size_t>(i), width);
      begin = i;
      width = 0;
    }
    width = std::max(width, static_cast<int>(utf8proc_charwidth(cp)));
    prev = cp;
    i += len;
  }
  if (n > 0) f(static_cast<size_t>(begin), static_cast<size_t>(n), width);
}

// Display columns of a printable() text.
size_t columns(const std::string &s) {
  if (plain_ascii(s)) return s.size();
  size_t cols = 0;
  each_cluster(s, [&](size_t, size_t, int w) { cols += static_cast<size_t>(w); });
  return cols;
}

// `s` in at most `width` columns: whole grapheme clusters, and an ellipsis
// when some were left off.
std::string fit(const std::string &s, size_t width) {
  if (columns(s) <= width) return s;
  size_t cols = 0, cut = 0;
  bool full = false;
  each_cluster(s, [&](size_t, size_t end, int w) {
    if (full || cols + static_cast<size_t>(w) + 1 > width) {
      full = true;
      return;
    }
    cols += static_cast<size_t>(w);
    cut = end;
  });
  return s.substr(0, cut) + "\xE2\x80\xA6";  // U+2026
}

void pad(FILE *out, const std::string &s, size_t width, bool right = false) {
  size_t cols = columns(s);
  size_t fill = width > cols ? width - cols : 0;
  if (right) fprintf(out, "%*s", static_cast<int>(fill), "");
  fputs(s.c_str(), out);
  if (!right) fprintf(out, "%*s", static_cast<int>(fill), "");
}

}  // namespace

std::string printable(const std::string &s) {
  if (plain_ascii(s)) return s;
  std::string out;
  out.reserve(s.size());
  const utf8proc_uint8_t *p = reinterpret_cast<const utf8proc_uint8_t *>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  for (utf8proc_ssize_t i = 0; i < n;) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not UTF-8
      i++;
      continue;
    }
    if (shown_escaped(cp)) {
      char esc[12];
      snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      out += esc;
    } else {
      out.append(s, static_cast<size_t>(i), static_cast<size_t>(len));
    }
    i += len;
  }
  return out;
}

size_t display_columns(const std::string &s) { return columns(printable(s)); }

void say(const std::string &line) {
  fprintf(stderr, "lvemby-host: %s\n", printable(mask_secrets(line)).c_str());
}

namespace {

void print_validation(FILE *out, yyjson_val *root) {
  fprintf(out, "FullUrl  %s\n", printable(str(root, "FullUrl")).c_str());
  if (yyjson_obj_get(root, "ID")) fprintf(out, "ID       %s\n", printable(str(root, "ID")).c_str());
}

struct row {
  std::string name, kind, type, year, size, id;
};

// What a person reads as the item's name: its display title as the server
// gave it, where it has one, else the plug-in's name (made safe for file
// names: "_" for a control, U+2215 for "/").
std::string shown_name(yyjson_val *it) {
  std::string title = str(it, "title");
  return title.empty() ? str(it, "name") : title;
}

row cells(yyjson_val *it) {
  row r;
  bool folder = yyjson_get_bool(yyjson_obj_get(it, "folder"));
  r.name = fit(printable(shown_name(it)), kNameColumns);
  r.kind = folder ? "dir" : "file";
  r.type = fit(printable(str(it, "type", "-")), kTypeColumns);
  long long year = num(it, "year", 0);
  r.year = year > 0 ? std::to_string(year) : "-";
  r.size = folder ? "-" : human_size(num(it, "size", -1));
  r.id = fit(printable(str(it, "id")), kIdColumns);
  return r;
}

// The table is made in three passes over the document (column widths, then
// the folders, then the files) instead of a copy of every row: listings of
// 100000 items stay cheap.
void print_listing(FILE *out, yyjson_val *root, const volatile sig_atomic_t *stop) {
  yyjson_val *items = yyjson_obj_get(root, "items");
  const row head{"NAME", "KIND", "TYPE", "YEAR", "SIZE", "ID"};
  size_t w[5] = {columns(head.name), columns(head.kind), columns(head.type), columns(head.year),
                 columns(head.size)};
  size_t folders = 0, files = 0, idx, max;
  yyjson_val *it;
  yyjson_arr_foreach(items, idx, max, it) {
    row r = cells(it);
    (r.kind == "dir" ? folders : files)++;
    w[0] = std::max(w[0], columns(r.name));
    w[1] = std::max(w[1], columns(r.kind));
    w[2] = std::max(w[2], columns(r.type));
    w[3] = std::max(w[3], columns(r.year));
    w[4] = std::max(w[4], columns(r.size));
  }
  if (folders + files == 0) {
    fprintf(out, "(empty folder)\n");
    return;
  }
  auto line = [&](const row &r) {
    pad(out, r.name, w[0]);
    fputs("  ", out);
    pad(out, r.kind, w[1]);
    fputs("  ", out);
    pad(out, r.type, w[2]);
    fputs("  ", out);
    pad(out, r.year, w[3], true);
    fputs("  ", out);
    pad(out, r.size, w[4], true);
    fputs("  ", out);
    fputs(r.id.c_str(), out);
    fputc('\n', out);
  };
  line(head);
  for (bool want_folder : {true, false}) {
    yyjson_arr_foreach(items, idx, max, it) {
      // The rest would fail too, or is no longer wanted: a long table ends early.
      if (ferror(out) || (stop && *stop)) return;
      if (yyjson_get_bool(yyjson_obj_get(it, "folder")) == want_folder) line(cells(it));
    }
  }
  fprintf(out, "%zu folder%s, %zu file%s\n", folders, folders == 1 ? "" : "s", files,
          files == 1 ? "" : "s");
}

void print_stream(FILE *out, yyjson_val *root) {
  fprintf(out, "url        %s\n", printable(str(root, "url")).c_str());
  yyjson_val *headers = yyjson_obj_get(root, "headers");
  size_t idx, max;
  yyjson_val *k, *v;
  yyjson_obj_foreach(headers, idx, max, k, v) {
    fprintf(out, "header     %s: %s\n", printable(yyjson_get_str(k)).c_str(),
            yyjson_is_str(v) ? printable(yyjson_get_str(v)).c_str() : "");
  }
  fprintf(out, "name       %s\n", printable(str(root, "name")).c_str());
  fprintf(out, "id         %s\n", printable(str(root, "id")).c_str());
  long long size = num(root, "size", -1);
  if (size >= 0) {
    fprintf(out, "size       %s (%lld bytes)\n", human_size(size).c_str(), size);
  } else {
    fprintf(out, "size       unknown\n");
  }
  fprintf(out, "container  %s\n", printable(str(root, "container", "-")).c_str());
  fprintf(out, "source     %s\n", printable(str(root, "media_source_id", "-")).c_str());
}

}  // namespace

std::string human_size(long long bytes) {
  if (bytes < 0) return "-";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u + 1 < sizeof units / sizeof *units) {
    v /= 1024.0;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

int output_error(FILE *out) {
  int earlier = errno;  // a large write goes out unbuffered, and fails there
  errno = 0;
  if (fflush(out) == 0 && !ferror(out)) return 0;
  if (errno) return errno;
  return earlier ? earlier : EIO;
}

std::string json_quote(const std::string &s) {
  std::string q = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          q += esc;
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  return q + "\"";
}

// Writes the document `text` and a line end, in pieces: a long one ends
// early once `stop` turns non-zero or a write fails.
void print_document(FILE *out, std::string_view text, const volatile sig_atomic_t *stop) {
  const size_t kPiece = size_t{64} << 10;
  for (size_t at = 0; at < text.size(); at += kPiece) {
    if (ferror(out) || (stop && *stop)) return;
    fwrite(text.data() + at, 1, std::min(kPiece, text.size() - at), out);
  }
  fputc('\n', out);
}

bool print_result(FILE *out, op_kind kind, const plugin_result &r, bool json,
                  const volatile sig_atomic_t *stop) {
  if (r.rc != LVRCH_OK) {
    if (json && !r.json().empty()) print_document(out, r.json(), nullptr);
    fflush(out);
    say(std::string(plugin_status_name(r.rc)) + ": " +
        (r.error.empty() ? "(no message)" : r.error));
    return false;
  }
  if (json) {
    print_document(out, r.json(), stop);
    return true;
  }
  doc d(r.json());
  yyjson_val *root = d.root();
  if (!yyjson_is_obj(root)) {
    say("the plug-in's answer is not a JSON object");
    return false;
  }
  switch (kind) {
    case op_kind::validate:
      print_validation(out, root);
      break;
    case op_kind::list:
      print_listing(out, root, stop);
      break;
    case op_kind::stream:
      print_stream(out, root);
      break;
  }
  return true;
}
