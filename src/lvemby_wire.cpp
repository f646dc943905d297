// The Emby wire model: reading Emby's answers and the host's entry documents
// into records, writing the item-list JSON, and mapping HTTP statuses.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "lvemby_internal.h"

namespace {

/* ----- field readers ----------------------------------------------------- */

long long int_val(yyjson_val *v) {
  return yyjson_is_sint(v) ? (long long)yyjson_get_sint(v) : (long long)yyjson_get_uint(v);
}

long long num_val(yyjson_val *v, long long dflt) {
  if (yyjson_is_int(v)) return int_val(v);
  if (yyjson_is_real(v)) {
    double d = yyjson_get_real(v);
    if (d >= 0 && d < 9.2e18) return (long long)d;
  }
  return dflt;
}

inline long long num_of(yyjson_val *o, const char *k, long long dflt) {
  return num_val(yyjson_obj_get(o, k), dflt);
}

/* ----- items ------------------------------------------------------------- */

// A text inside a document or a record, not NUL-terminated in general; `p`
// is NULL when the text is absent.
struct text {
  const char *p;
  size_t n;
};

inline text text_of(const char *s) { return s ? text{s, strlen(s)} : text{}; }

// Tests on 8 bytes at once. Each is exact as a whole (non-zero exactly when
// some byte matches): a borrow only ever starts at a matching byte.
constexpr uint64_t BYTE_ONES = 0x0101010101010101ULL;
constexpr uint64_t BYTE_HIGHS = 0x8080808080808080ULL;

// Some byte of `w` is below `n` (n at most 0x80).
inline uint64_t below_bytes(uint64_t w, unsigned n) {
  return (w - n * BYTE_ONES) & ~w & BYTE_HIGHS;
}
// Some byte of `w` equals `c`.
inline uint64_t byte_is(uint64_t w, unsigned c) { return below_bytes(w ^ (c * BYTE_ONES), 1); }

inline uint64_t load8(const char *s) {
  uint64_t w;
  memcpy(&w, s, 8);
  return w;
}

inline uint32_t load4(const char *s) {
  uint32_t w;
  memcpy(&w, s, 4);
  return w;
}

// True when `test` finds a byte in some word of the `n` bytes at `s`, each
// word made of bytes of the text alone (overlapping words at the end, short
// texts folded into one), so that short texts take no loop over bytes.
template <class Test>
inline bool any_word(const char *s, size_t n, Test test) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (test(load8(s + i))) return true;
    return test(load8(s + n - 8));
  }
  uint32_t w;
  if (n >= 4) {
    w = load4(s);
    return test((uint64_t)w | (uint64_t)load4(s + n - 4) << 32);
  }
  if (!n) return false;
  const unsigned char *u = (const unsigned char *)s;
  w = u[0] | (uint32_t)u[n / 2] << 8 | (uint32_t)u[n - 1] << 16 | (uint32_t)u[0] << 24;
  return test((uint64_t)w | (uint64_t)w << 32);
}

inline uint16_t load2(const char *s) {
  uint16_t w;
  memcpy(&w, s, 2);
  return w;
}

// True when the `n` bytes (2 to 16) at `a` and at `b` are the same: the
// first and the last bytes compared in overlapping words, each inside the
// `n`.
inline bool short_equal(const char *a, const char *b, size_t n) {
  if (n >= 8) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  return load2(a) == load2(b) && load2(a + n - 2) == load2(b + n - 2);
}

// True when two texts hold the same bytes; short ones (ids, most names)
// without a call.
inline bool same(text a, text b) {
  if (a.n != b.n) return false;
  size_t n = a.n;
  if (n > 16) return !memcmp(a.p, b.p, n);
  if (n >= 2) return short_equal(a.p, b.p, n);
  return !n || a.p[0] == b.p[0];
}

// True when the `n` bytes at `s` hold a NUL.
inline bool holds_nul(const char *s, size_t n) {
  return any_word(s, n, [](uint64_t w) { return byte_is(w, 0) != 0; });
}

// True when the string `v` was read without an escape: yyjson marks it so
// (YYJSON_SUBTYPE_NOESC, never on a string with a control byte), and a
// strict read refuses raw control bytes, so such a string holds no NUL.
inline bool unescaped(yyjson_val *v) {
  return (unsafe_yyjson_get_tag(v) & YYJSON_SUBTYPE_MASK) == YYJSON_SUBTYPE_NOESC;
}

// A string value taken whole: absent when it is not a string, is empty or
// holds a NUL (a text is never cut at an embedded NUL). Only a string read
// with an escape is scanned for one.
inline text whole_text(yyjson_val *v) {
  if (!yyjson_is_str(v)) return {};
  const char *s = yyjson_get_str(v);
  size_t n = yyjson_get_len(v);
  if (!n || (!unescaped(v) && holds_nul(s, n))) return {};
  return {s, n};
}

// A non-empty string value as it stands, else absent. It may hold a NUL:
// whole() takes it whole, and the writer writes such a text as null, so
// that the common text needs no scan of its own before it is written.
inline text raw_text(yyjson_val *v) {
  if (!yyjson_is_str(v)) return {};
  size_t n = yyjson_get_len(v);
  return n ? text{yyjson_get_str(v), n} : text{};
}

// A raw text taken whole: absent when it holds a NUL.
inline text whole(text t) { return (t.p && holds_nul(t.p, t.n)) ? text{} : t; }

// `v` in decimal as "%lld" prints it, in `digits`.
text decimal(long long v, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  const char *p = lvemby_decimal(v, digits);
  return {p, (size_t)(digits + sizeof digits - 1 - p)};
}

// An id-like value: an integer in decimal (into `digits`) or a whole string.
text id_like(yyjson_val *v, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  if (yyjson_is_int(v)) return decimal(int_val(v), digits);
  return whole_text(v);
}

// The item's id: an id-like value that lvemby_id_ok accepts, else absent.
// Both kinds of text are NUL-terminated right after their bytes; a string
// holding a NUL is refused by the id test itself.
text item_id(yyjson_val *v, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  text id = yyjson_is_int(v) ? decimal(int_val(v), digits) : raw_text(v);
  return (id.p && lvemby_id_bytes_ok(id.p, id.n)) ? id : text{};
}

/* ----- the item fields ----------------------------------------------------- */

// How a field of the item-list object is made from the item's answer.
enum field_kind {
  FIELD_NAME,       // the display name made from the title (display_name)
  FIELD_ID,         // the item's id, an Emby item id: written as it is
  FIELD_FOLDER,     // true or false (bool_of)
  FIELD_KIND,       // "dir" for a folder, else "file"; read from no key
  FIELD_SIZE,       // bytes, -1 for folders and unknown sizes
  FIELD_NO_MTIME,   // always -1: Emby gives no modification time
  FIELD_ID_LIKE,    // an integer in decimal or a whole string, else null
  FIELD_TEXT,       // a whole string, else null
  FIELD_YEAR,       // YEAR_MIN to YEAR_MAX, else null
  FIELD_PROVIDER,   // the provider id that the output key names, else null
  FIELD_AVAILABLE,  // true when the title and the year are both there
};

struct item_field {
  const char *in;   // the answer's key, or NULL for a field made from others
  const char *out;  // the item-list key
  field_kind kind;
};

// The item-list object in its order, and where each value comes from. The
// reader looks the answer's keys up in it, the writer writes the keys in
// its order and the room an item takes is counted from it.
constexpr item_field ITEM_FIELDS[] = {
    {"Name", "name", FIELD_NAME},
    {"Id", "path", FIELD_ID},
    {"IsFolder", "folder", FIELD_FOLDER},
    {nullptr, "kind", FIELD_KIND},
    {"Size", "size", FIELD_SIZE},
    {nullptr, "mtime_ms", FIELD_NO_MTIME},
    {"Id", "id", FIELD_ID},
    {"ParentId", "parent_id", FIELD_ID_LIKE},
    {"Name", "title", FIELD_TEXT},
    {"ProductionYear", "year", FIELD_YEAR},
    {"Type", "type", FIELD_TEXT},
    {"MediaType", "media_type", FIELD_TEXT},
    {"Container", "container", FIELD_TEXT},
    {"ProviderIds", "imdb", FIELD_PROVIDER},
    {"ProviderIds", "tmdb", FIELD_PROVIDER},
    {nullptr, "available", FIELD_AVAILABLE},
};
constexpr size_t FIELD_COUNT = sizeof ITEM_FIELDS / sizeof ITEM_FIELDS[0];

constexpr int YEAR_MIN = 1800, YEAR_MAX = 9999;

constexpr size_t text_len(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

constexpr bool same_key(const char *a, const char *b) {
  if (!a || !b) return a == b;
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

constexpr size_t fields_of(field_kind kind) {
  size_t n = 0;
  for (const item_field &f : ITEM_FIELDS) n += f.kind == kind ? 1 : 0;
  return n;
}

// The first field of `kind`, or FIELD_COUNT.
constexpr size_t field_of(field_kind kind) {
  size_t i = 0;
  while (i < FIELD_COUNT && ITEM_FIELDS[i].kind != kind) i++;
  return i;
}

// The field written under `out`, or FIELD_COUNT.
constexpr size_t field_named(const char *out) {
  size_t i = 0;
  while (i < FIELD_COUNT && !same_key(ITEM_FIELDS[i].out, out)) i++;
  return i;
}

// The title: the text field read from the display name's key.
constexpr size_t title_field() {
  size_t i = 0;
  while (i < FIELD_COUNT && !(ITEM_FIELDS[i].kind == FIELD_TEXT &&
                              same_key(ITEM_FIELDS[i].in, ITEM_FIELDS[field_of(FIELD_NAME)].in)))
    i++;
  return i;
}

constexpr size_t NAME_FIELD = field_of(FIELD_NAME);
constexpr size_t ID_FIELD = field_of(FIELD_ID);
constexpr size_t TITLE_FIELD = title_field();
constexpr size_t CONTAINER_FIELD = field_named("container");
constexpr size_t PARENT_FIELD = field_named("parent_id");
static_assert(fields_of(FIELD_NAME) == 1 && TITLE_FIELD < FIELD_COUNT,
              "one display name, made from a title");
static_assert(fields_of(FIELD_FOLDER) == 1 && fields_of(FIELD_SIZE) == 1 &&
                  fields_of(FIELD_YEAR) == 1 && fields_of(FIELD_ID_LIKE) <= 1,
              "the view holds one folder flag, size, year and integer text");
static_assert(ID_FIELD < FIELD_COUNT && ITEM_FIELDS[CONTAINER_FIELD].kind == FIELD_TEXT,
              "the record takes the id and the container");
static_assert(ITEM_FIELDS[PARENT_FIELD].kind == FIELD_ID_LIKE, "the folder check reads the parent");

// The answer's keys that the fields read, each once: `at` of an item's
// `item_fields` holds the first value of key `key[i]`.
struct input_keys {
  const char *key[FIELD_COUNT] = {};
  size_t n = 0;
  size_t of[FIELD_COUNT] = {};  // the key that each field reads (when it reads one)
  constexpr input_keys() {
    for (size_t i = 0; i < FIELD_COUNT; i++) {
      if (!ITEM_FIELDS[i].in) continue;
      size_t k = 0;
      while (k < n && !same_key(key[k], ITEM_FIELDS[i].in)) k++;
      if (k == n) key[n++] = ITEM_FIELDS[i].in;
      of[i] = k;
    }
  }
};
constexpr input_keys INPUTS;

// The first value of each input key, found in one walk over the item's
// members.
struct item_fields {
  yyjson_val *at[INPUTS.n];
};

// The input keys, found by one table lookup on a key's first byte and its
// length, then compared whole: a walk over an item's members takes no jump
// that depends on each key's length.
constexpr size_t NO_KEY = ~(size_t)0;  // the length of an empty bucket: no key has it

struct field_key {
  size_t len = NO_KEY;
  char lit[16] = {};
  size_t slot = 0;  // the key's place in item_fields
};

constexpr unsigned KEY_BUCKETS = 32;

constexpr unsigned key_bucket(const char *k, size_t n) {
  return ((unsigned char)k[0] + 2 * (unsigned)n) & (KEY_BUCKETS - 1);
}

struct field_keys {
  field_key at[KEY_BUCKETS];
  bool fit = true;  // every key has 2 to 16 bytes and a bucket of its own
  constexpr field_keys() : at() {
    for (size_t k = 0; k < INPUTS.n; k++) {
      size_t n = text_len(INPUTS.key[k]);
      if (n < 2 || n > sizeof at[0].lit) {
        fit = false;
        continue;
      }
      field_key &e = at[key_bucket(INPUTS.key[k], n)];
      if (e.len != NO_KEY) fit = false;
      e.len = n;
      for (size_t i = 0; i < n; i++) e.lit[i] = INPUTS.key[k][i];
      e.slot = k;
    }
  }
};
constexpr field_keys FIELD_KEYS;
// A new key that shares a bucket needs other bytes in key_bucket.
static_assert(FIELD_KEYS.fit, "two item keys share a bucket, or a key does not fit one");

// The value slot that the key `k` of `klen` bytes names, or NULL. An empty
// key reads its NUL terminator for the bucket (yyjson ends every string
// with one); keys of 0 or 1 bytes match no bucket's length.
inline yyjson_val **field_slot(item_fields *f, const char *k, size_t klen) {
  const field_key &e = FIELD_KEYS.at[key_bucket(k, klen)];
  if (klen != e.len || !short_equal(k, e.lit, klen)) return nullptr;
  return &f->at[e.slot];
}

// Walks the members of the object `obj` until every input key has been found.
void collect(yyjson_val *obj, item_fields *f) {
  *f = item_fields{};
  // The members of an object (checked by the caller) lie in order: each key,
  // then its value.
  size_t left = unsafe_yyjson_get_len(obj);
  yyjson_val *key = left ? unsafe_yyjson_get_first(obj) : nullptr;
  size_t found = 0;
  for (; left; left--) {
    yyjson_val *val = key + 1;
    yyjson_val **slot = field_slot(f, unsafe_yyjson_get_str(key), unsafe_yyjson_get_len(key));
    if (slot && !*slot) {
      *slot = val;
      if (++found == INPUTS.n) return;  // the rest can only repeat a key
    }
    key = unsafe_yyjson_get_next(val);
  }
}

// The value of field `i`'s input key.
template <size_t I>
inline yyjson_val *input(const item_fields *f) {
  static_assert(ITEM_FIELDS[I].in, "the field reads a key");
  return f->at[INPUTS.of[I]];
}

// "IsFolder": the boolean true, or a string "true" in any ASCII case.
int bool_of(yyjson_val *v) {
  if (yyjson_is_bool(v)) return yyjson_get_bool(v) ? 1 : 0;
  text t = whole_text(v);
  return (t.p && lvemby_ascii_ieq(t.p, t.n, "true")) ? 1 : 0;
}

// lvemby_ascii_ieq() for a lower-case `word` of 4 letters, in one load: a
// byte OR 0x20 equals a lower-case letter exactly when it is that letter in
// either case.
inline bool lowered4_is(const char *key, size_t n, const char *word) {
  return n == 4 && (load4(key) | 0x20202020u) == load4(word);
}

// The provider fields, in table order.
struct provider_fields {
  size_t at[fields_of(FIELD_PROVIDER)] = {};
  bool fit = true;  // every one reads one key and names a 4-letter lower-case id
  constexpr provider_fields() {
    size_t n = 0;
    for (size_t i = 0; i < FIELD_COUNT; i++) {
      if (ITEM_FIELDS[i].kind != FIELD_PROVIDER) continue;
      const char *out = ITEM_FIELDS[i].out;
      fit = fit && same_key(ITEM_FIELDS[i].in, ITEM_FIELDS[field_of(FIELD_PROVIDER)].in) &&
            text_len(out) == 4;
      for (size_t c = 0; c < 4 && out[c]; c++) fit = fit && out[c] >= 'a' && out[c] <= 'z';
      at[n++] = i;
    }
  }
};
constexpr provider_fields PROVIDERS;
static_assert(PROVIDERS.fit, "lowered4_is matches the provider ids");

// One item as it is written: for each field that writes a text, the text
// (borrowed from the document, the digit buffer or the name scratch), and
// the flag and numbers. The texts of FIELD_TEXT and FIELD_ID_LIKE fields
// other than the title are raw (raw_text): one holding a NUL is written as
// null, taken whole() for a record, and never equals the asked folder. The id is an Emby item id
// (checked before the item is read), so it is written as it is, with no escape.
struct item_view {
  text t[FIELD_COUNT];  // unused for fields of other kinds
  uint32_t unescaped;   // bit I: field I's text was read without an escape
  bool name_plain;      // the display name needs no escape at all
  int is_folder;
  int year;        // YEAR_MIN to YEAR_MAX, or 0
  long long size;  // -1 for folders and unknown sizes
  char digits[LVEMBY_DIGITS_SIZE];
};

// The provider ids, in one walk over "ProviderIds": for each provider
// field, the first member whose lowered key is the field's output key and
// whose value is a whole non-empty string.
void providers(yyjson_val *ids, item_view *v) {
  size_t left = 0;
  for (size_t i : PROVIDERS.at) v->t[i] = text{}, left++;
  if (!yyjson_is_obj(ids)) return;
  // The members of an object lie in order: each key, then its value.
  size_t members = unsafe_yyjson_get_len(ids);
  yyjson_val *key = members ? unsafe_yyjson_get_first(ids) : nullptr;
  for (; members && left; members--) {
    yyjson_val *val = key + 1;
    const char *k = unsafe_yyjson_get_str(key);
    size_t klen = unsafe_yyjson_get_len(key);
    for (size_t i : PROVIDERS.at) {
      if (v->t[i].p || !lowered4_is(k, klen, ITEM_FIELDS[i].out)) continue;
      v->t[i] = whole_text(val);
      if (v->t[i].p && unescaped(val)) v->unescaped |= 1u << i;
      left -= v->t[i].p ? 1 : 0;
      break;
    }
    key = unsafe_yyjson_get_next(val);
  }
}

// True when `name` (not empty, a string of a yyjson document) passes
// unchanged through lvemby_name_clean(): the display-name rule, with the
// bytes it replaces tested 8 at a time. Its UTF-8 test is yyjson's: a strict
// read refuses every string that lvemby_utf8_ok() refuses (overlong forms,
// surrogates, code points above U+10FFFF, cut sequences), raw or escaped.
// A name read without an escape holds no control byte but DEL.
bool name_needs_nothing(text name, bool read_unescaped) {
  if (!lvemby_name_shape_ok(name.p, name.n)) return false;
  if (read_unescaped)
    return !any_word(name.p, name.n,
                     [](uint64_t w) { return (byte_is(w, 0x7F) | byte_is(w, '/')) != 0; });
  return !any_word(name.p, name.n, [](uint64_t w) {
    return (below_bytes(w, 0x20) | byte_is(w, 0x7F) | byte_is(w, '/')) != 0;
  });
}

// The display name of `v`: the title when it needs no cleaning, the id when
// there is no title, else the title cleaned into `scratch`. 0, or -1 out of
// memory. The raw title is taken whole on the way: a title that needs
// nothing holds no control byte, so no NUL. The name needs no escape when
// it is the id or a title read without an escape (it holds no DEL either).
int display_name(item_view *v, text id, lvemby_buf *scratch) {
  text *raw_title = &v->t[TITLE_FIELD];
  text *name = &v->t[NAME_FIELD];
  bool title_unescaped = (v->unescaped >> TITLE_FIELD) & 1;
  if (raw_title->p && name_needs_nothing(*raw_title, title_unescaped)) {
    *name = *raw_title;
    v->name_plain = title_unescaped;
    return 0;
  }
  text title = *raw_title = whole(*raw_title);
  if (!title.p) {
    *name = id;
    v->name_plain = true;
    return 0;
  }
  scratch->n = 0;  // whole texts hold no NUL, so both are C strings here
  if (lvemby_name_clean(scratch, title.p, id.p)) return -1;
  *name = {scratch->p, scratch->n};
  v->name_plain = false;
  return 0;
}

// Field I's raw text from `val`, noting whether it was read without an escape.
template <size_t I>
inline void read_raw(yyjson_val *val, item_view *v) {
  v->t[I] = raw_text(val);
  if (v->t[I].p && unescaped(val)) v->unescaped |= 1u << I;
}

// Reads the texts of fields I and on; the display name and the provider ids
// are read apart.
template <size_t I = 0>
inline void read_texts(const item_fields *f, text id, item_view *v) {
  if constexpr (I < FIELD_COUNT) {
    constexpr field_kind kind = ITEM_FIELDS[I].kind;
    if constexpr (kind == FIELD_ID) v->t[I] = id;
    if constexpr (kind == FIELD_TEXT) read_raw<I>(input<I>(f), v);
    if constexpr (kind == FIELD_ID_LIKE) {
      yyjson_val *val = input<I>(f);
      if (yyjson_is_int(val)) {
        v->t[I] = decimal(int_val(val), v->digits);
        v->unescaped |= 1u << I;
      } else {
        read_raw<I>(val, v);
      }
    }
    read_texts<I + 1>(f, id, v);
  }
}

// Reads the collected fields of an item whose id is already checked.
int view_item(const item_fields *f, text id, lvemby_buf *scratch, item_view *v) {
  static_assert(FIELD_COUNT <= 32, "item_view::unescaped holds a bit a field");
  v->unescaped = 0;
  read_texts(f, id, v);
  v->is_folder = bool_of(input<field_of(FIELD_FOLDER)>(f));
  long long size = v->is_folder ? -1 : num_val(input<field_of(FIELD_SIZE)>(f), -1);
  v->size = size < 0 ? -1 : size;
  long long year = num_val(input<field_of(FIELD_YEAR)>(f), 0);
  v->year = (year >= YEAR_MIN && year <= YEAR_MAX) ? (int)year : 0;
  providers(input<PROVIDERS.at[0]>(f), v);
  return display_name(v, id, scratch);
}

// A copy of `t` into *out (NULL for an absent text): 0, or -1 out of memory.
int copy_text(text t, char **out) {
  *out = t.p ? lvemby_strndup(t.p, t.n) : nullptr;
  return (t.p && !*out) ? -1 : 0;
}

// Fills `e` with copies of the view's texts: 0, or -1 with `e` cleared when
// any copy fails (no field is ever left out for want of memory).
int record_of(const item_view *v, lvemby_item *e) {
  *e = lvemby_item{};
  if (copy_text(v->t[ID_FIELD], &e->id) || copy_text(v->t[NAME_FIELD], &e->name) ||
      copy_text(whole(v->t[CONTAINER_FIELD]), &e->container)) {
    lvemby_item_free(e);
    return -1;
  }
  e->is_folder = v->is_folder;
  e->size = v->size;
  return 0;
}

/* ----- the item-list JSON writer ------------------------------------------ */

template <size_t N>
inline char *put(char *o, const char (&lit)[N]) {
  memcpy(o, lit, N - 1);
  return o + N - 1;
}

struct bytes16 {
  char c[16];
};

// Copies `n` bytes (one to two words of W) as the first and the last word,
// both read before either is written.
template <class W>
inline void copy_ends(char *o, const char *s, size_t n) {
  W a, b;
  memcpy(&a, s, sizeof a);
  memcpy(&b, s + n - sizeof b, sizeof b);
  memcpy(o, &a, sizeof a);
  memcpy(o + n - sizeof b, &b, sizeof b);
}

// Copies `n` bytes; short copies (most item texts) without a call, each
// read and write inside the `n` bytes.
inline void copy_bytes(char *o, const char *s, size_t n) {
  if (n > 32) {
    memcpy(o, s, n);
  } else if (n >= 16) {
    copy_ends<bytes16>(o, s, n);
  } else if (n >= 8) {
    copy_ends<uint64_t>(o, s, n);
  } else if (n >= 4) {
    copy_ends<uint32_t>(o, s, n);
  } else if (n) {
    o[0] = s[0];
    o[n / 2] = s[n / 2];
    o[n - 1] = s[n - 1];
  }
}

inline char *put(char *o, text t) {
  copy_bytes(o, t.p, t.n);
  return o + t.n;
}

// True when any byte of the 8 in `w` needs escaping: below 0x20, a quote, a
// backslash or DEL (the bytes lvemby_json_esc does not copy, 8 at a time).
inline bool any_escape(uint64_t w) {
  return below_bytes(w, 0x20) | byte_is(w, 0x22) | byte_is(w, 0x5C) | byte_is(w, 0x7F);
}

// Bytes that put_escaped() writes for one byte of each class of
// lvemby_json_esc: the byte itself, a backslash and a letter, or "\u00" and
// two hex digits.
constexpr size_t ESCAPED_LEN[3] = {1, 2, sizeof "\\u00" - 1 + 2};

// The most bytes that one text byte takes once escaped, by the escape table.
constexpr size_t worst_escape() {
  size_t most = 0;
  for (int c = 0; c < 256; c++) {
    size_t len = ESCAPED_LEN[lvemby_json_esc.cls[c]];
    if (len > most) most = len;
  }
  return most;
}
constexpr size_t WORST_ESCAPE = worst_escape();
static_assert(WORST_ESCAPE == ESCAPED_LEN[2], "a control byte's escape is the longest");

// The escaped JSON string of `t` (present) from its opening quote on, or
// null when it holds a NUL: runs of plain bytes are copied at once. At
// most WORST_ESCAPE bytes per byte of `t`, plus 2.
__attribute__((noinline)) char *put_escaped(char *o, text t) {
  if (holds_nul(t.p, t.n)) return put(o, "null");  // a raw text is never cut
  const char *hex = lvemby_hex_lower;
  *o++ = '"';
  const unsigned char *s = (const unsigned char *)t.p;
  const unsigned char *end = s + t.n;
  const unsigned char *run = s;
  while (end - s >= 8 && !any_escape(load8((const char *)s))) s += 8;
  for (; s < end; s++) {
    unsigned cls = lvemby_json_esc.cls[*s];
    if (!cls) continue;
    o = put(o, text{(const char *)run, (size_t)(s - run)});
    if (cls == 1) {
      o[0] = '\\', o[1] = lvemby_json_esc.short_form[*s];
      o += 2;
    } else {
      o = put(o, "\\u00");
      o[0] = hex[*s >> 4], o[1] = hex[*s & 15];
      o += 2;
    }
    run = s + 1;
  }
  o = put(o, text{(const char *)run, (size_t)(end - run)});
  *o++ = '"';
  return o;
}

// The tests of 8 bytes for a byte that a JSON string must escape: any
// such byte, or only DEL in a text that yyjson read without an escape,
// which can hold no control byte, quote or backslash.
struct any_escape_in {
  bool operator()(uint64_t w) const { return any_escape(w); }
};
struct del_in {
  bool operator()(uint64_t w) const { return byte_is(w, 0x7F) != 0; }
};

// Copies the `n` bytes at `s` to `o` when `test` finds no byte that needs
// escaping: true, or false (with `o` partly written) when one does. Whole
// words are loaded, tested and stored, overlapping at the end, each inside
// the `n` bytes.
template <class Test>
inline bool copy_plain(char *o, const char *s, size_t n, Test test) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      uint64_t w = load8(s + i);
      if (test(w)) return false;
      memcpy(o + i, &w, 8);
    }
    uint64_t w = load8(s + n - 8);
    if (test(w)) return false;
    memcpy(o + n - 8, &w, 8);
    return true;
  }
  if (n >= 4) {
    uint32_t a = load4(s), b = load4(s + n - 4);
    if (test(a | (uint64_t)b << 32)) return false;
    memcpy(o, &a, 4);
    memcpy(o + n - 4, &b, 4);
    return true;
  }
  if (!n) return true;
  unsigned char a = (unsigned char)s[0], m = (unsigned char)s[n / 2], z = (unsigned char)s[n - 1];
  uint32_t w = a | (uint32_t)m << 8 | (uint32_t)z << 16 | (uint32_t)a << 24;
  if (test(w | (uint64_t)w << 32)) return false;
  o[0] = (char)a, o[n / 2] = (char)m, o[n - 1] = (char)z;
  return true;
}

// `t` as a JSON string (null when absent or holding a NUL). Texts that need
// no escape (nearly all) are copied whole, inline; a NUL needs one. `test`
// is del_in for a text read without an escape.
template <class Test = any_escape_in>
inline char *put_str(char *o, text t, Test test = Test{}) {
  if (!t.p) return put(o, "null");
  *o = '"';
  if (!copy_plain(o + 1, t.p, t.n, test)) return put_escaped(o, t);
  o[t.n + 1] = '"';
  return o + t.n + 2;
}

// `t` (present) as a JSON string when it is known to need no escape.
inline char *put_quoted(char *o, text t) {
  *o = '"';
  copy_bytes(o + 1, t.p, t.n);
  o[t.n + 1] = '"';
  return o + t.n + 2;
}

// A field's text as a JSON string: tested for DEL alone when it was read
// without an escape.
__attribute__((always_inline)) inline char *put_field_str(char *o, text t, bool unescaped) {
  return unescaped ? put_str(o, t, del_in{}) : put_str(o, t);
}

// The number of decimal digits of `u`: floor(log10) estimated from the bit
// length (1233 / 4096 is just above log10(2)), then corrected by a power.
inline size_t digit_count(unsigned long long u) {
  static constexpr unsigned long long POW10[20] = {1ULL,
                                                   10ULL,
                                                   100ULL,
                                                   1000ULL,
                                                   10000ULL,
                                                   100000ULL,
                                                   1000000ULL,
                                                   10000000ULL,
                                                   100000000ULL,
                                                   1000000000ULL,
                                                   10000000000ULL,
                                                   100000000000ULL,
                                                   1000000000000ULL,
                                                   10000000000000ULL,
                                                   100000000000000ULL,
                                                   1000000000000000ULL,
                                                   10000000000000000ULL,
                                                   100000000000000000ULL,
                                                   1000000000000000000ULL,
                                                   10000000000000000000ULL};
  unsigned long long v = u | 1;
  size_t guess = (size_t)(64 - __builtin_clzll(v)) * 1233 >> 12;
  return guess + 1 - (v < POW10[guess] ? 1 : 0);
}

// `v` in decimal as "%lld" prints it, written in place (a stack copy would
// be read back in words right after its bytes were stored one pair at a
// time, which the processor cannot forward).
inline char *put_decimal(char *o, long long v) {
  if (v < 0) *o++ = '-';
  unsigned long long u = lvemby_magnitude(v);
  char *end = o + digit_count(u);
  lvemby_digits_before(end, u);
  return end;
}

// The values that the writer writes as they stand.
constexpr char JSON_TRUE[] = "true", JSON_FALSE[] = "false", JSON_NULL[] = "null";
constexpr char KIND_DIR[] = "\"dir\"", KIND_FILE[] = "\"file\"", NO_MTIME[] = "-1";

constexpr size_t longer(size_t a, size_t b) { return a > b ? a : b; }

constexpr size_t digits_of(long long v) {
  size_t n = 1;
  for (; v >= 10; v /= 10) n++;
  return n;
}

// Bytes that a field of `kind` writes for each byte of its text: a checked
// id as it is, any other text escaped.
constexpr size_t per_byte(field_kind kind) {
  switch (kind) {
    case FIELD_ID:
      return 1;
    case FIELD_NAME:
    case FIELD_ID_LIKE:
    case FIELD_TEXT:
    case FIELD_PROVIDER:
      return WORST_ESCAPE;
    default:
      return 0;
  }
}

// The most bytes that a value of `kind` takes beside per_byte() for each
// byte of its text.
constexpr size_t value_room(field_kind kind) {
  switch (kind) {
    case FIELD_ID:
      return 2;  // the quotes
    case FIELD_FOLDER:
    case FIELD_AVAILABLE:
      return longer(sizeof JSON_TRUE, sizeof JSON_FALSE) - 1;
    case FIELD_KIND:
      return longer(sizeof KIND_DIR, sizeof KIND_FILE) - 1;
    case FIELD_SIZE:
      return LVEMBY_DIGITS_SIZE - 1;  // all that decimal() writes
    case FIELD_NO_MTIME:
      return sizeof NO_MTIME - 1;
    case FIELD_YEAR:
      return longer(sizeof JSON_NULL - 1, digits_of(YEAR_MAX));
    default:
      return longer(sizeof JSON_NULL - 1, 2);  // a text's null, or its quotes
  }
}

// The bytes of field I's key as written: "{" for the first field, else ",",
// then the quoted key and ":".
constexpr size_t key_len(size_t i) { return text_len(ITEM_FIELDS[i].out) + 4; }

// The value of a field that depends on nothing or only on whether the item
// is a folder, else NULL.
constexpr const char *fixed_value(field_kind kind, bool folder) {
  switch (kind) {
    case FIELD_FOLDER:
      return folder ? JSON_TRUE : JSON_FALSE;
    case FIELD_KIND:
      return folder ? KIND_DIR : KIND_FILE;
    case FIELD_NO_MTIME:
      return NO_MTIME;
    default:
      return nullptr;
  }
}

// The first field from `i` on whose value is not fixed: the keys and the
// fixed values from field `i` up to that field's key are one piece.
constexpr size_t run_end(size_t i) {
  while (i < FIELD_COUNT && fixed_value(ITEM_FIELDS[i].kind, false)) i++;
  return i;
}
static_assert(run_end(FIELD_COUNT - 1) == FIELD_COUNT - 1, "the last value is not fixed");

// The bytes of the piece from field I's key to field run_end(I)'s key.
constexpr size_t run_len(size_t i, bool folder) {
  size_t n = key_len(i);
  for (size_t end = run_end(i); i < end; i++)
    n += text_len(fixed_value(ITEM_FIELDS[i].kind, folder)) + key_len(i + 1);
  return n;
}

// That piece as one literal, for a folder or not.
template <size_t I, bool Folder>
struct key_run {
  struct bytes {
    char c[run_len(I, Folder)];
  };
  static constexpr void add_key(bytes &b, size_t &at, size_t i) {
    b.c[at++] = i ? ',' : '{';
    b.c[at++] = '"';
    for (const char *k = ITEM_FIELDS[i].out; *k; k++) b.c[at++] = *k;
    b.c[at++] = '"';
    b.c[at++] = ':';
  }
  static constexpr bytes make() {
    bytes b = {};
    size_t at = 0;
    add_key(b, at, I);
    for (size_t i = I; i < run_end(I); i++) {
      for (const char *c = fixed_value(ITEM_FIELDS[i].kind, Folder); *c; c++) b.c[at++] = *c;
      add_key(b, at, i + 1);
    }
    return b;
  }
  static constexpr bytes lit = make();
};

// Writes the piece of field I's key on.
template <size_t I, bool Folder>
inline char *put_run(char *o) {
  memcpy(o, key_run<I, Folder>::lit.c, sizeof key_run<I, Folder>::lit.c);
  return o + sizeof key_run<I, Folder>::lit.c;
}

// The most bytes of an item object beside per_byte() for each byte of its
// texts: every key, every value's fixed part and the closing brace.
constexpr size_t fixed_room() {
  size_t n = 1;
  for (size_t i = 0; i < FIELD_COUNT; i++) n += key_len(i) + value_room(ITEM_FIELDS[i].kind);
  return n;
}
constexpr size_t ITEM_FIXED_ROOM = fixed_room();
static_assert(NAME_FIELD < TITLE_FIELD, "a title equal to the name copies the name's JSON");

// The most bytes that the texts of fields I and on take.
template <size_t I = 0>
inline size_t text_room(const item_view *v) {
  if constexpr (I == FIELD_COUNT) {
    return 0;
  } else if constexpr (per_byte(ITEM_FIELDS[I].kind) == 0) {
    return text_room<I + 1>(v);
  } else {
    return per_byte(ITEM_FIELDS[I].kind) * v->t[I].n + text_room<I + 1>(v);
  }
}

// What the writer keeps while it writes one item: where the name's and the
// id's JSON lie (the title and the second id copy them).
struct item_marks {
  text name, id;
};

template <size_t I>
char *write_value(char *o, const item_view *v, item_marks *m);

// Writes the keys and values of fields I and on at `o`; returns the end.
template <size_t I = 0>
inline char *write_fields(char *o, const item_view *v, item_marks *m) {
  if constexpr (I < FIELD_COUNT && run_end(I) != I) {
    // Keys and fixed values up to the next key whose value is not fixed.
    o = v->is_folder ? put_run<I, true>(o) : put_run<I, false>(o);
    return write_value<run_end(I)>(o, v, m);
  } else if constexpr (I < FIELD_COUNT) {
    o = put_run<I, false>(o);
    return write_value<I>(o, v, m);
  }
  return o;
}

// Writes the value of field I (not fixed), then the fields after it.
template <size_t I>
inline char *write_value(char *o, const item_view *v, item_marks *m) {
  {
    constexpr field_kind kind = ITEM_FIELDS[I].kind;
    static_assert(!fixed_value(kind, false), "fixed values are written with the keys");
    if constexpr (kind == FIELD_NAME) {
      char *at = o;
      o = v->name_plain ? put_quoted(o, v->t[I]) : put_str(o, v->t[I]);
      m->name = {at, (size_t)(o - at)};
    } else if constexpr (kind == FIELD_ID && I == ID_FIELD) {
      char *at = o;
      *o++ = '"';
      o = put(o, v->t[I]);
      *o++ = '"';
      m->id = {at, (size_t)(o - at)};
    } else if constexpr (kind == FIELD_ID) {
      o = put(o, m->id);
    } else if constexpr (kind == FIELD_SIZE) {
      o = put_decimal(o, v->size);
    } else if constexpr (kind == FIELD_YEAR) {
      o = v->year ? put_decimal(o, v->year) : put(o, JSON_NULL);
    } else if constexpr (kind == FIELD_AVAILABLE) {
      o = (v->t[TITLE_FIELD].p && v->year) ? put(o, JSON_TRUE) : put(o, JSON_FALSE);
    } else if constexpr (I == TITLE_FIELD) {
      // Most titles are the name itself: its JSON is already written.
      bool as_name = v->t[I].p && v->t[I].p == v->t[NAME_FIELD].p;
      o = as_name ? put(o, m->name) : put_field_str(o, v->t[I], (v->unescaped >> I) & 1);
    } else {
      o = put_field_str(o, v->t[I], (v->unescaped >> I) & 1);
    }
  }
  return write_fields<I + 1>(o, v, m);
}

// Makes room for `room` more bytes and the NUL in the list's JSON. A large
// list (reserved for its folder, or grown that far) grows by an eighth, not
// by doubling: the last growth of a 30 MB listing would otherwise leave up
// to as much again unused. 0, or -1 with the buffer unchanged.
int grow_list(lvemby_buf *b, size_t room) {
  constexpr size_t STEP_FROM = (size_t)1 << 20;
  if (b->cap < STEP_FROM) return lvemby_buf_reserve(b, room);
  size_t need = b->n + room + 1;
  size_t cap = b->cap + b->cap / 8;
  if (cap < need) cap = need;
  char *p = (char *)realloc(b->p, cap);
  if (!p) return -1;
  b->p = p;
  b->cap = cap;
  return 0;
}

// Appends `lead` and the item object; *id_at is the offset of the id text
// written for "path". 0, or -1 with the buffer unchanged.
int write_item(lvemby_buf *b, const item_view *v, text lead, size_t *id_at) {
  // Most items fit: that is tested first, without the call.
  size_t room = lead.n + ITEM_FIXED_ROOM + text_room(v);
  if (b->cap - b->n <= room && grow_list(b, room)) return -1;
  item_marks m;
  char *o = write_fields(put(b->p + b->n, lead), v, &m);
  *o++ = '}';
  *o = '\0';
  *id_at = (size_t)(m.id.p - b->p) + 1;
  b->n = (size_t)(o - b->p);
  return 0;
}

constexpr char LIST_HEAD_TEXT[] = "{\"items\":[";
constexpr text LIST_HEAD = {LIST_HEAD_TEXT, sizeof LIST_HEAD_TEXT - 1};

/* ----- the id table ------------------------------------------------------- */

// The table's placement is keyed with 128 random bits drawn once per
// process, so that a server cannot choose ids that collide (SipHash-1-3).
struct sip_key {
  uint64_t k0, k1;
};

pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
sip_key g_key;

// splitmix64's finaliser: spreads every input bit over the output.
uint64_t spread(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Fills `n` bytes from the system's random source: getrandom(), then
// /dev/urandom. False when neither gives them all.
bool system_random(void *p, size_t n) {
  unsigned char *b = (unsigned char *)p;
  size_t got = 0;
#if !defined(__ANDROID__) || __ANDROID_API__ >= 28
  while (got < n) {
    ssize_t r = getrandom(b + got, n - got, GRND_NONBLOCK);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  if (got == n) return true;
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  for (got = 0; got < n;) {
    ssize_t r = read(fd, b + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  return got == n;
}

void make_key() {
  uint64_t k[2];
  if (!system_random(k, sizeof k)) {
    // No system randomness: the clocks, the process id and an address
    // (moved by address-space randomisation) still differ between runs.
    timespec real, mono;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    k[0] =
        spread(((uint64_t)real.tv_sec << 30) ^ (uint64_t)real.tv_nsec ^ ((uint64_t)getpid() << 40));
    k[1] = spread(k[0] ^ (uint64_t)(uintptr_t)&g_key ^ ((uint64_t)mono.tv_nsec << 20) ^
                  (uint64_t)mono.tv_sec);
  }
  g_key = {k[0], k[1]};
}

// The process's key, drawn on first use; later calls take no lock.
const sip_key *hash_key() {
  pthread_once(&g_key_once, make_key);
  return &g_key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline uint64_t load_le64(const unsigned char *p) {
  uint64_t m = 0;
  for (int i = 7; i >= 0; i--) m = (m << 8) | p[i];
  return m;
}

inline uint32_t load_le32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The last `r` (0 to 7) of the `n` bytes at `p` as a little-endian number,
// read in words that stay inside the `n` bytes.
inline uint64_t tail_bytes(const unsigned char *p, size_t n, size_t r) {
  if (!r) return 0;
  if (n >= 8) return load_le64(p + n - 8) >> (8 * (8 - r));
  // Here the tail is the whole text: n == r.
  if (r >= 4) {
    uint64_t lo = load_le32(p), hi = load_le32(p + r - 4);
    return lo | (hi >> (8 * (8 - r))) << 32;
  }
  return (uint64_t)p[0] | (uint64_t)p[r / 2] << (8 * (r / 2)) | (uint64_t)p[r - 1] << (8 * (r - 1));
}

// SipHash-1-3 of the id text under the process's key.
uint64_t id_hash(const sip_key *k, text id) {
  sip_state s = {k->k0 ^ 0x736F6D6570736575ULL, k->k1 ^ 0x646F72616E646F6DULL,
                 k->k0 ^ 0x6C7967656E657261ULL, k->k1 ^ 0x7465646279746573ULL};
  const unsigned char *p = (const unsigned char *)id.p;
  size_t whole = id.n & ~(size_t)7;
  for (size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
  s.absorb((uint64_t)id.n << 56 | tail_bytes(p, id.n, id.n - whole));
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Ids are at most 36 bytes, so a slot keeps the text's offset and length
// in one word: offset << 6 | length. Offsets are never 0 (the list's head
// comes first), so 0 marks an empty slot.
constexpr unsigned LEN_BITS = 6;

inline text slot_id(const lvemby_items *it, const lvemby_id_slot &s) {
  return {it->json.p + (s.where >> LEN_BITS), (size_t)(s.where & ((1u << LEN_BITS) - 1))};
}

// True when the list holds an item with exactly this id. The stored hash
// spares the text comparison on nearly every probe.
bool held(const lvemby_items *it, uint64_t hash, text id) {
  if (!it->hcap) return false;
  size_t mask = it->hcap - 1;
  for (size_t i = (size_t)hash & mask; it->h[i].where; i = (i + 1) & mask) {
    if (it->h[i].hash == hash && same(slot_id(it, it->h[i]), id)) return true;
  }
  return false;
}

void enter(lvemby_id_slot *h, size_t hcap, lvemby_id_slot s) {
  size_t mask = hcap - 1;
  size_t i = (size_t)s.hash & mask;
  while (h[i].where) i = (i + 1) & mask;
  h[i] = s;
}

// Moves the id table to `hcap` slots (a power of two above the current).
int regrow(lvemby_items *it, size_t hcap) {
  lvemby_id_slot *h = (lvemby_id_slot *)calloc(hcap, sizeof *h);
  if (!h) return -1;
  for (size_t i = 0; i < it->hcap; i++)
    if (it->h[i].where) enter(h, hcap, it->h[i]);
  free(it->h);
  it->h = h;
  it->hcap = hcap;
  return 0;
}

// Grows the id table so that one more item keeps it at most half full.
int make_room(lvemby_items *it) {
  if (2 * it->n + 2 <= it->hcap) return 0;
  return regrow(it, it->hcap ? 2 * it->hcap : 128);
}

// Sizes the id table for `items` items at once, sparing the growths on
// the way. A hint like the output's: without the memory nothing changes.
void presize_table(lvemby_items *it, long long items) {
  if (items <= (long long)it->n) return;
  size_t count = items > (long long)LVEMBY_MAX_ITEMS ? LVEMBY_MAX_ITEMS : (size_t)items;
  size_t hcap = it->hcap ? it->hcap : 128;
  while (2 * count + 2 > hcap) hcap *= 2;
  if (hcap > it->hcap) regrow(it, hcap);
}

/* ----- the page reader ------------------------------------------------------ */

// Copies the wanted item into the list's `hit` at its first occurrence.
int keep_hit(lvemby_items *acc, const item_view *v) {
  if (!acc->want || acc->hit.id || !same(v->t[ID_FIELD], text_of(acc->want))) return 0;
  return record_of(v, &acc->hit);
}

// Notes an item that does not name the asked folder (`parent`, the list's
// own) as its parent. A raw parent holding a NUL never equals the folder's
// id, just as an absent one.
void note_parent(lvemby_items *acc, const item_view *v, text parent) {
  text of = v->t[PARENT_FIELD];
  if (parent.p && !(of.p && same(of, parent))) acc->foreign = 1;
}

// One element of an "Items" array with its id and the id's hash, read a few
// elements ahead so that the id's table slot is fetched from memory while
// the elements before it are written: a large folder's table does not stay
// in the cache, and one element's work is too short to wait out a miss.
struct element {
  item_fields f;
  char digits[LVEMBY_DIGITS_SIZE];
  text id;  // absent: the element is skipped
  uint64_t hash;
};

void read_ahead(yyjson_val *obj, const lvemby_items *acc, const sip_key *key, element *e) {
  collect(obj, &e->f);
  e->id = item_id(input<ID_FIELD>(&e->f), e->digits);
  if (!e->id.p) return;
  e->hash = id_hash(key, e->id);
  if (!acc->hcap) return;
  // The probe may run on into the next cache line, 64 bytes on.
  size_t at = (size_t)e->hash & (acc->hcap - 1);
  constexpr size_t LINE_SLOTS = 64 / sizeof(lvemby_id_slot);
  __builtin_prefetch(&acc->h[at]);
  if (at + LINE_SLOTS < acc->hcap) __builtin_prefetch(&acc->h[at + LINE_SLOTS]);
}

// Adds one element to `acc` unless it has no valid id or repeats one
// already held: its JSON is written at once, and only the id's hash and
// place are kept. LVRCH_OK (also for a skipped element), or LVRCH_E_PROTOCOL
// when the list is full or memory ran out.
int add_element(const element *e, lvemby_items *acc, text parent, lvemby_buf *scratch, char *msg,
                size_t mn) {
  text id = e->id;
  if (!id.p || held(acc, e->hash, id)) return LVRCH_OK;
  if (acc->n >= LVEMBY_MAX_ITEMS) {
    lvemby_msgf(msg, mn, "folder has more than %u items", LVEMBY_MAX_ITEMS);
    return LVRCH_E_PROTOCOL;
  }
  item_view v;
  if (make_room(acc) || view_item(&e->f, id, scratch, &v)) return lvemby_oom(msg, mn);
  text lead = acc->n ? text{",", 1} : LIST_HEAD;
  size_t start = acc->json.n;
  size_t id_at;
  if (write_item(&acc->json, &v, lead, &id_at)) return lvemby_oom(msg, mn);
  if (keep_hit(acc, &v)) {
    acc->json.n = start;
    acc->json.p[start] = '\0';
    return lvemby_oom(msg, mn);
  }
  note_parent(acc, &v, parent);
  enter(acc->h, acc->hcap, lvemby_id_slot{e->hash, (uint64_t)id_at << LEN_BITS | id.n});
  acc->n++;
  return LVRCH_OK;
}

// Asks the system to back the whole 2 MiB pages inside a large block with
// huge pages, so that writing a large listing takes far fewer page faults.
// Advice only: where it is not supported nothing changes.
void ask_huge_pages(const char *p, size_t n) {
  const uintptr_t huge = (uintptr_t)2 << 20;
  if (n < 4 * huge) return;
  uintptr_t from = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  uintptr_t to = ((uintptr_t)p + n) & ~(huge - 1);
  if (to > from) madvise((void *)from, to - from, MADV_HUGEPAGE);
}

// Makes room for `items` items in all (at most LVEMBY_MAX_ITEMS), at the
// size of those held so far and `margin`ths more for longer texts later on,
// but for no more than `most` bytes. Only a hint: without the memory the
// buffer simply grows as it goes.
void reserve_items(lvemby_buf *json, size_t held_n, long long items, size_t margin, size_t most) {
  if (!held_n || items <= (long long)held_n) return;
  size_t count = items > (long long)LVEMBY_MAX_ITEMS ? LVEMBY_MAX_ITEMS : (size_t)items;
  size_t per_item = json->n / held_n + 1;
  size_t want;
  if (__builtin_mul_overflow(per_item, count + count / margin, &want)) want = SIZE_MAX;
  if (want > most) want = most;
  if (want <= json->cap) return;
  char *p = (char *)realloc(json->p, want);
  if (!p) return;
  json->p = p;
  json->cap = want;
  ask_huge_pages(p, want);
}

// The room kept beyond what the items held so far take, in parts of their
// size: a page's first item stands for the page less well than a whole page
// stands for the folder's later pages.
constexpr size_t PAGE_MARGIN = 8, FOLDER_MARGIN = 16;

// What a page's reservation may take, measured in the page's bytes: its
// first item and the length of its array are the server's to choose, its
// bytes are what it sent. The list takes at most PAGE_ROOM_PER_BYTE bytes
// for each (a page whose items write more grows the list as it goes), the
// id table is made for no more items than the page can spell with an id
// ({"Id":1} is the shortest).
constexpr size_t PAGE_ROOM_PER_BYTE = 8, SHORTEST_ITEM = 8;

// The number of objects among the elements of the array `items`: the items
// a page can add (any other element is skipped).
size_t count_objects(yyjson_val *items) {
  size_t n = 0;
  yyjson_arr_iter it = yyjson_arr_iter_with(items);
  for (yyjson_val *el; (el = yyjson_arr_iter_next(&it)) != nullptr;) n += yyjson_is_obj(el);
  return n;
}

// Reserves the list and the id table for the page `items` of `body_len`
// bytes, from the size of its first item, which the list holds alone.
void reserve_page(lvemby_items *acc, yyjson_val *items, size_t body_len) {
  size_t objects = count_objects(items);
  if (objects > body_len / SHORTEST_ITEM) objects = body_len / SHORTEST_ITEM;
  size_t most;
  if (__builtin_mul_overflow(body_len, PAGE_ROOM_PER_BYTE, &most)) most = SIZE_MAX;
  reserve_items(&acc->json, 1, (long long)objects, PAGE_MARGIN, most);
  presize_table(acc, (long long)objects);
}

// The next object element of the array, or NULL.
yyjson_val *next_object(yyjson_arr_iter *it) {
  yyjson_val *el;
  while ((el = yyjson_arr_iter_next(it)) != nullptr)
    if (yyjson_is_obj(el)) return el;
  return nullptr;
}

// Reads the elements of an "Items" array into `acc`; elements that are not
// objects are skipped uncounted.
int read_elements(yyjson_val *items, size_t body_len, lvemby_items *acc, size_t *page_n, char *msg,
                  size_t mn) {
  const sip_key *key = hash_key();
  const text parent = text_of(acc->parent);
  bool first_page = acc->n == 0;
  lvemby_buf scratch = {};
  int rc = LVRCH_OK;
  yyjson_arr_iter it = yyjson_arr_iter_with(items);
  constexpr size_t AHEAD = 4;  // elements read, the one being added included
  element ring[AHEAD];
  size_t read = 0, added = 0;
  bool more = true;
  while (rc == LVRCH_OK) {
    for (yyjson_val *el; more && read - added < AHEAD; read++) {
      more = (el = next_object(&it)) != nullptr;
      if (!more) break;
      read_ahead(el, acc, key, &ring[read % AHEAD]);
    }
    if (added == read) break;
    ++*page_n;
    rc = add_element(&ring[added++ % AHEAD], acc, parent, &scratch, msg, mn);
    // The list's first item shows what this page will take.
    if (first_page && acc->n == 1 && *page_n == 1) reserve_page(acc, items, body_len);
  }
  lvemby_buf_free(&scratch);
  return rc;
}
}  // namespace

/* ----- status mapping ---------------------------------------------------- */

int lvemby_map_status(long code, int not_found_code) {
  if (code >= 200 && code <= 299) return LVRCH_OK;
  if (code == 401 || code == 403) return LVRCH_E_AUTH;
  if (code == 404 || code == 410) return not_found_code;
  if (code == 429) return LVRCH_E_RATE;
  if (code >= 500 || code == 0 || code == 408) return LVRCH_E_NETWORK;
  return LVRCH_E_PROTOCOL;
}

/* ----- items ------------------------------------------------------------- */

void lvemby_item_free(lvemby_item *e) {
  free(e->id);
  free(e->name);
  free(e->container);
  *e = lvemby_item{};
}

int lvemby_parse_item(const char *body, size_t len, lvemby_item *out, char *msg, size_t mn) {
  *out = lvemby_item{};
  yyjson_doc *doc;
  int got = lvemby_json_read(body, len, &doc, msg, mn);
  if (got < 0) return got;
  yyjson_val *root = yyjson_doc_get_root(doc);
  int rc = LVRCH_E_PROTOCOL;
  if (!yyjson_is_obj(root)) {
    lvemby_msgf(msg, mn, "item answer is not a JSON object");
  } else {
    item_fields f;
    collect(root, &f);
    char digits[LVEMBY_DIGITS_SIZE];
    text id = item_id(input<ID_FIELD>(&f), digits);
    lvemby_buf scratch = {};
    item_view v;
    if (!id.p)
      lvemby_msgf(msg, mn, "item answer has no valid Id");
    else if (view_item(&f, id, &scratch, &v) || record_of(&v, out))
      rc = lvemby_oom(msg, mn);
    else
      rc = LVRCH_OK;
    lvemby_buf_free(&scratch);
  }
  yyjson_doc_free(doc);
  return rc;
}

namespace {

// Reads one /Items page of `len` bytes from the document `doc` (read by the
// caller, NULL when the page is not JSON; `got` is lvemby_json_read's
// result) into `acc`, then frees it.
int read_page(int got, yyjson_doc *doc, size_t len, lvemby_items *acc, size_t *page_n,
              long long *total, char *msg, size_t mn) {
  *page_n = 0;
  *total = -1;
  if (got < 0) return got;
  yyjson_val *root = yyjson_doc_get_root(doc);
  int rc = LVRCH_E_PROTOCOL;
  yyjson_val *items = yyjson_obj_get(root, "Items");
  if (!yyjson_is_obj(root)) {
    lvemby_msgf(msg, mn, "/Items answered something that is not a JSON object");
  } else if (!yyjson_is_arr(items)) {
    lvemby_msgf(msg, mn, "/Items answer has no Items array");
  } else {
    *total = num_of(root, "TotalRecordCount", -1);
    rc = read_elements(items, len, acc, page_n, msg, mn);
  }
  yyjson_doc_free(doc);
  return rc;
}

}  // namespace

int lvemby_parse_items_page(const char *body, size_t len, lvemby_items *acc, size_t *page_n,
                            long long *total, char *msg, size_t mn) {
  yyjson_doc *doc;
  int got = lvemby_json_read(body, len, &doc, msg, mn);
  return read_page(got, doc, len, acc, page_n, total, msg, mn);
}

int lvemby_parse_items_page_in_place(char *body, size_t len, lvemby_items *acc, size_t *page_n,
                                     long long *total, char *msg, size_t mn) {
  yyjson_doc *doc;
  int got = lvemby_json_read_kept(body, len, acc->mem, &doc, msg, mn);
  return read_page(got, doc, len, acc, page_n, total, msg, mn);
}

void lvemby_items_expect(lvemby_items *it, long long items) {
  // A total above the cap can only end in a refusal (or a server that
  // repeats itself): it reserves nothing.
  if (!it->n || items > (long long)LVEMBY_MAX_ITEMS) return;
  reserve_items(&it->json, it->n, items, FOLDER_MARGIN, SIZE_MAX);
  presize_table(it, items);
}

void lvemby_items_free(lvemby_items *it) {
  lvemby_buf_free(&it->json);
  free(it->h);
  lvemby_item_free(&it->hit);
  *it = lvemby_items{};
}

int lvemby_items_finish(lvemby_items *it, lvemby_buf *out) {
  // An empty list has no head yet.
  text head = it->json.n ? text{"", 0} : LIST_HEAD;
  lvemby_buf *b = &it->json;
  if (lvemby_buf_reserve(b, head.n + 2)) return -1;
  char *o = put(b->p + b->n, head);
  o = put(o, "]}");
  *o = '\0';
  b->n = (size_t)(o - b->p);
  *out = it->json;
  it->json = lvemby_buf{};
  return 0;
}
/* ----- log-in, server information, playback, entries --------------------- */

namespace {

// A token of token characters, at most LVEMBY_TOKEN_MAX: a longer one would be
// masked in every later message, and no request URL could carry it.
bool token_ok(const char *t) {
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)t; *p; p++) {
    if (!lvemby_is_token_char(*p) || ++n > LVEMBY_TOKEN_MAX) return false;
  }
  return true;
}

// Copies string member `k` of `o` into *out, NULL when it is absent, not a
// string or empty. 1 when taken; 0 when it is a string holding U+0000, which
// is refused (an answer's text is then malformed, not absent); or
// lvemby_oom()'s status and message.
int take_str(yyjson_val *o, const char *k, char **out, char *msg, size_t mn) {
  *out = nullptr;
  yyjson_val *v = yyjson_obj_get(o, k);
  text t = whole_text(v);
  if (!t.p) return yyjson_is_str(v) && yyjson_get_len(v) != 0 ? 0 : 1;
  *out = lvemby_strndup(t.p, t.n);
  return *out ? 1 : lvemby_oom(msg, mn);
}

// Like take_str, and an integer member gives its decimal text.
int take_id(yyjson_val *o, const char *k, char **out, char *msg, size_t mn) {
  yyjson_val *v = yyjson_obj_get(o, k);
  if (!yyjson_is_int(v)) return take_str(o, k, out, msg, mn);
  char digits[LVEMBY_DIGITS_SIZE];
  text id = id_like(v, digits);
  *out = lvemby_strndup(id.p, id.n);
  return *out ? 1 : lvemby_oom(msg, mn);
}

// The worse of two take_str() results: lack of memory first, then a refusal.
inline int worse(int a, int b) { return a < b ? a : b; }

// Takes the document that a read with result `got` left in *doc as a JSON
// object: LVRCH_OK with its root in *root, or LVRCH_E_PROTOCOL with *doc
// NULL after writing the out-of-memory message or "<what> answered
// something that is not a JSON object".
int object_root(int got, const char *what, yyjson_doc **doc, yyjson_val **root, char *msg,
                size_t mn) {
  *root = nullptr;
  if (got < 0) return got;
  *root = yyjson_doc_get_root(*doc);
  if (yyjson_is_obj(*root)) return LVRCH_OK;
  yyjson_doc_free(*doc);
  *doc = nullptr;
  lvemby_msgf(msg, mn, "%s answered something that is not a JSON object", what);
  return LVRCH_E_PROTOCOL;
}

// Reads `body` as a JSON object, as object_root() takes it.
int read_object(const char *body, size_t len, const char *what, yyjson_doc **doc, yyjson_val **root,
                char *msg, size_t mn) {
  int got = lvemby_json_read(body, len, doc, msg, mn);
  return object_root(got, what, doc, root, msg, mn);
}

// As read_object, for an answer that holds a secret: the reader works in a
// padded copy of the body that *copy receives (NULL with no body), which the
// caller wipes and frees once it is done with the document. A copy of the
// reader's own would be released as it stands, the secret in it.
int read_secret_object(const char *body, size_t len, const char *what, char **copy,
                       yyjson_doc **doc, yyjson_val **root, char *msg, size_t mn) {
  *copy = nullptr;
  *doc = nullptr;
  *root = nullptr;
  if (body) {
    if (len > SIZE_MAX - LVEMBY_READ_PADDING) return lvemby_oom(msg, mn);
    *copy = (char *)malloc(len + LVEMBY_READ_PADDING);
    if (!*copy) return lvemby_oom(msg, mn);
    memcpy(*copy, body, len);
    memset(*copy + len, 0, LVEMBY_READ_PADDING);
  }
  int got = lvemby_json_read_in_place(*copy, len, doc, msg, mn);
  return object_root(got, what, doc, root, msg, mn);
}

// Wipes and frees read_secret_object's copy of a `len`-byte body.
void free_secret_copy(char *copy, size_t len) {
  if (!copy) return;
  lvemby_wipe(copy, len);
  free(copy);
}

// Checks a log-in answer's token `t` and user id `u`, taken with the
// take_str() results `trc` and `urc`: LVRCH_OK, or LVRCH_E_PROTOCOL and the
// message. A token holding U+0000 counts as malformed, not as missing.
int check_auth(int trc, int urc, const char *t, const char *u, char *msg, size_t mn) {
  int taken = worse(trc, urc);
  if (taken < 0) return taken;  // the message is written
  bool missing = trc != 0 && (urc == 0 || !t || !u || !lvemby_id_ok(u));
  if (!missing && trc != 0 && token_ok(t)) return LVRCH_OK;
  lvemby_msgf(msg, mn, "%s",
              missing ? "AuthenticateByName answer has no AccessToken / User.Id"
                      : "AuthenticateByName returned a malformed AccessToken");
  return LVRCH_E_PROTOCOL;
}

}  // namespace

int lvemby_parse_auth(const char *body, size_t len, char **token, char **user_id, char *msg,
                      size_t mn) {
  *token = *user_id = nullptr;
  yyjson_doc *doc;
  yyjson_val *root;
  char *copy;
  int rc = read_secret_object(body, len, "AuthenticateByName", &copy, &doc, &root, msg, mn);
  if (rc != LVRCH_OK) {
    free_secret_copy(copy, len);
    return rc;
  }
  char *t, *u;
  int trc = take_str(root, "AccessToken", &t, msg, mn);
  int urc = take_id(yyjson_obj_get(root, "User"), "Id", &u, msg, mn);
  yyjson_doc_free(doc);
  free_secret_copy(copy, len);
  rc = check_auth(trc, urc, t, u, msg, mn);
  if (rc != LVRCH_OK) {
    lvemby_free_secret(t);
    free(u);
    return rc;
  }
  *token = t;
  *user_id = u;
  return LVRCH_OK;
}

int lvemby_parse_info(const char *body, size_t len, lvemby_info *out, char *msg, size_t mn) {
  *out = lvemby_info{};
  yyjson_doc *doc;
  yyjson_val *root;
  int rc = read_object(body, len, "System/Info/Public", &doc, &root, msg, mn);
  if (rc != LVRCH_OK) return rc;
  int taken = take_str(root, "Id", &out->id, msg, mn);
  taken = worse(taken, take_str(root, "ServerName", &out->name, msg, mn));
  taken = worse(taken, take_str(root, "Version", &out->version, msg, mn));
  taken = worse(taken, take_str(root, "ProductName", &out->product, msg, mn));
  yyjson_doc_free(doc);
  if (taken < 0) {
    rc = taken;  // the message is written
  } else if (taken == 0) {
    lvemby_msgf(msg, mn, "System/Info/Public answer holds a malformed text");
    rc = LVRCH_E_PROTOCOL;
  } else if (!out->id || strlen(out->id) > LVEMBY_SERVER_ID_MAX || !out->version) {
    // An Id beyond the bound is no server's: it is refused as a missing one.
    lvemby_msgf(msg, mn, "System/Info/Public has no Id / Version: not an Emby server");
    rc = LVRCH_E_PROTOCOL;
  }
  if (rc != LVRCH_OK) lvemby_info_free(out);
  return rc;
}

void lvemby_info_free(lvemby_info *i) {
  free(i->id);
  free(i->name);
  free(i->version);
  free(i->product);
  *i = lvemby_info{};
}

int lvemby_parse_playback(const char *body, size_t len, lvemby_playback *out, char *msg,
                          size_t mn) {
  *out = lvemby_playback{0, -1, nullptr, nullptr};
  yyjson_doc *doc;
  yyjson_val *root;
  int rc = read_object(body, len, "PlaybackInfo", &doc, &root, msg, mn);
  if (rc != LVRCH_OK) return rc;
  yyjson_val *sources = yyjson_obj_get(root, "MediaSources");
  if (sources && !yyjson_is_arr(sources)) {
    lvemby_msgf(msg, mn, "PlaybackInfo MediaSources is not an array");
    rc = LVRCH_E_PROTOCOL;
  } else if (sources) {
    size_t count = yyjson_arr_size(sources);
    out->sources = count > 0x7FFFFFFF ? 0x7FFFFFFF : (int)count;
    yyjson_val *first = yyjson_arr_get_first(sources);
    if (yyjson_is_obj(first)) {
      long long size = num_of(first, "Size", -1);
      out->size = size < 0 ? -1 : size;
      int taken = worse(take_str(first, "Container", &out->container, msg, mn),
                        take_str(first, "Id", &out->source_id, msg, mn));
      if (taken < 0) {
        rc = taken;  // the message is written
      } else if (taken == 0) {
        lvemby_msgf(msg, mn, "PlaybackInfo media source is malformed");
        rc = LVRCH_E_PROTOCOL;
      }
    }
  }
  yyjson_doc_free(doc);
  if (rc != LVRCH_OK) {
    lvemby_playback_free(out);
    *out = lvemby_playback{0, -1, nullptr, nullptr};
  }
  return rc;
}

void lvemby_playback_free(lvemby_playback *p) {
  free(p->container);
  free(p->source_id);
  *p = lvemby_playback{};
}

namespace {

// The id text of an entry value (an id-like value, an integer written into
// `digits`) when it is an Emby item id, else NULL.
const char *entry_id_text(yyjson_val *v, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  const char *id = id_like(v, digits).p;  // either kind ends with its NUL
  return lvemby_id_ok(id) ? id : nullptr;
}

// The first accepted id of an entry document's root, or NULL.
const char *entry_root_id(yyjson_val *root, char (&digits)[LVEMBY_DIGITS_SIZE]) {
  if (yyjson_is_str(root)) return entry_id_text(root, digits);
  if (!yyjson_is_obj(root)) return nullptr;
  static const char *const keys[] = {"id", "path", "Key", "key", "backend_id"};
  for (const char *k : keys) {
    const char *text = entry_id_text(yyjson_obj_get(root, k), digits);
    if (text) return text;
  }
  return nullptr;
}

}  // namespace

int lvemby_entry_id(const char *entry_json, char **id, char *msg, size_t mn) {
  *id = nullptr;
  if (!entry_json) {
    lvemby_msgf(msg, mn, "entry is NULL");
    return LVRCH_E_NOTFOUND;
  }
  yyjson_doc *doc;
  int got = lvemby_json_read(entry_json, strlen(entry_json), &doc, msg, mn);
  if (got < 0) return got;
  char digits[LVEMBY_DIGITS_SIZE];
  const char *text = entry_root_id(yyjson_doc_get_root(doc), digits);
  if (text) *id = lvemby_strdup(text);
  yyjson_doc_free(doc);
  if (text && !*id) return lvemby_oom(msg, mn);
  if (!*id) {
    lvemby_msgf(msg, mn, "entry has no Emby item id (\"id\", \"path\" or \"Key\")");
    return LVRCH_E_NOTFOUND;
  }
  return LVRCH_OK;
}
